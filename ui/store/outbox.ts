// The sync engine's durable state in the local database: the outbox of
// operations not yet accepted by the cloud, the pull cursor and the instant of
// the last exchange.
import { openLocalStore } from "./local-store";
import type { BatchStatement } from "./store-types";

/** A sync operation as it travels to and from the cloud. */
export interface SyncOperation {
  entity: string;
  entityId: string;
  operation: "upsert" | "delete";
  payload: Record<string, unknown>;
  clientTs: string;
  opId: string;
}

export interface QueuedOperation extends SyncOperation {
  /** Position in the outbox: later entries have larger numbers. */
  seq: number;
}

export const META_VERSION = "lastSyncVersion";
export const META_SYNCED_AT = "lastSyncAt";

export interface SyncMeta {
  lastSyncVersion: string;
  lastSyncAt: string | null;
}

function parsePayload(text: unknown, entityId: string): Record<string, unknown> {
  if (typeof text === "string") {
    try {
      const value: unknown = JSON.parse(text);
      if (typeof value === "object" && value !== null && !Array.isArray(value)) return value as Record<string, unknown>;
    } catch {
      // an entry that cannot be read still goes out, as its id alone; the cloud judges it
    }
  }
  return { id: entityId };
}

/** The whole outbox, oldest first. */
export async function readOutbox(): Promise<QueuedOperation[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT seq, op_id, entity, entity_id, operation, payload, client_ts FROM sync_outbox ORDER BY seq",
  );
  return rows.map((r) => {
    const entityId = String(r.entity_id);
    return {
      seq: Number(r.seq),
      opId: String(r.op_id),
      entity: String(r.entity),
      entityId,
      operation: r.operation === "delete" ? "delete" : "upsert",
      payload: parsePayload(r.payload, entityId),
      clientTs: String(r.client_ts),
    };
  });
}

export async function outboxCount(): Promise<number> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT COUNT(*) AS n FROM sync_outbox");
  return Number(rows[0]?.n ?? 0);
}

export async function readSyncMeta(): Promise<SyncMeta> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT key, value FROM sync_meta WHERE key IN (?, ?)", [META_VERSION, META_SYNCED_AT]);
  const meta: SyncMeta = { lastSyncVersion: "0", lastSyncAt: null };
  for (const r of rows) {
    if (r.key === META_VERSION && typeof r.value === "string" && /^\d+$/.test(r.value)) meta.lastSyncVersion = r.value;
    if (r.key === META_SYNCED_AT && typeof r.value === "string") meta.lastSyncAt = r.value;
  }
  return meta;
}

/** A statement that stores one cursor value, for a batch that commits it with the rows it accounts for. */
export function setMetaStatement(key: string, value: string): BatchStatement {
  return {
    query: "INSERT INTO sync_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
    values: [key, value],
  };
}

/**
 * After a push the cloud answered: removes exactly the pushed entries (those
 * queued meanwhile have larger numbers and stay) and, in the same transaction,
 * stores the instant and, when given, a new cursor.
 */
export async function completePush(lastSeq: number, version: string | null, at: string): Promise<void> {
  const db = await openLocalStore();
  await db.batch(
    [
      { query: "DELETE FROM sync_outbox WHERE seq <= ?", values: [lastSeq] },
      ...(version === null ? [] : [setMetaStatement(META_VERSION, version)]),
      setMetaStatement(META_SYNCED_AT, at),
    ],
    "atomic",
  );
}

/** Forgets everything of the previous business: the outbox, the deferred operations and the cursor. */
export async function resetSyncStorage(): Promise<void> {
  const db = await openLocalStore();
  await db.batch(
    [
      { query: "DELETE FROM sync_outbox" },
      { query: "DELETE FROM sync_deferred" },
      setMetaStatement(META_VERSION, "0"),
    ],
    "atomic",
  );
}

/**
 * Moves a queue kept in web storage by an earlier version of the program into
 * the outbox, once: entries already there (same operation id) are not doubled,
 * and the stored cursor is taken over only where the database has none.
 */
export async function importLegacyQueue(operations: readonly SyncOperation[], meta: Partial<SyncMeta>): Promise<void> {
  const db = await openLocalStore();
  const statements: BatchStatement[] = operations.map((op) => ({
    query:
      "INSERT OR IGNORE INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, ?, ?, ?, ?, ?)",
    values: [op.opId, op.entity, op.entityId, op.operation, JSON.stringify(op.payload), op.clientTs],
  }));
  if (meta.lastSyncVersion !== undefined) {
    statements.push({
      query: "INSERT OR IGNORE INTO sync_meta (key, value) VALUES (?, ?)",
      values: [META_VERSION, meta.lastSyncVersion],
    });
  }
  if (meta.lastSyncAt) {
    statements.push({
      query: "INSERT OR IGNORE INTO sync_meta (key, value) VALUES (?, ?)",
      values: [META_SYNCED_AT, meta.lastSyncAt],
    });
  }
  if (statements.length > 0) await db.batch(statements, "atomic");
}
