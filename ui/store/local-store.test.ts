import { afterEach, describe, expect, it, vi } from "vitest";
import { openBridgeStore } from "./bridge-backend";
import { openLocalStore, resetLocalStore, type LocalStore } from "./local-store";

const g = globalThis as { window?: unknown };

afterEach(() => {
  delete g.window;
  resetLocalStore();
});

const dummy: LocalStore = {
  select: async () => [],
  execute: async () => ({ rowsAffected: 0, lastInsertId: 0 }),
  batch: async () => [],
};

describe("openLocalStore", () => {
  it("opens once for callers that arrive together and later", async () => {
    let finish!: (store: LocalStore) => void;
    const opener = vi.fn(() => new Promise<LocalStore>((resolve) => (finish = resolve)));
    resetLocalStore(opener);
    const first = openLocalStore();
    const second = openLocalStore();
    finish(dummy);
    expect(await first).toBe(dummy);
    expect(await second).toBe(dummy);
    expect(await openLocalStore()).toBe(dummy);
    expect(opener).toHaveBeenCalledTimes(1);
  });

  it("stays failed after a failed opening, with the same error, without retrying", async () => {
    const failure = new Error("unable to open database file");
    const opener = vi.fn(() => Promise.reject(failure));
    resetLocalStore(opener);
    await expect(openLocalStore()).rejects.toBe(failure);
    await expect(openLocalStore()).rejects.toBe(failure);
    expect(opener).toHaveBeenCalledTimes(1);
  });

  it("uses the host's SQL bridge on the application database inside the desktop program", async () => {
    const calls: [string, unknown][] = [];
    const host = {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push([cmd, args]);
        if (cmd === "plugin:sql|load") return args.db;
        if (cmd === "plugin:sql|select") return { columns: ["n"], rows: [[1]] };
        if (cmd === "plugin:sql|execute") return [2, 41];
        throw "unexpected";
      },
    };
    g.window = { __VELMOR_HOST__: host };
    resetLocalStore();
    const store = await openLocalStore();
    expect(await store.select("SELECT ? AS n", [1])).toEqual([{ n: 1 }]);
    expect(await store.execute("UPDATE t SET a = ?, b = ?", [undefined, "x"])).toEqual({
      rowsAffected: 2,
      lastInsertId: 41,
    });
    await store.select("SELECT 1");
    expect(calls).toEqual([
      ["plugin:sql|load", { db: "sqlite:velmor.db" }],
      ["plugin:sql|select", { db: "sqlite:velmor.db", query: "SELECT ? AS n", values: [1], shape: "columns" }],
      ["plugin:sql|execute", { db: "sqlite:velmor.db", query: "UPDATE t SET a = ?, b = ?", values: [null, "x"] }],
      ["plugin:sql|select", { db: "sqlite:velmor.db", query: "SELECT 1", values: [], shape: "columns" }],
    ]);
  });

  it("passes the bridge's failure texts through unchanged", async () => {
    g.window = {
      __VELMOR_HOST__: {
        invoke: async (cmd: string) => {
          if (cmd === "plugin:sql|load") return "sqlite:velmor.db";
          throw "FOREIGN KEY constraint failed";
        },
      },
    };
    const store = await openBridgeStore();
    await expect(store.execute("DELETE FROM billiard_tables")).rejects.toThrow(/^FOREIGN KEY constraint failed$/);

    g.window = {
      __VELMOR_HOST__: { invoke: async () => Promise.reject("failed to create directory: Not a directory") },
    };
    const unopened = await openBridgeStore();
    await expect(unopened.select("SELECT 1")).rejects.toThrow("failed to create directory: Not a directory");
  });

  it("sends the first statements behind the opening without waiting for its answer", async () => {
    const sent: string[] = [];
    let handleKnown = true;
    let answerLoad!: (outcome: { handle?: string; failure?: string }) => void;
    g.window = {
      __VELMOR_HOST__: {
        invoke: (cmd: string) => {
          sent.push(cmd);
          if (cmd === "plugin:sql|load") {
            return new Promise((resolve, reject) => {
              answerLoad = ({ handle, failure }) => (failure ? reject(failure) : resolve(handle));
            });
          }
          // The bridge refuses a statement on a database it has not opened.
          return handleKnown ? Promise.resolve([{ n: 1 }]) : Promise.reject("no database is open as sqlite:velmor.db");
        },
      },
    };
    const store = await openBridgeStore();
    let answered = false;
    const rows = store.select("SELECT 1 AS n").then((r) => ((answered = true), r));
    expect(sent).toEqual(["plugin:sql|load", "plugin:sql|select"]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(answered).toBe(false);
    answerLoad({ handle: "sqlite:velmor.db" });
    expect(await rows).toEqual([{ n: 1 }]);

    // An opening that fails is what every call reports, not the statement's own refusal.
    handleKnown = false;
    const unopened = await openBridgeStore();
    const first = unopened.execute("DELETE FROM t");
    answerLoad({ failure: "unable to open database file" });
    await expect(first).rejects.toThrow(/^unable to open database file$/);
    await expect(unopened.batch([{ query: "DELETE FROM t" }])).rejects.toThrow(/^unable to open database file$/);
  });

  it("refuses an execute reply of the wrong shape instead of inventing figures", async () => {
    g.window = { __VELMOR_HOST__: { invoke: async (cmd: string) => (cmd === "plugin:sql|load" ? "h" : { rows: 1 }) } };
    const store = await openBridgeStore();
    await expect(store.execute("DELETE FROM t")).rejects.toThrow("unexpected result");
  });

  it("sends a batch as one bridge command and returns its per-statement results", async () => {
    const calls: [string, unknown][] = [];
    const answer = [
      { ok: true, rowsAffected: 1, lastInsertId: 3, rows: [] },
      { ok: false, error: "UNIQUE constraint failed: t.id" },
      { ok: true, rowsAffected: 0, lastInsertId: 3, rows: [{ n: 1 }] },
    ];
    g.window = {
      __VELMOR_HOST__: {
        invoke: async (cmd: string, args: Record<string, unknown>) => {
          calls.push([cmd, args]);
          return cmd === "plugin:sql|load" ? args.db : answer;
        },
      },
    };
    const store = await openBridgeStore();
    const statements = [
      { query: "INSERT INTO t VALUES (?, ?)", values: [undefined, "x"] },
      { query: "INSERT INTO t VALUES (1)" },
      { query: "SELECT count(*) AS n FROM t" },
    ];
    expect(await store.batch(statements, "savepoints")).toEqual(answer);
    expect(calls[1]).toEqual([
      "plugin:sql|batch",
      {
        db: "sqlite:velmor.db",
        mode: "savepoints",
        statements: [
          { query: "INSERT INTO t VALUES (?, ?)", values: [null, "x"] },
          { query: "INSERT INTO t VALUES (1)", values: [] },
          { query: "SELECT count(*) AS n FROM t", values: [] },
        ],
      },
    ]);
    await store.batch(statements.slice(0, 1)).catch(() => undefined);
    expect(calls[2]).toMatchObject(["plugin:sql|batch", { mode: "atomic" }]);
  });

  it.each([
    ["not a list", { rows: 1 }],
    ["one result too few", [{ ok: true, rowsAffected: 1, lastInsertId: 1, rows: [] }]],
    [
      "a result without its counts",
      [
        { ok: true, rows: [] },
        { ok: false, error: "x" },
      ],
    ],
    ["a failure without its text", [{ ok: true, rowsAffected: 1, lastInsertId: 1, rows: [] }, { ok: false }]],
    [
      "rows that are not rows",
      [
        { ok: true, rowsAffected: 1, lastInsertId: 1, rows: [1] },
        { ok: false, error: "x" },
      ],
    ],
  ])("refuses a batch reply that is %s", async (_case, reply) => {
    g.window = { __VELMOR_HOST__: { invoke: async (cmd: string) => (cmd === "plugin:sql|load" ? "h" : reply) } };
    const store = await openBridgeStore();
    await expect(store.batch([{ query: "DELETE FROM t" }, { query: "DELETE FROM u" }])).rejects.toThrow(
      "SQL bridge answered batch with an unexpected result",
    );
  });
});
