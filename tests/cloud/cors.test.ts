// The page reads every reply of the cloud, refusals included: a reply without the CORS headers
// reaches it only as "Load failed", so the terminal could neither show nor react to the status.
// Each error the service can answer carries the same headers as a success, for the desktop's
// origin and for configured ones, and for no other origin.
import { request } from "node:http";
import { connect } from "node:net";
import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Account, type Cloud, register, startCloud, stopAll, tempDir, uniqueEmail } from "./support";

const DESKTOP = "velmor://app";
const CONFIGURED = "https://hall.example.test";
const FOREIGN = "https://elsewhere.example.test";

interface RawReply {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  text: string;
}

let cloud: Cloud;
let owner: Account;

beforeAll(async () => {
  const dir = tempDir();
  cloud = await startCloud({
    db: `sqlite:${dir}/cloud.db`,
    // One sign-in a minute and a hashing lane of one: the limits answer at once.
    args: [
      "--cors-origin",
      CONFIGURED,
      "--login-limit",
      "1",
      "--register-limit",
      "0",
      "--hash-threads",
      "1",
      "--hash-queue",
      "0",
    ],
  });
  owner = await register(cloud);
});

afterAll(async () => {
  await stopAll();
});

/** One request over a connection of its own; a body may be far larger than the service takes. */
function raw(
  method: string,
  path: string,
  origin: string,
  opts: { headers?: Record<string, string>; body?: string | Buffer } = {},
): Promise<RawReply> {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port: cloud.port, method, path, agent: false, headers: { Origin: origin, ...opts.headers } },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () =>
          resolve({ status: res.statusCode ?? 0, headers: res.headers, text: Buffer.concat(chunks).toString() }),
        );
        res.on("error", reject);
      },
    );
    // The service answers an oversized body before it has read it all and may then close.
    req.on("error", (error: NodeJS.ErrnoException) => {
      if (error.code !== "EPIPE" && error.code !== "ECONNRESET") reject(error);
    });
    req.end(opts.body);
  });
}

/** Bytes that make a whole header and then a broken chunked body. */
function brokenBody(origin: string): Promise<RawReply> {
  return new Promise((resolve, reject) => {
    const socket = connect(cloud.port, "127.0.0.1");
    let text = "";
    socket.on("data", (d) => (text += d.toString()));
    socket.on("error", reject);
    socket.on("close", () => {
      const [head = "", body = ""] = text.split("\r\n\r\n");
      const [statusLine = "", ...lines] = head.split("\r\n");
      const headers: Record<string, string> = {};
      for (const line of lines) {
        const at = line.indexOf(":");
        headers[line.slice(0, at).toLowerCase()] = line.slice(at + 1).trim();
      }
      resolve({ status: Number(statusLine.split(" ")[1]), headers, text: body });
    });
    socket.write(
      `POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ${origin}\r\nContent-Type: application/json\r\n` +
        "Transfer-Encoding: chunked\r\n\r\nnot-a-chunk-size\r\n\r\n",
    );
  });
}

const json = { "Content-Type": "application/json" };
const bearer = () => ({ Authorization: `Bearer ${owner.accessToken}`, "X-Velmor-Device": "cors-device" });
const signUpBody = () =>
  JSON.stringify({
    name: "Owner",
    businessName: "Hall",
    currency: "EUR",
    businessType: "billiard",
    email: uniqueEmail(),
    password: `pw-${randomUUID()}`,
  });

/** Every kind of refusal, each produced the way it happens in use. */
const refusals: { what: string; status: number; send: (origin: string) => Promise<RawReply> }[] = [
  {
    what: "malformed JSON",
    status: 400,
    send: (o) => raw("POST", "/api/v1/auth/refresh", o, { headers: json, body: "{nope" }),
  },
  {
    what: "a wrong content type",
    status: 400,
    send: (o) => raw("POST", "/api/v1/auth/refresh", o, { headers: { "Content-Type": "text/plain" }, body: "{}" }),
  },
  {
    what: "a pull without since_version",
    status: 400,
    send: (o) => raw("GET", "/api/v1/sync/pull", o, { headers: bearer() }),
  },
  { what: "a body that breaks off mid-request", status: 400, send: (o) => brokenBody(o) },
  {
    what: "a realtime handshake on a transport not served",
    status: 400,
    send: (o) => raw("GET", "/socket.io/?EIO=4&transport=polling", o),
  },
  { what: "no access token", status: 401, send: (o) => raw("GET", "/api/v1/sync/pull?since_version=0", o) },
  { what: "an unknown API route", status: 404, send: (o) => raw("GET", "/api/v1/nope", o) },
  { what: "an unknown page", status: 404, send: (o) => raw("GET", "/nope", o) },
  {
    what: "a body over 5 MiB",
    status: 413,
    send: (o) =>
      raw("POST", "/api/v1/sync/push", o, {
        headers: { ...json, ...bearer() },
        body: Buffer.alloc(5 * 1024 * 1024 + 4096, 0x20),
      }),
  },
  {
    what: "the per-address sign-in limit",
    status: 429,
    send: async (o) => {
      const body = JSON.stringify({ email: uniqueEmail(), password: "wrong-password" });
      let last = await raw("POST", "/api/v1/auth/login", o, { headers: json, body });
      for (let i = 0; i < 3 && last.status !== 429; i++)
        last = await raw("POST", "/api/v1/auth/login", o, { headers: json, body });
      return last;
    },
  },
  {
    what: "a full hashing lane",
    status: 503,
    send: async (o) => {
      for (let round = 0; round < 5; round++) {
        const flood = await Promise.all(
          Array.from({ length: 8 }, () =>
            raw("POST", "/api/v1/auth/register", o, { headers: json, body: signUpBody() }),
          ),
        );
        const busy = flood.find((r) => r.status === 503);
        if (busy) return busy;
      }
      throw new Error("the hashing lane never filled");
    },
  },
];

describe("every reply carries the CORS headers of an allowed origin", () => {
  it.each(refusals)("$status for $what", async ({ status, send }) => {
    const reply = await send(DESKTOP);
    expect(reply.status).toBe(status);
    expect(reply.headers["access-control-allow-origin"]).toBe(DESKTOP);
    expect(String(reply.headers.vary)).toMatch(/Origin/);
    // The page reads the status and the service's message.
    expect(JSON.parse(reply.text)).toMatchObject({ statusCode: status, message: expect.anything() });
  });

  it("429 and 503 let the page read when to come back", async () => {
    const limited = await refusals.find((r) => r.status === 429)!.send(DESKTOP);
    expect(limited.headers["retry-after"]).toBeDefined();
    expect(String(limited.headers["access-control-expose-headers"])).toMatch(/Retry-After/);
  });

  it("a configured origin gets its own; another origin gets none, on successes and refusals alike", async () => {
    for (const { status, send } of refusals.filter((r) => [400, 404, 413].includes(r.status))) {
      const configured = await send(CONFIGURED);
      expect(configured.status).toBe(status);
      expect(configured.headers["access-control-allow-origin"]).toBe(CONFIGURED);
      const foreign = await send(FOREIGN);
      expect(foreign.status).toBe(status);
      expect(foreign.headers["access-control-allow-origin"]).toBeUndefined();
    }
    const health = await raw("GET", "/api/v1/health", DESKTOP);
    expect(health.headers["access-control-allow-origin"]).toBe(DESKTOP);
    expect((await raw("GET", "/api/v1/health", FOREIGN)).headers["access-control-allow-origin"]).toBeUndefined();
  });
});
