// A connection that dies without a word (a router that lost its state) is noticed by both ends
// within the heartbeat's two periods, with the service's defaults, so that a terminal opens a new
// channel and pulls within seconds instead of sitting on a dead socket for most of a minute.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { io, type Socket } from "socket.io-client";
import WebSocket from "ws";
import { type Link, startLink } from "../convergence/link";
import { type Account, type Cloud, register, startCloud } from "./realtime-support";

let cloud: Cloud;
let link: Link;
let account: Account;
const sockets: Socket[] = [];

beforeAll(async () => {
  cloud = await startCloud();
  link = await startLink(() => cloud.port);
  account = await register(cloud, "heartbeat");
});

afterAll(async () => {
  for (const s of sockets) s.disconnect();
  await link?.close();
  await cloud?.stop();
});

/** A joined socket.io client (the library the desktop uses) through the link. */
async function joinedThroughLink(): Promise<{ socket: Socket; reasons: { reason: string; at: number }[] }> {
  const socket = io(`http://127.0.0.1:${link.port}/sync`, {
    transports: ["websocket"],
    reconnection: false,
    forceNew: true,
  });
  sockets.push(socket);
  const reasons: { reason: string; at: number }[] = [];
  socket.on("disconnect", (reason) => reasons.push({ reason, at: Date.now() }));
  await new Promise<void>((resolve, reject) => {
    socket.once("connect", () => resolve());
    socket.once("connect_error", reject);
  });
  socket.emit("join_business", { token: account.accessToken });
  return { socket, reasons };
}

describe("the realtime heartbeat", () => {
  it("is 4 s and 4 s unless configured", async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${cloud.port}/socket.io/?EIO=4&transport=websocket`);
    const open = await new Promise<string>((resolve, reject) => {
      ws.once("message", (data) => resolve(String(data)));
      ws.once("error", reject);
    });
    ws.close();
    expect(open.startsWith("0")).toBe(true);
    expect(JSON.parse(open.slice(1))).toMatchObject({ pingInterval: 4000, pingTimeout: 4000 });
  });

  it("lets both ends drop a silently dead connection within its two periods; a new one works once the network is back", async () => {
    const { reasons } = await joinedThroughLink();
    const loggedBefore = cloud.log().split("pong is late").length;
    const cutAt = Date.now();
    link.cut("silent");
    await expect.poll(() => reasons.length, { timeout: 15000, interval: 100 }).toBe(1);
    expect(reasons[0]!.reason).toBe("ping timeout");
    // Within the two periods and some slack for a busy machine; the contract's old 25 s and 20 s
    // took three quarters of a minute.
    expect(reasons[0]!.at - cutAt).toBeLessThan(12000);
    await expect.poll(() => cloud.log().split("pong is late").length, { timeout: 5000 }).toBe(loggedBefore + 1);

    link.restore();
    const again = await joinedThroughLink();
    expect(again.socket.connected).toBe(true);
  });

  it("a connection cut with a close is noticed at once", async () => {
    const { reasons } = await joinedThroughLink();
    link.cut("close");
    await expect.poll(() => reasons.map((r) => r.reason), { timeout: 3000, interval: 20 }).toEqual(["transport close"]);
    link.restore();
  });
});
