// Sessions: the games on the tables, from start to the ledger row that closes
// them, and the hall's other income.
import { now as clockNow } from "../shell/clock";
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
import { gameIncomeId } from "./records-ids";
import { currentOperatorId } from "./operator";
import { auditOps } from "./records-audit";
import { parseStoredBill } from "./records-billing";
import { openShiftSql } from "./records-shifts";
import { subunitFactor, toSubunits } from "./money-units";
import { sessionFromRow, type BilliardSession } from "./records-rows";
import { bool01, write, type Write } from "./records-write";
import { recordSyncHooks } from "./sync-hooks";

export async function listSessionHistory(businessId: string, limit = 50): Promise<BilliardSession[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = s.table_id " +
      "WHERE s.business_id = ? AND s.ended_at IS NOT NULL ORDER BY s.started_at DESC LIMIT ?",
    [businessId, limit],
  );
  return rows.map(sessionFromRow);
}

/** What History filters finished games by; "all" or "" leaves a filter out. */
export interface HistoryQuery {
  /** "all" or a table id. */
  table: string;
  /** "all" or a payment method. */
  payment: string;
  /** YYYY-MM-DD or empty, compared with the UTC date a game started on. */
  from: string;
  to: string;
}

/** Where a page of History ends: the next page starts after this game. */
export interface HistoryCursor {
  startedAt: string;
  id: string;
}

/** The WHERE clause of the finished games that pass History's filters (sessions as `s`). */
export function historyWhere(businessId: string, q: HistoryQuery): { sql: string; values: (string | number)[] } {
  const parts = ["s.business_id = ?", "s.ended_at IS NOT NULL"];
  const values: (string | number)[] = [businessId];
  if (q.table !== "all" && q.table !== "") {
    parts.push("s.table_id = ?");
    values.push(q.table);
  }
  if (q.payment !== "all" && q.payment !== "") {
    parts.push("s.payment_method = ?");
    values.push(q.payment);
  }
  if (q.from !== "") {
    parts.push("s.started_at >= ?");
    values.push(q.from);
  }
  if (q.to !== "") {
    // Every instant of that UTC day sorts before the next day's date.
    parts.push("substr(s.started_at, 1, 10) <= ?");
    values.push(q.to);
  }
  return { sql: parts.join(" AND "), values };
}

/**
 * Finished games that pass the filters, latest start first, `limit` of them after
 * `after` (the last game of the page before). Filtering and paging happen in the
 * database, over every finished game.
 */
export async function listHistoryPage(
  businessId: string,
  q: HistoryQuery,
  limit: number,
  after?: HistoryCursor | null,
): Promise<BilliardSession[]> {
  const db = await openLocalStore();
  const where = historyWhere(businessId, q);
  const page = after ? " AND (s.started_at < ? OR (s.started_at = ? AND s.id < ?))" : "";
  const rows = await db.select(
    "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = s.table_id " +
      `WHERE ${where.sql}${page} ORDER BY s.started_at DESC, s.id DESC LIMIT ?`,
    [...where.values, ...(after ? [after.startedAt, after.startedAt, after.id] : []), Math.max(0, Math.floor(limit))],
  );
  return rows.map(sessionFromRow);
}

/** How many finished games pass the filters, and their amounts' sum in minor units of `factor`. */
export async function historySummary(
  businessId: string,
  q: HistoryQuery,
  factor: number,
): Promise<{ count: number; totalSubunits: number }> {
  const db = await openLocalStore();
  const where = historyWhere(businessId, q);
  const [row] = await db.select(
    "SELECT COUNT(*) AS n, COALESCE(SUM(CAST(ROUND(s.amount * ?) AS INTEGER)), 0) AS total FROM billiard_sessions s " +
      `WHERE ${where.sql}`,
    [factor, ...where.values],
  );
  return { count: Number(row?.n ?? 0), totalSubunits: Number(row?.total ?? 0) };
}

export interface NewSession {
  businessId: string;
  tableId: string;
  tariffId: string | null;
  scheduledEndAt: string | null;
  isUnlimited: boolean;
  note?: string | null;
  /** Minutes booked at the start; 0 (or absent) for an open-ended game. */
  plannedMinutes?: number;
}

/** The statements that refuse a game on a table that is not free: in maintenance, or holding an open game. */
function refuseUnlessFree(w: Write, tableId: string): void {
  w.refuseIf("table_in_maintenance", "EXISTS (SELECT 1 FROM billiard_tables WHERE id = ? AND status = 'maintenance')", [
    tableId,
  ]);
  w.refuseIf("table_has_game", OPEN_GAME_ON_TABLE, [tableId]);
}

const OPEN_GAME_ON_TABLE = "EXISTS (SELECT 1 FROM billiard_sessions WHERE table_id = ? AND ended_at IS NULL)";
const GAME_NOT_OPEN = "NOT EXISTS (SELECT 1 FROM billiard_sessions WHERE id = ? AND ended_at IS NULL)";

/** The minutes a game books at its start: none open-ended, else as given or up to its scheduled end. */
function plannedMinutes(input: NewSession, at: string): number {
  if (input.scheduledEndAt === null) return 0;
  const given = input.plannedMinutes ?? Math.round((Date.parse(input.scheduledEndAt) - Date.parse(at)) / 60_000);
  return Number.isFinite(given) ? Math.max(0, Math.floor(given)) : 0;
}

/**
 * Starts a game on a free table. A table in maintenance, or one that holds an
 * open game (another terminal may have started one a moment ago), refuses it
 * with a `WriteRefused`, and nothing is written.
 */
export async function startSession(input: NewSession): Promise<string> {
  const w = write();
  const id = w.touch("billiard_sessions", newUuid());
  w.touch("billiard_tables", input.tableId);
  refuseUnlessFree(w, input.tableId);
  w.run(
    "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, rate_per_hour, scheduled_end_at, " +
      "is_unlimited, note, created_at, updated_at, planned_minutes, operator_id) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?)",
    [
      id,
      input.businessId,
      input.tableId,
      input.tariffId,
      w.at,
      input.scheduledEndAt,
      bool01(input.isUnlimited),
      input.note ?? null,
      w.at,
      w.at,
      plannedMinutes(input, w.at),
      currentOperatorId(),
    ],
  );
  // The table becomes playing through the status repair that ends every write.
  w.upsertRow("billiard_sessions", id);
  await w.commit();
  return id;
}

export interface IncomeInput {
  businessId: string;
  category: string;
  amount: number;
  date: string;
  description: string;
  /** How it was paid: "cash", "card" or "account". */
  paymentMethod?: string | null;
  /** For a bar row, the ids of the tab lines it took, comma-joined in id order. */
  paidLines?: string | null;
}

/**
 * Adds the ledger row of `recordIncome` to a write, under `id` (a new one unless
 * given); returns its id. A row of that id that is already there (a game's income
 * row that arrived from a terminal whose end is not here yet) takes these values.
 * The row records the person at the terminal and this terminal's open shift, as
 * it stands inside the write.
 */
export function addIncome(w: Write, input: IncomeInput, id = newUuid()): string {
  w.touch("finance_transactions", id);
  const subunits = toSubunits(input.amount, subunitFactor(recordSyncHooks().currency()));
  const shift = openShiftSql();
  w.run(
    "INSERT INTO finance_transactions (id, business_id, type, category, amount, amount_subunits, date, description, created_at, updated_at, " +
      `operator_id, shift_id, payment_method, paid_lines) VALUES (?, ?, 'income', ?, ?, ?, ?, ?, ?, ?, ?, ${shift.sql}, ?, ?) ` +
      "ON CONFLICT(id) DO UPDATE SET business_id=excluded.business_id, " +
      "type=excluded.type, category=excluded.category, amount=excluded.amount, amount_subunits=excluded.amount_subunits, " +
      "date=excluded.date, description=excluded.description, created_at=excluded.created_at, updated_at=excluded.updated_at, " +
      "operator_id=excluded.operator_id, shift_id=excluded.shift_id, payment_method=excluded.payment_method, " +
      "paid_lines=excluded.paid_lines",
    [
      id,
      input.businessId,
      input.category,
      input.amount,
      subunits,
      input.date,
      input.description,
      w.at,
      w.at,
      currentOperatorId(),
      ...shift.values,
      input.paymentMethod ?? null,
      input.paidLines ?? null,
    ],
  );
  w.upsertRow("finance_transactions", id);
  return id;
}

export async function recordIncome(input: IncomeInput): Promise<string> {
  const w = write();
  const id = addIncome(w, input);
  await w.commit();
  return id;
}

/** The columns an end writes on its game. */
const SESSION_END_COLUMNS = [
  "ended_at",
  "duration_minutes",
  "amount",
  "payment_method",
  "note",
  "finance_transaction_id",
  "bill",
  "pauses",
  "paused_at",
  "ended_by",
];

/** A pause going on, closed at the write's instant: the pauses list with it appended. */
const CLOSED_PAUSES =
  "CASE WHEN paused_at IS NULL THEN pauses ELSE json_insert(CASE WHEN json_valid(pauses) AND json_type(pauses) = 'array' " +
  "THEN pauses ELSE '[]' END, '$[#]', json_object('from', paused_at, 'to', ?)) END";

/** A JSON list column with one entry appended (an unreadable value starts the list anew). */
const appended = (column: string, entry: string) =>
  `json_insert(CASE WHEN json_valid(${column}) AND json_type(${column}) = 'array' THEN ${column} ELSE '[]' END, '$[#]', ${entry})`;

export interface SessionEnd {
  businessId: string;
  tableName: string;
  durationMinutes: number;
  amount: number;
  paymentMethod: string;
  note?: string | null;
  /** The itemised bill the game was paid by (its JSON), kept with the game. */
  bill?: string | null;
  /**
   * The amount the bill suggested, when it is not the bill's total; an amount
   * taken that differs from it is recorded in the audit log.
   */
  suggestedAmount?: number | null;
}

/**
 * Closes a game: the ledger row, the session and the table in one transaction.
 * An amount that is not above 0 fails on the ledger's check and changes nothing.
 * A game that is no longer open (ended on another terminal a moment ago, or
 * twice here) refuses the end with a `WriteRefused` and nothing is written. The
 * ledger row's id is derived from the game's, so a game ended on two terminals
 * at once has one income row in the cloud, which keeps the end it ordered last.
 */
export async function endSession(sessionId: string, tableId: string, end: SessionEnd): Promise<void> {
  const w = write();
  addSessionEnd(w, sessionId, tableId, end);
  await w.commit();
}

/** The statements of `endSession`, added to a write that may carry more (the tab's checkout). */
export function addSessionEnd(w: Write, sessionId: string, tableId: string, end: SessionEnd): void {
  w.refuseIf("game_not_open", GAME_NOT_OPEN, [sessionId]);
  const ledgerId = addIncome(
    w,
    {
      businessId: end.businessId,
      category: "service",
      amount: end.amount,
      date: w.at.slice(0, 10),
      description: `Billiard — ${end.tableName} — ${end.durationMinutes} min`,
      paymentMethod: end.paymentMethod,
    },
    gameIncomeId(sessionId),
  );
  auditOverride(w, sessionId, end);
  w.touch("billiard_sessions", sessionId);
  w.touch("billiard_tables", tableId);
  w.run(
    "UPDATE billiard_sessions SET ended_at=?, duration_minutes=?, amount=?, payment_method=?, note=COALESCE(?,note), " +
      `finance_transaction_id=?, bill=?, pauses=${CLOSED_PAUSES}, paused_at=NULL, ended_by=?, updated_at=? WHERE id=?`,
    [
      w.at,
      end.durationMinutes,
      end.amount,
      end.paymentMethod,
      end.note ?? null,
      ledgerId,
      end.bill ?? null,
      w.at,
      currentOperatorId(),
      w.at,
      sessionId,
    ],
  );
  // The table becomes idle through the status repair, unless it holds another open game.
  w.upsertChanged("billiard_sessions", sessionId, SESSION_END_COLUMNS);
}

/** The member an extension or transfer mark names, as an extra JSON key; none before anyone is known. */
function markedBy(): { sql: string; values: string[] } {
  const id = currentOperatorId();
  return id === null ? { sql: "", values: [] } : { sql: ", 'by', ?", values: [id] };
}

/**
 * An amount taken that is not what the bill suggested goes into the audit log,
 * both in minor units: the suggestion is the one given, else the bill's total.
 */
function auditOverride(w: Write, sessionId: string, end: SessionEnd): void {
  const currency = recordSyncHooks().currency();
  const factor = subunitFactor(currency);
  let suggested: number | null = null;
  if (typeof end.suggestedAmount === "number" && Number.isFinite(end.suggestedAmount)) {
    suggested = toSubunits(end.suggestedAmount, factor);
  } else {
    const bill = parseStoredBill(end.bill ?? null);
    if (bill) suggested = bill.factor === factor ? bill.total : toSubunits(bill.total / bill.factor, factor);
  }
  const taken = toSubunits(end.amount, factor);
  if (suggested === null || suggested === taken) return;
  auditOps(w, {
    action: "amountOverridden",
    entity: "billiard_sessions",
    entityId: sessionId,
    before: { amount_subunits: suggested, currency },
    after: { amount_subunits: taken, currency },
    note: end.note ?? null,
  });
}

/**
 * Ends a game without taking payment (a manager's decision: a complaint, a
 * house game): the game closes with amount 0, no ledger row, and an audit entry
 * with the reason. A game that is no longer open refuses it.
 */
export async function endSessionWithoutPayment(
  sessionId: string,
  durationMinutes: number,
  reason: string,
): Promise<void> {
  const w = write();
  w.touch("billiard_sessions", sessionId);
  w.refuseIf("game_not_open", GAME_NOT_OPEN, [sessionId]);
  const note = reason.trim().slice(0, 500);
  auditOps(w, {
    action: "endedWithoutPayment",
    entity: "billiard_sessions",
    entityId: sessionId,
    beforeColumns: ["table_id", "started_at"],
    note: note === "" ? null : note,
  });
  w.run(
    "UPDATE billiard_sessions SET ended_at=?, duration_minutes=?, amount=0, payment_method=NULL, " +
      `note=COALESCE(?, note), pauses=${CLOSED_PAUSES}, paused_at=NULL, ended_by=?, updated_at=? WHERE id=?`,
    [
      w.at,
      Math.max(0, Math.floor(durationMinutes)),
      note === "" ? null : note,
      w.at,
      currentOperatorId(),
      w.at,
      sessionId,
    ],
  );
  w.upsertChanged("billiard_sessions", sessionId, SESSION_END_COLUMNS);
  await w.commit();
}

/**
 * Moves the scheduled end `minutes` later, counted from the later of now and the
 * current end (time already overrun is not carried over); the session becomes a
 * fixed-length one. The new end is computed inside the update, so two extensions
 * at once both count. A game that is no longer open refuses it. Returns the new end.
 */
export async function extendSession(sessionId: string, minutes: number): Promise<string> {
  const w = write();
  w.touch("billiard_sessions", sessionId);
  w.refuseIf("game_not_open", GAME_NOT_OPEN, [sessionId]);
  const shift = `+${minutes * 60} seconds`;
  const by = markedBy();
  const update = w.statements.length;
  w.run(
    "UPDATE billiard_sessions SET scheduled_end_at = strftime('%Y-%m-%dT%H:%M:%fZ', " +
      "CASE WHEN scheduled_end_at IS NOT NULL AND scheduled_end_at > ? THEN scheduled_end_at ELSE ? END, ?), " +
      `is_unlimited=0, extensions=${appended("extensions", `json_object('at', ?, 'minutes', ?${by.sql})`)}, updated_at=? ` +
      "WHERE id=? RETURNING scheduled_end_at",
    [w.at, w.at, shift, w.at, minutes, ...by.values, w.at, sessionId],
  );
  w.upsertChanged("billiard_sessions", sessionId, ["scheduled_end_at", "is_unlimited", "extensions"]);
  const results = await w.commit();
  const updated = results[update];
  const returned = updated?.ok ? updated.rows[0]?.scheduled_end_at : undefined;
  return typeof returned === "string" ? returned : new Date(clockNow() + minutes * 60_000).toISOString();
}

/**
 * Moves an open game to a free table; a game no longer open, or a target that
 * is not free (in maintenance, or holding a game), refuses it.
 */
export async function transferSession(sessionId: string, fromTableId: string, toTableId: string): Promise<void> {
  const w = write();
  w.touch("billiard_sessions", sessionId);
  w.touch("billiard_tables", fromTableId);
  w.touch("billiard_tables", toTableId);
  w.refuseIf("game_not_open", GAME_NOT_OPEN, [sessionId]);
  refuseUnlessFree(w, toTableId);
  const by = markedBy();
  // The bill follows the game: the move and the two tables' types are kept, so the
  // price of a table type changes at the transfer.
  const mark =
    "json_object('at', ?, 'fromType', (SELECT type FROM billiard_tables WHERE id = ?), " +
    `'toType', (SELECT type FROM billiard_tables WHERE id = ?)${by.sql})`;
  w.run(`UPDATE billiard_sessions SET table_id=?, transfers=${appended("transfers", mark)}, updated_at=? WHERE id=?`, [
    toTableId,
    w.at,
    fromTableId,
    toTableId,
    ...by.values,
    w.at,
    sessionId,
  ]);
  // The source becomes idle (unless it holds another game) and the target playing through the status repair.
  w.upsertChanged("billiard_sessions", sessionId, ["table_id", "transfers"]);
  await w.commit();
}

/**
 * Pauses an open game: its time stops counting until it is resumed. A game paused
 * already (here, or on another terminal a moment ago) keeps its pause as it is; a
 * game that is no longer open refuses it.
 */
export async function pauseSession(sessionId: string): Promise<void> {
  const w = write();
  w.touch("billiard_sessions", sessionId);
  w.refuseIf("game_not_open", GAME_NOT_OPEN, [sessionId]);
  w.run("UPDATE billiard_sessions SET paused_at=?, updated_at=? WHERE id=? AND paused_at IS NULL", [
    w.at,
    w.at,
    sessionId,
  ]);
  w.upsertChanged("billiard_sessions", sessionId, ["paused_at"]);
  await w.commit();
}

/**
 * Resumes a paused game: the pause joins the game's pauses and a scheduled end
 * moves later by its length, so paused time does not run the clock down. A game
 * that is not paused is left as it is; one that is no longer open refuses it.
 */
export async function resumeSession(sessionId: string): Promise<void> {
  const w = write();
  w.touch("billiard_sessions", sessionId);
  w.refuseIf("game_not_open", GAME_NOT_OPEN, [sessionId]);
  // A pause that began "later" than now (another device's clock) moves nothing.
  const paused = "printf('+%.3f seconds', MAX(0, COALESCE((julianday(?) - julianday(paused_at)) * 86400, 0)))";
  w.run(
    "UPDATE billiard_sessions SET scheduled_end_at = CASE WHEN scheduled_end_at IS NULL THEN NULL " +
      `ELSE COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', scheduled_end_at, ${paused}), scheduled_end_at) END, ` +
      `pauses=${CLOSED_PAUSES}, paused_at=NULL, updated_at=? WHERE id=? AND paused_at IS NOT NULL`,
    [w.at, w.at, w.at, sessionId],
  );
  w.upsertChanged("billiard_sessions", sessionId, ["scheduled_end_at", "pauses", "paused_at"]);
  await w.commit();
}
