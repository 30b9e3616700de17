// A Local store on a real SQLite (better-sqlite3) for unit tests. It converts
// values the way the desktop host's SQL bridge does, so a test sees what the
// program sees: numbers bound as REAL (the column's affinity stores integral
// values as integers), booleans and objects as their JSON text, BLOBs as arrays
// of bytes, non-finite REALs as null, foreign keys enforced, SQLite's own error
// messages unchanged.
import Database from "better-sqlite3";
import { resetLocalStore, type BindValue, type ExecuteResult, type LocalStore, type Row } from "../store/local-store";

export interface SqliteTestStore extends LocalStore {
  /** The underlying connection, for checks that go around the store. */
  readonly db: Database.Database;
  /** Every statement run through the store, in order, with its bind values. */
  readonly calls: { method: "select" | "execute"; query: string; values: unknown[] }[];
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

/** Opens a database (":memory:" unless a file path is given) behind the Local store interface. */
export function createSqliteStore(path = ":memory:"): SqliteTestStore {
  const db = new Database(path);
  db.pragma("foreign_keys = ON");
  db.pragma("busy_timeout = 5000");
  const calls: SqliteTestStore["calls"] = [];

  const prepare = (method: "select" | "execute", query: string, values: readonly (BindValue | undefined)[] | undefined) => {
    const bound = (values ?? []).map(bindValue);
    calls.push({ method, query, values: bound });
    return { statement: db.prepare(query), bound };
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
      return rows.map((row) => {
        const out: Row = {};
        for (const [key, value] of Object.entries(row)) out[key] = resultValue(value);
        return out as T;
      });
    },
    async execute(query: string, values?: readonly (BindValue | undefined)[]): Promise<ExecuteResult> {
      const { statement, bound } = prepare("execute", query, values);
      const info = statement.run(...bound);
      return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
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
