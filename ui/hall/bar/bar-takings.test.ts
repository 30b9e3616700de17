// The hall's takings as the strip and the history file show them: table time and
// the bar together, the same minor units as the ledger.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { historyCsvPieces } from "../history/history-export";
import { NO_FILTERS } from "../history/history-rules";
import { fixedClock } from "../../shell/clock";
import { ENGLISH, type Translate } from "../../shell/i18n";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import {
  addTabLine,
  checkoutGame,
  createTable,
  getDashboard,
  listTables,
  listTabLines,
  openWalkInTab,
  payWalkInTab,
  priceToSubunits,
  startSession,
  upsertProduct,
  type HistoryQuery,
  type TabOwner,
} from "../../store/records";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";

const BIZ = "biz-1";
const YESTERDAY = "2027-01-01T21:00:00.000Z";
const NOW = "2027-01-02T10:00:00.000Z";
const t: Translate = (key) => ENGLISH[key] ?? key;

let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;
let tz: string | undefined;

beforeEach(async () => {
  tz = process.env.TZ;
  process.env.TZ = "UTC";
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  setRecordSyncHooks({ signedIn: () => true, currency: () => "USD" });
});

afterEach(() => {
  clock.restore();
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
  process.env.TZ = tz;
});

const product = (name: string, price: number) =>
  upsertProduct({ businessId: BIZ, name, category: "drinks", priceSubunits: priceToSubunits(price) });

/** A game on a new table, its items added and paid with `amount` of table time. */
async function paidGame(table: string, amount: number, method: string, items: [string, number][]): Promise<void> {
  await createTable({ businessId: BIZ, name: table, type: "pool" });
  const tableId = String(store.db.prepare("SELECT id FROM billiard_tables WHERE name = ?").pluck().get(table));
  const sessionId = await startSession({
    businessId: BIZ,
    tableId,
    tariffId: null,
    scheduledEndAt: null,
    isUnlimited: true,
  });
  for (const [productId, quantity] of items) await addTabLine(BIZ, { sessionId }, productId, quantity);
  await checkoutGame(
    sessionId,
    tableId,
    { businessId: BIZ, tableName: table, durationMinutes: 60, amount, paymentMethod: method },
    { lines: await listTabLines({ sessionId }) },
  );
}

async function paidTab(name: string, method: string, items: [string, number][]): Promise<void> {
  const owner: TabOwner = { tabId: await openWalkInTab(BIZ, name) };
  for (const [productId, quantity] of items) await addTabLine(BIZ, owner, productId, quantity);
  await payWalkInTab(owner.tabId, BIZ, method, { lines: await listTabLines(owner) });
}

const ledgerSubunits = () =>
  store.db
    .prepare("SELECT COALESCE(SUM(amount_subunits), 0) FROM finance_transactions WHERE type = 'income'")
    .pluck()
    .get() as number;

/** The file's data rows, each split into its fields (no field here holds a comma). */
async function csvRows(q: HistoryQuery): Promise<string[][]> {
  const text = (await historyCsvPieces(BIZ, q, await listTables(BIZ), t, 1)).join("");
  return text
    .split("\n")
    .slice(1)
    .map((line) => line.split(","));
}

/** The file's takings in minor units: each row's amount (table time) and bar column. */
const csvSubunits = (rows: string[][]) =>
  rows.reduce((sum, r) => sum + Math.round(Number(r[3] || 0) * 100) + Math.round(Number(r.at(-1) || 0) * 100), 0);

describe("the hall's takings", () => {
  beforeEach(async () => {
    const cola = await product("Cola", 5);
    const chips = await product("Chips", 0.35);
    clock.set(YESTERDAY);
    await paidGame("Old", 7, "cash", [[cola, 1]]);
    clock.set(NOW);
    await paidGame("Table 1", 10, "cash", [
      [cola, 2],
      [chips, 3],
    ]);
    await paidTab("Ann", "card", [[cola, 3]]);
    clock.set("2027-01-02T10:01:00.000Z");
    await paidTab("", "cash", [[chips, 1]]);
    // A tab closed empty books nothing and is not in the file.
    await paidTab("Nobody", "cash", []);
  });

  it("today's revenue is the ledger's income since midnight: time and bar, games' items and walk-in tabs", async () => {
    // 10.00 of time, 11.05 of the game's items, 15.00 and 0.35 of walk-in tabs; yesterday's game is not counted.
    expect((await getDashboard(BIZ)).todayRevenue).toBe(36.4);
    expect(ledgerSubunits()).toBe(3640 + 1200);
  });

  it.each<[string, HistoryQuery, string[]]>([
    ["no filter", NO_FILTERS, ["Table 1", "Old", "Walk-in", "Walk-in: Ann"]],
    ["card payments", { ...NO_FILTERS, payment: "card" }, ["Walk-in: Ann"]],
    ["today", { ...NO_FILTERS, from: "2027-01-02", to: "2027-01-02" }, ["Table 1", "Walk-in", "Walk-in: Ann"]],
    ["before today", { ...NO_FILTERS, to: "2027-01-01" }, ["Old"]],
  ])("the file lists the games, then each paid walk-in tab: %s", async (_name, q, names) => {
    const rows = await csvRows(q);
    expect(rows.map((r) => r[1])).toEqual(names);
    if (q === NO_FILTERS) {
      // Its amounts and bar column add up to the ledger, to the minor unit.
      expect(csvSubunits(rows)).toBe(ledgerSubunits());
      expect(rows.find((r) => r[1] === "Walk-in: Ann")).toEqual([
        "2027-01-02 10:00",
        "Walk-in: Ann",
        "",
        "",
        "Card",
        "",
        "",
        "",
        "",
        "15",
      ]);
    }
  });

  it("a filter on one table leaves the walk-in tabs out", async () => {
    const [table] = (await listTables(BIZ)).filter((x) => x.name === "Table 1");
    expect((await csvRows({ ...NO_FILTERS, table: table!.id })).map((r) => r[1])).toEqual(["Table 1"]);
  });
});
