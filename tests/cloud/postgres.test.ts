// Several velmor-cloud processes on one PostgreSQL act as one service: a push on one reaches
// realtime sockets joined on every process, exactly once, however large the update; one
// business's pushes arriving on both at once keep its versions gap-free and every device
// converges.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { io, type Socket } from "socket.io-client";
import {
  type Account,
  type Cloud,
  type Postgres,
  type PulledOp,
  delay,
  post,
  pull,
  pullAll,
  push,
  register,
  secretsFoundInLogs,
  startCloud,
  startPostgres,
  stopAll,
  table,
  upsert,
} from "./support";

interface SyncUpdate {
  senderDeviceId: string;
  currentVersion: string;
  operations: {
    entity: string;
    entityId: string;
    operation: string;
    payload: Record<string, unknown>;
    version: string;
  }[];
}

let pg: Postgres;
let first: Cloud;
let second: Cloud;
const sockets: Socket[] = [];

beforeAll(async () => {
  pg = await startPostgres();
  const db = pg.createDatabase();
  // Both start at once: the schema is created by one of them, and neither fails.
  // A short refresh grace lets a case reuse a replaced refresh token without waiting a minute.
  const env = { VELMOR_CLOUD_TESTING: "1", VELMOR_CLOUD_REFRESH_GRACE_MS: "200" };
  [first, second] = await Promise.all([startCloud({ db, env }), startCloud({ db, env })]);
});

afterAll(async () => {
  for (const s of sockets) s.disconnect();
  await stopAll();
  pg?.stop();
  expect(secretsFoundInLogs()).toEqual([]);
});

// Joins the business's room on `cloud`. The join has no reply, so a probe device pushes until
// its update shows up on the socket. Callers empty the lists once every socket has joined.
async function joined(cloud: Cloud, account: Account): Promise<SyncUpdate[]> {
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
    await delay(150);
    if (updates.some((u) => u.operations.some((o) => o.entityId === probe.id))) {
      return updates;
    }
  }
  throw new Error("the socket never joined its business");
}

describe("two processes on one PostgreSQL", () => {
  it("delivers a push on the first process to sockets on both, once each", async () => {
    const a = await register(first);
    const onSecond = await joined(second, a);
    const onFirst = await joined(first, a);
    await delay(300);
    onSecond.length = 0;
    onFirst.length = 0;

    const t = table("Snooker 3");
    const reply = await push(first, a, "counter", [upsert("billiard_tables", t)]);
    await expect.poll(() => onSecond.length, { timeout: 5000 }).toBe(1);
    await expect.poll(() => onFirst.length, { timeout: 5000 }).toBe(1);
    await delay(500);
    expect(onSecond).toHaveLength(1);
    expect(onFirst).toHaveLength(1);
    const update = onSecond[0]!;
    expect(update.senderDeviceId).toBe("counter");
    // "counter" has not seen the probes' changes, so its serverVersion stays behind.
    expect(reply.serverVersion).toBe("0");
    expect(update.operations).toEqual([
      expect.objectContaining({
        entity: "billiard_tables",
        entityId: t.id,
        operation: "upsert",
        payload: { ...t, business_id: a.business.id },
      }),
    ]);
    // The second process serves the same data.
    const pulled = await pull(second, a, "0");
    expect(pulled.currentVersion).toBe(update.currentVersion);
    expect(update.operations[0]!.version).toBe(update.currentVersion);
  });

  it("carries updates far larger than a NOTIFY payload, and keeps other businesses out", async () => {
    const a = await register(second);
    const b = await register(first);
    const roomA = await joined(first, a);
    const roomB = await joined(second, b);
    await delay(300);
    roomA.length = 0;
    roomB.length = 0;
    const rows = Array.from({ length: 40 }, (_, i) => table(`Big ${i}`, { notes: "x".repeat(1000) }));
    await push(
      second,
      a,
      "bar",
      rows.map((r) => upsert("billiard_tables", r)),
    );
    await expect.poll(() => roomA.length, { timeout: 5000 }).toBe(1);
    expect(roomA[0]!.operations.map((o) => o.entityId)).toEqual(rows.map((r) => r.id));
    await delay(300);
    expect(roomB).toHaveLength(0);
  });

  it("keeps one business's versions gap-free and in order while both processes take its pushes", async () => {
    const a = await register(first);
    const updates = await joined(second, a);
    await delay(300);
    updates.length = 0;
    const base = Number((await pull(first, a, "0")).currentVersion);

    // Four devices push at once, each to the two processes in turn: a row of its own and an
    // edit of one of three rows they all edit. Now and then each pulls from the other process.
    const shared = [table("Shared 0"), table("Shared 1"), table("Shared 2")];
    const devices = ["bar", "door", "office", "tablet"];
    const local = new Map<string, { cursor: string; rows: Map<string, PulledOp> }>();
    const catchUp = async (device: string, cloud: Cloud) => {
      const mine = local.get(device)!;
      for (;;) {
        const batch = await pull(cloud, a, mine.cursor, device);
        for (const op of batch.operations) mine.rows.set(op.entityId, op);
        mine.cursor = batch.currentVersion;
        if (batch.operations.length < 500) return;
      }
    };
    let applied = 0;
    await Promise.all(
      devices.map(async (device, k) => {
        local.set(device, { cursor: "0", rows: new Map() });
        for (let i = 0; i < 12; i++) {
          const [here, there] = (i + k) % 2 === 0 ? [first, second] : [second, first];
          const edit = { ...shared[(i + k) % 3]!, name: `${device} ${i}` };
          const reply = await push(here, a, device, [
            upsert("billiard_tables", table(`${device} ${i}`)),
            upsert("billiard_tables", edit),
          ]);
          expect(reply.results.map((r) => r.status)).toEqual(["applied", "applied"]);
          applied += 2;
          if (i % 4 === 3) await catchUp(device, there);
        }
      }),
    );

    // Every applied operation took one version of its own, with none left out, and each update
    // lists its operations in version order, ending at its currentVersion.
    await expect.poll(() => updates.reduce((n, u) => n + u.operations.length, 0), { timeout: 5000 }).toBe(applied);
    const versions = updates.flatMap((u) => u.operations.map((o) => Number(o.version)));
    expect([...versions].sort((x, y) => x - y)).toEqual(Array.from({ length: applied }, (_, i) => base + i + 1));
    for (const u of updates) {
      const own = u.operations.map((o) => Number(o.version));
      expect(own).toEqual([...own].sort((x, y) => x - y));
      expect(own.at(-1)).toBe(Number(u.currentVersion));
    }

    // Both processes serve the same rows, each shared row as the last version wrote it, and
    // every device that catches up holds exactly that.
    const onFirst = await pullAll(first, a);
    const onSecond = await pullAll(second, a);
    expect(onSecond).toEqual(onFirst);
    const lastWrite = new Map<string, { version: number; name: unknown }>();
    for (const op of updates.flatMap((u) => u.operations)) {
      const seen = lastWrite.get(op.entityId);
      if (!seen || Number(op.version) > seen.version)
        lastWrite.set(op.entityId, { version: Number(op.version), name: op.payload.name });
    }
    for (const row of shared) {
      expect(onFirst.find((o) => o.entityId === row.id)?.payload.name).toBe(lastWrite.get(row.id)?.name);
    }
    const expected = new Map(onFirst.map((o) => [o.entityId, o]));
    for (const device of devices) {
      await catchUp(device, device === "bar" || device === "office" ? first : second);
      expect(local.get(device)!.rows).toEqual(expected);
      expect(local.get(device)!.cursor).toBe(String(base + applied));
    }
  });

  it("ends the memberships on every process at once when a family is revoked on one", async () => {
    const a = await register(first);
    await joined(second, a);
    const socket = sockets.at(-1)!;
    const reasons: string[] = [];
    socket.on("disconnect", (reason: string) => reasons.push(reason));

    expect((await post(first, "/auth/refresh", { refreshToken: a.refreshToken })).status).toBe(200);
    await delay(400);
    expect((await post(first, "/auth/refresh", { refreshToken: a.refreshToken })).status).toBe(401);
    await expect.poll(() => reasons, { timeout: 3000, interval: 20 }).toEqual(["io server disconnect"]);
  });
});
