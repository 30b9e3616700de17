// Applies operations received from the cloud to the local database: one batch
// call, each statement under its own savepoint, so one bad operation is logged
// and skipped while the rest commit.
//
// Rules beyond the plain upsert/delete:
// - A row with an operation waiting in this device's outbox is left alone: the
//   local change reaches the cloud after this one and wins there.
// - A payload key present with null writes NULL; absent keys stay untouched.
// - Parents go before children. A child whose table has not arrived yet is kept
//   in `sync_deferred` and tried again once, with the batch that brings its
//   table, instead of being lost behind the pull cursor; a table delete blocked
//   by children is kept and tried with every later batch (there are few).
//   Any other failure is logged once and the operation is skipped for good.
// - The pull cursor, when given, commits in the same transaction as the rows,
//   and so does the note of a change held back by the outbox guard.
// - An audit entry is written once: a row that is here is never changed or
//   deleted by an incoming operation.
import { TABLE_CHILDREN, isAppendOnly, type Entity } from "../store/entities";
import { openLocalStore } from "../store/local-store";
import {
  OUTBOX_GUARD,
  forgetKeptStatement,
  keepIfStatement,
  keepUpsertsStatement,
  noteHeldStatement,
  outboxGuardFor,
  readKept,
} from "../store/outbox";
import { repairedHandOvers, repairTableStatusStatements } from "../store/records-table-status";
import { markWritten, recordSyncHooks } from "../store/sync-hooks";
import type { BatchItemResult, BatchStatement, BindValue, LocalStore } from "../store/store-types";
import { endedHere, noticeEndsElsewhere } from "./sync-ended-elsewhere";
import { bindable, check, ordered, rowKey, snakeCase, type Incoming } from "./sync-incoming";

export interface ApplyOutcome {
  /** Entities that had an operation in the list (their views are to be reloaded). */
  entities: Set<Entity>;
  applied: number;
  failed: number;
}

interface TableShape {
  /** Every column name. */
  names: Set<string>;
  /** Columns a new row cannot do without: NOT NULL and no default. */
  required: string[];
}

// Column lists per entity, read once per run.
let columnCache = new Map<string, Promise<TableShape>>();

/** Test hook: read the column lists again. */
export function resetColumnCache(): void {
  columnCache = new Map();
}

function tableShape(db: LocalStore, entity: Entity): Promise<TableShape> {
  let cached = columnCache.get(entity);
  if (!cached) {
    cached = db
      .select<{ name: unknown; notnull: unknown; dflt_value: unknown; pk: unknown }>(`PRAGMA table_info(${entity})`)
      .then((rows) => ({
        names: new Set(rows.map((r) => String(r.name))),
        required: rows.filter((r) => r.notnull === 1 && r.dflt_value === null && r.pk !== 1).map((r) => String(r.name)),
      }));
    cached.catch(() => columnCache.delete(entity));
    columnCache.set(entity, cached);
  }
  return cached;
}

interface Planned {
  op: Incoming;
  /** Index of the operation's own statement in the batch. */
  at: number;
  /** Whether a failure of it is kept for later rather than logged. */
  deferrable: boolean;
  /** For a change of some columns only: the statement that tells whether the row is here. */
  presence?: number;
}

/** What one operation does to its row. */
interface RowPlan {
  op: Incoming;
  /**
   * "upsert": a whole row, inserted or replacing the stored one; "update": a
   * payload that could not make a new row, changing an existing one; "insertIgnore":
   * only an id; "delete".
   */
  kind: "upsert" | "update" | "insertIgnore" | "delete";
  columns: string[];
  values: BindValue[];
  deferrable: boolean;
}

async function planRows(db: LocalStore, ops: Incoming[]): Promise<RowPlan[]> {
  const shapes = new Map<Entity, TableShape>();
  for (const op of ops) {
    if (op.operation === "upsert" && !shapes.has(op.entity)) shapes.set(op.entity, await tableShape(db, op.entity));
  }
  // The column a payload key names, or null when it names none: worked out once per key and entity.
  const columnsOf = new Map<Entity, Map<string, string | null>>();
  const plans: RowPlan[] = [];
  for (const op of ops) {
    if (op.operation === "delete") {
      plans.push({
        op,
        kind: "delete",
        columns: ["id"],
        values: [op.entityId],
        deferrable: op.entity === "billiard_tables",
      });
      continue;
    }
    const shape = shapes.get(op.entity)!;
    const known = shape.names;
    let columnOf = columnsOf.get(op.entity);
    if (!columnOf) columnsOf.set(op.entity, (columnOf = new Map()));
    const columns: string[] = [];
    const values: BindValue[] = [];
    for (const key in op.payload) {
      let column = columnOf.get(key);
      if (column === undefined) {
        const snake = snakeCase(key);
        column =
          key.startsWith("_") || (known.size > 0 && !known.has(snake)) || !/^[a-z_][a-z0-9_]*$/.test(snake)
            ? null
            : snake;
        columnOf.set(key, column);
      }
      if (column === null || columns.includes(column)) continue;
      const bound = bindable(op.payload[key]);
      if (bound === undefined) continue;
      columns.push(column);
      values.push(bound);
    }
    if (!columns.includes("id")) {
      columns.unshift("id");
      values.unshift(op.entityId);
    }
    // SQLite checks NOT NULL before it looks for a conflict, so a payload that
    // could not make a new row can only change an existing one.
    const complete = shape.required.every((c) => columns.includes(c));
    const kind = columns.length === 1 ? "insertIgnore" : complete ? "upsert" : "update";
    // Some columns of an audit entry change an entry, which nothing may.
    if (kind === "update" && isAppendOnly(op.entity)) continue;
    const tableId = op.payload.table_id ?? op.payload.tableId;
    const deferrable = kind === "upsert" && TABLE_CHILDREN.includes(op.entity) && typeof tableId === "string";
    plans.push({ op, kind, columns, values, deferrable });
  }
  return plans;
}

/** What an upsert does to a row that is here: takes the new values, or, for an append-only entry, nothing. */
function onConflict(entity: Entity, others: readonly string[]): string {
  if (isAppendOnly(entity) || others.length === 0) return "ON CONFLICT(id) DO NOTHING";
  return `ON CONFLICT(id) DO UPDATE SET ${others.map((c) => `${c}=excluded.${c}`).join(", ")}`;
}

/** Bound values per statement of the common case, well under SQLite's limit of 32,766. */
const MAX_BOUND_VALUES = 16_000;

/**
 * The batch of the common case: every operation a whole row or a delete. Rows
 * of one entity and one set of columns go in a few statements of many rows each
 * (deletes as one JSON list of ids), so ten thousand operations are a handful
 * of statements. Undefined when some operation needs a statement of its own.
 */
function setStatements(plans: RowPlan[], deferredKeys: Set<string>): BatchStatement[] | undefined {
  const groups = new Map<string, { entity: Entity; kind: RowPlan["kind"]; columns: string[]; items: RowPlan[] }>();
  for (const plan of plans) {
    if (plan.kind === "update" || plan.kind === "insertIgnore") return undefined;
    const key = `${plan.op.entity}|${plan.kind}|${plan.columns.join(",")}`;
    let group = groups.get(key);
    if (!group) {
      group = { entity: plan.op.entity, kind: plan.kind, columns: plan.columns, items: [] };
      groups.set(key, group);
    }
    group.items.push(plan);
  }
  const statements: BatchStatement[] = [];
  for (const { entity, kind, columns, items } of groups.values()) {
    if (kind === "delete") {
      statements.push({
        query: `DELETE FROM ${entity} WHERE id IN (SELECT value FROM json_each(?)) AND ${outboxGuardFor(entity, `${entity}.id`)}`,
        values: [JSON.stringify(items.map((plan) => plan.op.entityId))],
      });
      continue;
    }
    // Rows as VALUES: SQLite reads them as bound, without parsing JSON per column.
    const others = columns.filter((c) => c !== "id");
    const row = `(${columns.map(() => "?").join(", ")})`;
    const idColumn = `column${columns.indexOf("id") + 1}`;
    const perStatement = Math.max(1, Math.floor(MAX_BOUND_VALUES / columns.length));
    for (let from = 0; from < items.length; from += perStatement) {
      const chunk = items.slice(from, from + perStatement);
      const values: BindValue[] = [];
      for (const plan of chunk) for (const v of plan.values) values.push(v);
      statements.push({
        query:
          `INSERT INTO ${entity} (${columns.join(", ")}) SELECT * FROM (VALUES ${chunk.map(() => row).join(", ")}) ` +
          `WHERE ${outboxGuardFor(entity, idColumn)} ` +
          onConflict(entity, others),
        values,
      });
    }
  }
  for (const plan of plans) {
    if (!deferredKeys.has(rowKey(plan.op.entity, plan.op.entityId))) continue;
    statements.push(forgetKeptStatement(plan.op.entity, plan.op.entityId));
  }
  return statements;
}

/**
 * The batch that applies operations one by one, each under its own savepoint: a
 * bad one is reported alone, and a child whose table is missing is kept in
 * `sync_deferred` for a later batch.
 */
function oneByOneStatements(plans: RowPlan[]): { statements: BatchStatement[]; planned: Planned[] } {
  const statements: BatchStatement[] = [];
  const planned: Planned[] = [];
  for (const { op, kind, columns, values, deferrable } of plans) {
    const guard = [op.entity, op.entityId];
    planned.push({ op, at: statements.length, deferrable });
    const others = columns.filter((c) => c !== "id");
    if (kind === "delete") {
      statements.push({
        query: `DELETE FROM ${op.entity} WHERE id = ? AND ${OUTBOX_GUARD}`,
        values: [op.entityId, ...guard],
      });
    } else if (kind === "insertIgnore") {
      statements.push({
        query: `INSERT OR IGNORE INTO ${op.entity} (id) SELECT ? WHERE ${OUTBOX_GUARD}`,
        values: [op.entityId, ...guard],
      });
    } else if (kind === "upsert") {
      statements.push({
        query:
          `INSERT INTO ${op.entity} (${columns.join(", ")}) SELECT ${columns.map(() => "?").join(", ")} WHERE ${OUTBOX_GUARD} ` +
          onConflict(op.entity, others),
        values: [...values, ...guard],
      });
    } else {
      statements.push({
        query: `UPDATE ${op.entity} SET ${others.map((c) => `${c}=?`).join(", ")} WHERE id = ? AND ${OUTBOX_GUARD}`,
        values: [...others.map((c) => values[columns.indexOf(c)]!), op.entityId, ...guard],
      });
    }
    statements.push(forgetKeptStatement(op.entity, op.entityId));
    if (kind === "delete" && deferrable) {
      statements.push(keepIfStatement(op, "EXISTS (SELECT 1 FROM billiard_tables WHERE id = ?)", [op.entityId]));
    } else if (deferrable) {
      const tableId = values[columns.indexOf("table_id")] ?? null;
      statements.push(
        keepIfStatement(
          op,
          `NOT EXISTS (SELECT 1 FROM billiard_tables WHERE id = ?) AND NOT EXISTS (SELECT 1 FROM ${op.entity} WHERE id = ? AND table_id = ?)`,
          [tableId, op.entityId, tableId],
        ),
      );
    } else if (kind === "update") {
      planned[planned.length - 1]!.presence = statements.length;
      statements.push({ query: `SELECT 1 AS present FROM ${op.entity} WHERE id = ?`, values: [op.entityId] });
    }
  }
  return { statements, planned };
}

/**
 * The kept operations worth trying with this batch: children of the tables it
 * brings, and table deletes (few, and blocked until their children go).
 */
async function readDeferred(arrivingTables: readonly string[]): Promise<Incoming[]> {
  const rows = await readKept(arrivingTables);
  const out: Incoming[] = [];
  for (const r of rows) {
    let payload: unknown;
    try {
      payload = JSON.parse(r.payload);
    } catch {
      payload = undefined;
    }
    const op = check({ entity: r.entity, entityId: r.entityId, operation: r.operation, payload: payload ?? {} });
    if (op) out.push(op);
  }
  return out;
}

export interface ApplyOptions {
  /** Statements that commit with the rows (the pull cursor). */
  alongside?: readonly BatchStatement[];
  /**
   * The cursor the operations were pulled from: a held-back operation that names
   * no version of its own counts as the first change after it.
   */
  since?: string;
}

/**
 * Leaves out kept table deletes that would fail again: the table still has a
 * child here that this batch does not touch.
 */
async function stillBlocked(db: LocalStore, deferred: Incoming[], incoming: Incoming[]): Promise<Incoming[]> {
  const tableDeletes = deferred.filter((op) => op.entity === "billiard_tables" && op.operation === "delete");
  if (tableDeletes.length === 0) return deferred;
  const touched = new Set(incoming.map((op) => rowKey(op.entity, op.entityId)));
  const children = await db.select<{ entity: unknown; id: unknown; table_id: unknown }>(
    TABLE_CHILDREN.map(
      (e) => `SELECT '${e}' AS entity, id, table_id FROM ${e} WHERE table_id IN (SELECT value FROM json_each(?))`,
    ).join(" UNION ALL "),
    TABLE_CHILDREN.map(() => JSON.stringify(tableDeletes.map((op) => op.entityId))),
  );
  const blocked = new Set<string>();
  for (const c of children) if (!touched.has(rowKey(String(c.entity), String(c.id)))) blocked.add(String(c.table_id));
  return deferred.filter(
    (op) => !(op.entity === "billiard_tables" && op.operation === "delete" && blocked.has(op.entityId)),
  );
}

/** The table a child operation names, when it names one. */
function parentOf(op: Incoming): string | undefined {
  const tableId = op.payload.table_id ?? op.payload.tableId;
  return typeof tableId === "string" ? tableId : undefined;
}

/**
 * Children whose table is neither here nor in the batch: kept for the batch that
 * brings it, without trying them (a first sync brings games long before their
 * tables, which every game re-stamps).
 */
async function splitOrphans(db: LocalStore, ops: Incoming[]): Promise<{ ready: Incoming[]; waiting: Incoming[] }> {
  const arriving = new Set(
    ops.filter((op) => op.entity === "billiard_tables" && op.operation === "upsert").map((op) => op.entityId),
  );
  const named = new Set<string>();
  for (const op of ops) {
    if (op.operation !== "upsert" || !TABLE_CHILDREN.includes(op.entity)) continue;
    const parent = parentOf(op);
    if (parent !== undefined && !arriving.has(parent)) named.add(parent);
  }
  if (named.size === 0) return { ready: ops, waiting: [] };
  const present = new Set(
    (
      await db.select<{ id: unknown }>("SELECT id FROM billiard_tables WHERE id IN (SELECT value FROM json_each(?))", [
        JSON.stringify([...named]),
      ])
    ).map((r) => String(r.id)),
  );
  const ready: Incoming[] = [];
  const waiting: Incoming[] = [];
  for (const op of ops) {
    const parent = op.operation === "upsert" && TABLE_CHILDREN.includes(op.entity) ? parentOf(op) : undefined;
    if (parent !== undefined && !arriving.has(parent) && !present.has(parent)) waiting.push(op);
    else ready.push(op);
  }
  return { ready, waiting };
}

/**
 * Applies `operations` in one transaction. Never throws for a bad operation;
 * throws only when the database itself cannot be reached or the batch as a whole
 * fails (then nothing of it, cursor included, is stored).
 */
export async function applyOperations(
  operations: readonly unknown[],
  options: ApplyOptions = {},
): Promise<ApplyOutcome> {
  const db = await openLocalStore();
  const incoming: Incoming[] = [];
  const entities = new Set<Entity>();
  for (const raw of operations) {
    const op = check(raw);
    if (!op) continue;
    // An audit entry is never deleted nor changed, whoever asks.
    if (isAppendOnly(op.entity) && op.operation === "delete") continue;
    incoming.push(op);
    entities.add(op.entity);
  }
  // Operations kept from earlier batches go first, so a newer one for the same row replaces them.
  const arrivingTables = incoming
    .filter((op) => op.entity === "billiard_tables" && op.operation === "upsert")
    .map((op) => op.entityId);
  const deferred = await stillBlocked(db, await readDeferred(arrivingTables), incoming);
  for (const op of deferred) entities.add(op.entity);
  const all = ordered([...deferred, ...incoming]);
  for (const op of all) markWritten(op.entity, op.entityId);
  const { ready: ops, waiting } = await splitOrphans(db, all);

  const plans = await planRows(db, ops);
  const since = options.since !== undefined && /^\d{1,15}$/.test(options.since) ? Number(options.since) : 0;
  const held = incoming.map((op) => [op.entity, op.entityId, op.version ?? since + 1] as const);
  const alongside = [
    ...(held.length > 0 ? [noteHeldStatement(held)] : []),
    ...(waiting.length > 0 ? [keepUpsertsStatement(waiting)] : []),
    ...(options.alongside ?? []),
  ];
  if (plans.length === 0 && alongside.length === 0) return { entities, applied: 0, failed: 0 };

  const endsBefore = await endedHere(db, ops);
  // Games or tables that arrived may leave a table's status at odds with its games: the
  // status repair commits with them, and what it repaired is handed over like a local write.
  const repairs = plans.length > 0 && (entities.has("billiard_tables") || entities.has("billiard_sessions"));
  const handOver = repairs && recordSyncHooks().signedIn();
  const repair = repairs ? repairTableStatusStatements(undefined, handOver) : [];
  const outcome = await commit(db, plans, deferred, alongside, repair, entities);
  if (repair.length > 0 && outcome.results) {
    const results = outcome.results;
    const rows = results.at(-1);
    if (rows?.ok && rows.rowsAffected > 0) entities.add("billiard_tables");
    const queued = handOver ? repairedHandOvers(results.slice(results.length - repair.length)) : 0;
    if (queued > 0) recordSyncHooks().written(queued);
  }
  if (endsBefore.size > 0) await noticeEndsElsewhere(db, endsBefore);
  return { entities, applied: outcome.applied, failed: outcome.failed };
}

/** The batch itself: whole rows in a few statements when it can, else one by one under savepoints. */
async function commit(
  db: LocalStore,
  plans: RowPlan[],
  deferred: Incoming[],
  alongside: BatchStatement[],
  repair: BatchStatement[],
  entities: Set<Entity>,
): Promise<ApplyOutcome & { results?: BatchItemResult[] }> {
  const fast = setStatements(plans, new Set(deferred.map((op) => rowKey(op.entity, op.entityId))));
  if (fast) {
    try {
      const results = await db.batch([...fast, ...alongside, ...repair], "atomic");
      return { entities, applied: plans.length, failed: 0, results };
    } catch {
      // A bad operation or a missing parent: nothing was written; apply one by one.
    }
  }
  const { statements, planned } = oneByOneStatements(plans);
  const results = await db.batch([...statements, ...alongside, ...repair], "savepoints");

  let applied = 0;
  let failed = 0;
  for (const { op, at, deferrable, presence } of planned) {
    const result = results[at];
    if (result?.ok) {
      const present = presence === undefined ? undefined : results[presence];
      if (result.rowsAffected === 0 && present?.ok && present.rows.length === 0) {
        // Some columns of a row this device does not hold: nothing to change, and no row can be made of them.
        failed++;
        console.warn(
          `[SyncApplicator] Failed to apply ${op.operation} on ${op.entity}/${op.entityId}: a change of some columns of a row that is not here`,
        );
        continue;
      }
      applied++;
      continue;
    }
    failed++;
    const error = result && !result.ok ? result.error : "no result";
    if (deferrable && /foreign key/i.test(error)) continue;
    console.warn(`[SyncApplicator] Failed to apply ${op.operation} on ${op.entity}/${op.entityId}:`, error);
  }
  for (let i = statements.length; i < results.length; i++) {
    const result = results[i];
    if (result && !result.ok) {
      if (i >= statements.length + alongside.length) {
        console.warn("[SyncApplicator] Failed to bring the tables' status in line with their games:", result.error);
        continue;
      }
      // The cursor did not move; the same operations come again with the next pull.
      console.warn("[SyncApplicator] Failed to store the sync state with the rows:", result.error);
    }
  }
  return { entities, applied, failed, results };
}
