import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock } from "../../shell/clock";
import { ENGLISH, type Translate } from "../../shell/i18n";
import { historyCsvPieces } from "../history/history-export";
import { NO_FILTERS } from "../history/history-rules";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import {
  addTabLine,
  checkoutGame,
  createTable,
  getBestSellers,
  getRevenueSplit,
  listPaidGameLines,
  listSessionBarTotals,
  listTabLines,
  openWalkInTab,
  payWalkInTab,
  priceToSubunits,
  recordIncome,
  setProductActive,
  startSession,
  upsertProduct,
} from "../../store/records";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";

const BIZ = "biz-1";
const t: Translate = (key) => ENGLISH[key] ?? key;
let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock> | undefined;
let currency = "KZT";

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  currency = "KZT";
  setRecordSyncHooks({ signedIn: () => true, currency: () => currency });
});

afterEach(() => {
  clock?.restore();
  clock = undefined;
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

function at(iso: string) {
  clock?.restore();
  clock = fixedClock(iso);
}

const product = (name: string, price: number) =>
  upsertProduct({ businessId: BIZ, name, category: "drinks", priceSubunits: priceToSubunits(price) });

let tables = 0;
/** A game on a new table, paid at once with `time` and the items given. */
async function paidGame(time: number, items: [string, number][]) {
  tables += 1;
  await createTable({ businessId: BIZ, name: `T${tables}`, type: "pool" });
  const tableId = String(store.db.prepare("SELECT id FROM billiard_tables WHERE name = ?").pluck().get(`T${tables}`));
  const sessionId = await startSession({
    businessId: BIZ,
    tableId,
    tariffId: null,
    scheduledEndAt: null,
    isUnlimited: true,
  });
  for (const [productId, quantity] of items) await addTabLine(BIZ, { sessionId }, productId, quantity);
  const lines = await listTabLines({ sessionId });
  await checkoutGame(
    sessionId,
    tableId,
    { businessId: BIZ, tableName: `T${tables}`, durationMinutes: 30, amount: time, paymentMethod: "cash" },
    { lines },
  );
  return sessionId;
}

async function paidWalkIn(items: [string, number][]) {
  const tabId = await openWalkInTab(BIZ, "Anna");
  for (const [productId, quantity] of items) await addTabLine(BIZ, { tabId }, productId, quantity);
  await payWalkInTab(tabId, BIZ, "card", { lines: await listTabLines({ tabId }) });
}

describe("the ledger split into table time and bar", () => {
  it("adds up to the ledger's total to the minor unit, within the period", async () => {
    currency = "KWD";
    at("2026-11-01T12:00:00.000Z");
    const tea = await product("Tea", 0.125);
    // Long before a 30-day period: counted only over 90 days.
    await paidGame(1.5, [[tea, 1]]);
    at("2026-12-20T12:00:00.000Z");
    const cola = await product("Cola", 0.333);
    await paidGame(2.005, [[cola, 3]]);
    await paidGame(0.999, []);
    await paidWalkIn([
      [cola, 1],
      [tea, 2],
    ]);
    // Some other income in the ledger stays in the total but in neither part.
    await recordIncome({ businessId: BIZ, category: "other", amount: 0.001, date: "2026-12-20", description: "tip" });

    const month = await getRevenueSplit(BIZ, 30);
    expect(month).toEqual({
      timeSubunits: 2005 + 999,
      barSubunits: 333 * 3 + 333 + 125 * 2,
      totalSubunits: 2005 + 999 + 333 * 4 + 250 + 1,
    });
    const ledger = store.db
      .prepare("SELECT SUM(amount_subunits) FROM finance_transactions WHERE date >= '2026-11-20'")
      .pluck()
      .get();
    expect(month.totalSubunits).toBe(ledger);
    expect(await getRevenueSplit(BIZ, 90)).toMatchObject({ timeSubunits: 1500 + 2005 + 999, barSubunits: 125 + 1582 });
  });

  it("reads a ledger row without minor units from its amount", async () => {
    at("2026-12-20T12:00:00.000Z");
    store.db
      .prepare(
        "INSERT INTO finance_transactions (id, business_id, type, category, amount, date, created_at, updated_at) " +
          "VALUES ('old', ?, 'income', 'bar', 12.34, '2026-12-19', '', '')",
      )
      .run(BIZ);
    expect(await getRevenueSplit(BIZ, 7)).toEqual({ timeSubunits: 0, barSubunits: 1234, totalSubunits: 1234 });
  });
});

describe("best sellers", () => {
  it("ranks the paid items of the period by quantity, then takings; open tabs do not count", async () => {
    at("2026-12-20T12:00:00.000Z");
    const cola = await product("Cola", 5);
    const chips = await product("Chips", 3);
    const beer = await product("Beer", 8);
    await paidGame(10, [
      [cola, 2],
      [chips, 1],
    ]);
    await paidWalkIn([
      [chips, 1],
      [beer, 2],
      [cola, 1],
    ]);
    // On a tab not paid yet.
    const open = await openWalkInTab(BIZ, "Bob");
    await addTabLine(BIZ, { tabId: open }, chips, 9);
    // A product renamed and taken off the picker keeps its sales, under its name now.
    await upsertProduct({ id: beer, businessId: BIZ, name: "Beer 0.5", category: "drinks", priceSubunits: 800 });
    await setProductActive(beer, false);

    expect(await getBestSellers(BIZ, 30)).toEqual([
      { productId: cola, name: "Cola", quantity: 3, amountSubunits: 1500 },
      { productId: beer, name: "Beer 0.5", quantity: 2, amountSubunits: 1600 },
      { productId: chips, name: "Chips", quantity: 2, amountSubunits: 600 },
    ]);
    expect(await getBestSellers(BIZ, 30, 1)).toHaveLength(1);
    at("2027-03-01T12:00:00.000Z");
    expect(await getBestSellers(BIZ, 30)).toEqual([]);
  });
});

describe("a finished game's items", () => {
  it("are listed with the game and their total is the CSV's last column", async () => {
    at("2026-12-20T12:00:00.000Z");
    const cola = await product("Cola", 500);
    const chips = await product("Chips", 350.5);
    const withItems = await paidGame(2000, [
      [cola, 2],
      [chips, 1],
    ]);
    const without = await paidGame(1500, []);

    expect((await listPaidGameLines(withItems)).map((l) => [l.name, l.quantity, l.amountSubunits])).toEqual([
      ["Cola", 2, 100000],
      ["Chips", 1, 35050],
    ]);
    expect(await listSessionBarTotals([withItems, without])).toEqual(new Map([[withItems, 135050]]));

    const csv = (await historyCsvPieces(BIZ, NO_FILTERS, [], t)).join("").split("\n");
    expect(csv[0]!.split(",").at(-1)).toBe("Bar");
    const cells = (line: string) => line.split(",");
    // Newest start first; both started at the same instant, so order by what they hold.
    const rows = csv.slice(1).map(cells);
    expect(rows.map((r) => [r.at(-7), r.at(-1)]).sort()).toEqual([
      ["1500", ""],
      ["2000", "1350.5"],
    ]);
  });
});
