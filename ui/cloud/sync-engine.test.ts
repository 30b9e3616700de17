// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fixedClock } from "../shell/clock";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import { createTable, deleteTable, startSession, updateTable } from "../store/records";
import { setRecordSyncHooks } from "../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { applyOperations, resetColumnCache } from "./sync-applicator";
import {
  connectWebSocket,
  reconcile,
  resetSyncEngine,
  retryDelay,
  runPull,
  runPush,
  setSocketFactory,
  startSyncDriver,
  useSyncState,
} from "./sync-engine";
import { moveLegacyQueue } from "./sync-legacy";
import { SYNC_STORAGE_KEY } from "./sync-reset";
import {
  DEVICE_ID,
  deferred,
  flush,
  installFakeCloud,
  reply,
  resetCloudModules,
  setAccount,
  type FakeCloud,
} from "./testing/fake-cloud";

const BIZ = "biz-1";
const NOW = "2026-12-14T10:00:00.000Z";

let store: SqliteTestStore;
let cloud: FakeCloud;
let clock: ReturnType<typeof fixedClock>;

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  cloud = installFakeCloud();
  setAccount({ accessToken: "acc", refreshToken: "ref", businessId: BIZ });
  setRecordSyncHooks({ signedIn: () => true, currency: () => "KZT" });
});

afterEach(() => {
  vi.useRealTimers();
  resetSyncEngine();
  resetColumnCache();
  setRecordSyncHooks(undefined);
  clock.restore();
  store.close();
  resetLocalStore();
  resetCloudModules();
});

const outboxIds = () => store.db.prepare("SELECT entity_id FROM sync_outbox ORDER BY seq").pluck().all() as string[];
const meta = (key: string) => store.db.prepare("SELECT value FROM sync_meta WHERE key = ?").pluck().get(key);
const row = (table: string, id: string) =>
  store.db.prepare(`SELECT * FROM ${table} WHERE id = ?`).get(id) as Record<string, unknown> | undefined;
const tableRow = (id: string, name = "T") => ({
  id,
  business_id: BIZ,
  name,
  type: "pool",
  status: "idle",
  light_is_on: 0,
  sort_order: 0,
  is_active: 1,
  created_at: NOW,
  updated_at: NOW,
});
const upsert = (entity: string, payload: Record<string, unknown>) => ({
  entity,
  entityId: String(payload.id),
  operation: "upsert",
  payload,
  clientTs: NOW,
  opId: `op-${String(payload.id)}`,
});
const pushed = () =>
  cloud.seen
    .filter((r) => r.path === "/sync/push")
    .map((r) => (r.body as { operations: { entityId: string }[] }).operations.map((o) => o.entityId));
const pulledSince = () =>
  cloud.seen.filter((r) => r.path === "/sync/pull").map((r) => new URL(r.url).searchParams.get("since_version"));
const applied = (results: { entityId: string }[]) => ({
  serverVersion: "7",
  results: results.map((r) => ({ ...r, status: "applied" })),
});

async function tables(n: number, prefix = "t"): Promise<void> {
  for (let i = 0; i < n; i++) await createTable({ businessId: BIZ, name: `${prefix}${i}`, type: "pool" });
}

describe("push", () => {
  it("removes exactly the pushed batch; what was queued meanwhile goes in the next push", async () => {
    await tables(3, "a");
    const first = deferred<Response>();
    let calls = 0;
    cloud.on("/sync/push", (req) => {
      calls++;
      const ops = (req.body as { operations: { entityId: string; entity: string }[] }).operations;
      return calls === 1 ? first.promise : reply(200, applied(ops));
    });
    const running = runPush();
    await flush(20);
    await tables(2, "b");
    const firstBatch = pushed()[0]!;
    first.resolve(reply(200, applied(firstBatch.map((entityId) => ({ entityId })))));
    expect(await running).toBe(true);
    await vi.waitFor(() => expect(outboxIds()).toEqual([]));
    const batches = pushed();
    expect(batches.map((b) => b.length)).toEqual([3, 2]);
    // The cursor is the pulls' alone: the cloud's serverVersion assumes its last pull reply arrived.
    expect(meta("lastSyncVersion")).toBeUndefined();
    expect(useSyncState.getState()).toMatchObject({ status: "online", pendingCount: 0 });
  });

  it("lists a refused operation with 'apply failed', drops it, and afterwards holds the cloud's row", async () => {
    await tables(1);
    const id = outboxIds()[0]!;
    await runPushWith(() => reply(200, applied([{ entityId: id }])));
    await deleteTable(id);
    cloud.on("/sync/push", () =>
      reply(200, { serverVersion: "9", results: [{ entity: "billiard_tables", entityId: id, status: "failed" }] }),
    );
    cloud.on("/sync/pull", () =>
      reply(200, { operations: [upsert("billiard_tables", tableRow(id, "restored"))], currentVersion: "9" }),
    );
    cloud.on("/sync/checksum", () =>
      reply(200, { entities: [{ entity: "billiard_tables", scoped: true, ids: [id] }] }),
    );
    expect(await runPush()).toBe(true);
    expect(useSyncState.getState().syncErrors).toEqual([
      { entity: "billiard_tables", entityId: id, error: "apply failed", at: NOW },
    ]);
    expect(outboxIds()).toEqual([]);
    // The delete the cloud refused does not stay: a pull from the cursor (here "0") brings the row back.
    await vi.waitFor(() => expect(row("billiard_tables", id)?.name).toBe("restored"));
    expect(pulledSince()).toEqual(["0"]);
  });

  it("retries after 1, 2, 4 … 32 seconds, then every 60; one success resets the schedule", async () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7, 12].map(retryDelay)).toEqual([
      1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000,
    ]);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    await tables(1);
    let fail = true;
    cloud.on("/sync/push", (req) =>
      fail
        ? reply(503, { statusCode: 503, message: "down" })
        : reply(200, applied((req.body as { operations: { entityId: string }[] }).operations)),
    );
    expect(await runPush()).toBe(false);
    const times: number[] = [];
    for (let i = 0; i < 8; i++) {
      const before = cloud.count("/sync/push");
      let waited = 0;
      while (cloud.count("/sync/push") === before) {
        await vi.advanceTimersByTimeAsync(1000);
        waited += 1000;
      }
      times.push(waited);
    }
    expect(times).toEqual([1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000]);
    fail = false;
    await vi.advanceTimersByTimeAsync(60_000);
    await vi.waitFor(() => expect(outboxIds()).toEqual([]));
    fail = true;
    await tables(1, "later");
    expect(await runPush()).toBe(false);
    const before = cloud.count("/sync/push");
    await vi.advanceTimersByTimeAsync(1000);
    expect(cloud.count("/sync/push")).toBe(before + 1);
  });
});

async function runPushWith(handler: Parameters<FakeCloud["on"]>[1]): Promise<void> {
  cloud.on("/sync/push", handler);
  expect(await runPush()).toBe(true);
}

describe("applying pulled operations", () => {
  beforeEach(() => {
    store.db
      .prepare(
        "INSERT INTO billiard_tables (id, business_id, name, type, status, light_is_on, sort_order, is_active, created_at, updated_at) VALUES ('t1', ?, 'T', 'pool', 'idle', 0, 0, 1, ?, ?)",
      )
      .run(BIZ, NOW, NOW);
    store.db
      .prepare(
        "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, is_unlimited, note, created_at, updated_at) VALUES ('s1', ?, 't1', ?, 0, 0, 'kept', ?, ?)",
      )
      .run(BIZ, NOW, NOW, NOW);
  });

  it("filters columns, converts camelCase and booleans, writes NULL for null and keeps absent keys", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await applyOperations([
      {
        entity: "billiard_sessions",
        entityId: "s1",
        operation: "upsert",
        payload: { id: "s1", tableId: "t1", isUnlimited: true, _local: 5, table_name: "x", counterpartyId: null },
      },
      { entity: "billiard_tables", entityId: "t2", operation: "upsert", payload: { id: "t2" } },
      { entity: "stock_levels", entityId: "x", operation: "upsert", payload: { id: "x" } },
    ]);
    expect(row("billiard_sessions", "s1")).toMatchObject({
      table_id: "t1",
      is_unlimited: 1,
      note: "kept",
      counterparty_id: null,
    });
    // Only an id: INSERT OR IGNORE, which makes no row without the required columns.
    expect(row("billiard_tables", "t2")).toBeUndefined();
    expect(warn).not.toHaveBeenCalled();
    await applyOperations([
      { entity: "billiard_sessions", entityId: "s1", operation: "upsert", payload: { id: "s1", note: null } },
    ]);
    expect(row("billiard_sessions", "s1")!.note).toBeNull();
  });

  it.each([
    [
      "a payload that is not an object",
      { entity: "billiard_tables", entityId: "t1", operation: "upsert", payload: "x" },
    ],
    [
      "an id that differs from entityId",
      { entity: "billiard_tables", entityId: "t1", operation: "upsert", payload: { id: "other", name: "N" } },
    ],
    ["no entityId", { entity: "billiard_tables", operation: "delete", payload: {} }],
    ["an unknown operation", { entity: "billiard_tables", entityId: "t1", operation: "merge", payload: { id: "t1" } }],
    [
      "a wrong type for a NOT NULL column",
      { entity: "billiard_tables", entityId: "t1", operation: "upsert", payload: { id: "t1", name: null } },
    ],
    ["not an object at all", 42],
  ])("logs and skips %s; the rest of the batch commits", async (_what, bad) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await applyOperations([
      bad,
      upsert("billiard_tariffs", {
        id: "f1",
        business_id: BIZ,
        name: "1 h",
        duration_minutes: 60,
        price: 500,
        sort_order: 0,
        created_at: NOW,
        updated_at: NOW,
      }),
    ]);
    expect(row("billiard_tables", "t1")!.name).toBe("T");
    expect(row("billiard_tariffs", "f1")).toBeDefined();
    expect(warn).toHaveBeenCalled();
  });

  it("applies a large batch of whole rows in a few statements, the cursor with them", async () => {
    const tariffs = Array.from({ length: 1000 }, (_, i) =>
      upsert("billiard_tariffs", {
        id: `f${i}`,
        business_id: BIZ,
        name: `n${i}`,
        duration_minutes: 60,
        price: i + 0.5,
        sort_order: i % 3,
        created_at: NOW,
        updated_at: NOW,
      }),
    );
    const gone = { entity: "billiard_sessions", entityId: "s1", operation: "delete", payload: { id: "s1" } };
    store.calls.length = 0;
    await applyOperations([...tariffs, upsert("billiard_tables", tableRow("t1", "renamed")), gone], {
      alongside: [{ query: "INSERT INTO sync_meta (key, value) VALUES ('lastSyncVersion', '77')" }],
    });
    // One statement per entity and set of columns, the note of held-back changes, the cursor,
    // and the tables' status repair (its hand-over and its update).
    expect(store.calls.filter((c) => c.method === "batch")).toHaveLength(7);
    expect(store.db.prepare("SELECT COUNT(*) FROM billiard_tariffs").pluck().get()).toBe(1000);
    expect(row("billiard_tariffs", "f999")).toMatchObject({ price: 999.5, sort_order: 0, name: "n999" });
    expect(row("billiard_tables", "t1")!.name).toBe("renamed");
    expect(row("billiard_sessions", "s1")).toBeUndefined();
    expect(meta("lastSyncVersion")).toBe("77");
  });

  it("leaves alone a row with a change waiting in the outbox", async () => {
    await updateTable("t1", { name: "mine" });
    await applyOperations([upsert("billiard_tables", { ...tableRow("t1", "theirs") })]);
    expect(row("billiard_tables", "t1")!.name).toBe("mine");
  });

  it("applies a child before its table arrives once the table comes, even in a later batch", async () => {
    const session = {
      id: "s2",
      business_id: BIZ,
      table_id: "t9",
      started_at: NOW,
      rate_per_hour: 0,
      is_unlimited: 0,
      created_at: NOW,
      updated_at: NOW,
    };
    // Within one batch the table goes first whatever the order received.
    await applyOperations([upsert("billiard_sessions", session), upsert("billiard_tables", tableRow("t9"))]);
    expect(row("billiard_sessions", "s2")).toBeDefined();
    // Across batches the child waits, and the cursor may move past it.
    const child = { ...session, id: "s3", table_id: "t10" };
    await applyOperations([upsert("billiard_sessions", child)]);
    expect(row("billiard_sessions", "s3")).toBeUndefined();
    await applyOperations([upsert("billiard_tables", tableRow("t10"))]);
    expect(row("billiard_sessions", "s3")).toMatchObject({ table_id: "t10" });
    expect(store.db.prepare("SELECT COUNT(*) FROM sync_deferred").pluck().get()).toBe(0);
  });
});

describe("pull", () => {
  it("stores the cursor with the rows it accounts for, never before", async () => {
    cloud.on("/sync/pull", () =>
      reply(200, { operations: [upsert("billiard_tables", tableRow("t1"))], currentVersion: "5" }),
    );
    store.db.exec("CREATE TRIGGER no_meta BEFORE INSERT ON sync_meta BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await runPull();
    expect(meta("lastSyncVersion")).toBeUndefined();
    store.db.exec("DROP TRIGGER no_meta");
    await runPull();
    expect(meta("lastSyncVersion")).toBe("5");
    expect(pulledSince()).toEqual(["0", "0"]);
  });

  it("a pull asked for while one runs makes exactly one more", async () => {
    const gate = deferred<Response>();
    let n = 0;
    cloud.on("/sync/pull", () => (++n === 1 ? gate.promise : reply(200, { operations: [], currentVersion: "3" })));
    const a = runPull();
    const b = runPull();
    const c = runPull();
    gate.resolve(reply(200, { operations: [], currentVersion: "2" }));
    await Promise.all([a, b, c]);
    expect(cloud.count("/sync/pull")).toBe(2);
    expect(meta("lastSyncVersion")).toBe("3");
  });
});

describe("reconciliation", () => {
  beforeEach(() => {
    for (const id of ["t1", "t2", "t3"]) {
      store.db
        .prepare(
          "INSERT INTO billiard_tables (id, business_id, name, type, status, light_is_on, sort_order, is_active, created_at, updated_at) VALUES (?, ?, 'T', 'pool', 'idle', 0, 0, 1, ?, ?)",
        )
        .run(id, BIZ, NOW, NOW);
    }
  });

  it("deletes rows the cloud does not hold, but not for an unscoped entity", async () => {
    cloud.on("/sync/checksum", () =>
      reply(200, {
        entities: [
          { entity: "billiard_tables", scoped: true, ids: ["t1"] },
          { entity: "billiard_tariffs", scoped: false, ids: [] },
        ],
      }),
    );
    store.db
      .prepare(
        "INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, sort_order, created_at, updated_at) VALUES ('f1', ?, 'x', 60, 1, 0, ?, ?)",
      )
      .run(BIZ, NOW, NOW);
    vi.spyOn(console, "info").mockImplementation(() => {});
    await reconcile();
    expect(store.db.prepare("SELECT id FROM billiard_tables").pluck().all()).toEqual(["t1"]);
    expect(row("billiard_tariffs", "f1")).toBeDefined();
  });

  it("spares a row written while the cloud's lists were on their way", async () => {
    const answer = deferred<Response>();
    cloud.on("/sync/checksum", () => answer.promise);
    const running = reconcile();
    await flush(20);
    setRecordSyncHooks({ signedIn: () => false });
    await updateTable("t2", { name: "just now" });
    answer.resolve(reply(200, { entities: [{ entity: "billiard_tables", scoped: true, ids: ["t1"] }] }));
    vi.spyOn(console, "info").mockImplementation(() => {});
    await running;
    expect(store.db.prepare("SELECT id FROM billiard_tables ORDER BY id").pluck().all()).toEqual(["t1", "t2"]);
  });

  it("does nothing while operations wait in the outbox", async () => {
    await updateTable("t3", { name: "pending" });
    cloud.on("/sync/checksum", () => reply(200, { entities: [{ entity: "billiard_tables", scoped: true, ids: [] }] }));
    await reconcile();
    expect(cloud.count("/sync/checksum")).toBe(0);
  });
});

interface FakeSocket {
  connected: boolean;
  emitted: unknown[][];
  handlers: Map<string, (payload: unknown) => void>;
  emit(event: string, ...args: unknown[]): void;
  on(event: string, listener: (payload: unknown) => void): void;
  disconnect(): void;
  fire(event: string, payload?: unknown): void;
}

function fakeSocket(): FakeSocket {
  const s: FakeSocket = {
    connected: false,
    emitted: [],
    handlers: new Map(),
    emit: (...args) => void s.emitted.push(args),
    on: (event, listener) => void s.handlers.set(event, listener),
    disconnect: () => {
      s.connected = false;
    },
    fire: (event, payload) => {
      if (event === "connect") s.connected = true;
      s.handlers.get(event)?.(payload);
    },
  };
  return s;
}

describe("realtime channel and driver", () => {
  let socket: FakeSocket;
  let url = "";

  beforeEach(() => {
    socket = fakeSocket();
    setSocketFactory((u) => {
      url = u;
      return socket;
    });
    cloud.on("/sync/push", (req) =>
      reply(200, applied((req.body as { operations: { entityId: string }[] }).operations)),
    );
    cloud.on("/sync/checksum", () => reply(200, { entities: [] }));
  });

  it("joins on every connection, pulls after it, ignores its own updates and answers another's with a pull from the cursor", async () => {
    let pullReply: { operations: unknown[]; currentVersion: string } = { operations: [], currentVersion: "5" };
    cloud.on("/sync/pull", () => reply(200, pullReply));
    await connectWebSocket();
    expect(url).toBe("http://127.0.0.1:8787/sync");
    socket.fire("connect");
    expect(socket.emitted).toEqual([["join_business", { token: "acc" }]]);
    await vi.waitFor(() => expect(meta("lastSyncVersion")).toBe("5"));
    // A table, so that the first sync of the driver keeps the cursor.
    store.db
      .prepare(
        "INSERT INTO billiard_tables (id, business_id, name, type, status, light_is_on, sort_order, is_active, created_at, updated_at) VALUES ('t0', ?, 'T', 'pool', 'idle', 0, 0, 1, ?, ?)",
      )
      .run(BIZ, NOW, NOW);

    const stop = startSyncDriver();
    await vi.waitFor(() => expect(cloud.count("/sync/checksum")).toBe(1));
    try {
      // Own update: nothing.
      socket.fire("sync:update", {
        senderDeviceId: DEVICE_ID,
        currentVersion: "99",
        operations: [upsert("billiard_tables", tableRow("own"))],
      });
      // Another device's update: a pull from the stored cursor (5), not from its version, brings
      // the rows' current state. The announced state itself is not written: it may be older than
      // what a pull already brought.
      pullReply = { operations: [upsert("billiard_tables", tableRow("t7", "current"))], currentVersion: "12" };
      socket.fire("sync:update", {
        senderDeviceId: "other",
        currentVersion: "12",
        operations: [upsert("billiard_tables", tableRow("t7", "announced"))],
      });
      await vi.waitFor(() => expect(row("billiard_tables", "t7")?.name).toBe("current"));
      expect(row("billiard_tables", "own")).toBeUndefined();
      expect(pulledSince().slice(-1)).toEqual(["5"]);
      expect(meta("lastSyncVersion")).toBe("12");
    } finally {
      stop();
    }
  });

  it("the first sync of a sign-in takes the newest page first, then pulls while batches are full, from 0 when the device has no tables", async () => {
    store.db.prepare("INSERT INTO sync_meta (key, value) VALUES ('lastSyncVersion', '1234')").run();
    const batch = (from: number, n: number) =>
      Array.from({ length: n }, (_, i) =>
        upsert("billiard_tariffs", {
          id: `f${from + i}`,
          business_id: BIZ,
          name: "x",
          duration_minutes: 60,
          price: 1,
          sort_order: 0,
          created_at: NOW,
          updated_at: NOW,
        }),
      );
    // Every game re-stamps its table, so the table is among the newest changes.
    const table = upsert("billiard_tables", tableRow("t-newest"));
    const pages: Record<string, { operations: unknown[]; currentVersion: string }> = {
      "1500": { operations: [table], currentVersion: "2000" },
      "0": { operations: batch(0, 500), currentVersion: "1000" },
      "1000": { operations: [...batch(500, 498), table], currentVersion: "2000" },
    };
    const progress: unknown[] = [];
    const tablesBeforeHistory: unknown[] = [];
    const unsubscribe = useSyncState.subscribe((s) => {
      if (s.firstSync && progress.at(-1) !== s.firstSync) progress.push(s.firstSync);
    });
    cloud.on("/sync/pull", (req) => {
      const since = new URL(req.url).searchParams.get("since_version")!;
      if (since === "0") tablesBeforeHistory.push(row("billiard_tables", "t-newest")?.name);
      return reply(200, pages[since] ?? { operations: [], currentVersion: "2000" });
    });
    const stop = startSyncDriver();
    try {
      await vi.waitFor(() => expect(cloud.count("/sync/checksum")).toBe(1));
      // The business's version first: what progress counts towards, and where the newest page begins.
      expect(pulledSince()).toEqual(["999999999999999999", "1500", "0", "1000"]);
      expect(tablesBeforeHistory).toEqual(["T"]);
      expect(meta("lastSyncVersion")).toBe("2000");
      expect(store.db.prepare("SELECT COUNT(*) FROM billiard_tariffs").pluck().get()).toBe(998);
      expect(progress).toEqual([
        { done: 0, total: 2000 },
        { done: 1000, total: 2000 },
      ]);
      await vi.waitFor(() => expect(useSyncState.getState().firstSync).toBeNull());
    } finally {
      unsubscribe();
      stop();
    }
  });

  it("moves a queue kept in web storage into the outbox once", async () => {
    localStorage.setItem(
      SYNC_STORAGE_KEY,
      JSON.stringify({
        state: {
          lastSyncVersion: "42",
          _pendingOps: [
            upsert("billiard_tables", tableRow("t1")),
            { junk: true },
            upsert("billiard_tables", tableRow("t2")),
          ],
        },
        version: 0,
      }),
    );
    vi.spyOn(console, "info").mockImplementation(() => {});
    await moveLegacyQueue();
    await moveLegacyQueue();
    expect(outboxIds()).toEqual(["t1", "t2"]);
    expect(meta("lastSyncVersion")).toBe("42");
    expect(localStorage.getItem(SYNC_STORAGE_KEY)).toBeNull();
  });

  it("a game started while signed in reaches the cloud at once", async () => {
    cloud.on("/sync/pull", () => reply(200, { operations: [], currentVersion: "0" }));
    const stop = startSyncDriver();
    try {
      await vi.waitFor(() => expect(cloud.count("/sync/checksum")).toBe(1));
      await createTable({ businessId: BIZ, name: "T", type: "pool" });
      const id = store.db.prepare("SELECT id FROM billiard_tables").pluck().get() as string;
      await startSession({ businessId: BIZ, tableId: id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
      await vi.waitFor(() => expect(outboxIds()).toEqual([]));
      expect(pushed().flat()).toHaveLength(3);
      expect(useSyncState.getState().pendingCount).toBe(0);
    } finally {
      stop();
    }
  });
});
