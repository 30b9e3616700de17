// Push throughput of velmor-cloud: operations committed per second in batches of 1 and 100, on
// SQLite and on PostgreSQL, with many devices pushing at once (PUSH_BENCH_DEVICES, default 50,
// five to a hall; each device on its own keep-alive connection, one push in flight at a time).
// Baseline, measured in the same run on the same engine with the same durability: the same rows
// committed straight into the database, one transaction per batch. On SQLite that is one writer
// (better-sqlite3): concurrent SQLite writers take turns, so more of them commit no faster. On
// PostgreSQL it is pgbench with as many clients as there are devices. The ratio is service /
// baseline.
//   node bench/cloud/push.mjs BUILD/cloud/velmor-cloud [seconds]
import { mkdtempSync, rmSync } from "node:fs";
import { Agent, request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import Database from "better-sqlite3";
import { startCloud } from "../../tests/support/cloud-process.mjs";
import { pgbenchRate, startPostgres } from "./postgres.mjs";

const bin = process.argv[2];
const seconds = Number(process.argv[3] ?? 5);
const devices = Number(process.env.PUSH_BENCH_DEVICES ?? 50);
const devicesPerHall = Number(process.env.PUSH_BENCH_DEVICES_PER_HALL ?? 5);
// Client threads the devices are shared among (PUSH_BENCH_CLIENT_THREADS).
const clientThreads = Number(process.env.PUSH_BENCH_CLIENT_THREADS ?? 4);
if (!bin) {
  console.error("usage: push.mjs VELMOR_CLOUD_BIN [seconds]");
  process.exit(2);
}

const row = () => ({
  id: randomUUID(),
  name: "Pool 4",
  status: "available",
  hourly_rate: 1500,
  light_config: { kind: "mqtt", topic: "hall/4" },
});

// One connection per device, as real devices have.
const agent = new Agent({ keepAlive: true, maxSockets: devices });
function call(port, method, path, body, token, device = "bench") {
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
          ...(token ? { Authorization: `Bearer ${token}`, "X-Velmor-Device": device } : {}),
        },
      },
      (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
      },
    );
    req.on("socket", (s) => s.setNoDelay(true));
    req.on("error", reject);
    req.end(data);
  });
}

// One client thread: devices first, first + step, ... push until the time is up; posts the number
// of operations committed.
async function pushFrom({ port, batch, tokens, seconds: secs, first, step }) {
  let ops = 0;
  const end = Date.now() + secs * 1000;
  const device = async (d) => {
    const deviceId = `bench-${d}`;
    const token = tokens[Math.floor(d / devicesPerHall)];
    while (Date.now() < end) {
      const operations = Array.from({ length: batch }, () => {
        const r = row();
        return {
          entity: "billiard_tables",
          entityId: r.id,
          operation: "upsert",
          payload: r,
          clientTs: new Date().toISOString(),
          opId: randomUUID(),
        };
      });
      const res = await call(port, "POST", "/sync/push", { deviceId, operations }, token, deviceId);
      if (res.status !== 200) throw new Error(`push answered ${res.status}`);
      if (res.body.results.some((r) => r.status !== "applied")) throw new Error("push did not apply every operation");
      ops += batch;
    }
  };
  const mine = [];
  for (let d = first; d < devices; d += step) mine.push(device(d));
  await Promise.all(mine);
  return ops;
}

if (!isMainThread) {
  parentPort.postMessage(await pushFrom(workerData));
  agent.destroy();
  process.exit(0);
}

async function serviceRate(db, batch) {
  // The service logs a line per request: only the tail is kept, for a failure's message.
  const cloud = await startCloud({
    bin,
    db,
    logLimit: 10000,
    args: (process.env.PUSH_BENCH_ARGS ?? "").split(" ").filter(Boolean),
  });
  const halls = Math.ceil(devices / devicesPerHall);
  const tokens = [];
  for (let h = 0; h < halls; h++) {
    const reg = await call(cloud.port, "POST", "/auth/register", {
      name: "Bench",
      email: `${randomUUID()}@bench.test`,
      password: "bench password",
      businessName: `Bench Hall ${h}`,
      currency: "EUR",
      businessType: "billiard",
    });
    if (reg.status !== 201) throw new Error(`register answered ${reg.status}`);
    tokens.push(reg.body.accessToken);
  }
  // The devices are shared among client threads, so that the clients' own JSON and HTTP work
  // (one Node thread is not enough for thousands of requests a second) does not set the pace.
  const threads = Math.min(clientThreads, devices);
  const started = Date.now();
  const counts = await Promise.all(
    Array.from({ length: threads }, (_, t) => {
      const worker = new Worker(new URL(import.meta.url), {
        argv: process.argv.slice(2),
        workerData: { port: cloud.port, batch, tokens, seconds, first: t, step: threads },
      });
      return new Promise((resolve, reject) => {
        worker.once("message", resolve);
        worker.once("error", reject);
        worker.once("exit", (code) => code !== 0 && reject(new Error(`client thread exited with ${code}`)));
      });
    }),
  );
  const ops = counts.reduce((a, b) => a + b, 0);
  const rate = ops / ((Date.now() - started) / 1000);
  await cloud.stop();
  return rate;
}

function sqliteBaseline(path, batch) {
  const db = new Database(path);
  db.pragma("journal_mode = WAL");
  db.pragma("synchronous = FULL");
  db.exec(
    "CREATE TABLE rows (business_id TEXT, entity TEXT, entity_id TEXT, payload TEXT, version INTEGER, PRIMARY KEY (business_id, entity, entity_id))",
  );
  const insert = db.prepare(
    "INSERT INTO rows VALUES ('b', 'billiard_tables', ?, ?, ?) ON CONFLICT DO UPDATE SET payload = excluded.payload, version = excluded.version",
  );
  let version = 0;
  const commit = db.transaction((rows) => {
    for (const r of rows) insert.run(r.id, JSON.stringify(r), ++version);
  });
  const end = Date.now() + seconds * 1000;
  const started = Date.now();
  let ops = 0;
  while (Date.now() < end) {
    commit(Array.from({ length: batch }, row));
    ops += batch;
  }
  db.close();
  return ops / ((Date.now() - started) / 1000);
}

function pgBaseline(pg, batch) {
  return pgbenchRate(pg, { clients: devices, batch, seconds, payload: JSON.stringify(row()) });
}

// PUSH_BENCH_STORES="sqlite" (or "postgres") runs one engine only, PUSH_BENCH_BATCHES="1" one size.
const stores = (process.env.PUSH_BENCH_STORES ?? "sqlite postgres").split(/\s+/);
const batches = (process.env.PUSH_BENCH_BATCHES ?? "1 100").split(/\s+/).map(Number);
function report(store, batch, svc, base) {
  console.log(
    `push ${store.padEnd(8)} batch ${String(batch).padStart(3)}, ${devices} devices: ${svc.toFixed(1).padStart(8)} ops/s committed` +
      ` | baseline (direct commit): ${base.toFixed(1).padStart(8)} ops/s | ratio ${(svc / base).toFixed(2)}`,
  );
}
const dir = mkdtempSync(join(tmpdir(), "velmor-bench-"));
try {
  if (stores.includes("sqlite")) {
    for (const batch of batches) {
      const base = sqliteBaseline(join(dir, `base-${batch}.db`), batch);
      const svc = await serviceRate(`sqlite:${join(dir, `svc-${batch}.db`)}`, batch);
      report("sqlite", batch, svc, base);
    }
  }
  if (stores.includes("postgres")) {
    const pg = await startPostgres();
    try {
      for (const batch of batches) {
        const base = pgBaseline(pg, batch);
        const svc = await serviceRate(pg.createDatabase(), batch);
        report("postgres", batch, svc, base);
      }
    } finally {
      pg.stop();
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
  agent.destroy();
}
