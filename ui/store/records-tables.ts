// Tables: the hall's billiard tables, each with the game running on it.
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
import { flag, num, tableFromRow, text, textOrNull, type BilliardTable } from "./records-rows";
import { bool01, updateFromPatch, write } from "./records-write";
import { parseExtensions, parsePauses, parseTransfers } from "./records-billing";
import type { BindValue } from "./store-types";
import { auditOps } from "./records-audit";

/** What the audit log keeps of a deleted table. */
const TABLE_KEPT = ["name", "type", "light_driver", "sort_order", "is_active"];

export async function listTables(businessId: string): Promise<BilliardTable[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT t.*, s.id AS s_id, s.tariff_id AS s_tariff_id, s.started_at AS s_started_at, " +
      "s.rate_per_hour AS s_rate_per_hour, s.scheduled_end_at AS s_scheduled_end_at, " +
      "s.is_unlimited AS s_is_unlimited, s.counterparty_id AS s_counterparty_id, s.note AS s_note, " +
      "s.planned_minutes AS s_planned_minutes, s.paused_at AS s_paused_at, s.pauses AS s_pauses, " +
      "s.extensions AS s_extensions, s.transfers AS s_transfers " +
      "FROM billiard_tables t LEFT JOIN billiard_sessions s ON s.table_id = t.id AND s.ended_at IS NULL " +
      "WHERE t.business_id = ? AND t.is_active = 1 ORDER BY t.sort_order, t.name, t.id",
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
        plannedMinutes:
          r.s_planned_minutes === null || r.s_planned_minutes === undefined ? null : num(r.s_planned_minutes),
        pausedAt: textOrNull(r.s_paused_at),
        pauses: parsePauses(r.s_pauses),
        extensions: parseExtensions(r.s_extensions),
        transfers: parseTransfers(r.s_transfers),
        bill: null,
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

/** Changes the light's state and the status follow the games; every other change is recorded in the audit log. */
const UNAUDITED_TABLE_COLUMNS = ["light_is_on", "status"];

export function updateTable(tableId: string, patch: TablePatch): Promise<void> {
  return updateFromPatch("billiard_tables", tableId, patch, TABLE_PATCH, (w, columns) => {
    const audited = columns.filter(([c]) => !UNAUDITED_TABLE_COLUMNS.includes(c));
    if (audited.length === 0) return;
    auditOps(w, {
      action: "tableEdited",
      entity: "billiard_tables",
      entityId: tableId,
      beforeColumns: audited.map(([c]) => c),
      after: Object.fromEntries(audited),
    });
  });
}

/**
 * "Free the table" on a card that says playing while no game is open on it: the
 * table becomes idle, handed over like the status repair that ends every write.
 * A game that arrived on the table meanwhile keeps it playing.
 */
export async function freeTable(tableId: string): Promise<void> {
  const w = write();
  w.touch("billiard_tables", tableId);
  // The write is the status repair alone, which every write ends with.
  await w.commit();
}

export async function deleteTable(tableId: string): Promise<void> {
  const w = write();
  w.touch("billiard_tables", tableId);
  auditOps(w, { action: "tableDeleted", entity: "billiard_tables", entityId: tableId, beforeColumns: TABLE_KEPT });
  w.run("DELETE FROM billiard_tables WHERE id=?", [tableId]).delete("billiard_tables", tableId);
  await w.commit();
}
