// Reservations: bookings of a table for a client and a time.
import { nowIso } from "../shell/clock";
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
import { reservationFromRow, type BilliardReservation } from "./records-rows";
import { updateFromPatch, write } from "./records-write";
import type { BindValue } from "./store-types";

export async function listUpcomingReservations(businessId: string): Promise<BilliardReservation[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT r.*, t.name AS table_name FROM billiard_reservations r LEFT JOIN billiard_tables t ON t.id = r.table_id " +
      "WHERE r.business_id = ? AND r.reserved_until > ? AND r.status != 'cancelled' ORDER BY r.reserved_from",
    [businessId, nowIso()],
  );
  return rows.map(reservationFromRow);
}

/** A booking as the operator enters it; the id and the times of the record are the store's. */
export type NewReservation = Omit<BilliardReservation, "id" | "tableName" | "createdAt" | "updatedAt">;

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

export function updateReservation(reservationId: string, patch: ReservationPatch): Promise<void> {
  return updateFromPatch("billiard_reservations", reservationId, patch, RESERVATION_PATCH);
}

export function cancelReservation(reservationId: string): Promise<void> {
  return updateReservation(reservationId, { status: "cancelled" });
}

/**
 * Cancel on the card of a reserved table: its next booking (when it has one) is
 * cancelled and, when `freeTable`, the table is set idle, in one transaction.
 */
export async function cancelTableReservation(
  tableId: string,
  reservationId: string | null,
  freeTable: boolean,
): Promise<void> {
  const w = write();
  if (reservationId !== null) {
    w.touch("billiard_reservations", reservationId);
    w.run("UPDATE billiard_reservations SET status='cancelled', updated_at=? WHERE id=?", [w.at, reservationId]);
    w.upsertChanged("billiard_reservations", reservationId, ["status"]);
  }
  if (freeTable) {
    w.touch("billiard_tables", tableId);
    w.run("UPDATE billiard_tables SET status='idle', updated_at=? WHERE id=?", [w.at, tableId]);
    w.upsertChanged("billiard_tables", tableId, ["status"]);
  }
  if (w.statements.length === 0) return;
  await w.commit();
}
