import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock } from "../shell/clock";
import { resetLocalStore } from "./local-store";
import { runMigrations } from "./migrations";
import { setOperator } from "./operator";
import {
  addTabLine,
  checkoutGame,
  closeShift,
  createTable,
  currentShift,
  deleteTable,
  deleteTariff,
  endSession,
  endSessionWithoutPayment,
  extendSession,
  listAudit,
  listPayments,
  listShifts,
  listTabLines,
  openShift,
  openWalkInTab,
  payWalkInTab,
  recordAudit,
  refundId,
  refundPayment,
  setProductActive,
  shiftFigures,
  startSession,
  updateTable,
  upsertProduct,
  upsertTariff,
  withApproval,
  WriteRefused,
  type SessionEnd,
} from "./records";
import { storedBillText } from "./records-billing";
import { setRecordSyncHooks } from "./sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "./testing/sqlite-store";

const BIZ = "biz-1";
const NOW = "2027-01-02T10:00:00.000Z";
const ANN = { userId: "u-ann", name: "Ann", role: "operator" as const };
const MAX = { userId: "u-max", name: "Max", role: "manager" as const };

let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;
let device = "dev-a";
let currency = "USD";

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  device = "dev-a";
  currency = "USD";
  setRecordSyncHooks({
    signedIn: () => true,
    currency: () => currency,
    businessId: () => BIZ,
    deviceId: () => device,
  });
  setOperator(ANN);
});

afterEach(() => {
  clock.restore();
  setOperator(null);
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

type R = Record<string, unknown>;
const all = (sql: string, ...values: unknown[]) => store.db.prepare(sql).all(...values) as R[];
const one = (sql: string, ...values: unknown[]) => all(sql, ...values)[0];
const audit = () => all("SELECT * FROM audit_log ORDER BY at, rowid");
const json = (v: unknown) => (typeof v === "string" ? (JSON.parse(v) as unknown) : v);
const outboxOf = (entity: string) =>
  all("SELECT entity_id, payload FROM sync_outbox WHERE entity = ? ORDER BY seq", entity).map((r) => ({
    id: r.entity_id,
    payload: JSON.parse(String(r.payload)) as R,
  }));

let tables = 0;
async function game() {
  const name = `T${++tables}`;
  await createTable({ businessId: BIZ, name, type: "pool" });
  const tableId = String(one("SELECT id FROM billiard_tables WHERE name = ?", name)!.id);
  const sessionId = await startSession({
    businessId: BIZ,
    tableId,
    tariffId: null,
    scheduledEndAt: null,
    isUnlimited: true,
  });
  return { tableId, sessionId };
}

const paid = (amount: number, paymentMethod: string, extra: Partial<SessionEnd> = {}): SessionEnd => ({
  businessId: BIZ,
  tableName: "T",
  durationMinutes: 60,
  amount,
  paymentMethod,
  ...extra,
});

async function endedGame(amount: number, method: string) {
  const g = await game();
  await endSession(g.sessionId, g.tableId, paid(amount, method));
  return g;
}

const incomeOf = (sessionId: string) =>
  String(one("SELECT finance_transaction_id AS id FROM billiard_sessions WHERE id = ?", sessionId)!.id);

async function barProduct(name: string, priceSubunits: number) {
  return upsertProduct({ businessId: BIZ, name, category: "drinks", priceSubunits });
}

describe("refunds", () => {
  it("leave the payment as it was and add one reversing row in the open shift, audited, once", async () => {
    const shiftId = await openShift(5000);
    const { sessionId } = await endedGame(12.5, "card");
    const incomeId = incomeOf(sessionId);
    const original = one("SELECT * FROM finance_transactions WHERE id = ?", incomeId);
    clock.advance(60_000);
    setOperator(MAX);

    const id = await refundPayment(incomeId, "  wrong table  ");
    expect(id).toBe(refundId(incomeId));
    expect(one("SELECT * FROM finance_transactions WHERE id = ?", incomeId)).toEqual(original);
    expect(one("SELECT * FROM finance_transactions WHERE id = ?", id)).toMatchObject({
      type: "expense",
      category: "refund",
      amount: 12.5,
      amount_subunits: 1250,
      payment_method: "card",
      reverses_id: incomeId,
      shift_id: shiftId,
      operator_id: MAX.userId,
      description: `Refund — ${String(original!.description)} — wrong table`,
    });
    expect(outboxOf("finance_transactions").at(-1)).toMatchObject({ id, payload: { reverses_id: incomeId } });
    const entry = audit().at(-1)!;
    expect(entry).toMatchObject({
      action: "paymentRefunded",
      entity_id: incomeId,
      operator_id: MAX.userId,
      note: "wrong table",
    });
    expect(json(entry.before_value)).toEqual({ amount_subunits: 1250, payment_method: "card", category: "service" });
    expect((await listPayments(BIZ)).find((p) => p.id === incomeId)?.refundedBy).toBe(id);

    // Twice, or a refund of the refund: nothing more is written.
    const rows = () => [
      all("SELECT * FROM finance_transactions ORDER BY id"),
      audit(),
      all("SELECT * FROM sync_outbox"),
    ];
    const before = rows();
    await expect(refundPayment(incomeId, "again")).rejects.toThrow(WriteRefused);
    await expect(refundPayment(id, "")).rejects.toThrow(/only a payment/);
    await expect(refundPayment("nope", "")).rejects.toThrow(/no payment/);
    expect(rows()).toEqual(before);
  });
});

describe("a shift's close", () => {
  it("adds up cash, card, account, refunds, games and bar sales in minor units", async () => {
    const shiftId = await openShift(10_000);
    // Amounts whose doubles do not add up exactly: 0.1 + 0.2 is not 0.3.
    const cash1 = await endedGame(0.1, "cash");
    await endedGame(0.2, "cash");
    await endedGame(15.55, "card");
    await endedGame(7.25, "account");
    // A game with a bar tab, paid by cash: the time row and the bar row.
    const cola = await barProduct("Cola", 250);
    const withTab = await game();
    await addTabLine(BIZ, { sessionId: withTab.sessionId }, cola, 2);
    const lines = await listTabLines({ sessionId: withTab.sessionId });
    await checkoutGame(withTab.sessionId, withTab.tableId, paid(20, "cash"), { lines });
    // A walk-in tab paid by card.
    const tab = await openWalkInTab(BIZ, "Guest");
    await addTabLine(BIZ, { tabId: tab }, cola, 1);
    await payWalkInTab(tab, BIZ, "card", { lines: await listTabLines({ tabId: tab }) });
    // One cash payment refunded.
    await refundPayment(incomeOf(cash1.sessionId), "");
    // Another terminal's payment belongs to its own shift, not this one.
    device = "dev-b";
    const theirs = await openShift(0);
    await endedGame(99, "cash");
    device = "dev-a";

    const preview = await shiftFigures(shiftId);
    clock.advance(3_600_000);
    const closed = await closeShift(10_000 + 10 + 20 + 2000 + 500 - 10 - 100);
    const figures = {
      cashSales: 10 + 20 + 2000 + 500,
      cashRefunds: 10,
      cardSales: 1555 + 250,
      accountSales: 725,
      refunds: 10,
      refundsCount: 1,
      gamesCount: 5,
      gamesAmount: 10 + 20 + 1555 + 725 + 2000,
      barCount: 2,
      barAmount: 500 + 250,
      expectedCash: 10_000 + 10 + 20 + 2000 + 500 - 10,
    };
    expect(preview).toEqual(figures);
    expect(closed).toMatchObject({
      id: shiftId,
      openingCash: 10_000,
      countedCash: figures.expectedCash - 100,
      variance: -100,
      closedBy: ANN.userId,
      currency: "USD",
      figures,
    });
    // Kept in the row and handed over with it; the other terminal's shift is still open.
    expect((await listShifts(BIZ)).find((s) => s.id === shiftId)).toEqual(closed);
    expect(outboxOf("shifts").at(-1)!.payload).toMatchObject({
      id: shiftId,
      variance: -100,
      cash_sales: figures.cashSales,
    });
    expect((await listShifts(BIZ)).find((s) => s.id === theirs)?.closedAt).toBeNull();
    expect(await currentShift()).toBeNull();
  });

  it("is one per terminal: a second open and a second close are refused, another terminal keeps its own", async () => {
    await expect(closeShift(0)).rejects.toThrow(/no shift is open/);
    const mine = await openShift(100);
    await expect(openShift(200)).rejects.toThrow(WriteRefused);
    await expect(openShift(-1)).rejects.toThrow(RangeError);
    await expect(openShift(1.5)).rejects.toThrow(RangeError);
    device = "dev-b";
    const theirs = await openShift(0);
    expect((await currentShift())?.id).toBe(theirs);
    // A shift whose terminal is gone can be closed from another.
    const closed = await closeShift(100, mine);
    expect(closed).toMatchObject({ id: mine, closedBy: ANN.userId, variance: 0, figures: { expectedCash: 100 } });
    const entries = audit().length;
    await expect(closeShift(100, mine)).rejects.toThrow(WriteRefused);
    expect(audit()).toHaveLength(entries);
    // With no shift open, a payment belongs to none.
    device = "dev-c";
    const { sessionId } = await endedGame(5, "cash");
    expect(one("SELECT shift_id FROM finance_transactions WHERE id = ?", incomeOf(sessionId))!.shift_id).toBeNull();
  });
});

describe("the operator on every row", () => {
  it("is kept on the game's start, extension and end, its payment and its tab lines", async () => {
    const cola = await barProduct("Cola", 250);
    const g = await game();
    setOperator(MAX);
    await extendSession(g.sessionId, 30);
    await addTabLine(BIZ, { sessionId: g.sessionId }, cola);
    setOperator({ userId: "u-zoe", name: "Zoe", role: "owner" });
    await endSession(g.sessionId, g.tableId, paid(10, "cash"));
    const s = one("SELECT operator_id, ended_by, extensions FROM billiard_sessions WHERE id = ?", g.sessionId)!;
    expect([s.operator_id, s.ended_by]).toEqual([ANN.userId, "u-zoe"]);
    expect(json(s.extensions)).toMatchObject([{ minutes: 30, by: MAX.userId }]);
    expect(one("SELECT operator_id FROM bar_tab_lines")!.operator_id).toBe(MAX.userId);
    expect(one("SELECT operator_id, payment_method FROM finance_transactions")).toEqual({
      operator_id: "u-zoe",
      payment_method: "cash",
    });
  });
});

describe("the audit log", () => {
  it("records each sensitive action with who, what and the values before and after", async () => {
    await upsertTariff({ businessId: BIZ, name: "1 h", durationMinutes: 60, price: 20, sortOrder: 0 });
    const tariffId = String(one("SELECT id FROM billiard_tariffs")!.id);
    const productId = await barProduct("Cola", 250);
    const overridden = await game();
    const free = await game();
    await createTable({ businessId: BIZ, name: "Spare", type: "pool" });
    const spare = String(one("SELECT id FROM billiard_tables WHERE name = 'Spare'")!.id);
    const bill = storedBillText({ lines: [], total: 2000, factor: 100 });
    expect(audit()).toEqual([]);

    const cases: [string, () => Promise<unknown>, R, unknown, unknown][] = [
      [
        "amount taken below the bill",
        () => endSession(overridden.sessionId, overridden.tableId, paid(15, "cash", { bill })),
        { action: "amountOverridden", entity: "billiard_sessions", entity_id: overridden.sessionId },
        { amount_subunits: 2000, currency: "USD" },
        { amount_subunits: 1500, currency: "USD" },
      ],
      [
        "end without payment",
        () => endSessionWithoutPayment(free.sessionId, 12, "regular"),
        { action: "endedWithoutPayment", entity_id: free.sessionId, note: "regular" },
        { table_id: free.tableId, started_at: NOW },
        null,
      ],
      [
        "table edit",
        () => updateTable(spare, { name: "VIP", sortOrder: 3 }),
        { action: "tableEdited", entity_id: spare },
        { name: "Spare", sort_order: 0 },
        { name: "VIP", sort_order: 3 },
      ],
      [
        "table delete",
        () => deleteTable(spare),
        { action: "tableDeleted", entity: "billiard_tables", entity_id: spare },
        { name: "VIP", type: "pool", light_driver: null, sort_order: 3, is_active: 1 },
        null,
      ],
      [
        "tariff edit",
        () =>
          upsertTariff({ id: tariffId, businessId: BIZ, name: "1 h", durationMinutes: 60, price: 25, sortOrder: 0 }),
        { action: "tariffEdited", entity_id: tariffId },
        { name: "1 h", duration_minutes: 60, price: 20, sort_order: 0 },
        { name: "1 h", duration_minutes: 60, price: 25, sort_order: 0 },
      ],
      [
        "tariff delete",
        () => deleteTariff(tariffId),
        { action: "tariffDeleted", entity_id: tariffId },
        { name: "1 h", duration_minutes: 60, price: 25, sort_order: 0 },
        null,
      ],
      [
        "product edit",
        () => upsertProduct({ id: productId, businessId: BIZ, name: "Cola", category: "drinks", priceSubunits: 300 }),
        { action: "productEdited", entity_id: productId },
        { name: "Cola", category: "drinks", price_subunits: 250, track_stock: 0, low_stock_threshold: 0 },
        { id: productId, businessId: BIZ, name: "Cola", category: "drinks", priceSubunits: 300 },
      ],
      [
        "product taken off the picker",
        () => setProductActive(productId, false),
        { action: "productDeleted", entity_id: productId },
        { name: "Cola", is_active: 1 },
        { is_active: 0 },
      ],
      ["shift open", () => openShift(5000), { action: "shiftOpened", entity: "shifts" }, null, { opening_cash: 5000 }],
      [
        "shift close",
        () => closeShift(4900),
        { action: "shiftClosed", entity: "shifts" },
        null,
        { opening_cash: 5000, counted_cash: 4900, expected_cash: 5000, variance: -100 },
      ],
    ];
    for (const [name, action, fields, before, after] of cases) {
      clock.advance(1000);
      const count = audit().length;
      await action();
      const added = audit().slice(count);
      expect(added, name).toHaveLength(1);
      expect(added[0], name).toMatchObject({
        ...fields,
        operator_id: ANN.userId,
        operator_name: "Ann",
        business_id: BIZ,
      });
      expect([json(added[0]!.before_value), json(added[0]!.after_value)], name).toEqual([before, after]);
    }
    // Each entry reached the outbox whole, in its action's transaction.
    expect(outboxOf("audit_log").map((o) => o.id)).toEqual(audit().map((e) => e.id));
  });

  it("leaves out what is not sensitive: a light switched, an amount as billed, a new tariff or product", async () => {
    const g = await game();
    await updateTable(g.tableId, { lightIsOn: true, status: "playing" });
    await endSession(
      g.sessionId,
      g.tableId,
      paid(20, "cash", { bill: storedBillText({ lines: [], total: 2000, factor: 100 }) }),
    );
    await upsertTariff({ businessId: BIZ, name: "1 h", durationMinutes: 60, price: 20, sortOrder: 0 });
    await barProduct("Water", 100);
    expect(audit()).toEqual([]);
  });

  it("names the manager who approved with their PIN, and records sign-ins and switches as given", async () => {
    const g = await game();
    await withApproval({ userId: MAX.userId, name: MAX.name }, () =>
      endSession(g.sessionId, g.tableId, paid(1, "cash", { suggestedAmount: 20 })),
    );
    await recordAudit({
      action: "pinSwitch",
      operator: { userId: MAX.userId, name: MAX.name },
      after: { from: ANN.userId },
    });
    // The approval ends with its action.
    await recordAudit({ action: "signIn" });
    expect(audit().map((e) => [e.action, e.operator_id, e.approved_by, e.approver_name, e.terminal_id])).toEqual([
      ["amountOverridden", ANN.userId, MAX.userId, "Max", "dev-a"],
      ["pinSwitch", MAX.userId, null, null, "dev-a"],
      ["signIn", ANN.userId, null, null, "dev-a"],
    ]);
    const listed = await listAudit(BIZ, { person: MAX.userId });
    expect(listed.map((e) => e.action)).toEqual(["pinSwitch", "amountOverridden"]);
    expect(await listAudit(BIZ, { action: "signIn" })).toHaveLength(1);
    expect(await listAudit(BIZ, { from: "2027-01-03" })).toEqual([]);
    expect(await listAudit(BIZ, { to: "2027-01-02" })).toHaveLength(3);
  });

  it("is written only with its action: a refused action leaves no entry", async () => {
    const g = await endedGame(5, "cash");
    await expect(endSession(g.sessionId, g.tableId, paid(1, "cash", { suggestedAmount: 5 }))).rejects.toThrow(
      WriteRefused,
    );
    await expect(endSessionWithoutPayment(g.sessionId, 1, "")).rejects.toThrow(WriteRefused);
    expect(audit()).toEqual([]);
  });
});
