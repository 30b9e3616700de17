// Hall writes where another terminal may have changed the rows a moment ago:
// a game ended or started elsewhere, a table whose status no longer matches its
// games, and two terminals changing different columns of one row.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock } from "../shell/clock";
import { resetLocalStore } from "./local-store";
import { runMigrations } from "./migrations";
import {
  createTable,
  endSession,
  extendSession,
  freeTable,
  gameIncomeId,
  repairedHandOvers,
  repairTableStatusStatements,
  startSession,
  transferSession,
  updateTable,
  WriteRefused,
} from "./records";
import { ENTITY_COLUMNS } from "./entities";
import { nameBasedUuid } from "./records-ids";
import { setRecordSyncHooks } from "./sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "./testing/sqlite-store";

const BIZ = "biz-1";
const NOW = "2026-12-14T10:00:00.000Z";
const LATER = "2026-12-14T10:01:00.000Z";

let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;
let written: number[];

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  written = [];
  setRecordSyncHooks({ signedIn: () => true, currency: () => "KZT", written: (n) => written.push(n) });
});

afterEach(() => {
  clock.restore();
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

const count = (sql: string, ...values: unknown[]) =>
  store.db
    .prepare(sql)
    .pluck()
    .get(...values) as number;
const outboxCount = () => count("SELECT COUNT(*) FROM sync_outbox");
const status = (tableId: string) =>
  store.db.prepare("SELECT status FROM billiard_tables WHERE id = ?").pluck().get(tableId);
const payloads = (entity: string, id: string) =>
  (
    store.db
      .prepare("SELECT payload FROM sync_outbox WHERE entity = ? AND entity_id = ? ORDER BY seq")
      .pluck()
      .all(entity, id) as string[]
  ).map((p) => JSON.parse(p) as Record<string, unknown>);

/** Everything a refused write must leave as it was. */
const snapshot = () =>
  ["billiard_tables", "billiard_sessions", "finance_transactions", "sync_outbox"].map((t) =>
    store.db.prepare(`SELECT * FROM ${t} ORDER BY 1`).all(),
  );

async function table(name: string, sortOrder = 0): Promise<string> {
  await createTable({ businessId: BIZ, name, type: "pool", sortOrder });
  return store.db.prepare("SELECT id FROM billiard_tables WHERE name = ?").pluck().get(name) as string;
}

const start = (tableId: string) =>
  startSession({ businessId: BIZ, tableId, tariffId: null, scheduledEndAt: null, isUnlimited: true });

const end = (sessionId: string, tableId: string, amount = 1000, paymentMethod = "cash") =>
  endSession(sessionId, tableId, { businessId: BIZ, tableName: "T1", durationMinutes: 30, amount, paymentMethod });

/** A game that another terminal's change brought in, written as the applicator writes rows. */
function pulledGame(tableId: string, id = `pulled-${Math.random()}`): string {
  store.db
    .prepare(
      "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, is_unlimited, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 1, ?, ?)",
    )
    .run(id, BIZ, tableId, NOW, NOW, NOW);
  return id;
}

describe("one game, one payment", () => {
  it("ending a game twice fails with a clear message the second time and writes nothing", async () => {
    const t = await table("T1");
    const game = await start(t);
    await end(game, t);
    const before = snapshot();
    clock.set(LATER);
    const second = end(game, t, 1500, "card");
    await expect(second).rejects.toBeInstanceOf(WriteRefused);
    await expect(second).rejects.toThrow("This game has already been ended");
    expect(snapshot()).toEqual(before);
    expect(count("SELECT COUNT(*) FROM finance_transactions")).toBe(1);
  });

  it("two ends started together book one income; the loser is refused", async () => {
    const t = await table("T1");
    const game = await start(t);
    const outcomes = await Promise.allSettled([end(game, t, 1000, "cash"), end(game, t, 1200, "card")]);
    expect(outcomes.map((o) => o.status).sort()).toEqual(["fulfilled", "rejected"]);
    expect(count("SELECT COUNT(*) FROM finance_transactions")).toBe(1);
    expect(count("SELECT SUM(amount) FROM finance_transactions")).toBe(
      count("SELECT SUM(amount) FROM billiard_sessions"),
    );
  });

  it("the income row is named after the game, the same on every device, and agrees with the session", async () => {
    const t = await table("T1");
    const game = await start(t);
    await end(game, t, 1250, "card");
    const session = store.db.prepare("SELECT * FROM billiard_sessions WHERE id = ?").get(game) as Record<
      string,
      unknown
    >;
    expect(session.finance_transaction_id).toBe(gameIncomeId(game));
    expect(gameIncomeId(game)).toBe(gameIncomeId(String(game)));
    expect(gameIncomeId(game)).not.toBe(gameIncomeId(`${game}x`));
    const ledger = store.db
      .prepare("SELECT amount FROM finance_transactions WHERE id = ?")
      .pluck()
      .get(session.finance_transaction_id);
    expect(ledger).toBe(1250);
    expect(payloads("finance_transactions", gameIncomeId(game))).toHaveLength(1);
  });

  it("an income row of the game that arrived before its end takes this end's values", async () => {
    const t = await table("T1");
    const game = await start(t);
    store.db
      .prepare(
        "INSERT INTO finance_transactions (id, business_id, type, category, amount, date, created_at, updated_at) VALUES (?, ?, 'income', 'service', 900, '2026-12-14', ?, ?)",
      )
      .run(gameIncomeId(game), BIZ, NOW, NOW);
    await end(game, t, 1000, "cash");
    expect(store.db.prepare("SELECT id, amount FROM finance_transactions").all()).toEqual([
      { id: gameIncomeId(game), amount: 1000 },
    ]);
  });

  it("derives name-based UUIDs (version 5) as the standard's published example gives them", () => {
    // The DNS namespace and "www.example.com" (RFC 9562, appendix A.4).
    expect(nameBasedUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com")).toBe(
      "2ed6657d-e927-568b-95e1-2665a8aea6a2",
    );
  });
});

describe("a game starts only on a free table", () => {
  it.each([
    [
      "a start on a table that holds an open game",
      "busy",
      (t: string) => start(t),
      "A game is already running on this table",
    ],
    ["a start on a table in maintenance", "maintenance", (t: string) => start(t), "This table is under maintenance"],
    [
      "a transfer onto a table that holds a game",
      "busy",
      (t: string, game: string, from: string) => transferSession(game, from, t),
      "A game is already running on this table",
    ],
    [
      "a transfer onto a table in maintenance",
      "maintenance",
      (t: string, game: string, from: string) => transferSession(game, from, t),
      "This table is under maintenance",
    ],
    [
      "a transfer of a game ended meanwhile",
      "ended",
      (t: string, game: string, from: string) => transferSession(game, from, t),
      "This game has already been ended",
    ],
    [
      "an extension of a game ended meanwhile",
      "ended",
      (_t: string, game: string) => extendSession(game, 15),
      "This game has already been ended",
    ],
  ] as const)("%s is refused and writes nothing", async (_name, target, act, message) => {
    const from = await table("From", 0);
    const to = await table("To", 1);
    const game = await start(from);
    if (target === "busy") pulledGame(to);
    if (target === "maintenance") await updateTable(to, { status: "maintenance" });
    if (target === "ended") store.db.prepare("UPDATE billiard_sessions SET ended_at = ? WHERE id = ?").run(NOW, game);
    const before = snapshot();
    written.length = 0;
    await expect(act(to, game, from)).rejects.toThrow(message);
    expect(snapshot()).toEqual(before);
    expect(written).toEqual([]);
  });

  it("a start on a free table that still says playing goes ahead", async () => {
    const t = await table("T1");
    store.db.prepare("UPDATE billiard_tables SET status = 'playing' WHERE id = ?").run(t);
    const game = await start(t);
    expect(count("SELECT COUNT(*) FROM billiard_sessions WHERE table_id = ? AND ended_at IS NULL", t)).toBe(1);
    expect(game).toBeTypeOf("string");
  });
});

describe("a table's status follows its games", () => {
  /** Four tables whose status disagrees with their games, as a race between terminals leaves them, and one in maintenance. */
  async function disagreeing() {
    const stale = await table("stale", 0); // playing, no game
    const started = await table("started", 1); // idle, a game arrived
    const booked = await table("booked", 2); // reserved, a game arrived
    const repaired = await table("repaired", 3); // maintenance with a game: the operator's
    const fine = await table("fine", 4);
    store.db.prepare("UPDATE billiard_tables SET status = 'playing' WHERE id = ?").run(stale);
    store.db.prepare("UPDATE billiard_tables SET status = 'reserved' WHERE id = ?").run(booked);
    store.db.prepare("UPDATE billiard_tables SET status = 'maintenance' WHERE id = ?").run(repaired);
    for (const t of [started, booked, repaired]) pulledGame(t);
    store.db.exec("DELETE FROM sync_outbox");
    return { stale, started, booked, repaired, fine };
  }

  it("any local write repairs every table, hands each repair over as its status alone, and counts it", async () => {
    const t = await disagreeing();
    clock.set(LATER);
    written.length = 0;
    await createTable({ businessId: BIZ, name: "new", type: "pool", sortOrder: 9 });
    expect([t.stale, t.started, t.booked, t.repaired, t.fine].map(status)).toEqual([
      "idle",
      "playing",
      "playing",
      "maintenance",
      "idle",
    ]);
    expect(payloads("billiard_tables", t.stale)).toEqual([
      { id: t.stale, business_id: BIZ, status: "idle", updated_at: LATER },
    ]);
    expect(payloads("billiard_tables", t.booked)).toEqual([
      { id: t.booked, business_id: BIZ, status: "playing", updated_at: LATER },
    ]);
    expect(payloads("billiard_tables", t.repaired)).toEqual([]);
    expect(written).toEqual([1 + 3]);
    const ops = store.db.prepare("SELECT op_id FROM sync_outbox").pluck().all() as string[];
    for (const op of ops) expect(op).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(new Set(ops).size).toBe(ops.length);
  });

  it("ending one of two games on a table keeps it playing; ending the last sets it idle", async () => {
    const t = await table("T1");
    const mine = await start(t);
    const theirs = pulledGame(t);
    await end(mine, t);
    expect(status(t)).toBe("playing");
    await end(theirs, t, 500);
    expect(status(t)).toBe("idle");
    expect(count("SELECT COUNT(*) FROM finance_transactions")).toBe(2);
  });

  it("the statements repair inside another batch, and hand over nothing when nobody is signed in", async () => {
    const t = await disagreeing();
    const batch = (handOver: boolean) => {
      const statements = repairTableStatusStatements(LATER, handOver);
      const results = statements.map((s) => {
        const info = store.db.prepare(s.query).run(...(s.values ?? []));
        return { ok: true as const, rowsAffected: info.changes, lastInsertId: 0, rows: [] };
      });
      return handOver ? repairedHandOvers(results) : 0;
    };
    expect(batch(false)).toBe(0);
    expect(outboxCount()).toBe(0);
    expect(status(t.stale)).toBe("idle");
    store.db.prepare("UPDATE billiard_tables SET status = 'playing' WHERE id = ?").run(t.fine);
    expect(batch(true)).toBe(1);
    expect(payloads("billiard_tables", t.fine)).toEqual([
      { id: t.fine, business_id: BIZ, status: "idle", updated_at: LATER },
    ]);
    // Repaired, nothing is left to repair.
    expect(batch(true)).toBe(0);
  });

  it("freeTable frees a playing table without a game, and leaves one that holds a game playing", async () => {
    const stale = await table("stale");
    const busy = await table("busy", 1);
    store.db.prepare("UPDATE billiard_tables SET status = 'playing'").run();
    pulledGame(busy);
    await freeTable(stale);
    await freeTable(busy);
    expect([status(stale), status(busy)]).toEqual(["idle", "playing"]);
  });
});

describe("a write hands over what it changed", () => {
  it("a game started on a table keeps the light settings another terminal just gave it", async () => {
    const t = await table("T1");
    await updateTable(t, { lightDriver: "mqtt", lightConfig: '{"topic":"a"}' });
    const game = await start(t);
    await end(game, t);
    const [, light, ...afterLight] = payloads("billiard_tables", t);
    expect(light).toMatchObject({ light_driver: "mqtt" });
    expect(afterLight.length).toBeGreaterThan(0);
    for (const p of afterLight) expect(Object.keys(p).sort()).toEqual(["business_id", "id", "status", "updated_at"]);
    const session = payloads("billiard_sessions", game);
    expect(Object.keys(session[0]!)).toHaveLength(ENTITY_COLUMNS.billiard_sessions.length);
    expect(Object.keys(session[1]!).sort()).toEqual([
      "amount",
      "bill",
      "business_id",
      "duration_minutes",
      "ended_at",
      "ended_by",
      "finance_transaction_id",
      "id",
      "note",
      "paused_at",
      "pauses",
      "payment_method",
      "updated_at",
    ]);
  });
});
