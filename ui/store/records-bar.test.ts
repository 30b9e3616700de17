import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock } from "../shell/clock";
import { resetLocalStore } from "./local-store";
import { runMigrations } from "./migrations";
import {
  addTabLine,
  checkoutGame,
  countStock,
  gameBarIncomeId,
  gameIncomeId,
  listGameTabs,
  listLeftUnpaid,
  listProducts,
  moveLeftUnpaidToTab,
  listTabLines,
  openWalkInTab,
  payWalkInTab,
  priceToSubunits,
  receiveStock,
  removeTabLine,
  reorderProducts,
  setProductActive,
  setTabLineQuantity,
  startSession,
  tabIncomeId,
  tabTotal,
  transferSession,
  upsertProduct,
  WriteRefused,
  createTable,
  type SessionEnd,
  type TabOwner,
} from "./records";
import { setRecordSyncHooks } from "./sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "./testing/sqlite-store";

const BIZ = "biz-1";
const NOW = "2027-01-02T10:00:00.000Z";

let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;
let currency = "USD";

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  currency = "USD";
  setRecordSyncHooks({ signedIn: () => true, currency: () => currency });
});

afterEach(() => {
  clock.restore();
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

const all = (sql: string, ...values: unknown[]) => store.db.prepare(sql).all(...values) as Record<string, unknown>[];
const count = (table: string) => store.db.prepare(`SELECT COUNT(*) FROM ${table}`).pluck().get() as number;
const outbox = () =>
  all("SELECT entity, entity_id, operation, payload FROM sync_outbox ORDER BY seq").map((r) => ({
    entity: String(r.entity),
    payload: JSON.parse(String(r.payload)) as Record<string, unknown>,
  }));
/** Every hall and sync row, to show that a refused write left all of them as they were. */
const everything = () =>
  [
    "bar_products",
    "bar_tabs",
    "bar_tab_lines",
    "bar_stock_movements",
    "finance_transactions",
    "billiard_sessions",
    "sync_outbox",
  ].map((t) => all(`SELECT * FROM ${t} ORDER BY 1`));

async function product(name: string, price: number, extra: { trackStock?: boolean; sortOrder?: number } = {}) {
  return upsertProduct({ businessId: BIZ, name, category: "drinks", priceSubunits: priceToSubunits(price), ...extra });
}

async function openGame(name = "Table 1") {
  await createTable({ businessId: BIZ, name, type: "pool" });
  const tableId = String(store.db.prepare("SELECT id FROM billiard_tables WHERE name = ?").pluck().get(name));
  const sessionId = await startSession({
    businessId: BIZ,
    tableId,
    tariffId: null,
    scheduledEndAt: null,
    isUnlimited: true,
  });
  return { tableId, sessionId };
}

const end = (amount: number): SessionEnd => ({
  businessId: BIZ,
  tableName: "Table 1",
  durationMinutes: 60,
  amount,
  paymentMethod: "cash",
});

describe("tab totals in minor units", () => {
  it.each([
    ["JPY", [150, 99], 3, 150 * 3 + 99, 1],
    ["USD", [0.1, 0.2], 3, 30 + 20, 100],
    ["USD", [1.005, 19.99], 7, 101 * 7 + 1999, 100],
    ["KWD", [0.125, 1.005], 3, 125 * 3 + 1005, 1000],
  ])("%s prices %j, the first three times", async (code, prices, quantity, expected, factor) => {
    currency = code;
    const [a, b] = [await product("A", prices[0]!), await product("B", prices[1]!)];
    const { tableId, sessionId } = await openGame();
    await addTabLine(BIZ, { sessionId }, a, quantity);
    await addTabLine(BIZ, { sessionId }, b);
    const lines = await listTabLines({ sessionId });
    expect(lines.map((l) => Number.isInteger(l.amountSubunits))).toEqual([true, true]);
    expect(tabTotal(lines)).toBe(expected);
    expect((await listGameTabs(BIZ)).get(sessionId)).toEqual({ items: quantity + 1, amountSubunits: expected });
    // The checkout's bar row carries the same minor units, and the major amount they stand for.
    await checkoutGame(sessionId, tableId, end(10), { lines });
    const bar = all("SELECT amount, amount_subunits FROM finance_transactions WHERE category = 'bar'");
    expect(bar).toEqual([{ amount: expected / factor, amount_subunits: expected }]);
  });

  it("refuses a negative, fractional-minor or non-numeric price and a product without a name", async () => {
    expect(() => priceToSubunits(-1)).toThrow(RangeError);
    expect(() => priceToSubunits(Number.NaN)).toThrow(RangeError);
    await expect(upsertProduct({ businessId: BIZ, name: "X", category: "food", priceSubunits: 1.5 })).rejects.toThrow(
      RangeError,
    );
    await expect(upsertProduct({ businessId: BIZ, name: "  ", category: "food", priceSubunits: 100 })).rejects.toThrow(
      RangeError,
    );
    expect(count("bar_products")).toBe(0);
    expect(count("sync_outbox")).toBe(0);
  });
});

describe("the catalogue", () => {
  it("edits hand over what changed, deactivated products leave the picker, reordering writes positions", async () => {
    const cola = await product("Cola", 5);
    const chips = await product("Chips", 3);
    clock.restore();
    clock = fixedClock("2027-01-02T11:00:00.000Z");
    await upsertProduct({ id: cola, businessId: BIZ, name: "Cola 0.5", category: "drinks", priceSubunits: 550 });
    const edit = outbox().at(-1)!;
    expect(Object.keys(edit.payload).sort()).toEqual([
      "business_id",
      "category",
      "id",
      "low_stock_threshold",
      "name",
      "price_subunits",
      "track_stock",
      "updated_at",
    ]);
    await setProductActive(chips, false);
    expect((await listProducts(BIZ)).map((p) => p.name)).toEqual(["Cola 0.5"]);
    expect((await listProducts(BIZ, { includeInactive: true })).map((p) => [p.name, p.isActive])).toEqual([
      ["Chips", false],
      ["Cola 0.5", true],
    ]);
    await reorderProducts([cola, chips]);
    expect((await listProducts(BIZ, { includeInactive: true })).map((p) => p.name)).toEqual(["Cola 0.5", "Chips"]);
    expect(
      outbox()
        .slice(-2)
        .map((o) => o.payload.sort_order),
    ).toEqual([0, 1]);
  });
});

describe("stock", () => {
  it("is the sum of its movements: received, a count's correction, sales at checkout", async () => {
    const cola = await product("Cola", 5, { trackStock: true });
    const water = await product("Water", 2);
    await receiveStock(BIZ, cola, 24);
    await receiveStock(BIZ, cola, 6);
    await countStock(BIZ, cola, 28);
    const { tableId, sessionId } = await openGame();
    await addTabLine(BIZ, { sessionId }, cola, 3);
    await addTabLine(BIZ, { sessionId }, water, 2);
    await checkoutGame(sessionId, tableId, end(10), { lines: await listTabLines({ sessionId }) });
    const movements = all("SELECT kind, quantity, counted FROM bar_stock_movements ORDER BY rowid");
    expect(movements).toEqual([
      { kind: "received", quantity: 24, counted: null },
      { kind: "received", quantity: 6, counted: null },
      { kind: "counted", quantity: -2, counted: 28 },
      // Water keeps no stock: it has no movement.
      { kind: "sold", quantity: -3, counted: null },
    ]);
    const stock = Object.fromEntries((await listProducts(BIZ)).map((p) => [p.name, p.stock]));
    expect(stock).toEqual({ Cola: 25, Water: 0 });
    // Each movement went to the outbox whole.
    expect(outbox().filter((o) => o.entity === "bar_stock_movements")).toHaveLength(4);
    await expect(receiveStock(BIZ, cola, 0)).rejects.toThrow(RangeError);
    await expect(countStock(BIZ, cola, -1)).rejects.toThrow(RangeError);
  });
});

describe("a game's tab and its checkout", () => {
  it("writes exactly two income rows whose sum is the total, keeps the game's amount the time amount", async () => {
    currency = "KZT";
    const cola = await product("Cola", 500, { trackStock: true });
    const chips = await product("Chips", 350.5);
    const { tableId, sessionId } = await openGame();
    await addTabLine(BIZ, { sessionId }, cola, 2);
    const second = await addTabLine(BIZ, { sessionId }, chips);
    await setTabLineQuantity(second, 3);
    const lines = await listTabLines({ sessionId });
    const time = 2000;
    await checkoutGame(sessionId, tableId, end(time), { lines });
    const ledger = all("SELECT id, category, amount_subunits, description FROM finance_transactions ORDER BY category");
    expect(ledger).toEqual([
      {
        id: gameBarIncomeId(sessionId),
        category: "bar",
        amount_subunits: 100000 + 105150,
        description: "Bar — Table 1 — Cola ×2, Chips ×3",
      },
      {
        id: gameIncomeId(sessionId),
        category: "service",
        amount_subunits: 200000,
        description: "Billiard — Table 1 — 60 min",
      },
    ]);
    const sum = ledger.reduce((s, r) => s + Number(r.amount_subunits), 0);
    expect(sum).toBe(time * 100 + tabTotal(lines));
    expect(all("SELECT amount, ended_at FROM billiard_sessions")).toEqual([{ amount: time, ended_at: NOW }]);
    // Both ledger rows, the sale and the game's end went to the outbox.
    const handed = outbox().map((o) => o.entity);
    expect(handed.filter((e) => e === "finance_transactions")).toHaveLength(2);
    expect(handed).toContain("bar_stock_movements");
    // The paid tab is closed to changes.
    await expect(addTabLine(BIZ, { sessionId }, cola)).rejects.toBeInstanceOf(WriteRefused);
    await expect(setTabLineQuantity(second, 1)).rejects.toBeInstanceOf(WriteRefused);
    await expect(removeTabLine(second)).rejects.toBeInstanceOf(WriteRefused);
    // Each sold line names the row that took its payment.
    expect((await listTabLines({ sessionId })).map((l) => l.paidIn)).toEqual([
      gameBarIncomeId(sessionId),
      gameBarIncomeId(sessionId),
    ]);
  });

  it("an empty tab ends the game with its one time row", async () => {
    const { tableId, sessionId } = await openGame();
    await checkoutGame(sessionId, tableId, end(15), { lines: [] });
    expect(all("SELECT category FROM finance_transactions")).toEqual([{ category: "service" }]);
  });

  it.each([
    ["a line added on another terminal since the dialog opened", "tab_changed"],
    ["a quantity changed since", "tab_changed"],
    ["the game ended elsewhere", "game_not_open"],
    ["a time amount of 0 (the ledger's check)", "failed"],
  ])("a failed checkout changes nothing: %s", async (what, reason) => {
    const cola = await product("Cola", 5, { trackStock: true });
    const { tableId, sessionId } = await openGame();
    const first = await addTabLine(BIZ, { sessionId }, cola, 2);
    const shown = { lines: await listTabLines({ sessionId }) };
    if (what.startsWith("a line added")) await addTabLine(BIZ, { sessionId }, cola);
    if (what.startsWith("a quantity")) await setTabLineQuantity(first, 5);
    if (what.startsWith("the game ended")) await checkoutGame(sessionId, tableId, end(10), shown);
    const before = everything();
    const amount = what.startsWith("a time amount") ? 0 : 10;
    const failure = await checkoutGame(sessionId, tableId, end(amount), shown).then(
      () => undefined,
      (e: unknown) => e,
    );
    if (reason === "failed") expect(failure).toBeInstanceOf(Error);
    else expect(failure).toMatchObject({ name: "WriteRefused", reason });
    expect(everything()).toEqual(before);
  });

  it("a transfer moves the tab with the game; a deactivated product stays on the bill as sold", async () => {
    const cola = await product("Cola", 5);
    const { tableId, sessionId } = await openGame();
    await addTabLine(BIZ, { sessionId }, cola, 2);
    await createTable({ businessId: BIZ, name: "Table 2", type: "pool" });
    const target = String(store.db.prepare("SELECT id FROM billiard_tables WHERE name = 'Table 2'").pluck().get());
    await transferSession(sessionId, tableId, target);
    await setProductActive(cola, false);
    await upsertProduct({ id: cola, businessId: BIZ, name: "Cola (old)", category: "drinks", priceSubunits: 900 });
    const lines = await listTabLines({ sessionId });
    expect(lines.map((l) => [l.name, l.unitPriceSubunits, l.amountSubunits])).toEqual([["Cola", 500, 1000]]);
    await checkoutGame(sessionId, target, { ...end(10), tableName: "Table 2" }, { lines });
    expect(all("SELECT amount_subunits, description FROM finance_transactions WHERE category='bar'")).toEqual([
      { amount_subunits: 1000, description: "Bar — Table 2 — Cola ×2" },
    ]);
  });
});

describe("walk-in tabs", () => {
  it("opens, takes lines, is paid on its own in one bar row, and refuses changes once paid", async () => {
    const cola = await product("Cola", 5, { trackStock: true });
    const tabId = await openWalkInTab(BIZ, "  Anna  ");
    const owner: TabOwner = { tabId };
    await addTabLine(BIZ, owner, cola, 4);
    const lines = await listTabLines(owner);
    await payWalkInTab(tabId, BIZ, "card", { lines });
    expect(all("SELECT id, category, amount_subunits, description FROM finance_transactions")).toEqual([
      { id: tabIncomeId(tabId), category: "bar", amount_subunits: 2000, description: "Bar — Anna — Cola ×4" },
    ]);
    expect(all("SELECT name, paid_at, payment_method, amount_subunits FROM bar_tabs")).toEqual([
      { name: "Anna", paid_at: NOW, payment_method: "card", amount_subunits: 2000 },
    ]);
    expect(all("SELECT quantity FROM bar_stock_movements")).toEqual([{ quantity: -4 }]);
    const before = everything();
    await expect(payWalkInTab(tabId, BIZ, "card", { lines })).rejects.toMatchObject({ reason: "tab_closed" });
    await expect(addTabLine(BIZ, owner, cola)).rejects.toMatchObject({ reason: "tab_closed" });
    expect(everything()).toEqual(before);
  });

  it("a line for an unknown product is refused before anything is written", async () => {
    const tabId = await openWalkInTab(BIZ, "Bob");
    const before = everything();
    await expect(addTabLine(BIZ, { tabId }, "no-such-product")).rejects.toThrow(RangeError);
    expect(everything()).toEqual(before);
  });
});

describe("items left unpaid by a payment", () => {
  it("a line that reaches a game after it was paid is listed, moved onto a tab in one write, and paid there", async () => {
    const cola = await product("Cola", 5, { trackStock: true });
    const { tableId, sessionId } = await openGame();
    await addTabLine(BIZ, { sessionId }, cola);
    await checkoutGame(sessionId, tableId, end(10), { lines: await listTabLines({ sessionId }) });
    // Another terminal, offline, put two colas on the game before it heard of the payment; its line arrives now.
    store.db
      .prepare(
        "INSERT INTO bar_tab_lines (id, business_id, session_id, product_id, name, unit_price_subunits, quantity, " +
          "amount_subunits, created_at, updated_at) VALUES ('late', ?, ?, ?, 'Cola', 500, 2, 1000, ?, ?)",
      )
      .run(BIZ, sessionId, cola, NOW, NOW);
    expect(await listLeftUnpaid(BIZ)).toEqual([
      { owner: { sessionId }, label: "Table 1", items: 2, amountSubunits: 1000 },
    ]);

    const handed = count("sync_outbox");
    const tabId = await moveLeftUnpaidToTab(BIZ, { sessionId }, "Table 1");
    expect(await listLeftUnpaid(BIZ)).toEqual([]);
    expect((await listTabLines({ tabId })).map((l) => [l.id, l.sessionId, l.paidIn])).toEqual([["late", null, null]]);
    // The paid line stayed with its game; the tab and the moved line went to the outbox.
    expect((await listTabLines({ sessionId })).map((l) => l.paidIn)).toEqual([gameBarIncomeId(sessionId)]);
    const moved = outbox().slice(handed - count("sync_outbox"));
    expect(moved.map((o) => o.entity)).toEqual(["bar_tabs", "bar_tab_lines"]);
    expect(moved[1]!.payload).toMatchObject({ id: "late", session_id: null, tab_id: tabId });

    await payWalkInTab(tabId, BIZ, "cash", { lines: await listTabLines({ tabId }) });
    expect(
      all("SELECT category, amount_subunits FROM finance_transactions ORDER BY amount_subunits, category"),
    ).toEqual([
      { category: "bar", amount_subunits: 500 },
      { category: "bar", amount_subunits: 1000 },
      { category: "service", amount_subunits: 1000 },
    ]);
    // An open game's lines are its own checkout's: nothing is listed or moved.
    const other = await openGame("Table 2");
    await addTabLine(BIZ, { sessionId: other.sessionId }, cola);
    expect(await listLeftUnpaid(BIZ)).toEqual([]);
    const empty = await moveLeftUnpaidToTab(BIZ, { sessionId: other.sessionId }, "Table 2");
    expect(await listTabLines({ tabId: empty })).toEqual([]);
    expect(await listTabLines({ sessionId: other.sessionId })).toHaveLength(1);

    // The same for a walk-in tab paid (here, closed empty) before another terminal's line reached it.
    await payWalkInTab(empty, BIZ, "cash", { lines: [] });
    store.db
      .prepare(
        "INSERT INTO bar_tab_lines (id, business_id, tab_id, product_id, name, unit_price_subunits, quantity, " +
          "amount_subunits, created_at, updated_at) VALUES ('late-2', ?, ?, ?, 'Cola', 500, 1, 500, ?, ?)",
      )
      .run(BIZ, empty, cola, NOW, NOW);
    expect(await listLeftUnpaid(BIZ)).toEqual([
      { owner: { tabId: empty }, label: "Table 2", items: 1, amountSubunits: 500 },
    ]);
    const again = await moveLeftUnpaidToTab(BIZ, { tabId: empty }, "Table 2");
    expect((await listTabLines({ tabId: again })).map((l) => l.id)).toEqual(["late-2"]);
    expect(await listLeftUnpaid(BIZ)).toEqual([]);
  });
});
