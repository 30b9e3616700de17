// Two copies of the real desktop program, each with its own data folders, signed
// in to one account on a local velmor-cloud: a game started on one shows up in the
// other's database over the realtime channel within seconds, and writes made on
// both while the service is down meet in both databases once it is back.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type CloudProcess, startCloud } from "../tests/support/cloud-process.mjs";
import {
  businessId,
  inPage,
  pointAtCloud,
  realtimeConnected,
  selectRows,
  signIn,
  signUp,
  type Owner,
} from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { waitUntil } from "./lib/proc";

const OWNER: Owner = { name: "Dana Owner", hall: "Two Rooms", email: "dana@hall.test", password: "double-kiss-19" };
const HALL_TABLES = [
  "billiard_tables",
  "billiard_tariffs",
  "billiard_sessions",
  "billiard_reservations",
  "finance_transactions",
];
/** Long enough for an announcement on a busy two-core machine; the fallback poll comes only after 60 s. */
const REALTIME_MS = 10000;

interface Device {
  name: string;
  harness: DesktopHarness;
  app: DesktopApp;
}

let cloud: CloudProcess;
let a: Device;
let b: Device;
let business: string;

async function openDevice(name: string): Promise<Device> {
  const harness = await DesktopHarness.start();
  try {
    const app = await harness.launch({ env: { VELMOR_WEB_CONSOLE: "1" } });
    expect(await app.waitForDatabase()).toBe("ready");
    await pointAtCloud(app, cloud.baseUrl);
    return { name, harness, app };
  } catch (error) {
    await harness.stop();
    throw error;
  }
}

/** Creates a table through the page's record operation and returns its id. */
async function createTable(device: Device, name: string): Promise<string> {
  return inPage<string>(
    device.app,
    `await h.records.createTable({ businessId: args.business, name: args.name, type: "pool" });
     const table = (await h.records.listTables(args.business)).find((t) => t.name === args.name);
     if (!table) throw new Error("the new table is not listed");
     return table.id;`,
    { business, name },
  );
}

function startGame(device: Device, tableId: string): Promise<string> {
  return inPage<string>(
    device.app,
    "return h.records.startSession({ businessId: args.business, tableId: args.tableId, tariffId: null, scheduledEndAt: null, isUnlimited: true });",
    { business, tableId },
  );
}

const count = async (device: Device, query: string, values: unknown[] = []) =>
  Number((await selectRows<{ n: number }>(device.app, `SELECT COUNT(*) AS n FROM ${query}`, values))[0]!.n);

/** Every row of the five hall tables, in a fixed order. */
async function hallRows(device: Device): Promise<Record<string, unknown[]>> {
  const rows: Record<string, unknown[]> = {};
  for (const table of HALL_TABLES) rows[table] = await selectRows(device.app, `SELECT * FROM ${table} ORDER BY id`);
  return rows;
}

/** What both programs and the service said, for a failure's message. */
function logs(): string {
  return [a, b]
    .filter(Boolean)
    .map((d) => `--- device ${d.name} ---\n${d.app.log().slice(-4000)}`)
    .concat(`--- velmor-cloud ---\n${cloud?.log().slice(-4000) ?? ""}`)
    .join("\n");
}

async function withLogs<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw new Error(`${error instanceof Error ? error.message : String(error)}\n${logs()}`, { cause: error });
  }
}

beforeAll(async () => {
  cloud = await startCloud({ logLimit: 200000 });
  [a, b] = await Promise.all([openDevice("A"), openDevice("B")]);
  await withLogs(async () => {
    await signUp(a.app, OWNER);
    await signIn(b.app, OWNER);
    business = await businessId(a.app);
    expect(await businessId(b.app)).toBe(business);
    // Both listen before anything is written: what follows must arrive by announcement.
    for (const device of [a, b]) {
      await waitUntil(() => realtimeConnected(device.app), {
        timeoutMs: 20000,
        what: `device ${device.name}'s realtime channel`,
      });
    }
  });
});

afterAll(async () => {
  for (const device of [a, b]) await device?.harness.stop();
  await cloud?.dispose();
});

describe("two desktop programs on one account", () => {
  let tableOne: string;
  let game: string;

  it("see each other's writes within seconds over the realtime channel", async () => {
    await withLogs(async () => {
      tableOne = await createTable(a, "Table 1");
      game = await startGame(a, tableOne);
      await waitUntil(
        async () =>
          (await count(
            b,
            "billiard_sessions s JOIN billiard_tables t ON t.id = s.table_id WHERE s.id = ? AND t.status = 'playing' AND s.ended_at IS NULL",
            [game],
          )) === 1,
        { timeoutMs: REALTIME_MS, what: "A's game and its table in B's database" },
      );

      // The other way round: a tariff set on B reaches A.
      await inPage(
        b.app,
        "await h.records.upsertTariff({ businessId: args.business, name: 'Evening', durationMinutes: 60, price: 12.5, sortOrder: 1 });",
        { business },
      );
      await waitUntil(async () => (await count(a, "billiard_tariffs WHERE name = 'Evening' AND price = 12.5")) === 1, {
        timeoutMs: REALTIME_MS,
        what: "B's tariff in A's database",
      });
      // B's push is confirmed to B a moment after A heard of it.
      await waitUntil(async () => (await count(a, "sync_outbox")) + (await count(b, "sync_outbox")) === 0, {
        timeoutMs: REALTIME_MS,
        what: "both outboxes to drain",
      });
      expect(await hallRows(b)).toEqual(await hallRows(a));
    });
  });

  it("keep writing while velmor-cloud is down and hold the same rows once it is back", async () => {
    await withLogs(async () => {
      await cloud.stop();

      // A ends the game on table 1 (ledger row, session, table) and books table 2.
      const tableTwo = await createTable(a, "Table 2");
      await inPage(
        a.app,
        `await h.records.endSession(args.game, args.table, { businessId: args.business, tableName: "Table 1", durationMinutes: 45, amount: 18.75, paymentMethod: "cash" });
         await h.records.createReservation({ businessId: args.business, tableId: args.tableTwo, clientName: "Ilya", clientPhone: null,
           reservedFrom: "2030-01-05T18:00:00.000Z", reservedUntil: "2030-01-05T19:00:00.000Z", tariffId: null, status: "pending", note: null });`,
        { business, game, table: tableOne, tableTwo },
      );
      // B renames the same table 1 (the same row, changed on both sides), opens table 3 and starts a game on it.
      const tableThree = await createTable(b, "Table 3");
      const gameThree = await startGame(b, tableThree);
      await inPage(b.app, "await h.records.updateTable(args.table, { name: 'Table 1 (window)' });", {
        table: tableOne,
      });

      for (const device of [a, b]) expect(await count(device, "sync_outbox")).toBeGreaterThan(0);
      expect(await count(b, "billiard_tables WHERE id = ?", [tableTwo])).toBe(0);
      expect(await count(a, "billiard_tables WHERE id = ?", [tableThree])).toBe(0);

      await cloud.restart();

      // Both push on their next retry; what each did not hear announced it pulls.
      let last: [Record<string, unknown[]>, Record<string, unknown[]>] | undefined;
      await waitUntil(
        async () => {
          if ((await count(a, "sync_outbox")) > 0 || (await count(b, "sync_outbox")) > 0) return false;
          last = [await hallRows(a), await hallRows(b)];
          return JSON.stringify(last[0]) === JSON.stringify(last[1]);
        },
        { timeoutMs: 60000, intervalMs: 500, what: "both databases to hold the same rows" },
      ).catch((error: unknown) => {
        throw new Error(
          `${error instanceof Error ? error.message : String(error)}\nlast seen:\n${JSON.stringify(last, null, 1)}`,
        );
      });

      const [rows] = last!;
      const ids = (table: string) => rows[table]!.map((r) => (r as { id: string }).id);
      expect(ids("billiard_tables")).toEqual(expect.arrayContaining([tableOne, tableTwo, tableThree]));
      expect(ids("billiard_sessions")).toEqual(expect.arrayContaining([game, gameThree]));
      expect(rows.billiard_reservations).toHaveLength(1);
      const ended = rows.billiard_sessions!.find((s) => (s as { id: string }).id === game) as Record<string, unknown>;
      expect(ended).toMatchObject({ amount: 18.75, duration_minutes: 45, payment_method: "cash" });
      expect(rows.finance_transactions).toEqual([
        expect.objectContaining({ id: ended.finance_transaction_id, amount: 18.75, type: "income" }),
      ]);
      const open = rows.billiard_sessions!.find((s) => (s as { id: string }).id === gameThree) as Record<
        string,
        unknown
      >;
      expect(open.ended_at).toBeNull();
    });
  });
});
