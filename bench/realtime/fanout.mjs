// Realtime fan-out: C clients in B businesses over raw WebSockets speaking Engine.IO/Socket.IO;
// every second each business gets one push, and the time from the push's reply (and from its
// sending) to each client's sync:update is recorded. The same load runs against velmor-cloud, on
// SQLite and on PostgreSQL, and against the reference Node socket.io server, which commits each
// push durably before it answers (better-sqlite3, synchronous=FULL), and the ratios are printed.
//
//   node bench/realtime/fanout.mjs VELMOR_CLOUD_BIN
//   env: VELMOR_BENCH_BUSINESSES (500), VELMOR_BENCH_CLIENTS (2000), VELMOR_BENCH_SECONDS (60),
//        VELMOR_BENCH_STORES ("sqlite postgres"), VELMOR_BENCH_ARGS (more flags for the service)
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { randomUUID } from "node:crypto";
import { Agent, request } from "node:http";
import WebSocket from "ws";
import { startCloud } from "../../tests/support/cloud-process.mjs";
import { startPostgres } from "../cloud/postgres.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const cloudBin = process.argv[2] ?? process.env.VELMOR_CLOUD_BIN;
const BUSINESSES = Number(process.env.VELMOR_BENCH_BUSINESSES ?? 500);
const CLIENTS = Number(process.env.VELMOR_BENCH_CLIENTS ?? 2000);
const SECONDS = Number(process.env.VELMOR_BENCH_SECONDS ?? 60);
if (!cloudBin) throw new Error("usage: fanout.mjs VELMOR_CLOUD_BIN");

const agent = new Agent({ keepAlive: true, maxSockets: 64 });

// A kept-alive socket that the server closed just as a request went out is retried once.
async function postJson(url, headers, body) {
  try {
    return await postJsonOnce(url, headers, body);
  } catch (e) {
    if (e.code !== "ECONNRESET") throw e;
    return postJsonOnce(url, headers, body);
  }
}

function postJsonOnce(url, headers, body) {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const req = request(
      url,
      {
        method: "POST",
        agent,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text), ...headers },
      },
      (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (data += chunk));
        res.on("end", () => resolve({ status: res.statusCode, body: data }));
      },
    );
    req.on("error", reject);
    req.end(text);
  });
}
const delay = (ms) => new Promise((r) => setTimeout(r, ms));

function rssBytes(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) * 1024 : NaN;
}

// The reference server, started like the service: it prints the same "listening on" line.
async function startReference() {
  const child = spawn(process.execPath, [join(here, "reference-server.mjs")], { stdio: ["ignore", "ignore", "pipe"] });
  let output = "";
  const port = await new Promise((resolve, reject) => {
    child.stderr.on("data", (chunk) => {
      output += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(output);
      if (m) resolve(Number(m[1]));
      if (output.length > 1e5) output = output.slice(-1e4); // the log runs on; keep only a tail
    });
    child.once("exit", (code) => reject(new Error(`reference server exited with ${code}: ${output}`)));
  });
  return {
    pid: child.pid,
    port,
    stop: async () => {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    },
  };
}

async function mapLimit(items, limit, fn) {
  const out = new Array(items.length);
  let next = 0;
  await Promise.all(
    Array.from({ length: limit }, async () => {
      while (next < items.length) {
        const i = next++;
        out[i] = await fn(items[i], i);
      }
    }),
  );
  return out;
}

async function register(origin, i) {
  const res = await postJson(
    `${origin}/api/v1/auth/register`,
    {},
    {
      name: `Owner ${i}`,
      email: `bench-${i}-${randomUUID()}@example.test`,
      password: "correct horse battery",
      businessName: `Hall ${i}`,
      currency: "EUR",
      businessType: "billiard",
    },
  );
  if (res.status !== 201) throw new Error(`register: ${res.status} ${res.body}`);
  const body = JSON.parse(res.body);
  return { token: body.accessToken, business: body.business.id };
}

async function push(origin, account, key) {
  const sentAt = performance.now();
  const res = await postJson(
    `${origin}/api/v1/sync/push`,
    { Authorization: `Bearer ${account.token}`, "X-Velmor-Device": "bench-pusher" },
    {
      deviceId: "bench-pusher",
      operations: [
        {
          entity: "billiard_tables",
          entityId: key,
          operation: "upsert",
          payload: { id: key, name: "Bench table", status: "available" },
          clientTs: new Date().toISOString(),
          opId: randomUUID(),
        },
      ],
    },
  );
  if (res.status !== 200) throw new Error(`push: ${res.status} ${res.body}`);
  return { sentAt, repliedAt: performance.now() };
}

// One device: answers pings, joins its business, reports every sync:update by entity id.
function connect(port, token, onUpdate) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`, {
      perMessageDeflate: false,
    });
    ws.on("error", reject);
    ws.on("message", (data) => {
      const text = data.toString();
      if (text === "2") return ws.send("3");
      if (text.startsWith("0{")) return ws.send("40/sync,");
      if (text.startsWith("40/sync,")) {
        ws.send(`42/sync,${JSON.stringify(["join_business", { token }])}`);
        return resolve(ws);
      }
      if (text.startsWith("42/sync,")) {
        const [, update] = JSON.parse(text.slice(8));
        for (const op of update.operations) onUpdate(op.entityId, performance.now());
      }
    });
  });
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function measure(name, server) {
  const { pid, port } = server;
  const origin = `http://127.0.0.1:${port}`;
  try {
    const accounts = await mapLimit([...Array(BUSINESSES).keys()], 4, (i) => register(origin, i));
    // The store warms up before the idle sample, so that its growth is not counted per connection.
    await mapLimit(accounts, 32, (a) => push(origin, a, randomUUID()));
    await delay(500);
    const rssIdle = rssBytes(pid);

    const received = new Map(); // entity id -> receipt times
    const onUpdate = (key, at) => {
      const list = received.get(key);
      if (list) list.push(at);
    };
    const sockets = await mapLimit([...Array(CLIENTS).keys()], 50, (i) =>
      connect(port, accounts[i % BUSINESSES].token, onUpdate),
    );
    // Joins finish out of band: warm up until every client has had one update.
    for (let round = 0; round < 20; round++) {
      const keys = accounts.map(() => randomUUID());
      for (const k of keys) received.set(k, []);
      await mapLimit(accounts, 32, (a, i) => push(origin, a, keys[i]));
      await delay(500);
      const counts = accounts.map((_, i) => received.get(keys[i]).length);
      for (const k of keys) received.delete(k);
      const expected = accounts.map((_, i) => Math.floor(CLIENTS / BUSINESSES) + (i < CLIENTS % BUSINESSES ? 1 : 0));
      if (counts.every((c, i) => c >= expected[i])) break;
      if (round === 19) throw new Error(`${name}: not every client joined`);
    }
    await delay(500);
    const rssJoined = rssBytes(pid);

    const latencies = [];
    const fromSend = [];
    let missing = 0;
    const pending = [];
    for (let s = 0; s < SECONDS; s++) {
      const secondStart = performance.now();
      for (let i = 0; i < accounts.length; i++) {
        const key = randomUUID();
        received.set(key, []);
        pending.push(push(origin, accounts[i], key).then((times) => ({ key, ...times, business: i })));
        // Spread the second's pushes evenly.
        const due = secondStart + ((i + 1) * 1000) / accounts.length;
        const wait = due - performance.now();
        if (wait > 1) await delay(wait);
      }
    }
    const done = await Promise.all(pending);
    await delay(2000);
    for (const { key, sentAt, repliedAt, business } of done) {
      const want = Math.floor(CLIENTS / BUSINESSES) + (business < CLIENTS % BUSINESSES ? 1 : 0);
      const got = received.get(key);
      missing += Math.max(0, want - got.length);
      // An update may overtake the push's reply: it is then counted as no delay at all.
      for (const at of got) {
        latencies.push(Math.max(0, at - repliedAt));
        fromSend.push(at - sentAt);
      }
    }
    latencies.sort((a, b) => a - b);
    fromSend.sort((a, b) => a - b);
    for (const ws of sockets) ws.terminate();
    return {
      name,
      p50: percentile(latencies, 50),
      p99: percentile(latencies, 99),
      sendP50: percentile(fromSend, 50),
      sendP99: percentile(fromSend, 99),
      deliveries: latencies.length,
      missing,
      perConnection: (rssJoined - rssIdle) / CLIENTS,
    };
  } finally {
    await server.stop();
  }
}

function show(r) {
  console.log(
    `${r.name.padEnd(16)} reply->update p50 ${r.p50.toFixed(2)} ms  p99 ${r.p99.toFixed(2)} ms  ` +
      `push sent->update p50 ${r.sendP50.toFixed(2)} ms  p99 ${r.sendP99.toFixed(2)} ms  ` +
      `memory/connection ${(r.perConnection / 1024).toFixed(1)} KiB  deliveries ${r.deliveries}  missing ${r.missing}`,
  );
}

console.log(
  `realtime fan-out: ${CLIENTS} clients in ${BUSINESSES} businesses, one push per business per second for ${SECONDS} s`,
);
// VELMOR_BENCH_STORES: the service's stores to run ("sqlite postgres"). The reference commits to
// SQLite (synchronous=FULL) in both: on PostgreSQL the service also pays its trips to the server.
const stores = (process.env.VELMOR_BENCH_STORES ?? "sqlite postgres").split(/\s+/);
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : "n/a");
for (const store of stores) {
  const pg = store === "postgres" ? await startPostgres() : undefined;
  // The service logs a line per request: only the tail is kept, for a failure's message.
  const cloud = await startCloud({
    bin: cloudBin,
    logLimit: 10000,
    args: (process.env.VELMOR_BENCH_ARGS ?? "").split(" ").filter(Boolean),
    ...(pg ? { db: pg.createDatabase() } : {}),
  });
  try {
    const ours = await measure(`velmor-cloud (${store})`, {
      pid: cloud.pid,
      port: cloud.port,
      stop: () => cloud.dispose(),
    });
    show(ours);
    const reference = await measure("node socket.io", await startReference());
    show(reference);
    console.log(
      `ratio (${store}) reply->update p50 ${ratio(ours.p50, reference.p50)}  p99 ${ratio(ours.p99, reference.p99)} (target <= 0.5)  ` +
        `push sent->update p50 ${ratio(ours.sendP50, reference.sendP50)} (target <= 1.5)  p99 ${ratio(ours.sendP99, reference.sendP99)} (target <= 2)  ` +
        `memory/connection ${ratio(ours.perConnection, reference.perConnection)} (target <= 0.5)`,
    );
  } finally {
    await cloud.dispose();
    pg?.stop();
  }
}
