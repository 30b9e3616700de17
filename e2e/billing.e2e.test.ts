// Billing the time actually played, in the real desktop program under Xvfb, signed in
// offline. Three games seeded through the page's own record operations, with their
// starts moved back in the database as if they had been running:
//   - a 30-minute game at 500 started 40 minutes ago: 10 minutes over, past the
//     2-minute grace, so all 10 are billed as overtime;
//   - the same game paused 10 minutes ago: resumed from its card, it bills 30 minutes;
//   - a game started inside a "Happy hour" window priced 300.
// Each is ended through its card and the end dialog; the ledger and the kept bill
// are read from the program's database. Screenshots of the cards, the end dialog
// and the tariff editor in two themes and in Russian go to e2e/artifacts/.
import Database from "better-sqlite3";
import { By, type WebElement } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { find, inPage } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { freePort, waitUntil } from "./lib/proc";
import { AUTH_STORAGE_KEY, accountRecordText } from "./lib/account-record.mjs";
import en from "../ui/shell/locales/en";

const BIZ = "3a9c7e51-6b2d-4f80-9e1a-5c4b3d2e1f07";
const MINUTE = 60_000;

let harness: DesktopHarness;
let app: DesktopApp;

type Row = Record<string, unknown>;

function query(sql: string, ...values: unknown[]): Row[] {
  const db = new Database(harness.xdg.databaseFile, { readonly: true, fileMustExist: true });
  try {
    return db.prepare(sql).all(...values) as Row[];
  } finally {
    db.close();
  }
}

const xpathText = (text: string) => (text.includes("'") ? `"${text}"` : `'${text}'`);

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

const cardOf = (name: string) =>
  waitUntil(
    async () =>
      (
        await app.driver.findElements(
          By.xpath(`//article[@data-testid="table-card"][.//h3[normalize-space()=${xpathText(name)}]]`),
        )
      )[0],
    { what: `the card of ${name}` },
  );

async function dialogGone(): Promise<void> {
  await waitUntil(async () => (await app.driver.findElements(By.css(".vb-dialog"))).length === 0, {
    what: "the dialog to close",
  });
}

/** Stores a theme and language and loads the page again; resolves once the cards are back. */
async function look(theme: string, locale: string): Promise<void> {
  await app.script(
    `localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: arguments[0], followSystemTheme: false, locale: arguments[1] } }));
     window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);`,
    theme,
    locale,
  );
  await waitUntil(
    async () =>
      (await app.script<boolean>("return document.readyState === 'complete' && !window.__velmorOldPage;")) || undefined,
    {
      what: "the page to load again",
    },
  );
  await find(app, '[data-testid="table-card"]', 60000);
}

const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
};

beforeAll(async () => {
  harness = await DesktopHarness.start();
  app = await harness.launch();
  expect(await app.waitForDatabase(60000)).toBe("ready");
  const closedPort = await freePort();
  await app.script(
    `localStorage.setItem("velmor-billiard-server", arguments[0]);
     localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: "clean", followSystemTheme: false, locale: "en" } }));
     localStorage.setItem(arguments[1], arguments[2]);`,
    `http://127.0.0.1:${closedPort}/api/v1`,
    AUTH_STORAGE_KEY,
    accountRecordText({ businessId: BIZ, deviceId: "5e0b8a4c-1d2f-4a6b-8c9d-0e1f2a3b4c5d" }),
  );
  // The window holds the program's local time now, whatever zone the machine is in.
  const now = Date.now();
  await inPage(
    app,
    `const r = h.records;
     const biz = args.biz;
     for (const [i, name] of ["Overtime", "Paused", "Happy"].entries())
       await r.createTable({ businessId: biz, name, type: "pool", sortOrder: i });
     const rules = (windows) => ({ graceMinutes: 2, billOvertime: true, minimumMinutes: 0, roundingMinutes: 1, rules: { typePrices: {}, windows } });
     await r.upsertTariff({ businessId: biz, name: "Half hour", durationMinutes: 30, price: 500, sortOrder: 0, billing: rules([]) });
     await r.upsertTariff({ businessId: biz, name: "Evening hour", durationMinutes: 60, price: 500, sortOrder: 1,
       billing: rules([{ name: "Happy hour", days: [0, 1, 2, 3, 4, 5, 6], from: args.from, to: args.to, price: 300 }]) });
     const tariffs = await r.listTariffs(biz);
     const half = tariffs.find((t) => t.durationMinutes === 30);
     const hour = tariffs.find((t) => t.durationMinutes === 60);
     const tables = await r.listTables(biz);
     const at = (min) => new Date(Date.now() + min * 60000).toISOString();
     const start = async (name, tariff) => {
       const t = tables.find((x) => x.name === name);
       return r.startSession({ businessId: biz, tableId: t.id, tariffId: tariff.id, scheduledEndAt: at(tariff.durationMinutes), isUnlimited: false, plannedMinutes: tariff.durationMinutes });
     };
     const db = await h.store.openLocalStore();
     const back = (id, minutes, pausedAt) => db.execute(
       "UPDATE billiard_sessions SET started_at = ?, scheduled_end_at = ?, paused_at = ? WHERE id = ?",
       [new Date(Date.parse(args.now) - minutes * 60000 - 5000).toISOString(),
        new Date(Date.parse(args.now) - minutes * 60000 - 5000 + (minutes === 5 ? 60 : 30) * 60000).toISOString(), pausedAt, id]);
     await back(await start("Overtime", half), 40, null);
     await back(await start("Paused", half), 40, new Date(Date.parse(args.now) - 10 * 60000).toISOString());
     await back(await start("Happy", hour), 5, null);`,
    { biz: BIZ, now: new Date(now).toISOString(), from: hhmm(now - 60 * MINUTE), to: hhmm(now + 120 * MINUTE) },
  );
  await app.script("setTimeout(() => location.reload(), 0);");
  await find(app, ".vb-table-card--playing", 60000);
});

afterAll(async () => {
  await harness?.stop();
});

describe("billing the time played", () => {
  it("shows the overrun, the paused card, the end dialog's bill and the tariff rules in two themes and Russian", async () => {
    for (const [theme, locale] of [
      ["clean", "en"],
      ["dark", "en"],
      ["dark", "ru"],
    ] as const) {
      await look(theme, locale);
      const overtime = await cardOf("Overtime");
      // Under "time is up" the amount grows: 40 minutes of a 30-minute tariff at 500.
      await waitUntil(async () => ((await overtime.getText()).includes("667") ? true : undefined), {
        what: "the overtime amount on the card",
      });
      const paused = await cardOf("Paused");
      expect(await paused.findElements(By.css(".vb-timer--paused"))).toHaveLength(1);
      await app.screenshot(`billing-cards-${locale}-${theme}`);

      await press(await overtime.findElement(By.css(".vb-table-card__primary")));
      const box = await find(app, ".vb-dialog");
      await find(app, '[data-testid="bill-lines"]');
      await app.screenshot(`billing-end-dialog-${locale}-${theme}`);
      await press(await box.findElement(By.css(".vb-dialog__footer button, .vb-dialog footer button")));
      await dialogGone();

      await press(await find(app, "#vb-hall-tab-settings"));
      const rows = await waitUntil(
        async () => {
          const found = await app.driver.findElements(By.css('[data-testid="tariff-row"]'));
          return found.length === 2 ? found : undefined;
        },
        { what: "the two tariffs" },
      );
      await press(await rows[1]!.findElement(By.css("button")));
      await find(app, '[data-testid="rate-window"]');
      const preview = await (await find(app, '[data-testid="tariff-preview"]')).getText();
      expect(preview).not.toBe("—");
      await app.script("document.querySelector('[data-testid=\"tariff-preview\"]').scrollIntoView({ block: 'end' });");
      await app.screenshot(`billing-tariff-rules-${locale}-${theme}`);
    }
    await look("clean", "en");
  });

  it("ends the overrun game at the exact minor units of 40 minutes, ledger and bill agreeing", async () => {
    const card = await cardOf("Overtime");
    await click(card, en["billiard.tableCard.end"]);
    const box = await find(app, ".vb-dialog");
    // The rule: 30 booked minutes at 500 = 50000 minor units; 10 minutes past the end exceed
    // the 2-minute grace, so all 10 are overtime at 50000 ÷ 30 a minute = 16666.67 → 16667.
    // The total is ⌈40 × 50000 ÷ 30⌉ = 66667 minor units: 666.67.
    const amount = await box.findElement(By.css("#vb-end-amount"));
    expect(await amount.getAttribute("value")).toBe("666.67");
    const kinds = await app.script<string[]>(
      "return [...document.querySelectorAll('[data-testid=\"bill-lines\"] .vb-bill__line')].map((l) => l.dataset.kind);",
    );
    expect(kinds).toEqual(["play", "overtime"]);
    await press(await box.findElement(By.css('[data-testid="end-confirm"]')));
    await dialogGone();

    const [game] = query(
      "SELECT * FROM billiard_sessions s JOIN billiard_tables t ON t.id = s.table_id WHERE t.name = 'Overtime'",
    );
    const [ledger] = query("SELECT * FROM finance_transactions WHERE id = ?", game!.finance_transaction_id);
    expect(ledger).toMatchObject({ amount: 666.67, amount_subunits: 66667 });
    const bill = JSON.parse(String(game!.bill)) as {
      total: number;
      lines: { kind: string; minutes: number; amount: number }[];
    };
    expect(bill.total).toBe(66667);
    expect(bill.lines.map((l) => [l.kind, l.minutes, l.amount])).toEqual([
      ["play", 30, 50000],
      ["overtime", 10, 16667],
    ]);

    // History opens the kept bill.
    await press(await find(app, "#vb-hall-tab-history"));
    // The bill's column is the table's last, scrolled into view as the operator would.
    await find(app, '[data-testid="history-bill-toggle"]');
    await app.script(
      "const b = document.querySelector('[data-testid=\"history-bill-toggle\"]'); b.scrollIntoView({ block: 'center', inline: 'end' }); b.click();",
    );
    expect(await (await find(app, '[data-testid="history-bill-total"]')).getText()).toContain("666,67");
    await press(await find(app, "#vb-hall-tab-tables"));
  });

  it("bills a game paused for 10 minutes 10 minutes less, resumed from its card", async () => {
    const card = await cardOf("Paused");
    await click(card, en["billiard.tableCard.resume"]);
    await waitUntil(
      async () => ((await card.findElements(By.css(".vb-timer--paused"))).length === 0 ? true : undefined),
      {
        what: "the card to run again",
      },
    );
    const [resumed] = query(
      "SELECT s.* FROM billiard_sessions s JOIN billiard_tables t ON t.id = s.table_id WHERE t.name = 'Paused'",
    );
    expect(resumed!.paused_at).toBeNull();
    // The end moved by the 10 minutes paused: 30 minutes played of 30 booked.
    expect(
      Date.parse(String(resumed!.scheduled_end_at)) - Date.parse(String(resumed!.started_at)),
    ).toBeGreaterThanOrEqual(40 * MINUTE - 1000);
    await click(card, en["billiard.tableCard.end"]);
    const box = await find(app, ".vb-dialog");
    expect(await (await box.findElement(By.css("#vb-end-amount"))).getAttribute("value")).toBe("500");
    await press(await box.findElement(By.css('[data-testid="end-confirm"]')));
    await dialogGone();
    const [ledger] = query(
      "SELECT f.* FROM finance_transactions f JOIN billiard_sessions s ON s.finance_transaction_id = f.id JOIN billiard_tables t ON t.id = s.table_id WHERE t.name = 'Paused'",
    );
    expect(ledger).toMatchObject({ amount: 500, amount_subunits: 50000 });
  });

  it("prices a game started inside a Happy hour at the window's 300, after a pause and resume from its card", async () => {
    const card = await cardOf("Happy");
    await click(card, en["billiard.tableCard.pause"]);
    await waitUntil(
      async () => ((await card.findElements(By.css(".vb-timer--paused"))).length === 1 ? true : undefined),
      { what: "the pause" },
    );
    expect(await card.getText()).toContain(en["billiard.timer.paused"]);
    await click(card, en["billiard.tableCard.resume"]);
    await waitUntil(
      async () => ((await card.findElements(By.css(".vb-timer--paused"))).length === 0 ? true : undefined),
      { what: "the resume" },
    );
    await click(card, en["billiard.tableCard.end"]);
    const box = await find(app, ".vb-dialog");
    expect(await (await box.findElement(By.css("#vb-end-amount"))).getAttribute("value")).toBe("300");
    await find(app, '[data-testid="bill-lines"]');
    const lines = await app.script<string[]>(
      "return [...document.querySelectorAll('[data-testid=\"bill-lines\"] .vb-bill__what')].map((l) => l.textContent);",
    );
    // The pause of a few seconds is not a line of its own: it was not a whole minute.
    expect(lines).toHaveLength(1);
    expect(lines[0]).toContain("Happy hour");
    await press(await box.findElement(By.css('[data-testid="end-confirm"]')));
    await dialogGone();
    const [game] = query(
      "SELECT s.* FROM billiard_sessions s JOIN billiard_tables t ON t.id = s.table_id WHERE t.name = 'Happy'",
    );
    expect(game).toMatchObject({ amount: 300 });
    expect(JSON.parse(String(game!.pauses))).toHaveLength(1);
  });
});
