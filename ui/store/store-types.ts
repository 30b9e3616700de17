// The Local store's types: a leaf module that the store and its backends both
// import, so neither imports the other.

/** A value bound to a positional `?` parameter (booleans are written as 0 and 1). */
export type BindValue = string | number | null;

/** One result row: column name (or alias) to value, in the statement's column order. */
export type Row = Record<string, unknown>;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

/** One statement of a batch: SQL with positional `?` parameters and their values. */
export interface BatchStatement {
  query: string;
  values?: readonly (BindValue | undefined)[];
}

/**
 * How a batch runs. "atomic": in order, in one transaction; the first failure rolls
 * everything back and fails the whole call with SQLite's text of the failing
 * statement. "savepoints": in order, in one transaction, each statement under its
 * own savepoint; a failing statement is rolled back alone and reported in its
 * result, the others commit.
 */
export type BatchMode = "atomic" | "savepoints";

/** The outcome of one statement of a batch. `rows` holds what a statement that returns rows returned. */
export type BatchItemResult =
  { ok: true; rowsAffected: number; lastInsertId: number; rows: Row[] } | { ok: false; error: string };

export interface LocalStore {
  select<T = Row>(query: string, bindValues?: readonly (BindValue | undefined)[]): Promise<T[]>;
  execute(query: string, bindValues?: readonly (BindValue | undefined)[]): Promise<ExecuteResult>;
  /**
   * Runs the statements in order in one transaction, in one call to the backend.
   * The results are in statement order; in "atomic" mode (the default) every result
   * is ok, since any failure fails the call.
   */
  batch(statements: readonly BatchStatement[], mode?: BatchMode): Promise<BatchItemResult[]>;
}

export type LocalStoreOpener = () => Promise<LocalStore>;

/** Bind lists as the backends expect them: absent list empty, absent elements null. */
export function normaliseBindValues(bindValues: readonly (BindValue | undefined)[] | undefined): BindValue[] {
  return bindValues === undefined ? [] : Array.from(bindValues, (v) => (v === undefined ? null : v));
}
