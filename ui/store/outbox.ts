// The sync engine's durable state in the local database, and the one place that
// writes its SQL: the outbox of operations not yet accepted by the cloud, the
// pull cursor, the instant of the last exchange, the point a pull must go back
// to once a change held back for this device's own push is settled, and the
// operations refused here before sending (kept, never silently lost).
import { openLocalStore } from "./local-store";
import type { BatchStatement, BindValue } from "./store-types";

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
/**
 * A pulled change of a row with an operation of this device still in the outbox
 * is held back (the local change reaches the cloud after it). Which of the two
 * the cloud ordered last is known only once the push is answered, so the cursor
 * goes back to just before the earliest held change when a push completes.
 */
export const META_HELD_FROM = "heldFrom";
/** Operations refused before sending are kept under this prefix and their operation id. */
export const META_REFUSED_PREFIX = "refused:";

/** The head of every insert into the outbox; a SELECT or VALUES follows. */
export const OUTBOX_INSERT = "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts)";

/** One outbox entry with its values; `ifNew` leaves an entry of that operation id alone. */
export function outboxEntryStatement(
  entry: { opId: string; entity: string; entityId: string; operation: string; payload: string; clientTs: string },
  ifNew = false,
): BatchStatement {
  return {
    query: `${ifNew ? OUTBOX_INSERT.replace("INSERT INTO", "INSERT OR IGNORE INTO") : OUTBOX_INSERT} VALUES (?, ?, ?, ?, ?, ?)`,
    values: [entry.opId, entry.entity, entry.entityId, entry.operation, entry.payload, entry.clientTs],
  };
}

/** The guard that leaves alone a pulled row with an operation of this device waiting (binds entity, id). */
export const OUTBOX_GUARD = "NOT EXISTS (SELECT 1 FROM sync_outbox WHERE entity = ? AND entity_id = ?)";

/** The same guard for a statement over many rows: `entity` is a trusted name, `idExpression` SQL naming the row's id. */
export function outboxGuardFor(entity: string, idExpression: string): string {
  return `NOT EXISTS (SELECT 1 FROM sync_outbox WHERE entity = '${entity}' AND entity_id = ${idExpression})`;
}

// ---------------------------------------------------------------------------
// Pulled operations kept for a parent that has not arrived

/** A pulled operation as kept in `sync_deferred`. */
export interface KeptOperation {
  entity: string;
  entityId: string;
  operation: string;
  payload: string;
}

/** Keeps one operation when `condition` (SQL bound with `conditionValues`) holds and the row has nothing in the outbox. */
export function keepIfStatement(
  op: { entity: string; entityId: string; operation: string; payload: unknown },
  condition: string,
  conditionValues: readonly BindValue[],
): BatchStatement {
  return {
    query:
      "INSERT OR REPLACE INTO sync_deferred (entity, entity_id, operation, payload) " +
      `SELECT ?, ?, ?, ? WHERE ${condition} AND ${OUTBOX_GUARD}`,
    values: [
      op.entity,
      op.entityId,
      op.operation,
      JSON.stringify(op.payload),
      ...conditionValues,
      op.entity,
      op.entityId,
    ],
  };
}

/** Keeps upserts that wait for their table, in one statement; a row with something in the outbox is left alone. */
export function keepUpsertsStatement(
  ops: readonly { entity: string; entityId: string; payload: unknown }[],
): BatchStatement {
  return {
    query:
      "INSERT OR REPLACE INTO sync_deferred (entity, entity_id, operation, payload) " +
      "SELECT json_extract(j.value, '$[0]'), json_extract(j.value, '$[1]'), 'upsert', json_extract(j.value, '$[2]') " +
      "FROM json_each(?) AS j WHERE NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE o.entity = json_extract(j.value, '$[0]') " +
      "AND o.entity_id = json_extract(j.value, '$[1]'))",
    values: [JSON.stringify(ops.map((op) => [op.entity, op.entityId, JSON.stringify(op.payload)]))],
  };
}

/** Forgets the kept operation of one row (it has been applied, or replaced by a newer one). */
export function forgetKeptStatement(entity: string, entityId: string): BatchStatement {
  return { query: "DELETE FROM sync_deferred WHERE entity = ? AND entity_id = ?", values: [entity, entityId] };
}

/** The kept operations worth trying with a batch that brings `arrivingTables`: their children, and every table delete. */
export async function readKept(arrivingTables: readonly string[]): Promise<KeptOperation[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT entity, entity_id, operation, payload FROM sync_deferred WHERE entity = 'billiard_tables' " +
      "OR COALESCE(json_extract(payload, '$.table_id'), json_extract(payload, '$.tableId')) IN (SELECT value FROM json_each(?))",
    [JSON.stringify(arrivingTables)],
  );
  return rows.map((r) => ({
    entity: String(r.entity),
    entityId: String(r.entity_id),
    operation: String(r.operation),
    payload: String(r.payload),
  }));
}

export async function keptCount(): Promise<number> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT COUNT(*) AS n FROM sync_deferred");
  return Number(rows[0]?.n ?? 0);
}

// ---------------------------------------------------------------------------
// The cursor

/** Moves the cursor to `to` only if it still stands at `from`: a push that took it back meanwhile keeps its pull. */
export function moveCursorStatement(from: string, to: string): BatchStatement {
  return {
    query:
      "INSERT INTO sync_meta (key, value) SELECT ?, ? WHERE COALESCE((SELECT value FROM sync_meta WHERE key = ?), '0') = ? " +
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
    values: [META_VERSION, to, META_VERSION, from],
  };
}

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

/** The whole outbox, oldest first; with `limit`, only that many of its oldest entries. */
export async function readOutbox(limit?: number): Promise<QueuedOperation[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT seq, op_id, entity, entity_id, operation, payload, client_ts FROM sync_outbox ORDER BY seq" +
      (limit === undefined ? "" : " LIMIT ?"),
    limit === undefined ? [] : [limit],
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
 * The statement that, in a batch applying pulled operations, notes the earliest
 * of them held back by the outbox guard. `items` are [entity, entityId, version]
 * of every pulled operation; the point noted is one before that version, and an
 * earlier point already noted is kept.
 */
export function noteHeldStatement(items: readonly (readonly [string, string, number])[]): BatchStatement {
  return {
    query:
      "INSERT INTO sync_meta (key, value) SELECT ?, CAST(p AS TEXT) FROM (" +
      "SELECT MIN(CAST(json_extract(j.value, '$[2]') AS INTEGER)) - 1 AS p FROM json_each(?) AS j " +
      "WHERE EXISTS (SELECT 1 FROM sync_outbox o WHERE o.entity = json_extract(j.value, '$[0]') " +
      "AND o.entity_id = json_extract(j.value, '$[1]'))) WHERE p IS NOT NULL AND p >= 0 " +
      "ON CONFLICT(key) DO UPDATE SET value = CAST(MIN(CAST(value AS INTEGER), CAST(excluded.value AS INTEGER)) AS TEXT)",
    values: [META_HELD_FROM, JSON.stringify(items)],
  };
}

/** Takes the cursor back to a noted held-back change, and forgets the note; the first statement's count says whether it did. */
function rewindStatements(): BatchStatement[] {
  return [
    {
      query:
        "UPDATE sync_meta SET value = (SELECT value FROM sync_meta WHERE key = ?) WHERE key = ? " +
        "AND CAST((SELECT value FROM sync_meta WHERE key = ?) AS INTEGER) < CAST(value AS INTEGER)",
      values: [META_HELD_FROM, META_VERSION, META_HELD_FROM],
    },
    { query: "DELETE FROM sync_meta WHERE key = ?", values: [META_HELD_FROM] },
  ];
}

export interface PushCompletion {
  /** The cursor went back so that changes held back for the pushed rows are pulled again. */
  rewound: boolean;
}

/**
 * After a push the cloud answered: removes exactly the pushed entries (those
 * queued meanwhile stay) and, in the same transaction, stores the instant and
 * takes the cursor back to a held-back change, if one was noted.
 */
export async function completePush(seqs: readonly number[], at: string): Promise<PushCompletion> {
  const db = await openLocalStore();
  const results = await db.batch(
    [
      {
        query: "DELETE FROM sync_outbox WHERE seq IN (SELECT value FROM json_each(?))",
        values: [JSON.stringify(seqs)],
      },
      ...rewindStatements(),
      setMetaStatement(META_SYNCED_AT, at),
    ],
    "atomic",
  );
  const rewound = results[1]?.ok === true && results[1].rowsAffected > 0;
  return { rewound };
}

/**
 * Takes an operation that cannot be sent out of the outbox and keeps it, with
 * the reason, where nothing sends it again; in one transaction.
 */
export async function setAsideOperation(op: QueuedOperation, reason: string, at: string): Promise<PushCompletion> {
  const db = await openLocalStore();
  const { seq: _seq, ...kept } = op;
  const results = await db.batch(
    [
      { query: "DELETE FROM sync_outbox WHERE seq = ?", values: [op.seq] },
      setMetaStatement(`${META_REFUSED_PREFIX}${op.opId}`, JSON.stringify({ ...kept, reason, at })),
      // A change of the row held back for this operation is pulled again, as after a push.
      ...rewindStatements(),
    ],
    "atomic",
  );
  return { rewound: results[2]?.ok === true && results[2].rowsAffected > 0 };
}

/** Operations refused before sending, as kept by `setAsideOperation`, oldest first. */
export async function readSetAside(): Promise<(SyncOperation & { reason: string; at: string })[]> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT value FROM sync_meta WHERE key LIKE ?", [`${META_REFUSED_PREFIX}%`]);
  const out: (SyncOperation & { reason: string; at: string })[] = [];
  for (const r of rows) {
    try {
      const v: unknown = JSON.parse(String(r.value));
      if (typeof v === "object" && v !== null) out.push(v as SyncOperation & { reason: string; at: string });
    } catch {
      // an entry that cannot be read stays where it is, for whoever looks at the database
    }
  }
  return out.sort((a, b) => a.at.localeCompare(b.at));
}

/** The statements that forget everything of the previous business: the outbox, the deferred operations and the cursor. */
export function resetSyncStatements(): BatchStatement[] {
  return [
    { query: "DELETE FROM sync_outbox" },
    { query: "DELETE FROM sync_deferred" },
    { query: "DELETE FROM sync_meta WHERE key = ?", values: [META_HELD_FROM] },
    setMetaStatement(META_VERSION, "0"),
  ];
}

/** Forgets everything of the previous business: the outbox, the deferred operations and the cursor. */
export async function resetSyncStorage(): Promise<void> {
  const db = await openLocalStore();
  await db.batch(resetSyncStatements(), "atomic");
}

/**
 * Moves a queue kept in web storage by an earlier version of the program into
 * the outbox, once: entries already there (same operation id) are not doubled,
 * and the stored cursor is taken over only where the database has none.
 */
export async function importLegacyQueue(operations: readonly SyncOperation[], meta: Partial<SyncMeta>): Promise<void> {
  const db = await openLocalStore();
  const statements: BatchStatement[] = operations.map((op) =>
    outboxEntryStatement({ ...op, payload: JSON.stringify(op.payload) }, true),
  );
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
