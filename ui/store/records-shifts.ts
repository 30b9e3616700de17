// Shifts: one terminal's till from the cash it opened with to the cash counted at
// its close, and refunds. Every payment taken on a terminal belongs to that
// terminal's open shift; its close keeps the Z report's figures in the row, in
// the currency's minor units with integer arithmetic.
//
// A shift is the terminal's own: two terminals that open one at the same time,
// offline, each keep theirs, and each closes its own. A shift whose terminal is
// gone can be closed from any terminal (the shifts list offers it), so no shift
// stays open for want of a button.
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
import { currentOperator } from "./operator";
import { auditOps } from "./records-audit";
import { nameBasedUuid } from "./records-ids";
import { num, text, textOrNull } from "./records-rows";
import { write, type Write } from "./records-write";
import { subunitFactor } from "./money-units";
import { recordSyncHooks } from "./sync-hooks";
import type { BindValue, Row } from "./store-types";

/** The Z report's figures, all in minor units of `currency` but the counts. */
export interface ShiftFigures {
  cashSales: number;
  cashRefunds: number;
  cardSales: number;
  accountSales: number;
  refunds: number;
  refundsCount: number;
  gamesCount: number;
  gamesAmount: number;
  barCount: number;
  barAmount: number;
  /** Opening cash + cash payments − cash refunds. */
  expectedCash: number;
}

export interface Shift {
  id: string;
  businessId: string;
  terminalId: string;
  openedAt: string;
  openedBy: string | null;
  openedByName: string | null;
  openingCash: number;
  closedAt: string | null;
  closedBy: string | null;
  closedByName: string | null;
  countedCash: number | null;
  variance: number | null;
  currency: string;
  /** As kept at the close; null while the shift is open. */
  figures: ShiftFigures | null;
}

const int = (v: unknown): number => {
  const n = num(v);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
};
const intOrNull = (v: unknown): number | null => (v === null || v === undefined ? null : int(v));

export function shiftFromRow(r: Row): Shift {
  const closed = r.closed_at !== null && r.closed_at !== undefined;
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    terminalId: text(r.terminal_id),
    openedAt: text(r.opened_at),
    openedBy: textOrNull(r.opened_by),
    openedByName: textOrNull(r.opened_by_name),
    openingCash: int(r.opening_cash),
    closedAt: textOrNull(r.closed_at),
    closedBy: textOrNull(r.closed_by),
    closedByName: textOrNull(r.closed_by_name),
    countedCash: intOrNull(r.counted_cash),
    variance: intOrNull(r.variance),
    currency: text(r.currency),
    figures: closed
      ? {
          cashSales: int(r.cash_sales),
          cashRefunds: int(r.cash_refunds),
          cardSales: int(r.card_sales),
          accountSales: int(r.account_sales),
          refunds: int(r.refunds),
          refundsCount: int(r.refunds_count),
          gamesCount: int(r.games_count),
          gamesAmount: int(r.games_amount),
          barCount: int(r.bar_count),
          barAmount: int(r.bar_amount),
          expectedCash: int(r.expected_cash),
        }
      : null,
  };
}

/** This terminal's id as shifts record it. */
const terminal = () => recordSyncHooks().deviceId();

/**
 * SQL for the id of this terminal's open shift (or NULL), with its bound values:
 * payments take it inside their own transaction, so a shift closed a moment ago
 * is never given a payment.
 */
export function openShiftSql(): { sql: string; values: BindValue[] } {
  return {
    sql: "(SELECT id FROM shifts WHERE terminal_id = ? AND closed_at IS NULL ORDER BY opened_at DESC, id DESC LIMIT 1)",
    values: [terminal()],
  };
}

/** This terminal's open shift, if it has one. */
export async function currentShift(): Promise<Shift | null> {
  const db = await openLocalStore();
  const [row] = await db.select(
    "SELECT * FROM shifts WHERE terminal_id = ? AND closed_at IS NULL ORDER BY opened_at DESC, id DESC LIMIT 1",
    [terminal()],
  );
  return row ? shiftFromRow(row) : null;
}

/** The business's shifts, latest opened first. */
export async function listShifts(businessId: string, limit = 200): Promise<Shift[]> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT * FROM shifts WHERE business_id = ? ORDER BY opened_at DESC, id DESC LIMIT ?", [
    businessId,
    Math.max(1, Math.floor(limit)),
  ]);
  return rows.map(shiftFromRow);
}

export async function getShift(shiftId: string): Promise<Shift | null> {
  const db = await openLocalStore();
  const [row] = await db.select("SELECT * FROM shifts WHERE id = ?", [shiftId]);
  return row ? shiftFromRow(row) : null;
}

function checkedCash(value: number, what: string): number {
  if (!Number.isSafeInteger(value) || value < 0)
    throw new RangeError(`${what} must be a whole number of minor units, at least 0`);
  return value;
}

const SHIFT_OPEN_HERE = "EXISTS (SELECT 1 FROM shifts WHERE terminal_id = ? AND closed_at IS NULL)";
const SHIFT_NOT_OPEN = "NOT EXISTS (SELECT 1 FROM shifts WHERE id = ? AND closed_at IS NULL)";

/**
 * Opens a shift on this terminal with the cash in the till (minor units). A
 * terminal that has a shift open refuses another with a `WriteRefused`.
 */
export async function openShift(openingCash: number, businessId = recordSyncHooks().businessId()): Promise<string> {
  checkedCash(openingCash, "the opening cash");
  const w = write();
  const id = w.touch("shifts", newUuid());
  const me = currentOperator();
  w.refuseIf("shift_open", SHIFT_OPEN_HERE, [terminal()]);
  w.run(
    "INSERT INTO shifts (id, business_id, terminal_id, opened_at, opened_by, opened_by_name, opening_cash, currency, created_at, updated_at) " +
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    [
      id,
      businessId,
      terminal(),
      w.at,
      me?.userId ?? null,
      me?.name ?? null,
      openingCash,
      recordSyncHooks().currency(),
      w.at,
      w.at,
    ],
  );
  w.upsertRow("shifts", id);
  auditOps(w, {
    action: "shiftOpened",
    entity: "shifts",
    entityId: id,
    after: { opening_cash: openingCash },
    businessId,
  });
  await w.commit();
  return id;
}

/** A ledger row's amount in minor units; a row without them (an older version's) from its major units. */
const SUBUNITS = "COALESCE(amount_subunits, CAST(ROUND(amount * ?) AS INTEGER))";

/** The shift's figures from its ledger rows, as SQL over one row `f`; binds the factor and the shift id. */
const FIGURES_SQL =
  "SELECT " +
  "COALESCE(SUM(CASE WHEN type = 'income' AND payment_method = 'cash' THEN a END), 0) AS cash_sales, " +
  "COALESCE(SUM(CASE WHEN refund AND payment_method = 'cash' THEN a END), 0) AS cash_refunds, " +
  "COALESCE(SUM(CASE WHEN type = 'income' AND payment_method = 'card' THEN a END), 0) AS card_sales, " +
  "COALESCE(SUM(CASE WHEN type = 'income' AND payment_method = 'account' THEN a END), 0) AS account_sales, " +
  "COALESCE(SUM(CASE WHEN refund THEN a END), 0) AS refunds, " +
  "COUNT(CASE WHEN refund THEN 1 END) AS refunds_count, " +
  "COUNT(CASE WHEN type = 'income' AND category = 'service' THEN 1 END) AS games_count, " +
  "COALESCE(SUM(CASE WHEN type = 'income' AND category = 'service' THEN a END), 0) AS games_amount, " +
  "COUNT(CASE WHEN type = 'income' AND category = 'bar' THEN 1 END) AS bar_count, " +
  "COALESCE(SUM(CASE WHEN type = 'income' AND category = 'bar' THEN a END), 0) AS bar_amount " +
  `FROM (SELECT type, category, payment_method, type = 'expense' AND reverses_id IS NOT NULL AS refund, ${SUBUNITS} AS a ` +
  "FROM finance_transactions WHERE shift_id = ?)";

const factor = () => subunitFactor(recordSyncHooks().currency());

function figuresFromRow(r: Row, openingCash: number): ShiftFigures {
  const f = {
    cashSales: int(r.cash_sales),
    cashRefunds: int(r.cash_refunds),
    cardSales: int(r.card_sales),
    accountSales: int(r.account_sales),
    refunds: int(r.refunds),
    refundsCount: int(r.refunds_count),
    gamesCount: int(r.games_count),
    gamesAmount: int(r.games_amount),
    barCount: int(r.bar_count),
    barAmount: int(r.bar_amount),
  };
  return { ...f, expectedCash: openingCash + f.cashSales - f.cashRefunds };
}

/** What a close would report now: the figures of an open (or closed) shift from its ledger rows. */
export async function shiftFigures(shiftId: string): Promise<ShiftFigures> {
  const db = await openLocalStore();
  const [shift] = await db.select("SELECT opening_cash FROM shifts WHERE id = ?", [shiftId]);
  const [row] = await db.select(FIGURES_SQL, [factor(), shiftId]);
  return figuresFromRow(row ?? {}, int(shift?.opening_cash));
}

const CLOSE_COLUMNS = [
  "closed_at",
  "closed_by",
  "closed_by_name",
  "counted_cash",
  "expected_cash",
  "variance",
  "cash_sales",
  "cash_refunds",
  "card_sales",
  "account_sales",
  "refunds",
  "refunds_count",
  "games_count",
  "games_amount",
  "bar_count",
  "bar_amount",
  "currency",
];

/**
 * Closes a shift with the cash counted in the till (minor units): the figures
 * are worked out from its ledger rows inside the same transaction and kept in
 * the row. Without `shiftId` it closes this terminal's open shift. A shift
 * closed already (here or on another terminal) refuses it. Returns the shift as
 * closed, its Z report.
 */
export async function closeShift(countedCash: number, shiftId?: string): Promise<Shift> {
  checkedCash(countedCash, "the counted cash");
  const id = shiftId ?? (await currentShift())?.id;
  if (id === undefined) throw new RangeError("no shift is open on this terminal");
  const w = write();
  w.touch("shifts", id);
  const me = currentOperator();
  w.refuseIf("shift_closed", SHIFT_NOT_OPEN, [id]);
  const update = w.statements.length;
  w.run(
    "UPDATE shifts SET closed_at = ?, closed_by = ?, closed_by_name = ?, counted_cash = ?, " +
      "cash_sales = f.cash_sales, cash_refunds = f.cash_refunds, card_sales = f.card_sales, " +
      "account_sales = f.account_sales, refunds = f.refunds, refunds_count = f.refunds_count, " +
      "games_count = f.games_count, games_amount = f.games_amount, bar_count = f.bar_count, bar_amount = f.bar_amount, " +
      "expected_cash = shifts.opening_cash + f.cash_sales - f.cash_refunds, " +
      "variance = ? - (shifts.opening_cash + f.cash_sales - f.cash_refunds), " +
      "currency = CASE WHEN ? <> '' THEN ? ELSE shifts.currency END, updated_at = ? " +
      `FROM (${FIGURES_SQL}) AS f WHERE shifts.id = ? RETURNING *`,
    [
      w.at,
      me?.userId ?? null,
      me?.name ?? null,
      countedCash,
      countedCash,
      recordSyncHooks().currency(),
      recordSyncHooks().currency(),
      w.at,
      factor(),
      id,
      id,
    ],
  );
  w.upsertChanged("shifts", id, CLOSE_COLUMNS);
  auditClose(w, id);
  const results = await w.commit();
  const done = results[update];
  const row = done?.ok ? done.rows[0] : undefined;
  if (row) return shiftFromRow(row);
  const stored = await getShift(id);
  if (!stored) throw new RangeError(`no shift ${id}`);
  return stored;
}

/** The close's audit entry: the count with what it was measured against, as the close kept them. */
function auditClose(w: Write, shiftId: string): void {
  auditOps(w, {
    action: "shiftClosed",
    entity: "shifts",
    entityId: shiftId,
    afterColumns: ["opening_cash", "counted_cash", "expected_cash", "variance"],
  });
}

// ---------------------------------------------------------------------------
// Refunds

const REFUND_NAMESPACE = "6f1d2b7e-83c4-4a59-9e0b-d5c7a1f3e842";

/**
 * The id of the refund of a payment, the same on every device: a payment refunded
 * on two terminals at once is reversed once in the ledger.
 */
export const refundId = (incomeId: string) => nameBasedUuid(REFUND_NAMESPACE, incomeId);

const ALREADY_REFUNDED = "EXISTS (SELECT 1 FROM finance_transactions WHERE type = 'expense' AND reverses_id = ?)";
const NOT_INCOME = "NOT EXISTS (SELECT 1 FROM finance_transactions WHERE id = ? AND type = 'income')";

/**
 * Refunds a payment: a new expense row of the same amount and payment method
 * that names the income row it reverses, in this terminal's open shift, with its
 * audit entry. The income row stays as it was. A payment refunded already
 * refuses it with a `WriteRefused`. Returns the refund's id.
 */
export async function refundPayment(incomeId: string, reason: string): Promise<string> {
  const db = await openLocalStore();
  const [income] = await db.select("SELECT type FROM finance_transactions WHERE id = ?", [incomeId]);
  if (!income) throw new RangeError(`no payment ${incomeId}`);
  if (income.type !== "income") throw new RangeError("only a payment (an income row) can be refunded");
  const note = reason.trim().slice(0, 500);
  const w = write();
  const id = w.touch("finance_transactions", refundId(incomeId));
  w.touch("finance_transactions", incomeId);
  w.refuseIf("payment_refunded", ALREADY_REFUNDED, [incomeId]);
  w.refuseIf("payment_refunded", NOT_INCOME, [incomeId]);
  const shift = openShiftSql();
  w.run(
    "INSERT INTO finance_transactions (id, business_id, type, category, amount, amount_subunits, date, description, " +
      "created_at, updated_at, operator_id, shift_id, payment_method, reverses_id) " +
      "SELECT ?, business_id, 'expense', 'refund', amount, amount_subunits, ?, " +
      "substr('Refund — ' || COALESCE(description, '') || CASE WHEN ? <> '' THEN ' — ' || ? ELSE '' END, 1, 1000), " +
      `?, ?, ?, ${shift.sql}, payment_method, id FROM finance_transactions WHERE id = ?`,
    [id, w.at.slice(0, 10), note, note, w.at, w.at, currentOperator()?.userId ?? null, ...shift.values, incomeId],
  );
  w.upsertRow("finance_transactions", id);
  auditOps(w, {
    action: "paymentRefunded",
    entity: "finance_transactions",
    entityId: incomeId,
    beforeColumns: ["amount_subunits", "payment_method", "category"],
    after: { refund_id: id },
    note: note === "" ? null : note,
  });
  await w.commit();
  return id;
}

/** A payment of the ledger as the refund screen lists it. */
export interface LedgerPayment {
  id: string;
  date: string;
  createdAt: string;
  category: string;
  description: string;
  amountSubunits: number;
  paymentMethod: string | null;
  operatorId: string | null;
  shiftId: string | null;
  /** The refund that reversed it, if any. */
  refundedBy: string | null;
}

/** The business's latest payments (income rows), each with its refund if it has one. */
export async function listPayments(businessId: string, limit = 100): Promise<LedgerPayment[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    `SELECT i.*, ${SUBUNITS.replace(/amount/g, "i.amount")} AS subunits, ` +
      "(SELECT r.id FROM finance_transactions r WHERE r.type = 'expense' AND r.reverses_id = i.id LIMIT 1) AS refunded_by " +
      "FROM finance_transactions i WHERE i.business_id = ? AND i.type = 'income' ORDER BY i.created_at DESC, i.id DESC LIMIT ?",
    [factor(), businessId, Math.max(1, Math.floor(limit))],
  );
  return rows.map((r) => ({
    id: text(r.id),
    date: text(r.date),
    createdAt: text(r.created_at),
    category: text(r.category),
    description: text(r.description),
    amountSubunits: int(r.subunits),
    paymentMethod: textOrNull(r.payment_method),
    operatorId: textOrNull(r.operator_id),
    shiftId: textOrNull(r.shift_id),
    refundedBy: textOrNull(r.refunded_by),
  }));
}
