// @vitest-environment jsdom
// The engine's rules where several terminals and a slow or picky cloud meet:
// bounded pushes, failures the operator can read, complete catch-ups, changes
// held back for this device's own push, and a linear first sync.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fixedClock } from "../shell/clock";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import { readSetAside } from "../store/outbox";
import { createTable, updateTable } from "../store/records";
import { setRecordSyncHooks } from "../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { applyOperations, resetColumnCache } from "./sync-applicator";
import { GAME_ENDED_ELSEWHERE, syncNotices } from "./sync-state";
import { PUSH_CHUNK_BYTES, PUSH_CHUNK_OPS, resetSyncEngine, runPull, runPush, useSyncState } from "./sync-engine";
import {
  deferred,
  flush,
  installFakeCloud,
  reply,
  resetCloudModules,
  setAccount,
  type FakeCloud,
  type SeenRequest,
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
  vi.restoreAllMocks();
  resetSyncEngine();
  resetColumnCache();
  setRecordSyncHooks(undefined);
  clock.restore();
  store.close();
  resetLocalStore();
  resetCloudModules();
});

interface WireOp {
  entity: string;
  entityId: string;
  opId: string;
  clientTs: string;
  payload: Record<string, unknown>;
}

const outboxCount = () => Number(store.db.prepare("SELECT COUNT(*) FROM sync_outbox").pluck().get());
const meta = (key: string) =>
  store.db.prepare("SELECT value FROM sync_meta WHERE key = ?").pluck().get(key) as string | undefined;
const setMeta = (key: string, value: string) =>
  store.db
    .prepare("INSERT INTO sync_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
    .run(key, value);
const row = (table: string, id: string) =>
  store.db.prepare(`SELECT * FROM ${table} WHERE id = ?`).get(id) as Record<string, unknown> | undefined;
const opsOf = (req: SeenRequest) => (req.body as { operations: WireOp[] }).operations;
const pushes = () => cloud.seen.filter((r) => r.path === "/sync/push").map(opsOf);
const pulledSince = () =>
  cloud.seen.filter((r) => r.path === "/sync/pull").map((r) => new URL(r.url).searchParams.get("since_version"));
const answer = (ops: WireOp[], serverVersion = "100", status = "applied") =>
  reply(200, {
    serverVersion,
    results: ops.map((o) => ({ entity: o.entity, entityId: o.entityId, opId: o.opId, status })),
  });
const tableRow = (id: string, name: string) => ({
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
const sessionRow = (id: string, tableId: string, extra: Record<string, unknown> = {}) => ({
  id,
  business_id: BIZ,
  table_id: tableId,
  started_at: NOW,
  rate_per_hour: 0,
  is_unlimited: 1,
  created_at: NOW,
  updated_at: NOW,
  ...extra,
});
const upsert = (entity: string, payload: Record<string, unknown>, version?: number) => ({
  entity,
  entityId: String(payload.id),
  operation: "upsert",
  payload,
  clientTs: NOW,
  opId: `op-${String(payload.id)}-${version ?? 0}`,
  ...(version === undefined ? {} : { version }),
});

/** Puts `n` entries straight into the outbox, `perWrite` sharing one instant as one hall write's do. */
function queue(
  n: number,
  { perWrite = 1, payloadBytes = 40 }: { perWrite?: number; payloadBytes?: number } = {},
): void {
  const insert = store.db.prepare(
    "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, 'billiard_tables', ?, 'upsert', ?, ?)",
  );
  store.db.transaction(() => {
    for (let i = 0; i < n; i++) {
      const ts = new Date(Date.parse(NOW) + Math.floor(i / perWrite)).toISOString();
      insert.run(`op-${i}`, `t${i}`, JSON.stringify({ id: `t${i}`, note: "x".repeat(payloadBytes) }), ts);
    }
  })();
}

describe("push in bounded chunks", () => {
  it.each([
    // [entries, entries per write, payload bytes, expected chunk sizes]
    ["1,200 small operations go out 500 at a time", 1200, 1, 40, [500, 500, 200]],
    ["large operations are bounded by bytes", 12, 1, 300_000, [3, 3, 3, 3]],
    ["a hall write is not split where the count bound falls inside it", 1001, 3, 40, [498, 498, 5]],
  ])("%s", async (_what, n, perWrite, payloadBytes, sizes) => {
    queue(n, { perWrite, payloadBytes });
    cloud.on("/sync/push", (req) => answer(opsOf(req)));
    cloud.on("/sync/pull", () => reply(200, { operations: [], currentVersion: "0" }));
    expect(await runPush()).toBe(true);
    const sent = pushes();
    expect(sent.map((ops) => ops.length)).toEqual(sizes);
    for (const req of cloud.seen.filter((r) => r.path === "/sync/push")) {
      expect(opsOf(req).length).toBeLessThanOrEqual(PUSH_CHUNK_OPS);
      expect(new TextEncoder().encode(JSON.stringify(req.body)).length).toBeLessThanOrEqual(PUSH_CHUNK_BYTES);
    }
    // In order, each entry exactly once.
    expect(sent.flat().map((o) => o.opId)).toEqual(Array.from({ length: n }, (_, i) => `op-${i}`));
    expect(outboxCount()).toBe(0);
    expect(useSyncState.getState()).toMatchObject({ pendingCount: 0, status: "online" });
  });

  it("removes each chunk only once it is answered; a failed chunk and those behind it stay", async () => {
    queue(1200);
    const second = deferred<Response>();
    let calls = 0;
    cloud.on("/sync/push", (req) => (++calls === 2 ? second.promise : answer(opsOf(req))));
    const running = runPush();
    await vi.waitFor(() => expect(calls).toBe(2));
    expect(outboxCount()).toBe(700);
    second.resolve(reply(413, { statusCode: 413, message: "Payload Too Large" }));
    expect(await running).toBe(false);
    expect(outboxCount()).toBe(700);
    expect(useSyncState.getState()).toMatchObject({
      status: "error",
      pendingCount: 700,
      lastError: { at: NOW, text: "Push failed: POST /api/v1/sync/push answered 413: Payload Too Large" },
    });
  });

  it("sets aside an operation too large to send, lists it, keeps it, and sends those behind it", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    queue(3);
    store.db
      .prepare("UPDATE sync_outbox SET payload = ? WHERE op_id = 'op-1'")
      .run(JSON.stringify({ id: "t1", note: "x".repeat(2 * 1024 * 1024) }));
    cloud.on("/sync/push", (req) => answer(opsOf(req)));
    cloud.on("/sync/pull", () => reply(200, { operations: [], currentVersion: "0" }));
    expect(await runPush()).toBe(true);
    expect(
      pushes()
        .flat()
        .map((o) => o.opId),
    ).toEqual(["op-0", "op-2"]);
    expect(outboxCount()).toBe(0);
    expect(useSyncState.getState().syncErrors).toEqual([
      {
        entity: "billiard_tables",
        entityId: "t1",
        error: expect.stringMatching(/^not sent: the operation is \d+ bytes/),
        at: NOW,
      },
    ]);
    expect(error).toHaveBeenCalledWith(
      expect.stringContaining("[SyncEngine] Not sending upsert on billiard_tables/t1"),
    );
    const kept = await readSetAside();
    expect(kept).toHaveLength(1);
    expect(kept[0]).toMatchObject({ opId: "op-1", entityId: "t1", at: NOW });
    expect(String(kept[0]!.payload.note)).toHaveLength(2 * 1024 * 1024);
  });
});

describe("failures the operator can read", () => {
  it("a failed pull records why, and the status says so until an exchange succeeds", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    cloud.on("/sync/pull", () => reply(503, { statusCode: 503, message: "Service Unavailable" }));
    expect(await runPull()).toEqual([]);
    expect(useSyncState.getState()).toMatchObject({
      status: "error",
      lastError: { at: NOW, text: "Pull failed: GET /api/v1/sync/pull answered 503: Service Unavailable" },
    });
    cloud.on("/sync/pull", () => reply(200, { operations: [], currentVersion: "5" }));
    await runPull();
    // The last failure stays for the details view; the status and the last success move on.
    expect(useSyncState.getState()).toMatchObject({
      status: "online",
      lastSyncAt: NOW,
      lastError: { text: expect.stringContaining("503") },
    });
  });
});

describe("catching up", () => {
  it("keeps pulling while the reply is full, from wherever the pull was asked for", async () => {
    const page = (from: number, n: number) =>
      Array.from({ length: n }, (_, i) => upsert("billiard_tables", tableRow(`t${from + i}`, "T"), from + i + 1));
    const pages: Record<string, { operations: unknown[]; currentVersion: string }> = {
      "0": { operations: page(0, 500), currentVersion: "500" },
      "500": { operations: page(500, 500), currentVersion: "1000" },
      "1000": { operations: page(1000, 7), currentVersion: "1007" },
    };
    cloud.on("/sync/pull", (req) => reply(200, pages[new URL(req.url).searchParams.get("since_version")!]));
    await runPull();
    expect(pulledSince()).toEqual(["0", "500", "1000"]);
    expect(store.db.prepare("SELECT COUNT(*) FROM billiard_tables").pluck().get()).toBe(1007);
    expect(meta("lastSyncVersion")).toBe("1007");
  });

  it("a full reply that does not move the cursor ends the loop", async () => {
    const full = Array.from({ length: 500 }, (_, i) => upsert("billiard_tables", tableRow(`t${i}`, "T"), i + 1));
    setMeta("lastSyncVersion", "9");
    cloud.on("/sync/pull", () => reply(200, { operations: full, currentVersion: "9" }));
    await runPull();
    expect(pulledSince()).toEqual(["9"]);
  });
});

describe("no change lost to a late reply", () => {
  async function pendingRename(): Promise<{ id: string; release: (serverVersion: string, status?: string) => void }> {
    cloud.on("/sync/push", (req) => answer(opsOf(req), "10"));
    await createTable({ businessId: BIZ, name: "mine", type: "pool" });
    cloud.on("/sync/pull", () => reply(200, { operations: [], currentVersion: "10" }));
    expect(await runPush()).toBe(true);
    expect(outboxCount()).toBe(0);
    const id = String(store.db.prepare("SELECT id FROM billiard_tables").pluck().get());
    setMeta("lastSyncVersion", "10");
    const late = deferred<Response>();
    cloud.on("/sync/push", () => late.promise);
    await updateTable(id, { name: "mine, renamed" });
    void runPush();
    await vi.waitFor(() => expect(cloud.count("/sync/push")).toBe(2));
    const pushed = pushes()[1]!;
    cloud.seen.length = 0;
    return {
      id,
      release: (serverVersion, status = "applied") => late.resolve(answer(pushed, serverVersion, status)),
    };
  }

  it.each([
    ["delayed", "applied"],
    ["lost, then answered as a duplicate", "duplicate"],
  ])(
    "another device's newer change pulled while this device's push of the row is %s arrives afterwards",
    async (_what, status) => {
      const { id, release } = await pendingRename();
      // The cloud ordered the other device's change (version 12) after this device's (11).
      const theirs = upsert(
        "billiard_tables",
        { ...tableRow(id, "theirs"), updated_at: "2026-12-14T10:00:05.000Z" },
        12,
      );
      cloud.on("/sync/pull", (req) => {
        const since = Number(new URL(req.url).searchParams.get("since_version"));
        return reply(200, { operations: since < 12 ? [theirs] : [], currentVersion: "12" });
      });
      await runPull();
      expect(row("billiard_tables", id)!.name).toBe("mine, renamed"); // held back while the push is out
      expect(meta("lastSyncVersion")).toBe("12");
      release("10", status);
      await vi.waitFor(() => expect(row("billiard_tables", id)!.name).toBe("theirs"));
      // Only the held-back change is fetched again, not the whole business.
      expect(pulledSince()).toEqual(["10", "11"]);
      await vi.waitFor(() => expect(meta("heldFrom")).toBeUndefined());
    },
  );

  it("when this device's change was ordered last, pulling again keeps it", async () => {
    const { id, release } = await pendingRename();
    const ours = upsert("billiard_tables", { ...tableRow(id, "mine, renamed") }, 12);
    cloud.on("/sync/pull", () => reply(200, { operations: [ours], currentVersion: "12" }));
    await runPull();
    release("12");
    await vi.waitFor(() => expect(pulledSince()).toEqual(["10", "11"]));
    expect(row("billiard_tables", id)!.name).toBe("mine, renamed");
  });

  it.each([
    ["refused", { serverVersion: "40", status: "failed" }, ["40"]],
    [
      "answered with a version at the last pull's (others wrote since)",
      { serverVersion: "40", status: "applied" },
      ["40"],
    ],
    ["answered with a newer version (nobody else wrote)", { serverVersion: "41", status: "applied" }, []],
  ])("a push %s pulls from the cursor only when needed", async (_what, { serverVersion, status }, pulls) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await createTable({ businessId: BIZ, name: "T", type: "pool" });
    setMeta("lastSyncVersion", "40");
    cloud.on("/sync/push", (req) => answer(opsOf(req), serverVersion, status));
    cloud.on("/sync/pull", () => reply(200, { operations: [], currentVersion: "40" }));
    cloud.on("/sync/checksum", () => reply(200, { entities: [] }));
    expect(await runPush()).toBe(true);
    await flush(50);
    await vi.waitFor(() => expect(pulledSince()).toEqual(pulls));
    expect(pulledSince()).not.toContain("0");
  });
});

describe("a linear first sync", () => {
  it("keeps children for their table, tries them once when it arrives, and logs any other failure once", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const games = Array.from({ length: 50 }, (_, i) => upsert("billiard_sessions", sessionRow(`s${i}`, "t1"), i + 1));
    // A game that breaks a rule of the schema, not a missing parent.
    const broken = upsert("billiard_sessions", sessionRow("bad", "t1", { started_at: null }), 60);
    await applyOperations([...games, broken]);
    expect(store.db.prepare("SELECT COUNT(*) FROM sync_deferred").pluck().get()).toBe(51);
    // Batches that do not bring the table leave the kept games alone.
    for (let b = 0; b < 3; b++) {
      store.calls.length = 0;
      await applyOperations([
        upsert("billiard_tariffs", {
          id: `f${b}`,
          business_id: BIZ,
          name: "x",
          duration_minutes: 60,
          price: 1,
          sort_order: 0,
          created_at: NOW,
          updated_at: NOW,
        }),
      ]);
      expect(store.calls.some((c) => c.method === "batch" && JSON.stringify(c.values).includes('"s1"'))).toBe(false);
    }
    await applyOperations([upsert("billiard_tables", tableRow("t1", "T"), 100)]);
    expect(store.db.prepare("SELECT COUNT(*) FROM billiard_sessions").pluck().get()).toBe(50);
    expect(store.db.prepare("SELECT COUNT(*) FROM sync_deferred").pluck().get()).toBe(0);
    await applyOperations([upsert("billiard_tables", tableRow("t2", "T2"), 101)]);
    const aboutBad = warn.mock.calls.filter((c) => String(c[0]).includes("billiard_sessions/bad"));
    expect(aboutBad).toHaveLength(1);
  });

  it("a change of some columns of a row this device does not hold is a failed apply", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const outcome = await applyOperations([upsert("billiard_tables", { id: "nowhere", name: "renamed" }, 3)]);
    expect(outcome).toMatchObject({ applied: 0, failed: 1 });
    expect(warn).toHaveBeenCalledWith(
      expect.stringContaining("[SyncApplicator] Failed to apply upsert on billiard_tables/nowhere"),
    );
    expect(row("billiard_tables", "nowhere")).toBeUndefined();
  });
});

describe("a game ended differently elsewhere", () => {
  it("tells the screens once the cloud's end of a game this device ended replaces this device's", async () => {
    const notices: unknown[] = [];
    const listen = (e: Event) => notices.push((e as CustomEvent).detail);
    syncNotices.addEventListener(GAME_ENDED_ELSEWHERE, listen);
    try {
      const end = (amount: number, paymentMethod: string) => ({
        ended_at: "2026-12-14T11:00:00.000Z",
        amount,
        payment_method: paymentMethod,
        finance_transaction_id: "tx-1",
      });
      await applyOperations([
        upsert("billiard_tables", tableRow("t1", "T"), 1),
        upsert("billiard_sessions", sessionRow("ended-here", "t1", end(15, "card")), 2),
        upsert("billiard_sessions", sessionRow("same-end", "t1", end(10, "cash")), 3),
        upsert("billiard_sessions", sessionRow("open-here", "t1"), 4),
      ]);
      expect(notices).toEqual([]);
      await applyOperations([
        upsert("billiard_sessions", sessionRow("ended-here", "t1", end(25, "cash")), 5),
        upsert("billiard_sessions", sessionRow("same-end", "t1", end(10, "cash")), 6),
        upsert("billiard_sessions", sessionRow("open-here", "t1", end(30, "card")), 7),
      ]);
      expect(notices).toEqual([
        {
          sessionId: "ended-here",
          tableId: "t1",
          amount: 25,
          paymentMethod: "cash",
          endedAt: "2026-12-14T11:00:00.000Z",
        },
      ]);
    } finally {
      syncNotices.removeEventListener(GAME_ENDED_ELSEWHERE, listen);
    }
  });
});
