// A Local store on a real SQLite (better-sqlite3) for unit tests. It converts
// values the way the desktop host's SQL bridge does, so a test sees what the
// program sees: numbers bound as REAL (the column's affinity stores integral
// values as integers), booleans and objects as their JSON text, BLOBs as arrays
// of bytes, non-finite REALs as null, foreign keys enforced, SQLite's own error
// messages unchanged. A batch runs in one transaction like the bridge's.
import Database from "better-sqlite3";
import { SEVERAL_STATEMENTS, NO_STATEMENT, TRANSACTION_CONTROL, controlsTransaction } from "../batch-rules";
import { resetLocalStore } from "../local-store";
import type {
  BatchItemResult,
  BatchMode,
  BatchStatement,
  BindValue,
  ExecuteResult,
  LocalStore,
  Row,
} from "../store-types";

export interface SqliteTestStore extends LocalStore {
  /** The underlying connection, for checks that go around the store. */
  readonly db: Database.Database;
  /** Every statement run through the store, in order, with its bind values; a batch adds one per statement. */
  readonly calls: { method: "select" | "execute" | "batch"; query: string; values: unknown[] }[];
  close(): void;
}

function bindValue(value: unknown): unknown {
  if (value === undefined || value === null) return null;
  if (typeof value === "string") return value;
  if (typeof value === "number") return value;
  // The bridge binds anything else as its compact JSON text.
  return JSON.stringify(value);
}

function resultValue(value: unknown): unknown {
  if (typeof value === "number" && !Number.isFinite(value)) return null;
  if (typeof value === "bigint") return Number(value);
  if (value instanceof Uint8Array) return Array.from(value);
  return value;
}

function plainRow<T>(row: Record<string, unknown>): T {
  const out: Row = {};
  for (const [key, value] of Object.entries(row)) out[key] = resultValue(value);
  return out as T;
}

/** Opens a database (":memory:" unless a file path is given) behind the Local store interface. */
export function createSqliteStore(path = ":memory:"): SqliteTestStore {
  const db = new Database(path);
  db.pragma("foreign_keys = ON");
  db.pragma("busy_timeout = 5000");
  const calls: SqliteTestStore["calls"] = [];
  const counters = db.prepare("SELECT changes() AS changes, total_changes() AS total, last_insert_rowid() AS id");
  const readCounters = () => counters.get() as { changes: number; total: number; id: number | bigint };

  const prepare = (
    method: SqliteTestStore["calls"][number]["method"],
    query: string,
    values: readonly (BindValue | undefined)[] | undefined,
  ) => {
    const bound = (values ?? []).map(bindValue);
    calls.push({ method, query, values: bound });
    return { statement: db.prepare(query), bound };
  };

  // One statement of a batch, with the bridge's refusals and its counts.
  const runBatchStatement = ({ query, values }: BatchStatement): BatchItemResult => {
    let prepared;
    try {
      prepared = prepare("batch", query, values);
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      if (message.includes("more than one statement")) throw new Error(SEVERAL_STATEMENTS, { cause: error });
      if (message.includes("no statements")) throw new Error(NO_STATEMENT, { cause: error });
      throw error;
    }
    const { statement, bound } = prepared;
    if (controlsTransaction(query)) throw new Error(TRANSACTION_CONTROL);
    const before = readCounters().total;
    const rows = statement.reader
      ? (statement.all(...bound) as Record<string, unknown>[]).map((r) => plainRow<Row>(r))
      : [];
    if (!statement.reader) statement.run(...bound);
    const after = readCounters();
    return { ok: true, rowsAffected: after.total === before ? 0 : after.changes, lastInsertId: Number(after.id), rows };
  };

  return {
    db,
    calls,
    async select<T = Row>(query: string, values?: readonly (BindValue | undefined)[]): Promise<T[]> {
      const { statement, bound } = prepare("select", query, values);
      if (!statement.reader) {
        statement.run(...bound);
        return [];
      }
      const rows = statement.all(...bound) as Record<string, unknown>[];
      return rows.map((row) => plainRow<T>(row));
    },
    async execute(query: string, values?: readonly (BindValue | undefined)[]): Promise<ExecuteResult> {
      const { statement, bound } = prepare("execute", query, values);
      const info = statement.run(...bound);
      return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
    },
    async batch(statements: readonly BatchStatement[], mode: BatchMode = "atomic"): Promise<BatchItemResult[]> {
      const results: BatchItemResult[] = [];
      db.exec("BEGIN IMMEDIATE");
      try {
        for (const statement of statements) {
          if (mode === "atomic") {
            results.push(runBatchStatement(statement));
            continue;
          }
          db.exec("SAVEPOINT velmor_batch_item");
          let result: BatchItemResult;
          try {
            result = runBatchStatement(statement);
          } catch (error) {
            if (!db.inTransaction) throw error;
            db.exec("ROLLBACK TO velmor_batch_item");
            result = { ok: false, error: error instanceof Error ? error.message : String(error) };
          }
          db.exec("RELEASE velmor_batch_item");
          results.push(result);
        }
        db.exec("COMMIT");
      } catch (error) {
        if (db.inTransaction) db.exec("ROLLBACK");
        throw error;
      }
      return results;
    },
    close() {
      if (db.open) db.close();
    },
  };
}

/** Makes `store` the process's Local store for the code under test; returns it. */
export function useSqliteStore(store: SqliteTestStore = createSqliteStore()): SqliteTestStore {
  resetLocalStore(store);
  return store;
}
