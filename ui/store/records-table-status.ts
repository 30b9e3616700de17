// A table's status follows its games: a table marked playing with no open game
// is idle, and a table with an open game that is marked idle or reserved is
// playing. Maintenance is the operator's and is never changed here. Every local
// write ends with these statements, and the sync engine adds them to the batch
// of every pull it applies, so a race between terminals never leaves a table in
// a state that no button leaves.
import { nowIso } from "../shell/clock";
import { OUTBOX_INSERT } from "./outbox";
import type { BatchItemResult, BatchStatement } from "./store-types";
import { recordSyncHooks } from "./sync-hooks";

const OPEN_GAME =
  "EXISTS (SELECT 1 FROM billiard_sessions s WHERE s.table_id = billiard_tables.id AND s.ended_at IS NULL)";

/** The status a table should have given its games, or NULL when its status stands. */
const DERIVED_STATUS =
  `(CASE WHEN status = 'playing' AND NOT ${OPEN_GAME} THEN 'idle' ` +
  `WHEN status IN ('idle', 'reserved') AND ${OPEN_GAME} THEN 'playing' END)`;

/** A new UUID v4 in lowercase hyphenated text, made by SQLite: one per repaired row. */
const SQL_UUID =
  "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || " +
  "substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))";

function scope(tableId: string | undefined): { where: string; values: string[] } {
  return tableId === undefined
    ? { where: `${DERIVED_STATUS} IS NOT NULL`, values: [] }
    : { where: `id = ? AND ${DERIVED_STATUS} IS NOT NULL`, values: [tableId] };
}

/**
 * The statements that repair every table's status (or one table's), for use at
 * the end of any batch: they see the rows as the statements before them left
 * them. With `handOver` (an account is signed in) each repaired table is handed
 * to the outbox first, as an upsert of its `id`, `business_id`, `status` and
 * `updated_at` only: two terminals repairing one table at once hand over the
 * same status from the same games, and neither touches the table's other
 * columns (its name, its light settings), whatever order the cloud takes them in.
 * The first statement's `rowsAffected` is then the number of hand-overs (see
 * `repairedHandOvers`).
 */
export function repairTableStatusStatements(
  at: string = nowIso(),
  handOver: boolean = recordSyncHooks().signedIn(),
  tableId?: string,
): BatchStatement[] {
  const { where, values } = scope(tableId);
  const statements: BatchStatement[] = [];
  if (handOver) {
    statements.push({
      query:
        `${OUTBOX_INSERT} ` +
        `SELECT ${SQL_UUID}, 'billiard_tables', id, 'upsert', ` +
        `json_object('id', id, 'business_id', business_id, 'status', ${DERIVED_STATUS}, 'updated_at', ?), ? ` +
        `FROM billiard_tables WHERE ${where} ORDER BY sort_order, id`,
      values: [at, at, ...values],
    });
  }
  statements.push({
    query: `UPDATE billiard_tables SET status = ${DERIVED_STATUS}, updated_at = ? WHERE ${where}`,
    values: [at, ...values],
  });
  return statements;
}

/**
 * How many sync operations repair statements made with `handOver` queued, given
 * the batch's results from the first repair statement on.
 */
export function repairedHandOvers(results: readonly BatchItemResult[]): number {
  const first = results[0];
  return first?.ok ? first.rowsAffected : 0;
}
