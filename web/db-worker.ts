// The browser build's database: SQLite compiled to WebAssembly, in a dedicated
// worker, with the file kept in the origin-private file system through the
// SAH-pool storage (which needs no cross-origin isolation headers).
import sqlite3InitModule, {
  type Database,
  type PreparedStatement,
  type Sqlite3Static,
  type SqlValue,
} from "@sqlite.org/sqlite-wasm";
import {
  NO_STATEMENT,
  SEVERAL_STATEMENTS,
  TRANSACTION_CONTROL,
  controlsTransaction,
  nextStatementStart,
  placeholderMismatch,
} from "../ui/store/batch-rules";
import type { BatchItemResult, BatchMode, ExecuteResult, Row } from "../ui/store/store-types";
import type { WorkerFailure, WorkerReply, WorkerResult } from "../ui/store/web-protocol";

export const STORAGE_NAME = "velmor-opfs";
export const DATABASE_FILE = "/velmor.db";

export interface OpenDatabase {
  db: Database;
  lastInsertRowid(): number | bigint;
  /** The text a statement was compiled from: the first statement of the text given to prepare(). */
  statementText(stmt: PreparedStatement): string;
  /** Whether a transaction is open; some failures (a full disk) end it on their own. */
  inTransaction(): boolean;
}

/**
 * Sets an opened database up as the desktop host's bridge does (foreign keys
 * enforced) and returns the worker's view of it.
 */
export function setUpDatabase(sqlite3: Sqlite3Static, db: Database): OpenDatabase {
  const { capi } = sqlite3;
  db.exec("PRAGMA foreign_keys = ON");
  return {
    db,
    lastInsertRowid: () => capi.sqlite3_last_insert_rowid(db),
    statementText: (stmt) => (stmt.pointer === undefined ? "" : (capi.sqlite3_sql(stmt.pointer) ?? "")),
    inTransaction: () => capi.sqlite3_get_autocommit(db) === 0,
  };
}

export type DatabaseOpener = () => Promise<OpenDatabase>;

function isDroppedWarning(args: unknown[]): boolean {
  // SQLite tries its other OPFS storage too, which needs cross-origin isolation
  // we neither have nor use; its complaint about that is noise.
  const first = args[0];
  return (
    typeof first === "string" &&
    first.startsWith("Ignoring inability to install") &&
    args.some((a) => typeof a === "string" && a.includes("sqlite3_vfs:"))
  );
}

/** Loads SQLite, installs the SAH-pool storage and opens the application's file. */
export async function openOpfsDatabase(): Promise<OpenDatabase> {
  (globalThis as { sqlite3ApiConfig?: object }).sqlite3ApiConfig = {
    warn: (...args: unknown[]) => {
      if (!isDroppedWarning(args)) console.warn(...args);
    },
  };
  const sqlite3 = await sqlite3InitModule();
  const pool = await sqlite3.installOpfsSAHPoolVfs({ name: STORAGE_NAME });
  const db = new pool.OpfsSAHPoolDb(DATABASE_FILE);
  return setUpDatabase(sqlite3, db);
}

function failureOf(reason: unknown): WorkerFailure {
  if (reason instanceof Error) {
    const failure: WorkerFailure = { message: reason.message };
    if (typeof reason.stack === "string") failure.stack = reason.stack;
    return failure;
  }
  return { message: String(reason) };
}

// Keep numbers numbers: the store's callers compare and add them.
function plainValue(value: unknown): unknown {
  return typeof value === "bigint" ? Number(value) : value;
}

function plainRow(row: Record<string, unknown>): Row {
  const out: Row = {};
  for (const [key, value] of Object.entries(row)) out[key] = plainValue(value);
  return out;
}

function bindList(values: unknown): SqlValue[] | undefined {
  if (!Array.isArray(values) || values.length === 0) return undefined;
  return values.map((v) => (v === undefined ? null : v) as SqlValue);
}

interface Request {
  id: unknown;
  method: unknown;
  query?: unknown;
  bindValues?: unknown;
  statements?: unknown;
  mode?: unknown;
}

/** SQLite's own text of a failure, without the result-code prefix the wasm binding puts before it. */
function sqliteText(reason: unknown): string {
  const message = reason instanceof Error ? reason.message : String(reason);
  return message.replace(/^SQLITE_[A-Z0-9_]+: sqlite3 result code \d+: /, "");
}

interface BatchInput {
  statements: { query: string; values: SqlValue[] }[];
  mode: BatchMode;
}

function readBatch(request: Request): BatchInput {
  if (!Array.isArray(request.statements)) throw new Error("Missing statements for batch: expected a list");
  const statements = request.statements.map((item: unknown, index) => {
    const where = `statement ${index + 1} of the batch`;
    if (typeof item !== "object" || item === null)
      throw new Error(`${where}: expected an object with query and values`);
    const { query, values } = item as { query?: unknown; values?: unknown };
    if (typeof query !== "string") throw new Error(`${where}: query must be a string`);
    if (!Array.isArray(values)) throw new Error(`${where}: values must be a list`);
    return { query, values: values.map((v: unknown) => (v === undefined ? null : v) as SqlValue) };
  });
  const mode = request.mode ?? "atomic";
  if (mode !== "atomic" && mode !== "savepoints") {
    throw new Error(`Unknown batch mode: ${String(mode)} (expected "atomic" or "savepoints")`);
  }
  return { statements, mode };
}

/** Compiles a text that must hold exactly one statement. */
function prepareOne(open: OpenDatabase, query: string): PreparedStatement {
  const start = nextStatementStart(query);
  if (start === query.length) throw new Error(NO_STATEMENT);
  const text = query.slice(start);
  const stmt = open.db.prepare(text);
  const compiled = open.statementText(stmt);
  if (nextStatementStart(text, compiled.length) !== text.length) {
    stmt.finalize();
    throw new Error(SEVERAL_STATEMENTS);
  }
  return stmt;
}

function runBatchStatement(open: OpenDatabase, query: string, values: SqlValue[]): BatchItemResult {
  const { db } = open;
  const stmt = prepareOne(open, query);
  try {
    if (controlsTransaction(open.statementText(stmt))) throw new Error(TRANSACTION_CONTROL);
    if (stmt.parameterCount !== values.length) throw new Error(placeholderMismatch(stmt.parameterCount, values.length));
    if (values.length > 0) stmt.bind(values);
    // changes() keeps the count of the last INSERT, UPDATE or DELETE, so a statement that
    // changed nothing would report an earlier one's; the total tells them apart.
    const totalBefore = db.changes(true);
    const rows: Row[] = [];
    while (stmt.step()) rows.push(plainRow(stmt.get({})));
    const rowsAffected = db.changes(true) === totalBefore ? 0 : Number(db.changes());
    return { ok: true, rowsAffected, lastInsertId: Number(open.lastInsertRowid()), rows };
  } finally {
    stmt.finalize();
  }
}

/** The statements in order in one transaction; in savepoints mode each under its own savepoint. */
function runBatch(open: OpenDatabase, request: Request): BatchItemResult[] {
  const { statements, mode } = readBatch(request);
  const { db } = open;
  const results: BatchItemResult[] = [];
  db.exec("BEGIN IMMEDIATE");
  try {
    for (const { query, values } of statements) {
      if (mode === "atomic") {
        results.push(runBatchStatement(open, query, values));
        continue;
      }
      db.exec("SAVEPOINT velmor_batch_item");
      let result: BatchItemResult;
      try {
        result = runBatchStatement(open, query, values);
      } catch (reason) {
        // A failure that took the whole transaction with it leaves no savepoint to return to.
        if (!open.inTransaction()) throw reason;
        db.exec("ROLLBACK TO velmor_batch_item");
        result = { ok: false, error: sqliteText(reason) };
      }
      db.exec("RELEASE velmor_batch_item");
      results.push(result);
    }
    db.exec("COMMIT");
  } catch (reason) {
    if (open.inTransaction()) {
      try {
        db.exec("ROLLBACK");
      } catch {
        // the failure being reported is the one that matters; SQLite ends the transaction anyway
      }
    }
    throw new Error(sqliteText(reason), { cause: reason });
  }
  return results;
}

function run(open: OpenDatabase, request: Request): WorkerResult {
  const { db, lastInsertRowid } = open;
  const method = request.method;
  if (method === "init") return { storage: "opfs" };
  if (method === "batch") return runBatch(open, request);
  if (method !== "select" && method !== "execute") {
    throw new Error(`Unknown database method: ${String(method)}`);
  }
  if (typeof request.query !== "string") throw new Error(`Missing SQL query for ${method}`);
  const bind = bindList(request.bindValues);
  if (method === "select") {
    const rows = db.exec({ sql: request.query, bind, rowMode: "object", returnValue: "resultRows" });
    return rows.map((row) => plainRow(row as Record<string, unknown>));
  }
  db.exec({ sql: request.query, bind });
  let lastInsertId = 0;
  try {
    const rowid = Number(lastInsertRowid());
    if (Number.isFinite(rowid)) lastInsertId = rowid;
  } catch {
    // the count of changed rows is what callers wait for; the rowid is a courtesy
  }
  const result: ExecuteResult = { rowsAffected: Number(db.changes()), lastInsertId };
  return result;
}

/**
 * The worker's request loop: one database opened on the first request, requests
 * run strictly in arrival order, every request answered once with its id.
 */
export function createRequestHandler(open: DatabaseOpener = openOpfsDatabase): (data: unknown) => Promise<WorkerReply> {
  let opened: Promise<OpenDatabase> | undefined;
  let queue: Promise<unknown> = Promise.resolve();

  const handle = async (data: unknown): Promise<WorkerReply> => {
    const request: Request =
      typeof data === "object" && data !== null ? (data as Request) : { id: undefined, method: undefined };
    const id = typeof request.id === "number" ? request.id : 0;
    try {
      opened ??= open();
      const db = await opened;
      return { id, ok: true, result: run(db, request) };
    } catch (reason) {
      return { id, ok: false, error: failureOf(reason) };
    }
  };

  return (data: unknown) => {
    const reply = queue.then(() => handle(data));
    queue = reply;
    return reply;
  };
}

declare const WorkerGlobalScope: unknown;

if (typeof WorkerGlobalScope !== "undefined") {
  const scope = self as unknown as DedicatedWorkerGlobalScope;
  const handle = createRequestHandler();
  scope.addEventListener("message", (event: MessageEvent) => {
    void handle(event.data).then((reply) => scope.postMessage(reply));
  });
}
