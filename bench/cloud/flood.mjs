// A hall's sync while anonymous clients flood registration. One device pushes one table row and
// pulls, one request after the other, first with nothing else running (the baseline, in the same
// run), then while FLOOD_BENCH_CLIENTS (default 16) clients register new accounts in a loop as fast
// as they are answered. The service runs with its usual hashing lane and its per-address limits
// lifted, as if the flood came from many addresses. Prints the p50 and p99 of the sync requests
// in both phases and the ratio of the p99s (target: at most 2), and how the flood was answered.
// The flooding clients run in a process of their own, at the bench's priority; on one small
// machine they take CPU the service would not lose to clients elsewhere: FLOOD_BENCH_NICE=10 runs
// them at a lower priority.
//   node bench/cloud/flood.mjs BUILD/cloud/velmor-cloud [seconds per phase]
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { Agent, request } from "node:http";
import { randomUUID } from "node:crypto";
import { startCloud } from "../../tests/support/cloud-process.mjs";
import { startPostgres } from "./postgres.mjs";

const bin = process.argv[2];
const seconds = Number(process.argv[3] ?? 5);
const clients = Number(process.env.FLOOD_BENCH_CLIENTS ?? 16);
if (!bin) {
  console.error("usage: flood.mjs VELMOR_CLOUD_BIN [seconds]");
  process.exit(2);
}

function call(port, agent, method, path, body, token) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = request(
      {
        host: "127.0.0.1",
        port,
        method,
        path: `/api/v1${path}`,
        agent,
        headers: {
          "Content-Type": "application/json",
          ...(token ? { Authorization: `Bearer ${token}`, "X-Velmor-Device": "counter" } : {}),
        },
      },
      (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on("socket", (s) => s.setNoDelay(true));
    req.on("error", reject);
    req.end(data);
  });
}

const account = () => ({
  name: "Flood",
  email: `${randomUUID()}@flood.test`,
  password: "flood password",
  businessName: "Flood Hall",
  currency: "EUR",
  businessType: "billiard",
});

// The flooding process: node flood.mjs --flood PORT CLIENTS; floods until its stdin closes, then
// prints how its requests were answered.
if (process.argv[2] === "--flood") {
  const [port, count] = [Number(process.argv[3]), Number(process.argv[4])];
  let flooding = true;
  process.stdin.on("end", () => (flooding = false));
  process.stdin.resume();
  const answered = {};
  await Promise.all(
    Array.from({ length: count }, async () => {
      const agent = new Agent({ keepAlive: true, maxSockets: 1 });
      while (flooding) {
        const res = await call(port, agent, "POST", "/auth/register", account()).catch(() => ({ status: "error" }));
        answered[res.status] = (answered[res.status] ?? 0) + 1;
      }
      agent.destroy();
    }),
  );
  console.log(JSON.stringify(answered));
  process.exit(0);
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

// Push one row, then pull from the version before it: the two requests a device makes for a change.
async function syncPhase(port, token) {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  const times = [];
  let version = "0";
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const id = randomUUID();
    const op = {
      entity: "billiard_tables",
      entityId: id,
      operation: "upsert",
      payload: { id, name: "Pool 4", status: "available" },
      clientTs: new Date().toISOString(),
      opId: randomUUID(),
    };
    let t = process.hrtime.bigint();
    const pushed = await call(port, agent, "POST", "/sync/push", { deviceId: "counter", operations: [op] }, token);
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (pushed.status !== 200) throw new Error(`push answered ${pushed.status}`);
    t = process.hrtime.bigint();
    const pulled = await call(port, agent, "GET", `/sync/pull?since_version=${version}`, undefined, token);
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (pulled.status !== 200) throw new Error(`pull answered ${pulled.status}`);
    version = JSON.parse(pulled.text).currentVersion;
  }
  agent.destroy();
  return times.sort((a, b) => a - b);
}

// FLOOD_BENCH_STORES: the stores to run on ("sqlite postgres").
for (const store of (process.env.FLOOD_BENCH_STORES ?? "sqlite postgres").split(/\s+/)) {
  const pg = store === "postgres" ? await startPostgres() : undefined;
  const cloud = await startCloud({
    bin,
    logLimit: 10000,
    ...(pg ? { db: pg.createDatabase() } : {}),
    args: (process.env.FLOOD_BENCH_ARGS ?? "").split(" ").filter(Boolean),
  });
  try {
    const reg = await call(cloud.port, undefined, "POST", "/auth/register", account());
    const token = JSON.parse(reg.text).accessToken;
    await syncPhase(cloud.port, token); // warm-up, not counted
    const rest = await syncPhase(cloud.port, token);

    const niceness = process.env.FLOOD_BENCH_NICE ?? "0";
    const flooder = spawn(
      "nice",
      [
        "-n",
        niceness,
        process.execPath,
        fileURLToPath(import.meta.url),
        "--flood",
        String(cloud.port),
        String(clients),
      ],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    let report = "";
    flooder.stdout.on("data", (d) => (report += d));
    const ended = new Promise((resolve) => flooder.on("exit", resolve));
    await new Promise((r) => setTimeout(r, 500)); // the flood under way before sync is timed
    const flood = await syncPhase(cloud.port, token);
    flooder.stdin.end();
    await ended;
    const answered = Object.entries(JSON.parse(report || "{}"));

    const line = (label, t) =>
      `${label}: p50 ${percentile(t, 50).toFixed(1)} ms, p99 ${percentile(t, 99).toFixed(1)} ms (${t.length} requests)`;
    console.log(`flood ${store} ${line("sync at rest (baseline)", rest)}`);
    console.log(
      `flood ${store} ${line(`sync during ${clients}-client registration flood (flooders at nice ${niceness})`, flood)}`,
    );
    const replies = answered.map(([status, n]) => `${n}× ${status}`).join(", ");
    console.log(
      `flood ${store} registrations answered: ${replies} | p99 ratio flood / rest ${(percentile(flood, 99) / percentile(rest, 99)).toFixed(2)} (target ≤ 2)`,
    );
  } finally {
    await cloud.stop();
    pg?.stop();
  }
}
