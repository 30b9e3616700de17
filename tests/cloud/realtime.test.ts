// The realtime channel of velmor-cloud as the desktop and web clients use it: the real
// socket.io-client over WebSocket, plus a raw WebSocket for what a well-behaved client never sends.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { io, type Socket } from "socket.io-client";
import WebSocket from "ws";
import { delay, pushTable, register, startCloud, type Account, type Cloud } from "./realtime-support";

const PING_INTERVAL = 300;
const PING_TIMEOUT = 200;

interface SyncUpdate {
  senderDeviceId: string;
  currentVersion: string;
  operations: { entity: string; entityId: string; operation: string; payload: Record<string, unknown> }[];
}

let cloud: Cloud;
const sockets: Socket[] = [];

beforeAll(async () => {
  cloud = await startCloud(["--ping-interval", String(PING_INTERVAL), "--ping-timeout", String(PING_TIMEOUT)]);
});

afterAll(async () => {
  for (const s of sockets) s.disconnect();
  await cloud?.stop();
});

// A socket as the client opens it: WebSocket only, no automatic reconnection in tests.
function open(nsp = "/sync", transports: string[] = ["websocket"]): Socket {
  const socket = io(`${cloud.origin}${nsp}`, { transports, reconnection: false, forceNew: true, timeout: 5000 });
  sockets.push(socket);
  return socket;
}

function once<T>(socket: Socket, event: string, ms = 5000): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${ms} ms`)), ms);
    socket.once(event, (arg: T) => {
      clearTimeout(timer);
      resolve(arg);
    });
  });
}

// Connects to /sync and joins the account's business. The join completes on the server without a
// reply, so pushes from a probe device are repeated until one is announced on this socket.
async function joined(account: Account): Promise<{ socket: Socket; updates: SyncUpdate[] }> {
  const socket = open();
  const updates: SyncUpdate[] = [];
  socket.on("connect", () => socket.emit("join_business", { token: account.accessToken }));
  await once(socket, "connect");
  for (let i = 0; i < 50; i++) {
    const seen = once<SyncUpdate>(socket, "sync:update", 300).catch(() => null);
    await pushTable(cloud, account, "probe-device", `probe ${i}`);
    if (await seen) {
      await delay(100);
      socket.on("sync:update", (u: SyncUpdate) => updates.push(u));
      return { socket, updates };
    }
  }
  throw new Error("the socket never joined its business");
}

function rawSocket(target = "/socket.io/?EIO=4&transport=websocket") {
  const ws = new WebSocket(`ws://127.0.0.1:${cloud.port}${target}`);
  const frames: string[] = [];
  const closed = new Promise<{ code: number; at: number }>((resolve) =>
    ws.on("close", (code) => resolve({ code, at: Date.now() })),
  );
  const opened = new Promise<string>((resolve, reject) => {
    ws.on("message", (data) => {
      const text = data.toString();
      frames.push(text);
      if (text.startsWith("0{")) resolve(text);
    });
    ws.on("error", reject);
  });
  return { ws, frames, closed, opened };
}

describe("realtime channel", () => {
  it("announces another device's push to its business's room and to no other business", async () => {
    const a = await register(cloud, "rt-a");
    const b = await register(cloud, "rt-b");
    const roomA = await joined(a);
    const roomB = await joined(b);
    expect(roomA.socket.connected).toBe(true);

    const table = await pushTable(cloud, a, "counter-tablet", "Snooker 1");
    await expect.poll(() => roomA.updates.length, { timeout: 5000 }).toBe(1);
    const update = roomA.updates[0]!;
    expect(update.senderDeviceId).toBe("counter-tablet");
    expect(update.currentVersion).toMatch(/^[1-9]\d*$/);
    expect(update.operations).toHaveLength(1);
    expect(update.operations[0]).toMatchObject({
      entity: "billiard_tables",
      entityId: table.id,
      operation: "upsert",
      payload: { id: table.id, name: "Snooker 1", business_id: a.businessId },
    });

    const other = await pushTable(cloud, b, "bar-laptop", "Pool 7");
    await expect.poll(() => roomB.updates.length, { timeout: 5000 }).toBe(1);
    expect(roomB.updates[0]!.operations[0]!.entityId).toBe(other.id);
    await delay(300);
    expect(roomB.updates.map((u) => u.operations[0]!.entityId)).not.toContain(table.id);
    expect(roomA.updates.map((u) => u.operations[0]!.entityId)).not.toContain(other.id);
  });

  it("disconnects the namespace when join_business carries an invalid token", async () => {
    const account = await register(cloud, "rt-bad");
    for (const token of ["not-a-token", `${account.accessToken}x`, ""]) {
      const socket = open();
      await once(socket, "connect");
      const reason = once<string>(socket, "disconnect");
      socket.emit("join_business", { token });
      expect(await reason).toBe("io server disconnect");
    }
  });

  it("answers a namespace other than /sync with connect_error Invalid namespace", async () => {
    for (const nsp of ["/other", "/"]) {
      const socket = open(nsp);
      const err = await once<Error>(socket, "connect_error");
      expect(err.message).toBe("Invalid namespace");
    }
  });

  it("keeps an answering client across five ping intervals", async () => {
    const socket = open();
    await once(socket, "connect");
    let pings = 0;
    let disconnects = 0;
    socket.io.on("ping", () => pings++);
    socket.on("disconnect", () => disconnects++);
    await delay(5 * PING_INTERVAL + PING_TIMEOUT);
    expect(socket.connected).toBe(true);
    expect(disconnects).toBe(0);
    expect(pings).toBeGreaterThanOrEqual(4);
  });

  it("closes a client that stops answering pings", async () => {
    const raw = rawSocket();
    const open = JSON.parse((await raw.opened).slice(1)) as Record<string, unknown>;
    expect(open).toMatchObject({
      upgrades: [],
      pingInterval: PING_INTERVAL,
      pingTimeout: PING_TIMEOUT,
      maxPayload: 1000000,
    });
    expect(open.sid).toEqual(expect.any(String));
    raw.ws.send("40/sync,");
    const start = Date.now();
    const { at } = await raw.closed;
    expect(raw.frames).toContain("2");
    // Closed once the pong is overdue, not before the first ping.
    expect(at - start).toBeGreaterThanOrEqual(PING_INTERVAL);
  });

  it("closes the connection on a malformed packet", async () => {
    for (const frame of ["42/sync,[", "9", '42/sync,{"token":1}', '451-/sync,["join_business",{}]']) {
      const raw = rawSocket();
      await raw.opened;
      raw.ws.send(frame);
      const { code } = await raw.closed;
      expect(code, frame).not.toBe(1000);
    }
    // A binary frame is no packet of this channel either.
    const raw = rawSocket();
    await raw.opened;
    raw.ws.send(Buffer.from([4, 2]));
    await raw.closed;
  });

  it("refuses Engine.IO 3 and every transport but websocket with a JSON error", async () => {
    for (const query of ["EIO=3&transport=websocket", "EIO=4&transport=polling", "EIO=4", "EIO=3&transport=polling"]) {
      const res = await fetch(`${cloud.origin}/socket.io/?${query}`);
      expect(res.status, query).toBe(400);
      const body = (await res.json()) as { statusCode: number; message: string };
      expect(body.statusCode).toBe(400);
      expect(body.message).toEqual(expect.any(String));
    }
    const v3 = new WebSocket(`ws://127.0.0.1:${cloud.port}/socket.io/?EIO=3&transport=websocket`);
    v3.on("error", () => {});
    const status = await new Promise<number>((resolve) =>
      v3.on("unexpected-response", (req, res) => {
        resolve(res.statusCode ?? 0);
        req.destroy();
      }),
    );
    expect(status).toBe(400);

    const polling = open("/sync", ["polling"]);
    await once(polling, "connect_error");
    expect(polling.connected).toBe(false);
  });
});
