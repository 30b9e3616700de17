// A damaged hall database on the real program with a real velmor-cloud: a hall whose games reached
// the cloud, the file then cut to half or one table's root page zeroed. The program shows the
// damaged-database screen (Russian and English, two themes), rebuilds the hall from the cloud
// keeping the damaged file renamed, offers the changes that had not reached the cloud, and starts on
// a good backup; quitting leaves the file as it was.
import { spawnSync } from "node:child_process";
import { copyFileSync, readdirSync, readFileSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import Database from "better-sqlite3";
import { By } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import en from "../ui/shell/locales/en";
import ru from "../ui/shell/locales/ru";
import { type CloudProcess, startCloud } from "../tests/support/cloud-process.mjs";
import { find, inPage, pointAtCloud, selectRows, signUp, type Owner } from "./lib/account";
import { billiardBinary, DesktopHarness, type DesktopApp, type LaunchOptions } from "./lib/desktop";
import { waitUntil } from "./lib/proc";

const OWNER: Owner = { name: "Mira Owner", hall: "Cracked Cue", email: "mira@hall.test", password: "broken-rack-77" };
const HALL_TABLES = [
  "billiard_tables",
  "billiard_tariffs",
  "billiard_sessions",
  "billiard_reservations",
  "finance_transactions",
];
const SCREEN = '[data-testid="damaged-database"]';

let cloud: CloudProcess;
let harness: DesktopHarness;
let app: DesktopApp | undefined;
let business: string;
let backupFile: string;

function logs(): string {
  return `--- program ---\n${app?.log().slice(-5000) ?? ""}\n--- velmor-cloud ---\n${cloud?.log().slice(-3000) ?? ""}`;
}

async function withLogs<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw new Error(`${error instanceof Error ? error.message : String(error)}\n${logs()}`, { cause: error });
  }
}

async function launch(options: LaunchOptions = {}): Promise<DesktopApp> {
  app = await harness.launch({ ...options, env: { VELMOR_WEB_CONSOLE: "1", ...options.env } });
  return app;
}

async function quit(): Promise<void> {
  if (app) await harness.quit(app);
  app = undefined;
}

const outboxCount = async (a: DesktopApp) =>
  Number((await selectRows<{ n: number }>(a, "SELECT COUNT(*) AS n FROM sync_outbox"))[0]!.n);

/** Every row of the hall tables, by table and id. */
async function localRows(a: DesktopApp): Promise<Record<string, Record<string, Record<string, unknown>>>> {
  const out: Record<string, Record<string, Record<string, unknown>>> = {};
  for (const table of HALL_TABLES) {
    out[table] = {};
    for (const row of await selectRows(a, `SELECT * FROM ${table}`)) out[table]![String(row.id)] = row;
  }
  return out;
}

/** The cloud's whole state of the business, as a first pull of a new device sees it. */
async function cloudRows(a: DesktopApp): Promise<Record<string, Record<string, Record<string, unknown>>>> {
  const operations = await inPage<
    { entity: string; entityId: string; operation: string; payload: Record<string, unknown> }[]
  >(
    a,
    `const { accessToken } = h.auth.useAuthState.getState();
     const all = [];
     let since = "0";
     for (;;) {
       const reply = await fetch(args.base + "/sync/pull?since_version=" + since, {
         headers: { Authorization: "Bearer " + accessToken, "X-Velmor-Device": crypto.randomUUID(), "X-Velmor-App": "billiard" },
       });
       if (!reply.ok) throw new Error("pull answered " + reply.status);
       const body = await reply.json();
       all.push(...body.operations);
       if (body.operations.length < 500) return all;
       since = body.currentVersion;
     }`,
    { base: cloud.baseUrl },
  );
  const out: Record<string, Record<string, Record<string, unknown>>> = Object.fromEntries(
    HALL_TABLES.map((t) => [t, {}]),
  );
  for (const op of operations) {
    if (!(op.entity in out)) continue;
    if (op.operation === "delete") delete out[op.entity]![op.entityId];
    else out[op.entity]![op.entityId] = op.payload;
  }
  return out;
}

/** Every synced row is back: the same ids per table as the cloud, and every value the cloud holds. */
function sameAsCloud(
  local: Awaited<ReturnType<typeof localRows>>,
  remote: Awaited<ReturnType<typeof cloudRows>>,
): string | undefined {
  for (const table of HALL_TABLES) {
    const want = Object.keys(remote[table]!).sort();
    const have = Object.keys(local[table]!).sort();
    if (JSON.stringify(want) !== JSON.stringify(have))
      return `${table}: cloud ${JSON.stringify(want)}, local ${JSON.stringify(have)}`;
    for (const id of want) {
      for (const [key, value] of Object.entries(remote[table]![id]!)) {
        const mine = local[table]![id]![key];
        if (mine !== undefined && JSON.stringify(mine) !== JSON.stringify(value))
          return `${table} ${id} ${key}: cloud ${JSON.stringify(value)}, local ${JSON.stringify(mine)}`;
      }
    }
  }
  return undefined;
}

function setAsideFiles(): string[] {
  return readdirSync(dirname(harness.xdg.databaseFile)).filter(
    (f) => f.startsWith("velmor.db.damaged-") && !f.endsWith("-journal"),
  );
}

/** The damaged-database screen's text, once it has read the file (its place is shown then). */
async function screenText(a: DesktopApp): Promise<string> {
  await find(a, SCREEN, 60000);
  await waitUntil(
    async () =>
      (await a.script<string | null>(
        "return document.querySelector('[data-testid=damaged-database-file]')?.textContent ?? null;",
      )) === harness.xdg.databaseFile || undefined,
    { what: "the file's place on the screen" },
  );
  return a.script<string>(`return document.querySelector('${SCREEN}').innerText;`);
}

async function useLook(a: DesktopApp, locale: string, theme: string): Promise<void> {
  await a.script(
    `localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: arguments[1], followSystemTheme: false, locale: arguments[0] } }));
     window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);`,
    locale,
    theme,
  );
  await waitUntil(
    async () =>
      (await a.script<boolean>("return document.readyState === 'complete' && !window.__velmorOldPage;")) || undefined,
    {
      what: "the page to load again",
    },
  );
}

/** Writes made while the cloud is down: they wait in the outbox. */
async function offlineWrites(a: DesktopApp, name: string): Promise<string[]> {
  await cloud.stop();
  await inPage(
    a,
    `await h.records.createTable({ businessId: args.business, name: args.name, type: "pool" });
     const table = (await h.records.listTables(args.business)).find((t) => t.name === args.name);
     await h.records.startSession({ businessId: args.business, tableId: table.id, tariffId: null, scheduledEndAt: null, isUnlimited: true });`,
    { business, name },
  );
  return (await selectRows<{ op_id: string }>(a, "SELECT op_id FROM sync_outbox ORDER BY seq")).map((r) => r.op_id);
}

beforeAll(async () => {
  cloud = await startCloud({ logLimit: 200000 });
  harness = await DesktopHarness.start();
  await withLogs(async () => {
    const a = await launch();
    expect(await a.waitForDatabase()).toBe("ready");
    await pointAtCloud(a, cloud.baseUrl);
    await signUp(a, OWNER);
    business = await inPage<string>(a, "return h.auth.useAuthState.getState().business.id;");
    // An evening of the hall: tables, a tariff, a finished game with its payment, a running game, a booking.
    await inPage(
      a,
      `const r = h.records, biz = args.business;
       for (const [i, name] of ["Table 1", "Table 2", "Table 3"].entries()) await r.createTable({ businessId: biz, name, type: "pool", sortOrder: i });
       await r.upsertTariff({ businessId: biz, name: "Hour", durationMinutes: 60, price: 1500, sortOrder: 0 });
       const t = await r.listTables(biz);
       const done = await r.startSession({ businessId: biz, tableId: t[0].id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
       await r.endSession(done, t[0].id, { businessId: biz, tableName: t[0].name, durationMinutes: 50, amount: 1250, paymentMethod: "card" });
       await r.startSession({ businessId: biz, tableId: t[1].id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
       await r.createReservation({ businessId: biz, tableId: t[2].id, clientName: "Oleg", clientPhone: null,
         reservedFrom: "2030-03-01T18:00:00.000Z", reservedUntil: "2030-03-01T19:00:00.000Z", tariffId: null, status: "pending", note: null });`,
      { business },
    );
    await waitUntil(async () => (await outboxCount(a)) === 0 || undefined, {
      timeoutMs: 30000,
      what: "the hall to reach the cloud",
    });
    // A good backup, taken by the terminal command while the window runs.
    backupFile = join(harness.scratchDir("backups"), "good.db");
    const made = spawnSync(billiardBinary(), ["backup", backupFile], { env: harness.environment(), encoding: "utf8" });
    expect(made.status, made.stderr).toBe(0);
  });
});

afterAll(async () => {
  await harness?.stop();
  await cloud?.dispose();
});

describe("a damaged hall database", () => {
  it("cut to half: the screen in Russian and English, and a rebuild from the cloud brings every synced row back", async () => {
    await withLogs(async () => {
      await offlineWrites(app!, "Offline 1");
      await quit();
      await cloud.restart();
      const size = statSync(harness.xdg.databaseFile).size;
      truncateSync(harness.xdg.databaseFile, Math.floor(size / 2));
      const damaged = readFileSync(harness.xdg.databaseFile);

      const a = await launch();
      expect(await a.waitForDatabase()).toBe("failed");
      const russian = await screenText(a);
      expect(russian).toContain(ru["dbDamage.title"]);
      expect(russian).toContain(ru["dbDamage.rebuild"]);
      expect(russian).toContain(ru["dbDamage.restore"]);
      expect(russian).toContain(ru["dbDamage.quit"]);
      await a.screenshot("damaged-db-ru-clean");

      await useLook(a, "en", "dark");
      const english = await screenText(a);
      expect(english).toContain(en["dbDamage.title"]);
      expect(english).toContain(en["dbDamage.rebuild"]);
      expect(english).toContain(en["dbDamage.unsentTitle"]);
      await a.screenshot("damaged-db-en-dark");

      await (await find(a, "#damaged-rebuild:not([disabled])")).click();
      await find(a, `button[aria-label="${en["settings.title"]}"]`, 60000);
      let last = "";
      await waitUntil(
        async () => {
          if ((await outboxCount(a)) > 0) return undefined;
          const differs = sameAsCloud(await localRows(a), await cloudRows(a));
          last = differs ?? "";
          return differs === undefined || undefined;
        },
        { timeoutMs: 60000, intervalMs: 500, what: "the rebuilt hall to hold the cloud's rows" },
      ).catch((error: unknown) => {
        throw new Error(`${error instanceof Error ? error.message : String(error)}\n${last}`);
      });
      const rebuilt = await localRows(a);
      // Everything synced before the damage is there: three tables, the tariff, both games, the payment, the booking.
      expect(Object.keys(rebuilt.billiard_tables!).length).toBeGreaterThanOrEqual(3);
      expect(Object.keys(rebuilt.billiard_tariffs!)).toHaveLength(1);
      expect(Object.keys(rebuilt.billiard_sessions!).length).toBeGreaterThanOrEqual(2);
      expect(Object.values(rebuilt.finance_transactions!)).toEqual(
        expect.arrayContaining([expect.objectContaining({ amount: 1250 })]),
      );
      expect(Object.keys(rebuilt.billiard_reservations!)).toHaveLength(1);

      const aside = setAsideFiles();
      expect(aside).toHaveLength(1);
      expect(readFileSync(join(dirname(harness.xdg.databaseFile), aside[0]!)).equals(damaged)).toBe(true);
      await a.screenshot("damaged-db-rebuilt-hall");
    });
  });

  it("a table's root page zeroed: Quit leaves it, the unsent changes are offered, and a good backup starts with them queued", async () => {
    await withLogs(async () => {
      const a0 = app!;
      const unsent = await offlineWrites(a0, "Offline 2");
      expect(unsent.length).toBeGreaterThan(0);
      await quit();
      const file = harness.xdg.databaseFile;
      const probe = new Database(file, { readonly: true });
      const root = Number(
        probe.prepare("SELECT rootpage FROM sqlite_schema WHERE name = 'billiard_sessions'").pluck().get(),
      );
      const pageSize = Number(probe.pragma("page_size", { simple: true }));
      probe.close();
      const bytes = readFileSync(file);
      bytes.fill(0, (root - 1) * pageSize, root * pageSize);
      writeFileSync(file, bytes);

      // Quit: nothing changes.
      const a1 = await launch();
      await screenText(a1);
      await (await a1.driver.findElement(By.id("damaged-quit"))).click();
      await waitUntil(
        async () =>
          !(await a1.script("return 1;").then(
            () => true,
            () => false,
          )) || undefined,
        {
          timeoutMs: 20000,
          what: "the program to close",
        },
      ).catch(() => undefined);
      await quit();
      expect(readFileSync(file).equals(bytes)).toBe(true);
      expect(setAsideFiles()).toHaveLength(1);

      const a = await launch({ env: { VELMOR_AUTOMATION_OPEN_FILE: backupFile } });
      const text = await screenText(a);
      expect(text).toContain(en["dbDamage.title"]);
      // The offline game and its table, read out of the damaged file, row by row.
      const offered = await waitUntil(
        async () => {
          const n = await a.script<number>(
            "return document.querySelectorAll('[data-testid=damaged-database-unsent] input[type=checkbox]:checked').length;",
          );
          return n > 0 ? n : undefined;
        },
        { what: "the unsent changes on the screen" },
      );
      expect(offered).toBe(unsent.length);
      await a.screenshot("damaged-db-unsent-en-dark");

      copyFileSync(backupFile, `${backupFile}.before`);
      await (await find(a, "#damaged-restore:not([disabled])")).click();
      await find(a, `button[aria-label="${en["settings.title"]}"]`, 60000);
      // The backup's rows, and the changes that had not reached the cloud queued to go first.
      const tables = await selectRows<{ name: string }>(a, "SELECT name FROM billiard_tables ORDER BY name");
      expect(tables.map((t) => t.name)).toEqual(expect.arrayContaining(["Table 1", "Table 2", "Table 3"]));
      expect(readFileSync(backupFile).equals(readFileSync(`${backupFile}.before`))).toBe(true);
      expect(setAsideFiles()).toHaveLength(2);

      // Back online the queued changes reach the cloud once and the hall ends with the cloud's state.
      await cloud.restart();
      await waitUntil(
        async () => {
          if ((await outboxCount(a)) > 0) return undefined;
          return sameAsCloud(await localRows(a), await cloudRows(a)) === undefined || undefined;
        },
        {
          timeoutMs: 90000,
          intervalMs: 1000,
          what: "the restored hall to send its queued changes and match the cloud",
        },
      );
      const names = Object.values((await localRows(a)).billiard_tables!).map((t) => t.name);
      expect(names).toContain("Offline 2");
    });
  });

  it("damaged while the hall runs: the next write shows the screen, not error notifications, and the rebuild takes the hall back", async () => {
    await withLogs(async () => {
      const a = app!;
      const file = harness.xdg.databaseFile;
      const probe = new Database(file, { readonly: true });
      const root = Number(
        probe.prepare("SELECT rootpage FROM sqlite_schema WHERE name = 'billiard_tables'").pluck().get(),
      );
      const pageSize = Number(probe.pragma("page_size", { simple: true }));
      probe.close();
      // A disk going bad under the running program: the table's page is gone, and the header's change
      // counter moves as any other writer's would, so the program reads the file again.
      const bytes = readFileSync(file);
      bytes.fill(0, (root - 1) * pageSize, root * pageSize);
      bytes.writeUInt32BE((bytes.readUInt32BE(24) + 1) >>> 0, 24);
      writeFileSync(file, bytes);

      const failure = await inPage(
        a,
        `try { await h.records.updateTable(args.id, { name: "Renamed" }); return "written"; } catch (e) { return String(e.message); }`,
        { id: Object.keys((await cloudRows(a)).billiard_tables!)[0] },
      );
      expect(failure).toMatch(/\(database damaged: SQLite code \d+\)/);
      const text = await screenText(a);
      expect(text).toContain(en["dbDamage.title"]);
      expect(await a.script<number>("return document.querySelectorAll('.vb-toast').length;")).toBe(0);

      await (await find(a, "#damaged-rebuild:not([disabled])")).click();
      await find(a, `button[aria-label="${en["settings.title"]}"]`, 60000);
      await waitUntil(
        async () => {
          if ((await outboxCount(a)) > 0) return undefined;
          return sameAsCloud(await localRows(a), await cloudRows(a)) === undefined || undefined;
        },
        { timeoutMs: 60000, intervalMs: 500, what: "the rebuilt hall to hold the cloud's rows" },
      );
      expect(setAsideFiles()).toHaveLength(3);
    });
  });
});
