// Record operations: the only code that reads and writes the hall's rows. Every
// write is one `batch` call: its statements and, while an account is signed in,
// the sync operations it hands over (written into the outbox) commit together or
// not at all.
import { now as clockNow, nowIso } from "../shell/clock";
import { newUuid } from "../shell/ids";
import { ENTITY_COLUMNS, WIPE_ORDER, type Entity } from "./entities";
import { openLocalStore } from "./local-store";
import { subunitFactor, toSubunits } from "./money-units";
import { markWritten, recordSyncHooks } from "./sync-hooks";
import type { BatchStatement, BindValue, Row } from "./store-types";

// ---------------------------------------------------------------------------
// Records

export type TableStatus = "idle" | "playing" | "reserved" | "maintenance";
export type ReservationStatus = "pending" | "confirmed" | "arrived" | "cancelled";
export type PaymentMethod = "cash" | "card" | "account";

export interface BilliardSession {
  id: string;
  businessId: string;
  tableId: string;
  tableName?: string;
  tariffId: string | null;
  startedAt: string;
  endedAt: string | null;
  durationMinutes: number | null;
  ratePerHour: number;
  scheduledEndAt: string | null;
  isUnlimited: boolean;
  amount: number | null;
  paymentMethod: string | null;
  counterpartyId: string | null;
  note: string | null;
  financeTransactionId: string | null;
  createdAt?: string;
  updatedAt?: string;
}

export interface BilliardTable {
  id: string;
  businessId: string;
  name: string;
  type: string;
  status: string;
  lightIsOn: boolean;
  lightDriver: string | null;
  lightConfig: string | null;
  sortOrder: number;
  isActive: boolean;
  createdAt: string;
  updatedAt: string;
  activeSession?: BilliardSession;
}

export interface BilliardTariff {
  id: string;
  businessId: string;
  name: string;
  durationMinutes: number;
  price: number;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
}

export interface BilliardReservation {
  id: string;
  businessId: string;
  tableId: string;
  tableName?: string;
  clientName: string;
  clientPhone: string | null;
  reservedFrom: string;
  reservedUntil: string;
  tariffId: string | null;
  status: string;
  note: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface HallDashboard {
  activeTables: number;
  todayRevenue: number;
  upcomingReservations: number;
}

export interface DailyRevenue {
  date: string;
  sessions: number;
  revenue: number;
}

export interface TableRevenue {
  tableName: string;
  sessions: number;
  revenue: number;
  avgMinutes: number;
}

const text = (v: unknown): string => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));
const textOrNull = (v: unknown): string | null => (v === null || v === undefined ? null : String(v));
const num = (v: unknown): number => (typeof v === "number" ? v : Number(v ?? 0) || 0);
const numOrNull = (v: unknown): number | null => (v === null || v === undefined ? null : num(v));
const flag = (v: unknown): boolean => v === 1;

function tableFromRow(r: Row): BilliardTable {
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    name: text(r.name),
    type: text(r.type),
    status: text(r.status),
    lightIsOn: flag(r.light_is_on),
    lightDriver: textOrNull(r.light_driver),
    lightConfig: textOrNull(r.light_config),
    sortOrder: num(r.sort_order),
    isActive: flag(r.is_active),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
}

function sessionFromRow(r: Row): BilliardSession {
  const s: BilliardSession = {
    id: text(r.id),
    businessId: text(r.business_id),
    tableId: text(r.table_id),
    tariffId: textOrNull(r.tariff_id),
    startedAt: text(r.started_at),
    endedAt: textOrNull(r.ended_at),
    durationMinutes: numOrNull(r.duration_minutes),
    ratePerHour: num(r.rate_per_hour),
    scheduledEndAt: textOrNull(r.scheduled_end_at),
    isUnlimited: flag(r.is_unlimited),
    amount: numOrNull(r.amount),
    paymentMethod: textOrNull(r.payment_method),
    counterpartyId: textOrNull(r.counterparty_id),
    note: textOrNull(r.note),
    financeTransactionId: textOrNull(r.finance_transaction_id),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
  if (r.table_name !== undefined && r.table_name !== null) s.tableName = text(r.table_name);
  return s;
}

function tariffFromRow(r: Row): BilliardTariff {
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    name: text(r.name),
    durationMinutes: num(r.duration_minutes),
    price: num(r.price),
    sortOrder: num(r.sort_order),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
}

function reservationFromRow(r: Row): BilliardReservation {
  const res: BilliardReservation = {
    id: text(r.id),
    businessId: text(r.business_id),
    tableId: text(r.table_id),
    clientName: text(r.client_name),
    clientPhone: textOrNull(r.client_phone),
    reservedFrom: text(r.reserved_from),
    reservedUntil: text(r.reserved_until),
    tariffId: textOrNull(r.tariff_id),
    status: text(r.status),
    note: textOrNull(r.note),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
  if (r.table_name !== undefined && r.table_name !== null) res.tableName = text(r.table_name);
  return res;
}

// ---------------------------------------------------------------------------
// Writes and their hand-overs

/** One hall write being put together: its statements, in order, and what it hands over. */
class Write {
  readonly statements: BatchStatement[] = [];
  /** Sync operations queued in the outbox by this write. */
  queued = 0;
  private readonly signedIn = recordSyncHooks().signedIn();

  constructor(readonly at: string) {}

  run(query: string, values: readonly BindValue[] = []): this {
    this.statements.push({ query, values });
    return this;
  }

  private readonly touched: [Entity, string][] = [];

  /** Marks a row as written (reconciliation spares it) and returns its id. */
  touch(entity: Entity, id: string): string {
    markWritten(entity, id);
    this.touched.push([entity, id]);
    return id;
  }

  /**
   * Counts a hand-over. A pulled operation kept back for this row is older than
   * the change being made, so it is dropped with it.
   */
  private handOver(entity: Entity, id: string): boolean {
    if (!this.signedIn) return false;
    this.queued++;
    this.run("DELETE FROM sync_deferred WHERE entity=? AND entity_id=?", [entity, id]);
    return true;
  }

  /** Hands over an upsert whose payload the operation built. */
  upsertBuilt(entity: Entity, id: string, payload: Record<string, BindValue>, clientTs = this.at): this {
    if (!this.handOver(entity, id)) return this;
    return this.run(
      "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, ?, ?, 'upsert', ?, ?)",
      [newUuid(), entity, id, JSON.stringify(payload), clientTs],
    );
  }

  /**
   * Hands over an upsert of the row as it stands once the statements before this
   * one have run, read inside the same transaction; a row that is gone hands over
   * nothing. `overrides` replace columns of the row read back.
   */
  upsertRow(entity: Entity, id: string, overrides: Record<string, BindValue> = {}): this {
    if (!this.handOver(entity, id)) return this;
    const values: BindValue[] = [newUuid()];
    const fields = ENTITY_COLUMNS[entity].map((column) => {
      if (column in overrides) {
        values.push(overrides[column]!);
        return `'${column}', ?`;
      }
      return `'${column}', ${column}`;
    });
    values.push(this.at, id);
    return this.run(
      `INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) ` +
        `SELECT ?, '${entity}', id, 'upsert', json_object(${fields.join(", ")}), ? FROM ${entity} WHERE id = ?`,
      values,
    );
  }

  /** Hands over a delete, whose payload holds only the id. */
  delete(entity: Entity, id: string): this {
    if (!this.handOver(entity, id)) return this;
    return this.run(
      "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, ?, ?, 'delete', ?, ?)",
      [newUuid(), entity, id, JSON.stringify({ id }), this.at],
    );
  }

  /** Runs the write as one transaction; the sync engine hears of what it queued once it committed. */
  async commit() {
    const db = await openLocalStore();
    const results = await db.batch(this.statements, "atomic");
    // Once more now that the rows are in: a reconciliation that began while this
    // write was on its way must spare them too.
    for (const [entity, id] of this.touched) markWritten(entity, id);
    if (this.queued > 0) recordSyncHooks().written(this.queued);
    return results;
  }
}

const write = () => new Write(nowIso());

const bool01 = (v: boolean) => (v ? 1 : 0);

// ---------------------------------------------------------------------------
// Tables

export async function listTables(businessId: string): Promise<BilliardTable[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT t.*, s.id AS s_id, s.tariff_id AS s_tariff_id, s.started_at AS s_started_at, " +
      "s.rate_per_hour AS s_rate_per_hour, s.scheduled_end_at AS s_scheduled_end_at, " +
      "s.is_unlimited AS s_is_unlimited, s.counterparty_id AS s_counterparty_id, s.note AS s_note " +
      "FROM billiard_tables t LEFT JOIN billiard_sessions s ON s.table_id = t.id AND s.ended_at IS NULL " +
      "WHERE t.business_id = ? AND t.is_active = 1 ORDER BY t.sort_order, t.name",
    [businessId],
  );
  return rows.map((r) => {
    const table = tableFromRow(r);
    if (r.s_id !== null && r.s_id !== undefined) {
      table.activeSession = {
        id: text(r.s_id),
        businessId,
        tableId: table.id,
        tariffId: textOrNull(r.s_tariff_id),
        startedAt: text(r.s_started_at),
        endedAt: null,
        durationMinutes: null,
        ratePerHour: num(r.s_rate_per_hour),
        scheduledEndAt: textOrNull(r.s_scheduled_end_at),
        isUnlimited: flag(r.s_is_unlimited),
        amount: null,
        paymentMethod: null,
        counterpartyId: textOrNull(r.s_counterparty_id),
        note: textOrNull(r.s_note),
        financeTransactionId: null,
      };
    }
    return table;
  });
}

export interface NewTable {
  businessId: string;
  name: string;
  type: string;
  sortOrder?: number;
}

export async function createTable(input: NewTable): Promise<void> {
  const w = write();
  const id = w.touch("billiard_tables", newUuid());
  const sortOrder = input.sortOrder ?? 0;
  w.run(
    "INSERT INTO billiard_tables (id, business_id, name, type, status, light_is_on, sort_order, is_active, created_at, updated_at) " +
      "VALUES (?, ?, ?, ?, 'idle', 0, ?, 1, ?, ?)",
    [id, input.businessId, input.name, input.type, sortOrder, w.at, w.at],
  );
  w.upsertBuilt("billiard_tables", id, {
    id,
    business_id: input.businessId,
    name: input.name,
    type: input.type,
    status: "idle",
    light_is_on: 0,
    sort_order: sortOrder,
    is_active: 1,
    created_at: w.at,
    updated_at: w.at,
  });
  await w.commit();
}

export interface TablePatch {
  name?: string;
  type?: string;
  status?: string;
  lightIsOn?: boolean;
  lightDriver?: string | null;
  lightConfig?: string | null;
  sortOrder?: number;
  isActive?: boolean;
}

/** A patch's fields that are present, also when null, as column/value pairs in the column order given. */
function patchColumns<P extends object>(
  patch: P,
  columns: readonly (readonly [keyof P, string, ((v: never) => BindValue)?])[],
): [string, BindValue][] {
  const out: [string, BindValue][] = [];
  for (const [field, column, convert] of columns) {
    if (!Object.prototype.hasOwnProperty.call(patch, field)) continue;
    const value = patch[field] as unknown;
    if (value === undefined) continue;
    out.push([column, value === null ? null : convert ? convert(value as never) : (value as BindValue)]);
  }
  return out;
}

const TABLE_PATCH: readonly (readonly [keyof TablePatch, string, ((v: never) => BindValue)?])[] = [
  ["name", "name"],
  ["type", "type"],
  ["status", "status"],
  ["lightIsOn", "light_is_on", (v: boolean) => bool01(v)],
  ["lightDriver", "light_driver"],
  ["lightConfig", "light_config"],
  ["sortOrder", "sort_order"],
  ["isActive", "is_active", (v: boolean) => bool01(v)],
];

export async function updateTable(tableId: string, patch: TablePatch): Promise<void> {
  const columns = patchColumns(patch, TABLE_PATCH);
  if (columns.length === 0) return;
  const w = write();
  w.touch("billiard_tables", tableId);
  w.run(`UPDATE billiard_tables SET ${columns.map(([c]) => `${c}=?`).join(", ")}, updated_at=? WHERE id=?`, [
    ...columns.map(([, v]) => v),
    w.at,
    tableId,
  ]);
  w.upsertRow("billiard_tables", tableId);
  await w.commit();
}

export async function deleteTable(tableId: string): Promise<void> {
  const w = write();
  w.touch("billiard_tables", tableId);
  w.run("DELETE FROM billiard_tables WHERE id=?", [tableId]).delete("billiard_tables", tableId);
  await w.commit();
}

// ---------------------------------------------------------------------------
// Tariffs

export async function listTariffs(businessId: string): Promise<BilliardTariff[]> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT * FROM billiard_tariffs WHERE business_id=? ORDER BY sort_order, name", [businessId]);
  return rows.map(tariffFromRow);
}

export interface TariffInput {
  id?: string;
  businessId: string;
  name: string;
  durationMinutes: number;
  price: number;
  sortOrder: number;
}

export async function upsertTariff(input: TariffInput): Promise<void> {
  const w = write();
  const id = w.touch("billiard_tariffs", input.id ?? newUuid());
  w.run(
    "INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, sort_order, created_at, updated_at) " +
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name=excluded.name, " +
      "duration_minutes=excluded.duration_minutes, price=excluded.price, sort_order=excluded.sort_order, " +
      "updated_at=excluded.updated_at",
    [id, input.businessId, input.name, input.durationMinutes, input.price, input.sortOrder, w.at, w.at],
  );
  // The tariff as stored after the save: an existing one keeps its business and
  // creation time, and every device must end with the same row.
  w.upsertRow("billiard_tariffs", id);
  await w.commit();
}

export async function deleteTariff(tariffId: string): Promise<void> {
  const w = write();
  w.touch("billiard_tariffs", tariffId);
  w.run("DELETE FROM billiard_tariffs WHERE id=?", [tariffId]).delete("billiard_tariffs", tariffId);
  await w.commit();
}

// ---------------------------------------------------------------------------
// Sessions

export async function listSessionHistory(businessId: string, limit = 50): Promise<BilliardSession[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = s.table_id " +
      "WHERE s.business_id = ? AND s.ended_at IS NOT NULL ORDER BY s.started_at DESC LIMIT ?",
    [businessId, limit],
  );
  return rows.map(sessionFromRow);
}

export interface NewSession {
  businessId: string;
  tableId: string;
  tariffId: string | null;
  scheduledEndAt: string | null;
  isUnlimited: boolean;
  note?: string | null;
}

export async function startSession(input: NewSession): Promise<string> {
  const w = write();
  const id = w.touch("billiard_sessions", newUuid());
  w.touch("billiard_tables", input.tableId);
  w.run(
    "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, rate_per_hour, scheduled_end_at, " +
      "is_unlimited, note, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)",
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
    ],
  );
  w.run("UPDATE billiard_tables SET status='playing', updated_at=? WHERE id=?", [w.at, input.tableId]);
  w.upsertRow("billiard_sessions", id).upsertRow("billiard_tables", input.tableId, { status: "playing" });
  await w.commit();
  return id;
}

export interface IncomeInput {
  businessId: string;
  category: string;
  amount: number;
  date: string;
  description: string;
}

/** Adds the ledger row of `recordIncome` to a write; returns its id. */
function addIncome(w: Write, input: IncomeInput): string {
  const id = w.touch("finance_transactions", newUuid());
  const subunits = toSubunits(input.amount, subunitFactor(recordSyncHooks().currency()));
  w.run(
    "INSERT INTO finance_transactions (id, business_id, type, category, amount, amount_subunits, date, description, created_at, updated_at) " +
      "VALUES (?, ?, 'income', ?, ?, ?, ?, ?, ?, ?)",
    [id, input.businessId, input.category, input.amount, subunits, input.date, input.description, w.at, w.at],
  );
  w.upsertBuilt("finance_transactions", id, {
    id,
    business_id: input.businessId,
    type: "income",
    category: input.category,
    amount: input.amount,
    amount_subunits: subunits,
    date: input.date,
    description: input.description,
    created_at: w.at,
    updated_at: w.at,
  });
  return id;
}

export async function recordIncome(input: IncomeInput): Promise<string> {
  const w = write();
  const id = addIncome(w, input);
  await w.commit();
  return id;
}

export interface SessionEnd {
  businessId: string;
  tableName: string;
  durationMinutes: number;
  amount: number;
  paymentMethod: string;
  note?: string | null;
}

/**
 * Closes a game: the ledger row, the session and the table in one transaction.
 * An amount that is not above 0 fails on the ledger's check and changes nothing.
 */
export async function endSession(sessionId: string, tableId: string, end: SessionEnd): Promise<void> {
  const w = write();
  const ledgerId = addIncome(w, {
    businessId: end.businessId,
    category: "service",
    amount: end.amount,
    date: w.at.slice(0, 10),
    description: `Billiard — ${end.tableName} — ${end.durationMinutes} min`,
  });
  w.touch("billiard_sessions", sessionId);
  w.touch("billiard_tables", tableId);
  w.run(
    "UPDATE billiard_sessions SET ended_at=?, duration_minutes=?, amount=?, payment_method=?, note=COALESCE(?,note), " +
      "finance_transaction_id=?, updated_at=? WHERE id=?",
    [w.at, end.durationMinutes, end.amount, end.paymentMethod, end.note ?? null, ledgerId, w.at, sessionId],
  );
  w.run("UPDATE billiard_tables SET status='idle', updated_at=? WHERE id=?", [w.at, tableId]);
  w.upsertRow("billiard_sessions", sessionId).upsertRow("billiard_tables", tableId, { status: "idle" });
  await w.commit();
}

/**
 * Moves the scheduled end `minutes` later, counted from the later of now and the
 * current end (time already overrun is not carried over); the session becomes a
 * fixed-length one. The new end is computed inside the update, so two extensions
 * at once both count. Returns the new end.
 */
export async function extendSession(sessionId: string, minutes: number): Promise<string> {
  const w = write();
  w.touch("billiard_sessions", sessionId);
  const shift = `+${minutes * 60} seconds`;
  w.run(
    "UPDATE billiard_sessions SET scheduled_end_at = strftime('%Y-%m-%dT%H:%M:%fZ', " +
      "CASE WHEN scheduled_end_at IS NOT NULL AND scheduled_end_at > ? THEN scheduled_end_at ELSE ? END, ?), " +
      "is_unlimited=0, updated_at=? WHERE id=? RETURNING scheduled_end_at",
    [w.at, w.at, shift, w.at, sessionId],
  );
  w.upsertRow("billiard_sessions", sessionId);
  const results = await w.commit();
  const first = results[0];
  const returned = first?.ok ? first.rows[0]?.scheduled_end_at : undefined;
  return typeof returned === "string" ? returned : new Date(clockNow() + minutes * 60_000).toISOString();
}

export async function transferSession(sessionId: string, fromTableId: string, toTableId: string): Promise<void> {
  const w = write();
  w.touch("billiard_sessions", sessionId);
  w.touch("billiard_tables", fromTableId);
  w.touch("billiard_tables", toTableId);
  w.run("UPDATE billiard_sessions SET table_id=?, updated_at=? WHERE id=?", [toTableId, w.at, sessionId]);
  w.run("UPDATE billiard_tables SET status='idle', updated_at=? WHERE id=?", [w.at, fromTableId]);
  w.run("UPDATE billiard_tables SET status='playing', updated_at=? WHERE id=?", [w.at, toTableId]);
  w.upsertRow("billiard_sessions", sessionId)
    .upsertRow("billiard_tables", fromTableId, { status: "idle" })
    .upsertRow("billiard_tables", toTableId, { status: "playing" });
  await w.commit();
}

// ---------------------------------------------------------------------------
// Reservations

export async function listUpcomingReservations(businessId: string): Promise<BilliardReservation[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT r.*, t.name AS table_name FROM billiard_reservations r LEFT JOIN billiard_tables t ON t.id = r.table_id " +
      "WHERE r.business_id = ? AND r.reserved_until > ? AND r.status != 'cancelled' ORDER BY r.reserved_from",
    [businessId, nowIso()],
  );
  return rows.map(reservationFromRow);
}

export interface NewReservation {
  businessId: string;
  tableId: string;
  clientName: string;
  clientPhone: string | null;
  reservedFrom: string;
  reservedUntil: string;
  tariffId: string | null;
  status: string;
  note: string | null;
}

export async function createReservation(input: NewReservation): Promise<void> {
  const w = write();
  const id = w.touch("billiard_reservations", newUuid());
  const row: Record<string, BindValue> = {
    id,
    business_id: input.businessId,
    table_id: input.tableId,
    client_name: input.clientName,
    client_phone: input.clientPhone ?? null,
    reserved_from: input.reservedFrom,
    reserved_until: input.reservedUntil,
    tariff_id: input.tariffId ?? null,
    status: input.status,
    note: input.note ?? null,
    created_at: w.at,
    updated_at: w.at,
  };
  const columns = Object.keys(row);
  w.run(
    `INSERT INTO billiard_reservations (${columns.join(", ")}) VALUES (${columns.map(() => "?").join(", ")})`,
    Object.values(row),
  );
  w.upsertBuilt("billiard_reservations", id, row);
  await w.commit();
}

export interface ReservationPatch {
  tableId?: string;
  status?: string;
  note?: string | null;
  clientName?: string;
  clientPhone?: string | null;
  reservedFrom?: string;
  reservedUntil?: string;
  tariffId?: string | null;
}

const RESERVATION_PATCH: readonly (readonly [keyof ReservationPatch, string])[] = [
  ["tableId", "table_id"],
  ["status", "status"],
  ["note", "note"],
  ["clientName", "client_name"],
  ["clientPhone", "client_phone"],
  ["reservedFrom", "reserved_from"],
  ["reservedUntil", "reserved_until"],
  ["tariffId", "tariff_id"],
];

export async function updateReservation(reservationId: string, patch: ReservationPatch): Promise<void> {
  const columns = patchColumns(patch, RESERVATION_PATCH);
  if (columns.length === 0) return;
  const w = write();
  w.touch("billiard_reservations", reservationId);
  w.run(`UPDATE billiard_reservations SET ${columns.map(([c]) => `${c}=?`).join(", ")}, updated_at=? WHERE id=?`, [
    ...columns.map(([, v]) => v),
    w.at,
    reservationId,
  ]);
  w.upsertRow("billiard_reservations", reservationId);
  await w.commit();
}

export function cancelReservation(reservationId: string): Promise<void> {
  return updateReservation(reservationId, { status: "cancelled" });
}

/**
 * Cancel on the card of a reserved table: its next booking (when it has one) is
 * cancelled and, when `freeTable`, the table is set idle, in one transaction.
 */
export async function cancelTableReservation(tableId: string, reservationId: string | null, freeTable: boolean): Promise<void> {
  const w = write();
  if (reservationId !== null) {
    w.touch("billiard_reservations", reservationId);
    w.run("UPDATE billiard_reservations SET status='cancelled', updated_at=? WHERE id=?", [w.at, reservationId]);
    w.upsertRow("billiard_reservations", reservationId);
  }
  if (freeTable) {
    w.touch("billiard_tables", tableId);
    w.run("UPDATE billiard_tables SET status='idle', updated_at=? WHERE id=?", [w.at, tableId]);
    w.upsertRow("billiard_tables", tableId, { status: "idle" });
  }
  if (w.statements.length === 0) return;
  await w.commit();
}

// ---------------------------------------------------------------------------
// Reports

const firstNumber = (rows: Row[], column: string): number => {
  const v = rows[0]?.[column];
  return typeof v === "number" ? v : Number(v ?? 0) || 0;
};

export async function getDashboard(businessId: string): Promise<HallDashboard> {
  const db = await openLocalStore();
  const at = clockNow();
  const dayStart = new Date(at);
  dayStart.setHours(0, 0, 0, 0);
  const dayEnd = new Date(at);
  dayEnd.setHours(23, 59, 59, 999);
  const [active, revenue, upcoming] = await Promise.all([
    db.select("SELECT COUNT(*) AS cnt FROM billiard_sessions WHERE business_id=? AND ended_at IS NULL", [businessId]),
    db.select(
      "SELECT COALESCE(SUM(amount),0) AS total FROM billiard_sessions WHERE business_id=? AND ended_at IS NOT NULL " +
        "AND ended_at >= ? AND ended_at <= ?",
      [businessId, dayStart.toISOString(), dayEnd.toISOString()],
    ),
    db.select(
      "SELECT COUNT(*) AS cnt FROM billiard_reservations WHERE business_id=? AND reserved_from >= ? " +
        "AND status NOT IN ('cancelled','arrived')",
      [businessId, new Date(at).toISOString()],
    ),
  ]);
  return {
    activeTables: firstNumber(active, "cnt"),
    todayRevenue: firstNumber(revenue, "total"),
    upcomingReservations: firstNumber(upcoming, "cnt"),
  };
}

/** The UTC calendar date `days` days before now: the first date the revenue reports include. */
function revenueThreshold(days: number): string {
  return new Date(clockNow() - days * 86_400_000).toISOString().slice(0, 10);
}

export async function getDailyRevenue(businessId: string, days = 30): Promise<DailyRevenue[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT date(started_at) AS date, COUNT(*) AS sessions, COALESCE(SUM(amount),0) AS revenue FROM billiard_sessions " +
      "WHERE business_id=? AND ended_at IS NOT NULL AND date(started_at) >= ? GROUP BY date(started_at) ORDER BY date ASC",
    [businessId, revenueThreshold(days)],
  );
  return rows.map((r) => ({ date: text(r.date), sessions: num(r.sessions), revenue: num(r.revenue) }));
}

export async function getTableRevenue(businessId: string, days = 30): Promise<TableRevenue[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT t.name AS table_name, COUNT(s.id) AS sessions, COALESCE(SUM(s.amount),0) AS revenue, " +
      "COALESCE(AVG(s.duration_minutes),0) AS avg_minutes FROM billiard_sessions s " +
      "INNER JOIN billiard_tables t ON t.id = s.table_id WHERE s.business_id=? AND s.ended_at IS NOT NULL " +
      "AND date(s.started_at) >= ? GROUP BY t.id, t.name ORDER BY revenue DESC",
    [businessId, revenueThreshold(days)],
  );
  return rows.map((r) => ({
    tableName: text(r.table_name),
    sessions: num(r.sessions),
    revenue: num(r.revenue),
    avgMinutes: Math.floor(num(r.avg_minutes) + 0.5),
  }));
}

// ---------------------------------------------------------------------------
// The whole business

/**
 * Deletes every row of the five hall entities, whatever business it belongs to,
 * in one transaction. Used when an account of another business signs in on this
 * device. Nothing is handed to the sync engine: the rows stay in the cloud with
 * their business.
 */
export async function clearBusinessData(): Promise<void> {
  const db = await openLocalStore();
  await db.batch(WIPE_ORDER.map((entity) => ({ query: `DELETE FROM ${entity}` })), "atomic");
}

/** Whether any of the five hall entities holds a row of a business other than `businessId`. */
export async function hasOtherBusinessData(businessId: string): Promise<boolean> {
  const db = await openLocalStore();
  const rows = await db.select(
    WIPE_ORDER.map((entity) => `SELECT 1 AS found FROM ${entity} WHERE business_id <> ?`).join(" UNION ALL ") + " LIMIT 1",
    WIPE_ORDER.map(() => businessId),
  );
  return rows.length > 0;
}
