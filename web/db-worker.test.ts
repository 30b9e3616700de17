import sqlite3InitModule from "@sqlite.org/sqlite-wasm";
import { describe, expect, it, vi } from "vitest";
import { createRequestHandler, setUpDatabase, type OpenDatabase } from "./db-worker";

async function memory(): Promise<OpenDatabase> {
  const sqlite3 = await sqlite3InitModule();
  return setUpDatabase(sqlite3, new sqlite3.oo1.DB(":memory:"));
}

describe("database worker request loop", () => {
  it("opens the database once for requests that arrive together and answers each by id", async () => {
    const open = vi.fn(memory);
    const handle = createRequestHandler(open);
    const replies = await Promise.all([
      handle({ id: 1, method: "init", bindValues: [] }),
      handle({ id: 2, method: "execute", query: "CREATE TABLE t (a)", bindValues: [] }),
      handle({ id: 3, method: "execute", query: "INSERT INTO t VALUES (?)", bindValues: [5] }),
      handle({ id: 4, method: "select", query: "SELECT a FROM t", bindValues: [] }),
      handle({ id: 5, method: "select", bindValues: [] }),
      handle({ id: 6, method: "execute", bindValues: [] }),
    ]);
    expect(open).toHaveBeenCalledTimes(1);
    expect(replies.slice(0, 4)).toEqual([
      { id: 1, ok: true, result: { storage: "opfs" } },
      { id: 2, ok: true, result: { rowsAffected: 0, lastInsertId: 0 } },
      { id: 3, ok: true, result: { rowsAffected: 1, lastInsertId: 1 } },
      { id: 4, ok: true, result: [{ a: 5 }] },
    ]);
    expect(replies.slice(4).map((r) => [r.id, r.ok ? "ok" : r.error.message])).toEqual([
      [5, "Missing SQL query for select"],
      [6, "Missing SQL query for execute"],
    ]);
  });

  it("answers every request with the opening's failure when the database cannot open", async () => {
    const handle = createRequestHandler(() => Promise.reject(new Error("OPFS is not available")));
    for (const id of [1, 2]) {
      const reply = await handle({ id, method: id === 1 ? "init" : "select", query: "SELECT 1", bindValues: [] });
      expect(reply).toMatchObject({ id, ok: false, error: { message: "OPFS is not available" } });
      expect(reply.ok ? "" : reply.error.stack).toContain("OPFS is not available");
    }
    const odd = createRequestHandler(() => Promise.reject("no storage"));
    expect(await odd({ id: 1, method: "init", bindValues: [] })).toEqual({
      id: 1,
      ok: false,
      error: { message: "no storage" },
    });
  });

  it("survives malformed requests", async () => {
    const handle = createRequestHandler(memory);
    expect(await handle(null)).toMatchObject({ id: 0, ok: false });
    expect(await handle({ id: 7, method: "drop" })).toMatchObject({
      id: 7,
      ok: false,
      error: { message: "Unknown database method: drop" },
    });
    expect(await handle({ id: 8, method: "select", query: "SELECT ? AS v", bindValues: "oops" })).toEqual({
      id: 8,
      ok: true,
      result: [{ v: null }],
    });
    expect(await handle({ id: 9, method: "select", query: "SELECT 1 AS one", bindValues: [] })).toEqual({
      id: 9,
      ok: true,
      result: [{ one: 1 }],
    });
  });

  it("runs a batch in the request queue, in order with the requests around it", async () => {
    const handle = createRequestHandler(memory);
    const statement = (query: string, values: unknown[] = []) => ({ query, values });
    const replies = await Promise.all([
      handle({
        id: 1,
        method: "execute",
        query: "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL)",
        bindValues: [],
      }),
      handle({
        id: 2,
        method: "batch",
        bindValues: [],
        statements: [statement("INSERT INTO t (x) VALUES (?)", ["a"]), statement("SELECT id, x FROM t")],
      }),
      handle({ id: 3, method: "select", query: "SELECT count(*) AS n FROM t", bindValues: [] }),
      handle({
        id: 4,
        method: "batch",
        bindValues: [],
        mode: "atomic",
        statements: [statement("INSERT INTO t (x) VALUES ('b')"), statement("INSERT INTO t (x) VALUES (NULL)")],
      }),
      handle({ id: 5, method: "select", query: "SELECT x FROM t", bindValues: [] }),
    ]);
    expect(replies).toEqual([
      { id: 1, ok: true, result: { rowsAffected: 0, lastInsertId: 0 } },
      {
        id: 2,
        ok: true,
        result: [
          { ok: true, rowsAffected: 1, lastInsertId: 1, rows: [] },
          { ok: true, rowsAffected: 0, lastInsertId: 1, rows: [{ id: 1, x: "a" }] },
        ],
      },
      { id: 3, ok: true, result: [{ n: 1 }] },
      // SQLite's text alone, as the desktop bridge reports it.
      { id: 4, ok: false, error: expect.objectContaining({ message: "NOT NULL constraint failed: t.x" }) },
      { id: 5, ok: true, result: [{ x: "a" }] },
    ]);
  });

  it.each([
    [{ statements: "SELECT 1" }, "Missing statements for batch: expected a list"],
    [{ statements: [null] }, "statement 1 of the batch: expected an object with query and values"],
    [
      { statements: [{ query: "SELECT 1", values: [] }, { values: [] }] },
      "statement 2 of the batch: query must be a string",
    ],
    [{ statements: [{ query: "SELECT 1" }] }, "statement 1 of the batch: values must be a list"],
    [{ statements: [], mode: "loose" }, 'Unknown batch mode: loose (expected "atomic" or "savepoints")'],
  ])("refuses a malformed batch %j before it starts", async (fields, message) => {
    const handle = createRequestHandler(memory);
    expect(await handle({ id: 1, method: "batch", bindValues: [], ...fields })).toMatchObject({
      id: 1,
      ok: false,
      error: { message },
    });
    // Nothing was left open: the next batch starts its own transaction.
    expect(
      await handle({ id: 2, method: "batch", bindValues: [], statements: [{ query: "SELECT 1 AS one", values: [] }] }),
    ).toMatchObject({
      ok: true,
      result: [{ ok: true, rows: [{ one: 1 }] }],
    });
  });
});
