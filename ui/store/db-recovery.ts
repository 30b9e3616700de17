// The way back from a damaged database file, for the damaged-database screen: what of the file's
// outbox can still be read, setting the file aside (renamed, never deleted) to start a new one that
// the sync engine's first sync fills from the cloud, and restoring a backup in its place.
import { invoke } from "../invoke";
import { DATABASE_URL } from "./bridge-backend";
import { restartDatabase } from "./db-boot";
import { openLocalStore } from "./local-store";
import { outboxEntryStatement } from "./outbox";
import type { BatchStatement } from "./store-types";

export const SALVAGE_COMMAND = "billiard_db_salvage";
export const SET_ASIDE_COMMAND = "billiard_db_set_aside";
export const RESTORE_BACKUP_COMMAND = "billiard_db_restore_backup";

/** An operation of the damaged file's outbox that still reads: the cloud has not accepted it yet. */
export interface SalvagedOperation {
  seq: number;
  opId: string;
  entity: string;
  entityId: string;
  operation: "upsert" | "delete";
  /** JSON text of an object, as the outbox keeps it. */
  payload: string;
  clientTs: string;
}

export interface Salvage {
  /** Where the damaged file is. */
  file: string;
  operations: SalvagedOperation[];
}

const text = (value: unknown): value is string => typeof value === "string" && value !== "";

function salvagedOperation(value: unknown): SalvagedOperation | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.seq !== "number" || !text(v.opId) || !text(v.entity) || !text(v.entityId)) return undefined;
  if ((v.operation !== "upsert" && v.operation !== "delete") || !text(v.payload) || !text(v.clientTs)) return undefined;
  return {
    seq: v.seq,
    opId: v.opId,
    entity: v.entity,
    entityId: v.entityId,
    operation: v.operation,
    payload: v.payload,
    clientTs: v.clientTs,
  };
}

/** Reads the damaged file's outbox as far as it still reads; the file is not changed. */
export async function readSalvage(): Promise<Salvage> {
  const reply = await invoke<unknown>(SALVAGE_COMMAND, { db: DATABASE_URL });
  const r = (typeof reply === "object" && reply !== null ? reply : {}) as Record<string, unknown>;
  const operations = Array.isArray(r.operations) ? r.operations.map(salvagedOperation) : [];
  return {
    file: typeof r.file === "string" ? r.file : "",
    operations: operations.filter((op): op is SalvagedOperation => op !== undefined),
  };
}

/**
 * Queues operations read from a damaged file in the outbox of the new one, oldest first, in one
 * transaction. An operation already queued (same id) is not queued again, and the cloud takes an
 * operation id only once, so nothing is sent twice even when this runs more than once.
 */
export async function queueSalvagedOperations(operations: readonly SalvagedOperation[]): Promise<void> {
  if (operations.length === 0) return;
  const statements: BatchStatement[] = [...operations]
    .sort((a, b) => a.seq - b.seq)
    .map((op) => outboxEntryStatement(op, true));
  const db = await openLocalStore();
  await db.batch(statements, "atomic");
}

/**
 * Sets the damaged file aside and starts on a new, empty database with the chosen operations
 * queued; the sync engine's first sync then sends them and pulls the business's whole state.
 * Returns where the damaged file went.
 */
export async function rebuildDatabase(send: readonly SalvagedOperation[]): Promise<string> {
  const reply = await invoke<{ movedTo?: unknown }>(SET_ASIDE_COMMAND, { db: DATABASE_URL });
  await restartDatabase(() => queueSalvagedOperations(send));
  return typeof reply?.movedTo === "string" ? reply.movedTo : "";
}

export type RestoreOutcome = { status: "cancelled" } | { status: "restored"; path: string; movedTo: string | null };

/**
 * Lets the operator pick a backup; the host checks it as `velmor-billiard restore` does and only
 * then sets the damaged file aside and writes the backup in its place. The database then starts on
 * it, with the chosen operations queued.
 */
export async function restoreBackup(title: string, send: readonly SalvagedOperation[]): Promise<RestoreOutcome> {
  const reply = await invoke<Record<string, unknown>>(RESTORE_BACKUP_COMMAND, { db: DATABASE_URL, title });
  if (reply?.status !== "restored") return { status: "cancelled" };
  await restartDatabase(() => queueSalvagedOperations(send));
  return {
    status: "restored",
    path: typeof reply.path === "string" ? reply.path : "",
    movedTo: typeof reply.movedTo === "string" ? reply.movedTo : null,
  };
}
