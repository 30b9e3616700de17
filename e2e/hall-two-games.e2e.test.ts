// The hall page telling the truth when terminals disagree, in the real desktop
// program under Xvfb signed up to a real velmor-cloud. Another terminal (raw HTTP
// on the sync routes) pushes a second open game onto a table that already plays:
// the card shows both within seconds, the operator ends each through the page, and
// the ledger holds both payments. A table pushed as playing with no game is
// repaired after the pull, and one left so offers "Free the table". Reads that fail show their error and "Try again" on their tab.
// Screenshots of each in two themes go to e2e/artifacts/.
import { randomUUID } from "node:crypto";
import Database from "better-sqlite3";
import { By, Key, type WebElement } from "selenium-webdriver";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { type CloudProcess, startCloud } from "../tests/support/cloud-process.mjs";
import { businessId, find, inPage, pointAtCloud, realtimeConnected, signUpIn } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { waitUntil } from "./lib/proc";
import en from "../ui/shell/locales/en";

const OWNER = { name: "Saule Owner", hall: "Two Cues", email: "saule@hall.test", password: "double-game-77" };
const OTHER_DEVICE = randomUUID();
/** A pushed change is announced over the realtime channel; the fallback poll comes much later. */
const SEEN_MS = 10000;
const THEMES = ["clean", "dark"] as const;

let harness: DesktopHarness;
let app: DesktopApp;
let cloud: CloudProcess;
let business: string;
let token: string;

type Row = Record<string, unknown>;

function query(sql: string, ...values: unknown[]): Row[] {
  const db = new Database(harness.xdg.databaseFile, { readonly: true, fileMustExist: true });
  try {
    return db.prepare(sql).all(...values) as Row[];
  } finally {
    db.close();
  }
}

async function api<T = Row>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(`${cloud.baseUrl}${path}`, {
    method,
    headers: {
      "Content-Type": "application/json",
      "X-Velmor-Device": OTHER_DEVICE,
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return JSON.parse(text) as T;
}

/** What the other terminal pushes: one upsert of `entity`, applied by the cloud. */
async function pushFromOtherTerminal(entity: string, payload: Row): Promise<void> {
  const reply = await api<{ results: { status: string; error?: string }[] }>("POST", "/sync/push", {
    deviceId: OTHER_DEVICE,
    operations: [
      {
        entity,
        entityId: payload.id,
        operation: "upsert",
        payload,
        opId: randomUUID(),
        clientTs: new Date().toISOString(),
      },
    ],
  });
  expect(reply.results.map((r) => r.status)).toEqual(["applied"]);
}

const xpathText = (text: string) => (text.includes("'") ? `"${text}"` : `'${text}'`);
const dialog = () => find(app, ".vb-dialog");
async function dialogGone(): Promise<void> {
  await waitUntil(async () => (await app.driver.findElements(By.css(".vb-dialog"))).length === 0, {
    what: "the dialog to close",
  });
}
async function press(target: WebElement): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    try {
      await target.click();
      return;
    } catch (error) {
      if (!(error instanceof Error && error.name === "ElementClickInterceptedError") || attempt >= 5) throw error;
      for (const close of await app.driver.findElements(By.css(".vb-toast__close")))
        await close.click().catch(() => undefined);
    }
  }
}
async function click(scope: WebElement, text: string): Promise<void> {
  const t = xpathText(text);
  const found = await waitUntil(
    async () => (await scope.findElements(By.xpath(`.//button[normalize-space()=${t} or @aria-label=${t}]`)))[0],
    { what: `the button "${text}"` },
  );
  await waitUntil(async () => (await found.isEnabled()) || undefined, { what: `"${text}" to be enabled` });
  await press(found);
}
const cardOf = (tableId: string) => find(app, `article[data-table-id="${tableId}"]`, SEEN_MS);
const tab = async (key: string) => click(await find(app, '[role="tablist"]'), en[key as keyof typeof en]);

/** Ends the game `sessionId` through its End button, paying `amount` in cash. */
async function endGame(tableId: string, sessionId: string, amount: number): Promise<void> {
  const block = await find(app, `article[data-table-id="${tableId}"] [data-session-id="${sessionId}"]`);
  // A game of a card with one game has its End in the card's action row, below its clock.
  const scope = (await block.getAttribute("data-testid")) === "open-game" ? block : await cardOf(tableId);
  await click(scope, en["billiard.tableCard.end"]);
  const box = await dialog();
  const amountField = await box.findElement(By.css("#vb-end-amount"));
  const held = (await amountField.getAttribute("value")) ?? "";
  if (held !== "") await amountField.sendKeys(Key.END, ...Array.from(held, () => Key.BACK_SPACE));
  await amountField.sendKeys(String(amount));
  await press(await box.findElement(By.css('[data-testid="end-confirm"]')));
  await dialogGone();
}

/** Stores a theme and loads the page again; resolves once the hall's cards are back. */
async function switchTheme(theme: string): Promise<void> {
  await app.script(
    `localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: arguments[0], followSystemTheme: false, locale: "en" } }));
     window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);`,
    theme,
  );
  await waitUntil(
    async () =>
      (await app.script<boolean>("return document.readyState === 'complete' && !window.__velmorOldPage;")) || undefined,
    {
      what: "the page to load again",
    },
  );
  await find(app, '[data-testid="table-card"]', 60000);
  await waitUntil(() => realtimeConnected(app), { timeoutMs: 20000, what: "the realtime channel after the reload" });
}

beforeAll(async () => {
  harness = await DesktopHarness.start();
  cloud = await startCloud({ logLimit: 200000 });
  app = await harness.launch({ env: { VELMOR_WEB_CONSOLE: "1" } });
  expect(await app.waitForDatabase(60000)).toBe("ready");
  await app.script(
    `localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: "clean", followSystemTheme: false, locale: "en" } }));`,
  );
  await pointAtCloud(app, cloud.baseUrl);
  await signUpIn(app, OWNER, en);
  business = await businessId(app);
  token = (await api<{ accessToken: string }>("POST", "/auth/login", { email: OWNER.email, password: OWNER.password }))
    .accessToken;
  await waitUntil(() => realtimeConnected(app), { timeoutMs: 20000, what: "the realtime channel" });
}, 120000);

afterEach(async (context) => {
  if (context.task.result?.state === "fail")
    await app?.screenshot(`hall-two-games-failure-${context.task.name.slice(0, 30)}`).catch(() => undefined);
});

afterAll(async () => {
  await harness?.stop();
  await cloud?.dispose();
});

describe("a table two terminals both started", () => {
  it("shows both games, ends each through the page, books both payments and leaves the table idle", async () => {
    const tableId = await inPage<string>(
      app,
      `await h.records.createTable({ businessId: args.business, name: "Table 1", type: "pool", sortOrder: 0 });
       await h.records.createTable({ businessId: args.business, name: "Table 2", type: "russian", sortOrder: 1 });
       return (await h.records.listTables(args.business)).find((t) => t.name === "Table 1").id;`,
      { business },
    );
    const here = await inPage<string>(
      app,
      "return h.records.startSession({ businessId: args.business, tableId: args.tableId, tariffId: null, scheduledEndAt: null, isUnlimited: true });",
      { business, tableId },
    );
    await waitUntil(() => query("SELECT COUNT(*) AS n FROM sync_outbox")[0]!.n === 0 || undefined, {
      what: "this terminal's start to reach the cloud",
    });

    // The other terminal, offline a moment ago, had started its own game on table 1 forty minutes in.
    const there = randomUUID();
    const startedAt = new Date(Date.now() - 40 * 60000).toISOString();
    await pushFromOtherTerminal("billiard_sessions", {
      id: there,
      business_id: business,
      table_id: tableId,
      tariff_id: null,
      started_at: startedAt,
      rate_per_hour: 0,
      scheduled_end_at: new Date(Date.now() + 20 * 60000).toISOString(),
      is_unlimited: 0,
      created_at: startedAt,
      updated_at: startedAt,
    });

    const seen = Date.now();
    await find(app, `article[data-table-id="${tableId}"][data-games="2"]`, SEEN_MS);
    const shownAfterMs = Date.now() - seen;
    const shown = await app.script<{ mark: string; games: string[]; active: string }>(
      `const card = document.querySelector('article[data-table-id="' + arguments[0] + '"]');
       return {
         mark: card.querySelector('[data-testid="games-mark"]').textContent,
         games: [...card.querySelectorAll('[data-testid="open-game"]')].map((g) => g.getAttribute("data-session-id")),
         active: document.querySelector('[data-testid="stat-active"] dd').textContent,
       };`,
      tableId,
    );
    expect(shown).toEqual({ mark: "2 games open", games: [there, here], active: "1" });
    for (const theme of THEMES) {
      await switchTheme(theme);
      await find(app, `article[data-table-id="${tableId}"][data-games="2"]`);
      await app.screenshot(`hall-two-games-${theme}`);
    }
    console.log(`the pushed game was on the card ${shownAfterMs} ms after the push`);

    await endGame(tableId, there, 1200);
    await find(app, `article[data-table-id="${tableId}"][data-games="1"]`);
    await endGame(tableId, here, 300);
    await find(app, `article[data-table-id="${tableId}"][data-games="0"].vb-table-card--idle`);

    const income = query("SELECT amount, type, category FROM finance_transactions ORDER BY amount");
    expect(income).toEqual([
      { amount: 300, type: "income", category: "service" },
      { amount: 1200, type: "income", category: "service" },
    ]);
    expect(query("SELECT id, amount FROM billiard_sessions ORDER BY amount")).toEqual([
      { id: here, amount: 300 },
      { id: there, amount: 1200 },
    ]);
    expect(query("SELECT status FROM billiard_tables WHERE id = ?", tableId)).toEqual([{ status: "idle" }]);

    // The other terminal hears of both payments from the cloud.
    await waitUntil(
      async () => {
        const pulled = await api<{ operations: { entity: string; payload: Row }[] }>(
          "GET",
          "/sync/pull?since_version=0",
        );
        const ended = pulled.operations.filter((o) => o.entity === "billiard_sessions" && o.payload.ended_at);
        return ended.length === 2 || undefined;
      },
      { timeoutMs: SEEN_MS, what: "both ended games in the cloud" },
    );
  });

  it(
    "repairs a table pushed as playing with no game open, and offers to free one left so",
    { timeout: 150000 },
    async () => {
      const table = query("SELECT * FROM billiard_tables WHERE name = 'Table 2'")[0]!;
      const id = String(table.id);
      // The other terminal says table 2 plays, with no game on it: the pull is followed by the repair.
      await pushFromOtherTerminal("billiard_tables", {
        id,
        business_id: business,
        status: "playing",
        updated_at: new Date().toISOString(),
      });
      await waitUntil(
        async () => {
          const pulled = await api<{ operations: { entity: string; entityId: string; payload: Row }[] }>(
            "GET",
            "/sync/pull?since_version=0",
          );
          const last = pulled.operations.filter((o) => o.entity === "billiard_tables" && o.entityId === id).pop();
          return last?.payload.status === "idle" || undefined;
        },
        { timeoutMs: SEEN_MS, what: "table 2's repaired status back in the cloud" },
      );
      expect(query("SELECT status FROM billiard_tables WHERE id = ?", id)).toEqual([{ status: "idle" }]);
      await find(app, `article[data-table-id="${id}"].vb-table-card--idle`);

      // A table left playing with no game between two writes (here set behind the page's back, and
      // seen at the tables' next timed reload) offers the way out.
      for (const theme of THEMES) {
        await switchTheme(theme);
        await app.invoke("plugin:sql|execute", {
          db: "sqlite:velmor.db",
          query: "UPDATE billiard_tables SET status = 'playing' WHERE id = ?",
          values: [id],
        });
        await find(app, `article[data-table-id="${id}"] [data-testid="free-table"]`, 40000);
        await app.screenshot(`hall-free-table-${theme}`);
      }
      await click(await cardOf(id), en["billiard.tableCard.freeTable"]);
      await find(app, `article[data-table-id="${id}"].vb-table-card--idle`);
      await waitUntil(
        () => query("SELECT status FROM billiard_tables WHERE id = ?", id)[0]!.status === "idle" || undefined,
        {
          what: "table 2 idle in the database",
        },
      );
    },
  );
});

describe("reads that fail", () => {
  /** Makes the page's reads of the hall views fail, as a damaged or locked database would. */
  const breakReads = () =>
    inPage(
      app,
      `const store = await h.store.openLocalStore();
       window.__velmorSelect ??= store.select.bind(store);
       const failing = /FROM billiard_tables t LEFT JOIN|FROM billiard_reservations|ended_at IS NOT NULL ORDER BY|date\\(started_at\\) AS date|GROUP BY t\\.id/;
       store.select = (sql, values) => failing.test(sql) ? Promise.reject(new Error("database disk image is malformed")) : window.__velmorSelect(sql, values);`,
    );
  const mendReads = () =>
    inPage(
      app,
      "const store = await h.store.openLocalStore(); if (window.__velmorSelect) store.select = window.__velmorSelect;",
    );

  it("show the error and Try again on each tab, keeping the last good tables, and recover", async () => {
    for (const theme of THEMES) {
      await switchTheme(theme);
      await breakReads();
      // Changes from the other terminal reload the tables and the bookings: both reloads fail.
      const tableOne = query("SELECT id FROM billiard_tables WHERE name = 'Table 1'")[0]!.id;
      await pushFromOtherTerminal("billiard_tables", {
        id: tableOne,
        business_id: business,
        updated_at: new Date().toISOString(),
      });
      await pushFromOtherTerminal("billiard_reservations", {
        id: randomUUID(),
        business_id: business,
        table_id: tableOne,
        client_name: `Guest ${theme}`,
        reserved_from: new Date(Date.now() + 3 * 3600000).toISOString(),
        reserved_until: new Date(Date.now() + 4 * 3600000).toISOString(),
        status: "pending",
        created_at: new Date().toISOString(),
        updated_at: new Date().toISOString(),
      });
      await find(app, '[data-testid="tables-failure"]', SEEN_MS);
      // The last good cards stay on screen below the error.
      expect((await app.driver.findElements(By.css('[data-testid="table-card"]'))).length).toBe(2);
      await app.screenshot(`hall-error-tables-${theme}`);
      for (const [key, id] of [
        ["billiard.tabs.reservations", "reservations"],
        ["billiard.tabs.history", "history"],
        ["billiard.tabs.analytics", "analytics"],
      ] as const) {
        await tab(key);
        const failure = await find(app, `[data-testid="${id}-failure"]`, SEEN_MS);
        expect(await failure.getText()).toContain("database disk image is malformed");
        await app.screenshot(`hall-error-${id}-${theme}`);
      }
      expect(await app.bodyText()).not.toContain(en["billiard.session.history.empty"]);

      await mendReads();
      await click(await find(app, '[data-testid="analytics-failure"]'), en["billiard.load.retry"]);
      await waitUntil(
        async () =>
          (await app.driver.findElements(By.css('[data-testid="analytics-failure"]'))).length === 0 || undefined,
        {
          what: "the reports to load",
        },
      );
      await tab("billiard.tabs.reservations");
      await click(await find(app, '[data-testid="reservations-failure"]'), en["billiard.load.retry"]);
      await waitUntil(async () => (await app.bodyText()).includes(`Guest ${theme}`) || undefined, {
        what: "the pushed booking in the list",
      });
      await tab("billiard.tabs.tables");
    }
  });
});
