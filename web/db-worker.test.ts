import sqlite3InitModule from "@sqlite.org/sqlite-wasm";
import { describe, expect, it, vi } from "vitest";
import { createRequestHandler, type OpenDatabase } from "./db-worker";

async function memory(): Promise<OpenDatabase> {
  const sqlite3 = await sqlite3InitModule();
  const db = new sqlite3.oo1.DB(":memory:");
  return { db, lastInsertRowid: () => sqlite3.capi.sqlite3_last_insert_rowid(db) };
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
    expect(await odd({ id: 1, method: "init", bindValues: [] })).toEqual({ id: 1, ok: false, error: { message: "no storage" } });
  });

  it("survives malformed requests", async () => {
    const handle = createRequestHandler(memory);
    expect(await handle(null)).toMatchObject({ id: 0, ok: false });
    expect(await handle({ id: 7, method: "drop" })).toMatchObject({ id: 7, ok: false, error: { message: "Unknown database method: drop" } });
    expect(await handle({ id: 8, method: "select", query: "SELECT ? AS v", bindValues: "oops" })).toEqual({ id: 8, ok: true, result: [{ v: null }] });
    expect(await handle({ id: 9, method: "select", query: "SELECT 1 AS one", bindValues: [] })).toEqual({ id: 9, ok: true, result: [{ one: 1 }] });
  });
});
