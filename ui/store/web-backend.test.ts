import sqlite3InitModule from "@sqlite.org/sqlite-wasm";
import { describe, expect, it } from "vitest";
import { createRequestHandler, setUpDatabase } from "../../web/db-worker";
import type { LocalStore } from "./store-types";
import { createSqliteStore } from "./testing/sqlite-store";
import { createWebDb, type WorkerLike } from "./web-backend";
import type { WorkerRequest } from "./web-protocol";

type Listener = (event: Event) => void;

/** A dedicated worker stand-in: the test decides what it answers and when. */
class FakeWorker implements WorkerLike {
  readonly sent: WorkerRequest[] = [];
  terminated = false;
  private readonly listeners = new Map<string, Listener[]>();
  onPost: (request: WorkerRequest) => void = () => {};

  addEventListener(type: "message" | "error" | "messageerror", listener: Listener): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  postMessage(request: WorkerRequest): void {
    this.sent.push(structuredClone(request));
    this.onPost(request);
  }
  terminate(): void {
    this.terminated = true;
  }
  emit(type: string, event: Event): void {
    for (const listener of this.listeners.get(type) ?? []) listener(event);
  }
  reply(data: unknown): void {
    this.emit("message", new MessageEvent("message", { data }));
  }
  crash(message?: string): void {
    const event = new Event("error") as Event & { message?: string };
    if (message !== undefined) event.message = message;
    this.emit("error", event);
  }
}

/** A worker whose "init" succeeds at once; the rest is up to the test. */
async function openWithFake(): Promise<{ worker: FakeWorker; db: Awaited<ReturnType<typeof createWebDb>> }> {
  const worker = new FakeWorker();
  worker.onPost = (r) => {
    if (r.method === "init") queueMicrotask(() => worker.reply({ id: r.id, ok: true, result: { storage: "opfs" } }));
  };
  const db = await createWebDb(() => worker);
  return { worker, db };
}

describe("createWebDb", () => {
  it("numbers requests from 1 and matches replies by id, not by order", async () => {
    const { worker, db } = await openWithFake();
    const first = db.select("SELECT ?", [undefined, 2]);
    const second = db.execute("DELETE FROM t");
    expect(worker.sent).toEqual([
      { id: 1, method: "init", bindValues: [] },
      { id: 2, method: "select", query: "SELECT ?", bindValues: [null, 2] },
      { id: 3, method: "execute", query: "DELETE FROM t", bindValues: [] },
    ]);
    worker.reply({ id: 3, ok: true, result: { rowsAffected: 4, lastInsertId: 0 } });
    worker.reply({ id: 99, ok: true, result: [] }); // nobody waits for it
    worker.reply("garbage");
    worker.reply({ id: 2, ok: true, result: [{ a: 1 }] });
    await expect(second).resolves.toEqual({ rowsAffected: 4, lastInsertId: 0 });
    await expect(first).resolves.toEqual([{ a: 1 }]);
  });

  it("sends a batch as one request with normalised values and atomic as the default mode", async () => {
    const { worker, db } = await openWithFake();
    const first = db.batch([
      { query: "INSERT INTO t VALUES (?, ?)", values: [undefined, 1] },
      { query: "DELETE FROM t" },
    ]);
    const second = db.batch([], "savepoints");
    expect(worker.sent.slice(1)).toEqual([
      {
        id: 2,
        method: "batch",
        bindValues: [],
        mode: "atomic",
        statements: [
          { query: "INSERT INTO t VALUES (?, ?)", values: [null, 1] },
          { query: "DELETE FROM t", values: [] },
        ],
      },
      { id: 3, method: "batch", bindValues: [], mode: "savepoints", statements: [] },
    ]);
    const results = [
      { ok: true, rowsAffected: 1, lastInsertId: 1, rows: [] },
      { ok: false, error: "no such table: t" },
    ];
    worker.reply({ id: 3, ok: true, result: [] });
    worker.reply({ id: 2, ok: true, result: results });
    await expect(first).resolves.toEqual(results);
    await expect(second).resolves.toEqual([]);
  });

  it("fails a call with the worker's message and stack", async () => {
    const { worker, db } = await openWithFake();
    const call = db.select("SELECT nope");
    worker.reply({ id: 2, ok: false, error: { message: "no such column: nope", stack: "SQLite3Error: at exec" } });
    const error = (await call.catch((e: unknown) => e)) as Error;
    expect(error.message).toBe("no such column: nope");
    expect(error.stack).toBe("SQLite3Error: at exec");
  });

  it.each([
    [
      "an error event with a message",
      (w: FakeWorker) => w.crash("out of memory"),
      "SQLite worker failed: out of memory",
    ],
    ["an error event without one", (w: FakeWorker) => w.crash(), "SQLite worker failed to process a database message"],
    [
      "an undecodable message",
      (w: FakeWorker) => w.emit("messageerror", new Event("messageerror")),
      "SQLite worker failed to process a database message",
    ],
  ])("stays failed after %s: waiting and later calls fail with the same error", async (_case, breakIt, text) => {
    const { worker, db } = await openWithFake();
    const waiting = [db.select("SELECT 1"), db.execute("DELETE FROM t")];
    breakIt(worker);
    for (const call of waiting) await expect(call).rejects.toThrow(text);
    const sentBefore = worker.sent.length;
    await expect(db.select("SELECT 1")).rejects.toThrow(text);
    expect(worker.sent).toHaveLength(sentBefore);
    // A late reply for a failed call changes nothing.
    worker.reply({ id: 2, ok: true, result: [] });
  });

  it("terminates the worker and fails the opening when init fails", async () => {
    const worker = new FakeWorker();
    worker.onPost = (r) =>
      queueMicrotask(() => worker.reply({ id: r.id, ok: false, error: { message: "OPFS is not available" } }));
    await expect(createWebDb(() => worker)).rejects.toThrow("OPFS is not available");
    expect(worker.terminated).toBe(true);
  });

  it("fails the opening when the worker dies before answering init", async () => {
    const worker = new FakeWorker();
    worker.onPost = () => queueMicrotask(() => worker.crash("SyntaxError: Unexpected token"));
    await expect(createWebDb(() => worker)).rejects.toThrow("SQLite worker failed: SyntaxError: Unexpected token");
    expect(worker.terminated).toBe(true);
  });
});

/** The real request loop of the database worker, on an in-memory SQLite, behind a worker-shaped object. */
function memoryWorker(): FakeWorker {
  const worker = new FakeWorker();
  const handle = createRequestHandler(async () => {
    const sqlite3 = await sqlite3InitModule();
    return setUpDatabase(sqlite3, new sqlite3.oo1.DB(":memory:"));
  });
  worker.onPost = (request) =>
    void handle(structuredClone(request)).then((reply) => worker.reply(structuredClone(reply)));
  return worker;
}

describe("the web Local store on the worker's request loop", () => {
  it("runs statements in order with their bind values and returns rows and counts", async () => {
    const db = await createWebDb(memoryWorker);
    await db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price REAL, note TEXT)");
    const writes = await Promise.all([
      db.execute("INSERT INTO t (name, price, note) VALUES (?, ?, ?)", ["Pool 1", 12.5, undefined]),
      db.execute("INSERT INTO t (name, price) VALUES (?, ?)", ["Pool 2", 3]),
      db.execute("UPDATE t SET note = 'x'"),
    ]);
    expect(writes).toEqual([
      { rowsAffected: 1, lastInsertId: 1 },
      { rowsAffected: 1, lastInsertId: 2 },
      { rowsAffected: 2, lastInsertId: 2 },
    ]);
    expect(await db.select("SELECT id, name AS label, price, typeof(price) AS kind FROM t WHERE id = ?", [2])).toEqual([
      { id: 2, label: "Pool 2", price: 3, kind: "real" },
    ]);
    expect(await db.select("SELECT 9007199254740993 AS big")).toEqual([{ big: 9007199254740992 }]);
    expect((await db.select<{ name: string }>("PRAGMA table_info(t)")).map((c) => c.name)).toEqual([
      "id",
      "name",
      "price",
      "note",
    ]);
    await expect(db.execute("INSERT INTO missing VALUES (1)")).rejects.toThrow("no such table: missing");
    expect(await db.select("SELECT count(*) AS n FROM t")).toEqual([{ n: 2 }]);
  });
});

// The same batch semantics on the browser's worker and on the unit tests' store.
describe.each([
  ["the web worker's request loop", () => createWebDb(memoryWorker)],
  ["the better-sqlite3 test store", async () => createSqliteStore()],
])("batch on %s", (_name, open: () => Promise<LocalStore>) => {
  async function withTable(): Promise<LocalStore> {
    const db = await open();
    await db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL)");
    return db;
  }

  it("atomic: a failing statement undoes the earlier ones and fails with SQLite's text", async () => {
    const db = await withTable();
    const failing = db.batch([
      { query: "INSERT INTO t (id, x) VALUES (?, ?)", values: [1, "a"] },
      { query: "UPDATE t SET x = 'b'" },
      { query: "INSERT INTO t (id, x) VALUES (?, ?)", values: [2, null] },
    ]);
    await expect(failing).rejects.toThrow(/^NOT NULL constraint failed: t\.x$/);
    expect(await db.select("SELECT count(*) AS n FROM t")).toEqual([{ n: 0 }]);
    expect(
      await db.batch([
        { query: "INSERT INTO t (id, x) VALUES (7, 'a')" },
        { query: "INSERT INTO t (x) VALUES (?) RETURNING id", values: ["b"] },
        { query: "UPDATE t SET x = x || '!'" },
        { query: "CREATE INDEX t_x ON t (x)" },
        { query: "SELECT x FROM t WHERE id = ?", values: [8] },
      ]),
    ).toEqual([
      { ok: true, rowsAffected: 1, lastInsertId: 7, rows: [] },
      { ok: true, rowsAffected: 1, lastInsertId: 8, rows: [{ id: 8 }] },
      { ok: true, rowsAffected: 2, lastInsertId: 8, rows: [] },
      // Nothing changed: not the UPDATE's count left over.
      { ok: true, rowsAffected: 0, lastInsertId: 8, rows: [] },
      { ok: true, rowsAffected: 0, lastInsertId: 8, rows: [{ x: "b!" }] },
    ]);
  });

  it("savepoints: a failing statement is undone alone and reported, its neighbours commit", async () => {
    const db = await withTable();
    const results = await db.batch(
      [
        { query: "INSERT INTO t (id, x) VALUES (1, 'kept')" },
        // OR FAIL keeps what the statement wrote before the conflict; its savepoint must not.
        { query: "INSERT OR FAIL INTO t (id, x) VALUES (10, 'undone'), (1, 'dup')" },
        { query: "INSERT INTO nowhere VALUES (1)" },
        { query: "INSERT INTO t (id, x) VALUES (2, 'two'); DELETE FROM t" },
        { query: "COMMIT" },
        { query: "UPDATE t SET x = ? WHERE id = 1", values: ["kept too"] },
      ],
      "savepoints",
    );
    expect(results).toEqual([
      { ok: true, rowsAffected: 1, lastInsertId: 1, rows: [] },
      { ok: false, error: "UNIQUE constraint failed: t.id" },
      { ok: false, error: expect.stringContaining("no such table: nowhere") },
      { ok: false, error: "a statement of a batch must be one SQL statement; the text holds more" },
      { ok: false, error: expect.stringContaining("not allowed") },
      { ok: true, rowsAffected: 1, lastInsertId: expect.any(Number), rows: [] },
    ]);
    expect(await db.select("SELECT id, x FROM t")).toEqual([{ id: 1, x: "kept too" }]);
  });

  it("a commit that fails rolls the whole batch back, in either mode", async () => {
    const db = await open();
    await db.execute("CREATE TABLE parent (id TEXT PRIMARY KEY)");
    await db.execute(
      "CREATE TABLE child (id TEXT, parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
    );
    for (const mode of ["atomic", "savepoints"] as const) {
      const batch = db.batch(
        [{ query: "INSERT INTO parent VALUES ('p')" }, { query: "INSERT INTO child VALUES ('c', 'missing')" }],
        mode,
      );
      await expect(batch).rejects.toThrow("FOREIGN KEY constraint failed");
      expect(await db.select("SELECT (SELECT count(*) FROM parent) + (SELECT count(*) FROM child) AS n")).toEqual([
        { n: 0 },
      ]);
    }
    await expect(db.batch([{ query: "INSERT INTO parent VALUES ('p')" }])).resolves.toHaveLength(1);
  });
});
