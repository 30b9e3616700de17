// How long a realtime socket keeps its room, with the real socket.io-client: until its access
// token expires, until its token family is revoked, and no longer than the join time-out when it
// never joins. Also: an update too large for one frame goes without its operations.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { io, type Socket } from "socket.io-client";
import WebSocket from "ws";
import { randomUUID } from "node:crypto";
import { type CloudProcess, startCloud } from "../support/cloud-process.mjs";

const ACCESS_TTL_MS = 4000;
const REFRESH_GRACE_MS = 200;
const JOIN_TIMEOUT_MS = 800;
const MAX_PAYLOAD = 1_000_000;

// Short-lived access tokens and a short join time-out; the large update runs on a service with
// the usual token lifetime, as writing 10,000 rows takes a while.
let cloud: CloudProcess;
let plain: CloudProcess;
const sockets: Socket[] = [];

beforeAll(async () => {
  [cloud, plain] = await Promise.all([
    startCloud({
      args: ["--join-timeout", String(JOIN_TIMEOUT_MS)],
      env: {
        VELMOR_CLOUD_TESTING: "1",
        VELMOR_CLOUD_ACCESS_TTL_MS: String(ACCESS_TTL_MS),
        VELMOR_CLOUD_REFRESH_GRACE_MS: String(REFRESH_GRACE_MS),
      },
    }),
    startCloud(),
  ]);
});

afterAll(async () => {
  for (const s of sockets) s.disconnect();
  await Promise.all([cloud?.dispose(), plain?.dispose()]);
});

const delay = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface Tokens {
  accessToken: string;
  refreshToken: string;
  email: string;
  password: string;
}

async function api<T>(
  path: string,
  body: unknown,
  token?: string,
  device?: string,
  on = cloud,
): Promise<{ status: number; body: T }> {
  const res = await fetch(`${on.api}${path}`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      ...(token ? { Authorization: `Bearer ${token}`, "X-Velmor-Device": device ?? "probe" } : {}),
    },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: (await res.json()) as T };
}

async function register(on = cloud): Promise<Tokens> {
  const email = `rt-${randomUUID()}@example.test`;
  const password = "correct horse battery";
  const res = await api<Tokens>(
    "/auth/register",
    { name: "Owner", email, password, businessName: "Hall", currency: "EUR" },
    undefined,
    undefined,
    on,
  );
  expect(res.status).toBe(201);
  return { ...res.body, email, password };
}

function tableOps(count: number) {
  return Array.from({ length: count }, (_, i) => {
    const id = randomUUID();
    return {
      entity: "billiard_tables",
      entityId: id,
      operation: "upsert",
      payload: { id, name: `Pool ${i}`, status: "available", light_config: { kind: "mqtt", topic: `hall/${i}` } },
      clientTs: new Date().toISOString(),
      opId: randomUUID(),
    };
  });
}

async function pushTables(tokens: Tokens, count = 1, device = "probe", on = cloud) {
  const res = await api<{ results: { status: string }[] }>(
    "/sync/push",
    { deviceId: device, operations: tableOps(count) },
    tokens.accessToken,
    device,
    on,
  );
  expect(res.status).toBe(200);
}

interface Member {
  socket: Socket;
  updates: Record<string, unknown>[];
  disconnects: string[];
}

// Connects to /sync and joins with the token; a probe push is repeated until the socket hears one.
async function join(accessToken: string, tokens: Tokens): Promise<Member> {
  const socket = io(`${cloud.origin}/sync`, { transports: ["websocket"], reconnection: false, forceNew: true });
  sockets.push(socket);
  const member: Member = { socket, updates: [], disconnects: [] };
  socket.on("sync:update", (u: Record<string, unknown>) => member.updates.push(u));
  socket.on("disconnect", (reason: string) => member.disconnects.push(reason));
  socket.on("connect", () => socket.emit("join_business", { token: accessToken }));
  for (let i = 0; i < 50; i++) {
    await pushTables(tokens);
    await delay(100);
    if (member.updates.length > 0) return member;
  }
  throw new Error("the socket never joined");
}

describe("realtime membership", () => {
  it("ends when the access token expires, and a renewed token joins again", async () => {
    const tokens = await register();
    const joinedAt = Date.now();
    const member = await join(tokens.accessToken, tokens);
    await expect
      .poll(() => member.disconnects, { timeout: ACCESS_TTL_MS + 3000, interval: 50 })
      .toEqual(["io server disconnect"]);
    expect(Date.now() - joinedAt).toBeGreaterThanOrEqual(ACCESS_TTL_MS - 1000);

    // The client renews its token and opens a new channel; the old socket hears nothing more.
    const renewed = await api<Tokens>("/auth/refresh", { refreshToken: tokens.refreshToken });
    expect(renewed.status).toBe(200);
    const fresh = { ...tokens, ...renewed.body };
    const heard = member.updates.length;
    await pushTables(fresh);
    await delay(300);
    expect(member.updates.length).toBe(heard);

    const again = await join(fresh.accessToken, fresh);
    expect(again.socket.connected).toBe(true);
  });

  it("ends at once when reuse of a refresh token revokes the family, and only for that family", async () => {
    const tokens = await register();
    const member = await join(tokens.accessToken, tokens);
    // A second sign-in of the same account is another family: it keeps its room.
    const login = await api<Tokens>("/auth/login", { email: tokens.email, password: tokens.password });
    expect(login.status).toBe(200);
    const other = { ...tokens, ...login.body };
    const bystander = await join(other.accessToken, other);

    expect((await api("/auth/refresh", { refreshToken: tokens.refreshToken })).status).toBe(200);
    await delay(REFRESH_GRACE_MS + 100);
    const reused = await api<{ code: string }>("/auth/refresh", { refreshToken: tokens.refreshToken });
    expect(reused.body.code).toBe("INVALID_REFRESH_TOKEN");
    // Well inside the token's lifetime: the revocation itself ended the membership.
    await expect.poll(() => member.disconnects, { timeout: 1000, interval: 20 }).toEqual(["io server disconnect"]);
    expect(bystander.disconnects).toEqual([]);
    expect(bystander.socket.connected).toBe(true);
  });
});

describe("sockets that never join", () => {
  function raw() {
    const ws = new WebSocket(`ws://127.0.0.1:${cloud.port}/socket.io/?EIO=4&transport=websocket`);
    const frames: string[] = [];
    ws.on("message", (d) => {
      const text = d.toString();
      frames.push(text);
      if (text === "2") ws.send("3"); // answers pings, so only the join time-out can close it
    });
    const opened = new Promise<number>((resolve) => ws.on("open", () => resolve(Date.now())));
    const closed = new Promise<number>((resolve) => ws.on("close", () => resolve(Date.now())));
    return { ws, frames, opened, closed };
  }

  it("closes a socket that never sends CONNECT, and one that connects but never joins", async () => {
    const silent = raw();
    const connected = raw();
    connected.ws.on("open", () => connected.ws.send("40/sync,"));
    for (const s of [silent, connected]) {
      const opened = await s.opened;
      const closedAt = await s.closed;
      expect(closedAt - opened).toBeGreaterThanOrEqual(JOIN_TIMEOUT_MS - 50);
      expect(closedAt - opened).toBeLessThan(JOIN_TIMEOUT_MS + 3000);
    }
    expect(connected.frames.some((f) => f.startsWith("40/sync,"))).toBe(true);
  });
});

describe("large updates", () => {
  it("keeps every frame within maxPayload: a 10,000-operation update goes without its operations", async () => {
    const tokens = await register(plain);
    const ws = new WebSocket(`ws://127.0.0.1:${plain.port}/socket.io/?EIO=4&transport=websocket`);
    const frames: string[] = [];
    ws.on("message", (d) => {
      const text = d.toString();
      frames.push(text);
      if (text.startsWith("0{")) ws.send("40/sync,");
      if (text.startsWith("40/sync,")) ws.send(`42/sync,["join_business",{"token":"${tokens.accessToken}"}]`);
      if (text === "2") ws.send("3");
    });
    const updates = () => frames.filter((f) => f.startsWith('42/sync,["sync:update"'));
    for (let i = 0; i < 50 && updates().length === 0; i++) {
      await pushTables(tokens, 1, "probe", plain);
      await delay(100);
    }
    expect(updates().length).toBeGreaterThan(0);
    const small = JSON.parse(updates().at(-1)!.slice("42/sync,".length))[1];
    expect(small.operations).toHaveLength(1);

    const before = updates().length;
    await pushTables(tokens, 10_000, "bulk", plain);
    await expect.poll(() => updates().length, { timeout: 10_000 }).toBe(before + 1);
    const big = JSON.parse(updates().at(-1)!.slice("42/sync,".length))[1];
    expect(big.senderDeviceId).toBe("bulk");
    expect(big.currentVersion).toMatch(/^\d+$/);
    expect(big.operations).toBeUndefined();
    for (const f of frames) expect(Buffer.byteLength(f)).toBeLessThanOrEqual(MAX_PAYLOAD);
    ws.close();
  });
});
