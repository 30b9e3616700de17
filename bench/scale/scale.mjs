// Scale-out of velmor-cloud on PostgreSQL: 1, 2 and 4 processes on one database, the same load
// each time. SCALE_BENCH_DEVICES devices (default 100) in 50 businesses, each device pushing one
// row after another (batch 1, one push in flight per device) to a process of its own choosing:
// the devices of one business are spread over the processes, so that its pushes meet on the
// database. Each business also has a realtime socket joined on another process than its first
// device's. Prints, per number of processes, the pushes committed per second, the time from a
// push being sent to its sync:update on that socket (p50, p99, across processes), and the
// scaling factor against one process; then the database's own ceiling in the same run: pgbench
// with as many clients as there are devices, one upsert per transaction.
//   node bench/scale/scale.mjs BUILD/cloud/velmor-cloud [seconds per step]
//   env: SCALE_BENCH_DEVICES (100), SCALE_BENCH_PROCESSES ("1 2 4"), SCALE_BENCH_POOL (16),
//        SCALE_BENCH_ARGS (more flags for every process)
import { Agent, request } from "node:http";
import { randomUUID } from "node:crypto";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import WebSocket from "ws";
import { startCloud } from "../../tests/support/cloud-process.mjs";
import { pgbenchRate, startPostgres } from "../cloud/postgres.mjs";

const bin = process.argv[2];
const seconds = Number(process.argv[3] ?? 5);
const BUSINESSES = 50;
const devices = Number(process.env.SCALE_BENCH_DEVICES ?? 100);
const counts = (process.env.SCALE_BENCH_PROCESSES ?? "1 2 4").split(/\s+/).map(Number);
const pool = Number(process.env.SCALE_BENCH_POOL ?? 16);
// Client threads the devices are shared among (SCALE_BENCH_CLIENT_THREADS): one Node thread
// cannot send pushes as fast as several processes answer them.
const clientThreads = Number(process.env.SCALE_BENCH_CLIENT_THREADS ?? 4);
// Extra flags for every process, e.g. SCALE_BENCH_ARGS="--sync-threads 32".
const extra = (process.env.SCALE_BENCH_ARGS ?? "").split(" ").filter(Boolean);
if (!bin) {
  console.error("usage: scale.mjs VELMOR_CLOUD_BIN [seconds]");
  process.exit(2);
}

// One connection per device, as real devices have.
const agent = new Agent({ keepAlive: true, maxSockets: devices + 8 });
function call(port, path, body, token, device) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = request(
      {
        host: "127.0.0.1",
        port,
        method: "POST",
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
        res.on("end", () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : {} }));
      },
    );
    req.on("socket", (s) => s.setNoDelay(true));
    req.on("error", reject);
    req.end(data);
  });
}

// A realtime socket joined to the business; reports each updated entity id with its arrival.
function listen(port, token, onUpdate) {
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
        for (const op of update.operations ?? []) onUpdate(op.entityId);
      }
    });
  });
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// One client thread: devices first, first + step, ... push one row after another until `end`;
// reports the sendings it counted (from `measureFrom`) every 100 ms and the pushes committed.
async function pushFrom({ ports, halls, first, step: every, measureFrom, end }) {
  const n = ports.length;
  let pushes = 0;
  let batch = [];
  const report = setInterval(() => {
    if (batch.length) parentPort.postMessage({ sent: batch });
    batch = [];
  }, 100);
  const device = async (d) => {
    const token = halls[d % BUSINESSES];
    const port = ports[d % n];
    const id = `dev-${d}`;
    while (Date.now() < end) {
      const key = randomUUID();
      const measuring = Date.now() >= measureFrom;
      if (measuring) batch.push([key, performance.timeOrigin + performance.now()]);
      const res = await call(
        port,
        "/sync/push",
        {
          deviceId: id,
          operations: [
            {
              entity: "billiard_tables",
              entityId: key,
              operation: "upsert",
              payload: { id: key, name: "Pool", status: "available" },
              clientTs: new Date().toISOString(),
              opId: randomUUID(),
            },
          ],
        },
        token,
        id,
      );
      if (res.status !== 200) throw new Error(`push answered ${res.status}`);
      if (measuring) pushes++;
    }
  };
  const mine = [];
  for (let d = first; d < devices; d += every) mine.push(device(d));
  await Promise.all(mine);
  clearInterval(report);
  if (batch.length) parentPort.postMessage({ sent: batch });
  parentPort.postMessage({ pushes });
}

if (!isMainThread) {
  await pushFrom(workerData);
  agent.destroy();
  process.exit(0);
}

async function step(pg, n) {
  const db = pg.createDatabase();
  // The first one migrates; the others find the schema made.
  const clouds = [await startCloud({ bin, db, args: ["--db-pool", String(pool), ...extra], logLimit: 10000 })];
  clouds.push(
    ...(await Promise.all(
      Array.from({ length: n - 1 }, () =>
        startCloud({ bin, db, args: ["--db-pool", String(pool), ...extra], logLimit: 10000 }),
      ),
    )),
  );
  try {
    const halls = [];
    for (let b = 0; b < BUSINESSES; b++) {
      const reg = await call(clouds[b % n].port, "/auth/register", {
        name: "Bench",
        email: `${randomUUID()}@scale.test`,
        password: "bench password",
        businessName: `Hall ${b}`,
        currency: "EUR",
        businessType: "billiard",
      });
      if (reg.status !== 201) throw new Error(`register answered ${reg.status}`);
      halls.push(reg.body.accessToken);
    }
    // Device d belongs to business d % 50 and talks to process d % n; the business's socket
    // sits on the process after its first device's. Times are the epoch's milliseconds, so that
    // the client threads' sendings and this thread's arrivals compare.
    const now = () => performance.timeOrigin + performance.now();
    const sent = new Map(); // entity id -> sent at
    const arrived = new Map(); // entity id -> arrived at, for updates that overtook their sending's report
    const latencies = [];
    let counting = false;
    const onUpdate = (id, at) => {
      if (!counting) return;
      const t = sent.get(id);
      if (t === undefined) return void arrived.set(id, at);
      sent.delete(id);
      latencies.push(at - t);
    };
    const onSent = (id, at) => {
      const a = arrived.get(id);
      if (a === undefined) return void sent.set(id, at);
      arrived.delete(id);
      latencies.push(a - at);
    };
    const sockets = await Promise.all(
      halls.map((token, b) => listen(clouds[(b + 1) % n].port, token, (id) => onUpdate(id, now()))),
    );
    await delay(300);
    const threads = Math.min(clientThreads, devices);
    // The first second warms up (connections, prepared statements); the rest is counted.
    const measureFrom = Date.now() + 1000;
    const end = measureFrom + seconds * 1000;
    setTimeout(() => (counting = true), Math.max(0, measureFrom - Date.now() - 50));
    const counts = await Promise.all(
      Array.from({ length: threads }, (_, t) => {
        const worker = new Worker(new URL(import.meta.url), {
          argv: process.argv.slice(2),
          workerData: { ports: clouds.map((c) => c.port), halls, first: t, step: threads, measureFrom, end },
        });
        return new Promise((resolve, reject) => {
          worker.on("message", (m) => {
            if (m.sent) for (const [id, at] of m.sent) onSent(id, at);
            if (m.pushes !== undefined) resolve(m.pushes);
          });
          worker.once("error", reject);
          worker.once("exit", (code) => code !== 0 && reject(new Error(`client thread exited with ${code}`)));
        });
      }),
    );
    const pushes = counts.reduce((x, y) => x + y, 0);
    const started = measureFrom;
    const rate = pushes / ((Date.now() - started) / 1000);
    await delay(1000);
    const lost = sent.size;
    counting = false;
    latencies.sort((a, b) => a - b);
    for (const ws of sockets) ws.terminate();
    return { n, rate, p50: percentile(latencies, 50), p99: percentile(latencies, 99), lost };
  } finally {
    await Promise.all(clouds.map((c) => c.stop()));
  }
}

const pg = await startPostgres({ maxConnections: Math.max(100, 4 * (pool + 2) + devices + 20) });
try {
  console.log(
    `scale-out: ${devices} devices in ${BUSINESSES} businesses, batch 1, ${seconds} s per step, ${pool} connections per process${extra.length ? `, ${extra.join(" ")}` : ""}`,
  );
  const rows = [];
  for (const n of counts) {
    const r = await step(pg, n);
    rows.push(r);
    const one = rows[0].rate;
    console.log(
      `processes ${String(n).padStart(2)}: ${r.rate.toFixed(1).padStart(8)} pushes/s | scaling ${(r.rate / one).toFixed(2)}x` +
        ` | push sent -> update on another process p50 ${r.p50.toFixed(1)} ms p99 ${r.p99.toFixed(1)} ms | updates missing ${r.lost}`,
    );
  }
  const ceiling = pgbenchRate(pg, {
    clients: devices,
    batch: 1,
    seconds,
    payload: JSON.stringify({ id: randomUUID(), name: "Pool", status: "available" }),
  });
  const best = Math.max(...rows.map((r) => r.rate));
  console.log(
    `database ceiling (pgbench, ${devices} clients, one upsert per transaction): ${ceiling.toFixed(1)} tps | best step / ceiling ${(best / ceiling).toFixed(2)}`,
  );
} finally {
  pg.stop();
  agent.destroy();
}
