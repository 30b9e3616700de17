import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock } from "../shell/clock";
import { WIPE_ORDER } from "./entities";
import { resetLocalStore } from "./local-store";
import { runMigrations } from "./migrations";
import {
  cancelReservation,
  clearBusinessData,
  createReservation,
  createTable,
  deleteTable,
  deleteTariff,
  endSession,
  extendSession,
  getDailyRevenue,
  getDashboard,
  getTableRevenue,
  hasOtherBusinessData,
  listSessionHistory,
  listTables,
  listTariffs,
  listUpcomingReservations,
  recordIncome,
  startSession,
  transferSession,
  updateReservation,
  updateTable,
  upsertTariff,
} from "./records";
import { setRecordSyncHooks } from "./sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "./testing/sqlite-store";
import { rowCounts, seedHall } from "./testing/hall-rows";

const BIZ = "biz-1";
const NOW = "2026-12-14T10:00:00.000Z";
const minutesFrom = (iso: string, m: number) => new Date(Date.parse(iso) + m * 60_000).toISOString();

let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;
let signedIn = true;
let written: number[] = [];

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  signedIn = true;
  written = [];
  setRecordSyncHooks({ signedIn: () => signedIn, currency: () => "KZT", written: (n) => written.push(n) });
  store.calls.length = 0;
});

afterEach(() => {
  clock.restore();
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

interface OutboxRow {
  entity: string;
  entity_id: string;
  operation: string;
  payload: Record<string, unknown>;
  client_ts: string;
}

function outbox(): OutboxRow[] {
  return (store.db.prepare("SELECT * FROM sync_outbox ORDER BY seq").all() as Record<string, unknown>[]).map((r) => ({
    entity: String(r.entity),
    entity_id: String(r.entity_id),
    operation: String(r.operation),
    payload: JSON.parse(String(r.payload)) as Record<string, unknown>,
    client_ts: String(r.client_ts),
  }));
}

const pick = (r: Record<string, unknown>, keys: readonly string[]) => Object.fromEntries(keys.map((k) => [k, r[k]]));

const row = (table: string, id: string) =>
  store.db.prepare(`SELECT * FROM ${table} WHERE id = ?`).get(id) as Record<string, unknown> | undefined;

async function oneTable(name = "Table 1"): Promise<string> {
  await createTable({ businessId: BIZ, name, type: "pool" });
  const t = store.db.prepare("SELECT id FROM billiard_tables WHERE name = ?").get(name) as { id: string };
  return t.id;
}

describe("tables", () => {
  it("creates a table and hands over the built payload, exactly its keys", async () => {
    const id = await oneTable();
    expect(row("billiard_tables", id)).toMatchObject({
      business_id: BIZ,
      name: "Table 1",
      type: "pool",
      status: "idle",
      light_is_on: 0,
      light_driver: null,
      light_config: null,
      sort_order: 0,
      is_active: 1,
      created_at: NOW,
      updated_at: NOW,
    });
    const [op] = outbox();
    expect(op).toMatchObject({ entity: "billiard_tables", entity_id: id, operation: "upsert", client_ts: NOW });
    expect(Object.keys(op!.payload)).toEqual([
      "id",
      "business_id",
      "name",
      "type",
      "status",
      "light_is_on",
      "sort_order",
      "is_active",
      "created_at",
      "updated_at",
    ]);
    expect(written).toEqual([1]);
  });

  it.each([
    ["an empty patch changes nothing and hands nothing over", {}, {}, 0],
    [
      "null light driver writes NULL and reaches the cloud as null",
      { lightDriver: null, lightConfig: null },
      { light_driver: null, light_config: null },
      1,
    ],
    ["booleans are stored as 1 and 0", { lightIsOn: true, isActive: false }, { light_is_on: 1, is_active: 0 }, 1],
    [
      "every field",
      { name: "VIP", type: "snooker", status: "maintenance", sortOrder: 4 },
      { name: "VIP", type: "snooker", status: "maintenance", sort_order: 4 },
      1,
    ],
  ])("updateTable: %s", async (_name, patch, expected, handOvers) => {
    const id = await oneTable();
    await updateTable(id, { lightDriver: "mqtt", lightConfig: '{"broker":"b"}' });
    const before = outbox().length;
    store.calls.length = 0;
    clock.advance(60_000);
    await updateTable(id, patch);
    const after = row("billiard_tables", id)!;
    expect(after).toMatchObject(expected);
    expect(after.updated_at).toBe(handOvers ? minutesFrom(NOW, 1) : NOW);
    expect(store.calls.length > 0).toBe(handOvers > 0);
    // The table's own hand-over; an audited change adds its log entry beside it.
    const added = outbox()
      .slice(before)
      .filter((o) => o.entity === "billiard_tables");
    expect(added).toHaveLength(handOvers);
    // Read back inside the transaction: the columns the patch changed, with the row's id, business and time.
    if (handOvers)
      expect(added[0]!.payload).toEqual(pick(after, ["id", "business_id", ...Object.keys(expected), "updated_at"]));
  });

  it("deleteTable fails on the foreign key while the table has a game, and hands nothing over", async () => {
    const id = await oneTable();
    await startSession({ businessId: BIZ, tableId: id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
    const before = outbox().length;
    await expect(deleteTable(id)).rejects.toThrow(/FOREIGN KEY/);
    expect(row("billiard_tables", id)).toBeDefined();
    expect(outbox()).toHaveLength(before);
  });

  it("deleteTable hands over a delete with the id alone", async () => {
    const id = await oneTable();
    await deleteTable(id);
    expect(row("billiard_tables", id)).toBeUndefined();
    expect(outbox().at(-1)).toMatchObject({ entity: "billiard_tables", operation: "delete", payload: { id } });
  });

  it("listTables: active tables only, by sort order then name in byte order, with the open game", async () => {
    await createTable({ businessId: BIZ, name: "b", type: "pool", sortOrder: 1 });
    await createTable({ businessId: BIZ, name: "B", type: "pool", sortOrder: 1 });
    await createTable({ businessId: BIZ, name: "z", type: "pool", sortOrder: 0 });
    const hidden = await oneTable("hidden");
    await updateTable(hidden, { isActive: false });
    await createTable({ businessId: "other", name: "a", type: "pool" });
    const tables = await listTables(BIZ);
    expect(tables.map((t) => t.name)).toEqual(["z", "B", "b"]);
    // Two tables alike in order and name: the id settles it, the same on every terminal
    // whatever order their rows arrived in.
    await createTable({ businessId: BIZ, name: "twin", type: "pool", sortOrder: 5 });
    await createTable({ businessId: BIZ, name: "twin", type: "pool", sortOrder: 5 });
    const twins = store.db.prepare("SELECT id FROM billiard_tables WHERE name = 'twin' ORDER BY rowid").all() as {
      id: string;
    }[];
    store.db.prepare("UPDATE billiard_tables SET id = ? WHERE id = ?").run("twin-b", twins[0]!.id);
    store.db.prepare("UPDATE billiard_tables SET id = ? WHERE id = ?").run("twin-a", twins[1]!.id);
    expect((await listTables(BIZ)).slice(3).map((t) => t.id)).toEqual(["twin-a", "twin-b"]);
    const sessionId = await startSession({
      businessId: BIZ,
      tableId: tables[1]!.id,
      tariffId: "f",
      scheduledEndAt: minutesFrom(NOW, 30),
      isUnlimited: false,
      note: "n",
    });
    const withGame = (await listTables(BIZ))[1]!;
    expect(withGame.activeSession).toEqual({
      id: sessionId,
      businessId: BIZ,
      tableId: withGame.id,
      tariffId: "f",
      startedAt: NOW,
      endedAt: null,
      durationMinutes: null,
      ratePerHour: 0,
      scheduledEndAt: minutesFrom(NOW, 30),
      isUnlimited: false,
      amount: null,
      paymentMethod: null,
      counterpartyId: null,
      note: "n",
      financeTransactionId: null,
      plannedMinutes: 30,
      pausedAt: null,
      pauses: [],
      extensions: [],
      transfers: [],
      bill: null,
    });
    expect((await listTables(BIZ))[0]!.activeSession).toBeUndefined();
  });
});

describe("tariffs", () => {
  it("inserts, then updates in place keeping business and creation time; hands over the new row whole, an edit without its creation time", async () => {
    await upsertTariff({ id: "f1", businessId: BIZ, name: "1 h", durationMinutes: 60, price: 500, sortOrder: 0 });
    expect(outbox().at(-1)!.payload).toEqual(row("billiard_tariffs", "f1"));
    clock.advance(60_000);
    await upsertTariff({
      id: "f1",
      businessId: "ignored",
      name: "1 h+",
      durationMinutes: 70,
      price: 600,
      sortOrder: 2,
    });
    const stored = row("billiard_tariffs", "f1")!;
    expect(stored).toMatchObject({
      business_id: BIZ,
      name: "1 h+",
      duration_minutes: 70,
      price: 600,
      created_at: NOW,
      updated_at: minutesFrom(NOW, 1),
    });
    const last = outbox().at(-1)!;
    expect(Object.keys(last.payload)).toEqual([
      "id",
      "business_id",
      "name",
      "duration_minutes",
      "price",
      "sort_order",
      "updated_at",
    ]);
    expect(last.payload).toEqual(pick(stored, Object.keys(last.payload)));
    await deleteTariff("f1");
    expect(await listTariffs(BIZ)).toEqual([]);
    expect(outbox().at(-1)).toMatchObject({ operation: "delete", payload: { id: "f1" } });
  });
});

describe("games", () => {
  it("start, extend, transfer and end hand over their rows in order, each in one transaction", async () => {
    const t1 = await oneTable("T1");
    const t2 = await oneTable("T2");
    const start = outbox().length;
    const id = await startSession({
      businessId: BIZ,
      tableId: t1,
      tariffId: "f",
      scheduledEndAt: minutesFrom(NOW, 30),
      isUnlimited: false,
      note: "start note",
    });
    expect(
      outbox()
        .slice(start)
        .map((o) => [o.entity, o.payload.status]),
    ).toEqual([
      ["billiard_sessions", undefined],
      ["billiard_tables", "playing"],
    ]);
    expect(row("billiard_tables", t1)!.status).toBe("playing");

    clock.advance(5 * 60_000);
    const mark = outbox().length;
    await transferSession(id, t1, t2);
    const moved = outbox()
      .slice(mark)
      .map((o) => [o.entity, o.entity_id, o.payload.status ?? null]);
    expect(moved[0]).toEqual(["billiard_sessions", id, null]);
    expect(moved.slice(1)).toEqual(
      expect.arrayContaining([
        ["billiard_tables", t1, "idle"],
        ["billiard_tables", t2, "playing"],
      ]),
    );
    expect(moved).toHaveLength(3);

    clock.advance(40 * 60_000);
    const endMark = outbox().length;
    await endSession(id, t2, {
      businessId: BIZ,
      tableName: "T2",
      durationMinutes: 45,
      amount: 1250.5,
      paymentMethod: "card",
    });
    const session = row("billiard_sessions", id)!;
    const at = minutesFrom(NOW, 45);
    expect(session).toMatchObject({
      ended_at: at,
      duration_minutes: 45,
      amount: 1250.5,
      payment_method: "card",
      note: "start note",
      table_id: t2,
    });
    const ledger = row("finance_transactions", String(session.finance_transaction_id))!;
    expect(ledger).toMatchObject({
      type: "income",
      category: "service",
      amount: 1250.5,
      amount_subunits: 125050,
      date: "2026-12-14",
      description: "Billiard — T2 — 45 min",
    });
    expect(row("billiard_tables", t2)!.status).toBe("idle");
    expect(
      outbox()
        .slice(endMark)
        .map((o) => o.entity),
    ).toEqual(["finance_transactions", "billiard_sessions", "billiard_tables"]);
    expect(written.at(-1)).toBe(3);
    expect((await listSessionHistory(BIZ)).map((s) => [s.id, s.tableName])).toEqual([[id, "T2"]]);
  });

  it("endSession with a note replaces the one written at start", async () => {
    const t = await oneTable();
    const id = await startSession({
      businessId: BIZ,
      tableId: t,
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
      note: "a",
    });
    await endSession(id, t, {
      businessId: BIZ,
      tableName: "x",
      durationMinutes: 1,
      amount: 1,
      paymentMethod: "cash",
      note: "b",
    });
    expect(row("billiard_sessions", id)!.note).toBe("b");
  });

  it.each([
    ["an amount of 0 fails on the ledger's check", 0, false],
    ["a failure after the ledger row", 100, true],
  ])("endSession: %s leaves the game open, no ledger row and no hand-over", async (_name, amount, breakTable) => {
    const t = await oneTable();
    const id = await startSession({
      businessId: BIZ,
      tableId: t,
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    if (breakTable) {
      store.db.exec(
        "CREATE TRIGGER no_idle BEFORE UPDATE ON billiard_tables WHEN NEW.status = 'idle' BEGIN SELECT RAISE(ABORT, 'table locked'); END",
      );
    }
    const before = outbox().length;
    await expect(
      endSession(id, t, { businessId: BIZ, tableName: "x", durationMinutes: 5, amount, paymentMethod: "cash" }),
    ).rejects.toThrow(breakTable ? /table locked/ : /CHECK constraint/);
    expect(row("billiard_sessions", id)!.ended_at).toBeNull();
    expect(store.db.prepare("SELECT COUNT(*) FROM finance_transactions").pluck().get()).toBe(0);
    expect(outbox()).toHaveLength(before);
  });

  it.each([
    ["an end ten minutes past extends from now", -10, false, 15],
    ["an end still ahead moves by the minutes", 5, false, 20],
    ["an unlimited game becomes fixed, ending the minutes from now", null, true, 15],
  ])("extendSession: %s", async (_name, endOffset, unlimited, expectedFromNow) => {
    const t = await oneTable();
    const id = await startSession({
      businessId: BIZ,
      tableId: t,
      tariffId: null,
      scheduledEndAt: endOffset === null ? null : minutesFrom(NOW, endOffset),
      isUnlimited: unlimited,
    });
    const end = await extendSession(id, 15);
    expect(end).toBe(minutesFrom(NOW, expectedFromNow));
    expect(row("billiard_sessions", id)).toMatchObject({ scheduled_end_at: end, is_unlimited: 0 });
    expect(outbox().at(-1)).toMatchObject({ entity: "billiard_sessions", payload: { scheduled_end_at: end } });
  });

  it("two extensions started together both count", async () => {
    const t = await oneTable();
    const id = await startSession({
      businessId: BIZ,
      tableId: t,
      tariffId: null,
      scheduledEndAt: minutesFrom(NOW, 30),
      isUnlimited: false,
    });
    await Promise.all([extendSession(id, 15), extendSession(id, 15)]);
    expect(row("billiard_sessions", id)!.scheduled_end_at).toBe(minutesFrom(NOW, 60));
  });

  it("recordIncome stores minor units of the business currency", async () => {
    const id = await recordIncome({
      businessId: BIZ,
      category: "bar",
      amount: 1.005,
      date: "2026-12-14",
      description: "d",
    });
    expect(row("finance_transactions", id)).toMatchObject({ amount_subunits: 101 });
    expect(outbox().at(-1)!.payload).toMatchObject({ id, type: "income", amount_subunits: 101 });
  });
});

describe("reservations", () => {
  it("create hands over all twelve columns; update reads the row back; an empty patch does nothing", async () => {
    const t = await oneTable();
    await createReservation({
      businessId: BIZ,
      tableId: t,
      clientName: "Ann",
      clientPhone: null,
      reservedFrom: minutesFrom(NOW, -60),
      reservedUntil: minutesFrom(NOW, 60),
      tariffId: null,
      status: "confirmed",
      note: null,
    });
    const created = outbox().at(-1)!;
    expect(Object.keys(created.payload)).toHaveLength(12);
    const id = created.entity_id;
    const count = outbox().length;
    await updateReservation(id, {});
    expect(outbox()).toHaveLength(count);
    await updateReservation(id, { note: "window", clientPhone: null });
    expect(outbox().at(-1)!.payload).toEqual(
      pick(row("billiard_reservations", id)!, ["id", "business_id", "client_phone", "note", "updated_at"]),
    );
    // Began an hour ago, ends in an hour: listed, but not upcoming on the dashboard.
    expect((await listUpcomingReservations(BIZ)).map((r) => [r.id, r.tableName])).toEqual([[id, "Table 1"]]);
    expect((await getDashboard(BIZ)).upcomingReservations).toBe(0);
    await cancelReservation(id);
    expect(row("billiard_reservations", id)!.status).toBe("cancelled");
    expect(await listUpcomingReservations(BIZ)).toEqual([]);
  });
});

describe("reports", () => {
  function endedGame(tableId: string, startedAt: string, endedAt: string, amount: number, minutes = 30) {
    store.db
      .prepare(
        "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, duration_minutes, rate_per_hour, amount, is_unlimited, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, 0, ?, ?)",
      )
      .run(`s-${startedAt}`, BIZ, tableId, startedAt, endedAt, minutes, amount, startedAt, startedAt);
  }

  it("daily revenue over 7 days gives at most eight dates, the threshold date through today", async () => {
    const t = await oneTable();
    for (let d = 0; d <= 9; d++) {
      const start = new Date(Date.parse(NOW) - d * 86_400_000).toISOString();
      endedGame(t, start, start, 100 + d);
    }
    const days = await getDailyRevenue(BIZ, 7);
    expect(days).toHaveLength(8);
    expect(days[0]).toEqual({ date: "2026-12-07", sessions: 1, revenue: 107 });
    expect(days.at(-1)).toEqual({ date: "2026-12-14", sessions: 1, revenue: 100 });
  });

  it("table revenue rounds the average half up and leaves out games of deleted tables", async () => {
    const t = await oneTable();
    endedGame(t, "2026-12-14T08:00:00.000Z", "2026-12-14T08:30:00.000Z", 100, 30);
    endedGame(t, "2026-12-14T09:00:00.000Z", "2026-12-14T09:31:00.000Z", 50, 31);
    expect(await getTableRevenue(BIZ, 7)).toEqual([
      { tableName: "Table 1", sessions: 2, revenue: 150, avgMinutes: 31 },
    ]);
  });

  it("a game ending at 00:30 local time east of UTC has yesterday's ledger date but counts for today", async () => {
    const tz = process.env.TZ;
    process.env.TZ = "Asia/Tokyo";
    try {
      clock.set("2026-12-13T15:30:00.000Z"); // 00:30 on the 14th in Tokyo
      const t = await oneTable();
      const id = await startSession({
        businessId: BIZ,
        tableId: t,
        tariffId: null,
        scheduledEndAt: null,
        isUnlimited: true,
      });
      await endSession(id, t, {
        businessId: BIZ,
        tableName: "T",
        durationMinutes: 60,
        amount: 700,
        paymentMethod: "cash",
      });
      const ledger = store.db.prepare("SELECT date FROM finance_transactions").pluck().get();
      expect(ledger).toBe("2026-12-13");
      expect(await getDashboard(BIZ)).toEqual({ activeTables: 0, todayRevenue: 700, upcomingReservations: 0 });
    } finally {
      process.env.TZ = tz;
    }
  });
});

describe("the whole business", () => {
  it("clearBusinessData empties every entity in one batch, children before the rows they refer to", async () => {
    seedHall(store.db, "biz-a", "a");
    seedHall(store.db, "biz-b", "b");
    expect(rowCounts(store.db)).toEqual(Array(WIPE_ORDER.length).fill(2));
    store.calls.length = 0;
    await clearBusinessData();
    expect(rowCounts(store.db)).toEqual(Array(WIPE_ORDER.length).fill(0));
    expect(store.calls.map((c) => c.query)).toEqual([
      "DELETE FROM audit_log",
      "DELETE FROM shifts",
      "DELETE FROM bar_stock_movements",
      "DELETE FROM bar_tab_lines",
      "DELETE FROM bar_tabs",
      "DELETE FROM bar_products",
      "DELETE FROM billiard_reservations",
      "DELETE FROM billiard_sessions",
      "DELETE FROM billiard_tariffs",
      "DELETE FROM billiard_tables",
      "DELETE FROM finance_transactions",
    ]);
  });

  it("hasOtherBusinessData finds rows of another business in any entity", async () => {
    expect(await hasOtherBusinessData("biz-a")).toBe(false);
    seedHall(store.db, "biz-a", "a");
    expect(await hasOtherBusinessData("biz-a")).toBe(false);
    expect(await hasOtherBusinessData("biz-b")).toBe(true);
    store.db.exec(
      "DELETE FROM billiard_reservations; DELETE FROM billiard_sessions; DELETE FROM billiard_tariffs; DELETE FROM billiard_tables",
    );
    expect(await hasOtherBusinessData("biz-b")).toBe(true);
  });

  it("signed out, every write works locally and nothing is handed over", async () => {
    signedIn = false;
    const t = await oneTable();
    const id = await startSession({
      businessId: BIZ,
      tableId: t,
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    await endSession(id, t, { businessId: BIZ, tableName: "T", durationMinutes: 5, amount: 10, paymentMethod: "cash" });
    expect(outbox()).toEqual([]);
    expect(written).toEqual([]);
  });
});
