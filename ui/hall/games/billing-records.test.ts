import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock } from "../../shell/clock";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import {
  createTable,
  endSession,
  extendSession,
  listSessionHistory,
  listTables,
  listTariffs,
  pauseSession,
  resumeSession,
  startSession,
  transferSession,
  upsertTariff,
} from "../../store/records";
import { storedBillText } from "../../store/records-billing";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import { sessionBill, type LocalClock } from "./pricing";

// The game records the bill is drawn from, through the real store: pauses, extensions
// and transfers as they are written and handed over, and the bill kept with the end.

const BIZ = "biz-1";
const NOW = "2026-03-06T12:00:00.000Z"; // a Friday
const later = (m: number) => new Date(Date.parse(NOW) + m * 60_000).toISOString();
const utc: LocalClock = (ms) => ({
  weekday: new Date(ms).getUTCDay(),
  minute: new Date(ms).getUTCHours() * 60 + new Date(ms).getUTCMinutes(),
});

let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  setRecordSyncHooks({ signedIn: () => true, currency: () => "KZT", written: () => {} });
});

afterEach(() => {
  clock.restore();
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

const row = (id: string) =>
  store.db.prepare("SELECT * FROM billiard_sessions WHERE id = ?").get(id) as Record<string, unknown>;
const lastHandOver = () => {
  const r = store.db
    .prepare("SELECT payload FROM sync_outbox WHERE entity = 'billiard_sessions' ORDER BY seq DESC LIMIT 1")
    .get() as { payload: string };
  return JSON.parse(r.payload) as Record<string, unknown>;
};

async function table(name: string, type: string): Promise<string> {
  await createTable({ businessId: BIZ, name, type });
  return (await listTables(BIZ)).find((t) => t.name === name)!.id;
}

async function tariff(): Promise<void> {
  await upsertTariff({
    businessId: BIZ,
    name: "Half hour",
    durationMinutes: 30,
    price: 500,
    sortOrder: 0,
    billing: {
      graceMinutes: 2,
      billOvertime: true,
      minimumMinutes: 0,
      roundingMinutes: 1,
      rules: { typePrices: { snooker: 800 }, windows: [] },
    },
  });
}

describe("the records a bill is drawn from", () => {
  it("pauses and resumes a fixed game: the end moves by the pause, each step handed over", async () => {
    const t = await table("T1", "pool");
    const id = await startSession({
      businessId: BIZ,
      tableId: t,
      tariffId: null,
      scheduledEndAt: later(30),
      isUnlimited: false,
      plannedMinutes: 30,
    });
    expect(row(id).planned_minutes).toBe(30);

    clock.advance(5 * 60_000);
    await pauseSession(id);
    expect(row(id).paused_at).toBe(later(5));
    expect(lastHandOver()).toMatchObject({ id, paused_at: later(5) });

    clock.advance(60_000);
    await pauseSession(id); // paused already, on another terminal or twice here: kept as it was
    expect(row(id).paused_at).toBe(later(5));

    clock.advance(9 * 60_000);
    await resumeSession(id);
    expect(row(id)).toMatchObject({ paused_at: null, scheduled_end_at: later(40) });
    expect(JSON.parse(String(row(id).pauses))).toEqual([{ from: later(5), to: later(15) }]);
    expect(lastHandOver()).toMatchObject({ paused_at: null, scheduled_end_at: later(40), pauses: row(id).pauses });

    await resumeSession(id); // not paused: nothing moves
    expect(row(id).scheduled_end_at).toBe(later(40));
  });

  it("refuses a pause or a resume of a game ended meanwhile", async () => {
    const t = await table("T1", "pool");
    const id = await startSession({
      businessId: BIZ,
      tableId: t,
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    await endSession(id, t, {
      businessId: BIZ,
      tableName: "T1",
      durationMinutes: 1,
      amount: 100,
      paymentMethod: "cash",
    });
    await expect(pauseSession(id)).rejects.toThrow("This game has already been ended");
    await expect(resumeSession(id)).rejects.toThrow("This game has already been ended");
  });

  it("keeps extensions and transfers, and an end stores the bill and closes a pause going on", async () => {
    await tariff();
    const [half] = await listTariffs(BIZ);
    expect(half).toMatchObject({
      graceMinutes: 2,
      billOvertime: true,
      rules: { typePrices: { snooker: 800 }, windows: [] },
    });
    const pool = await table("Pool", "pool");
    const snooker = await table("Snooker", "snooker");
    const id = await startSession({
      businessId: BIZ,
      tableId: pool,
      tariffId: half!.id,
      scheduledEndAt: later(30),
      isUnlimited: false,
      plannedMinutes: 30,
    });

    clock.advance(15 * 60_000);
    await transferSession(id, pool, snooker);
    expect(lastHandOver()).toMatchObject({
      table_id: snooker,
      transfers: JSON.stringify([{ at: later(15), fromType: "pool", toType: "snooker" }]),
    });
    await extendSession(id, 15);
    expect(JSON.parse(String(row(id).extensions))).toEqual([{ at: later(15), minutes: 15 }]);
    expect(lastHandOver()).toHaveProperty("extensions");

    clock.advance(25 * 60_000);
    await pauseSession(id);
    clock.advance(10 * 60_000);
    const open = (await listTables(BIZ)).find((t) => t.id === snooker)!.activeSession;
    // 15 min on pool at 500, then 15 booked and 15 extended on snooker at 800, then 10 paused.
    const bill = sessionBill(open!, half, "snooker", Date.parse(later(50)), 100, utc)!;
    expect(bill.total).toBe(25000 + 40000 + 40000);
    await endSession(id, snooker, {
      businessId: BIZ,
      tableName: "Snooker",
      durationMinutes: 50,
      amount: bill.total / 100,
      paymentMethod: "cash",
      bill: storedBillText(bill),
    });
    const [done] = await listSessionHistory(BIZ);
    expect(done!.bill).toEqual({ lines: bill.lines, total: 105000, factor: 100 });
    expect(done!.pausedAt).toBeNull();
    expect(done!.pauses).toEqual([{ from: later(40), to: later(50) }]);
    expect(lastHandOver()).toMatchObject({ paused_at: null, bill: storedBillText(bill) });
  });

  it("reads damaged or foreign billing columns as nothing rather than failing", async () => {
    const t = await table("T1", "pool");
    const id = await startSession({
      businessId: BIZ,
      tableId: t,
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    store.db
      .prepare("UPDATE billiard_sessions SET pauses = ?, extensions = ?, transfers = ?, bill = ? WHERE id = ?")
      .run(
        "not json",
        JSON.stringify([{ at: "x", minutes: 5 }, { at: later(1), minutes: 5 }, 7]),
        "{}",
        JSON.stringify({ lines: "no", total: 5, factor: 100 }),
        id,
      );
    store.db.prepare("UPDATE billiard_tariffs SET rate_rules = 'x'").run();
    const game = (await listTables(BIZ))[0]!.activeSession!;
    expect([game.pauses, game.extensions, game.transfers, game.bill]).toEqual([
      [],
      [{ at: later(1), minutes: 5 }],
      [],
      null,
    ]);
    await extendSession(id, 15); // an unreadable list starts anew
    clock.advance(60_000);
    await pauseSession(id);
    store.db.prepare("UPDATE billiard_sessions SET pauses = 'garbage' WHERE id = ?").run(id);
    await resumeSession(id);
    expect(JSON.parse(String(row(id).pauses))).toEqual([{ from: later(1), to: later(1) }]);
  });
});
