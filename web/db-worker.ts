// The browser build's database: SQLite compiled to WebAssembly, in a dedicated
// worker, with the file kept in the origin-private file system through the
// SAH-pool storage (which needs no cross-origin isolation headers).
import sqlite3InitModule, { type Database, type SqlValue } from "@sqlite.org/sqlite-wasm";
import type { ExecuteResult, Row } from "../ui/store/local-store";
import type { WorkerFailure, WorkerReply, WorkerResult } from "../ui/store/web-protocol";

export const STORAGE_NAME = "velmor-opfs";
export const DATABASE_FILE = "/velmor.db";

export interface OpenDatabase {
  db: Database;
  lastInsertRowid(): number | bigint;
}

export type DatabaseOpener = () => Promise<OpenDatabase>;

function isDroppedWarning(args: unknown[]): boolean {
  // SQLite tries its other OPFS storage too, which needs cross-origin isolation
  // we neither have nor use; its complaint about that is noise.
  const first = args[0];
  return typeof first === "string" && first.startsWith("Ignoring inability to install") &&
    args.some((a) => typeof a === "string" && a.includes("sqlite3_vfs:"));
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
  return { db, lastInsertRowid: () => sqlite3.capi.sqlite3_last_insert_rowid(db) };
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
}

function run({ db, lastInsertRowid }: OpenDatabase, request: Request): WorkerResult {
  const method = request.method;
  if (method === "init") return { storage: "opfs" };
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
    const request: Request = typeof data === "object" && data !== null ? (data as Request) : { id: undefined, method: undefined };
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
