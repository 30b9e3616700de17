// Sessions: the games on the tables, from start to the ledger row that closes
// them, and the hall's other income.
import { now as clockNow } from "../shell/clock";
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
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
