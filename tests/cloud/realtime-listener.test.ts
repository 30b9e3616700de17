// On PostgreSQL the realtime rooms hear of pushes through the process's LISTEN connection. When
// that connection is lost, the pushes committed until it is back are never announced: connected
// sockets, which do not poll, would stay behind. Once LISTEN is back, every room of the process
// is told to pull.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { io, type Socket } from "socket.io-client";
import {
  type Account,
  type Cloud,
  type Postgres,
  delay,
  pull,
  push,
  register,
  startCloud,
  startPostgres,
  stopAll,
  storeSql,
  table,
  upsert,
} from "./support";

interface SyncUpdate {
  senderDeviceId: string;
  currentVersion: string;
  operations?: { entityId: string }[];
}

let pg: Postgres;
let db: string;
let cloud: Cloud;
const sockets: Socket[] = [];

beforeAll(async () => {
  pg = await startPostgres();
  db = pg.createDatabase();
  cloud = await startCloud({ db });
});

afterAll(async () => {
  for (const s of sockets) s.disconnect();
  await stopAll();
  pg?.stop();
});

/** A socket joined to the account's room: a probe push shows up on it. */
async function joined(account: Account): Promise<SyncUpdate[]> {
  const socket = io(`${cloud.origin}/sync`, { transports: ["websocket"], reconnection: false, forceNew: true });
  sockets.push(socket);
  const updates: SyncUpdate[] = [];
  socket.on("connect", () => socket.emit("join_business", { token: account.accessToken }));
  socket.on("sync:update", (u: SyncUpdate) => updates.push(u));
  await new Promise<void>((resolve, reject) => {
    socket.once("connect", () => resolve());
    socket.once("connect_error", reject);
  });
  for (let i = 0; i < 50; i++) {
    const probe = table(`probe ${i}`);
    await push(cloud, account, "probe-device", [upsert("billiard_tables", probe)]);
    await delay(100);
    if (updates.some((u) => u.operations?.some((o) => o.entityId === probe.id))) return updates;
  }
  throw new Error("the socket never joined its business");
}

const killListeners = () =>
  storeSql(
    db,
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'velmor-cloud listener' AND datname = current_database()",
  );

describe("a lost LISTEN connection", () => {
  it("is re-established, and every room is then told to pull what it missed", async () => {
    const a = await register(cloud);
    const b = await register(cloud);
    const roomA = await joined(a);
    const roomB = await joined(b);
    roomA.length = 0;
    roomB.length = 0;

    killListeners();
    // Committed while the listener is away: its own announcement is lost.
    const missed = table("Pushed while nobody listened");
    await push(cloud, a, "bar", [upsert("billiard_tables", missed)]);

    // Each room gets an update without operations carrying its business's current version,
    // from no device; a pull from there brings the missed row.
    await expect
      .poll(() => roomA.find((u) => u.operations === undefined), { timeout: 10000, interval: 50 })
      .toBeDefined();
    await expect
      .poll(() => roomB.find((u) => u.operations === undefined), { timeout: 5000, interval: 50 })
      .toBeDefined();
    const told = roomA.find((u) => u.operations === undefined)!;
    expect(told.senderDeviceId).toBe("");
    const current = await pull(cloud, a, "0");
    expect(told.currentVersion).toBe(current.currentVersion);
    expect(current.operations.map((o) => o.entityId)).toContain(missed.id);
    expect(roomB.find((u) => u.operations === undefined)!.currentVersion).toBe(
      (await pull(cloud, b, "0")).currentVersion,
    );
    expect(cloud.log()).toContain("LISTEN re-established");

    // Announcements flow again afterwards.
    roomA.length = 0;
    const later = table("Pushed after");
    await push(cloud, a, "bar", [upsert("billiard_tables", later)]);
    await expect
      .poll(() => roomA.some((u) => u.operations?.some((o) => o.entityId === later.id)), { timeout: 5000 })
      .toBe(true);
  });
});
