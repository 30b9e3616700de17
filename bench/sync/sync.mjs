// Sync benchmarks of the desktop program, driven through WebKitWebDriver on the real binary
// (run.sh puts it on a virtual screen):
//
// 1. apply: the page's pull path (sync engine → applicator → one `plugin:sql|batch` in
//    savepoints mode) takes 10,000 operations from a small fake pull server, against the very
//    statements the page sent to the bridge run natively on a copy of the same database
//    (velmor_bench_sync_native: the system SQLite, the bridge's value binding, one transaction).
// 2. end game: records.endSession while signed in to a real velmor-cloud (ledger row, session,
//    table and their outbox entries in one batch) against one single-row INSERT through
//    store.execute, both through the bridge in the same run.
// 3. first sync: a new terminal signs in to a real velmor-cloud holding a hall of 20 tables,
//    100,000 finished games with their ledger rows and 5,000 bookings; the time until its tables
//    are there and until it holds everything, against inserting the same rows natively in one
//    transaction (velmor_bench_sync_native, plain INSERTs).
// 4. catch-up: a terminal that was offline for 1,500 games reconnects; the time until the cloud
//    holds them all (its outbox is empty) and until a second terminal, connected meanwhile, does.
//
//   node bench/sync/sync.mjs BUILD_DIR
// Prints figures and ratios; exits non-zero only when a measurement could not run.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { join, resolve } from "node:path";
import { desktopEnvironment, launchDesktop, makeXdgDirs, quitDesktop } from "../../e2e/lib/desktop-launch.mjs";
import { startCloud } from "../../tests/support/cloud-process.mjs";
import { scratch, waitFor } from "../lib/harness.mjs";

const build = resolve(process.argv[2] ?? "build");
const billiard = join(build, "host", "velmor-billiard");
const native = join(build, "bench", "sync", "velmor_bench_sync_native");
const OPS = Number(process.env.VELMOR_BENCH_PULL_OPS ?? 10000);
const APPLY_ROUNDS = Number(process.env.VELMOR_BENCH_PULL_ROUNDS ?? 3);
const BLOCK = Number(process.env.VELMOR_BENCH_WRITE_BLOCK ?? 20);
const BLOCKS = Number(process.env.VELMOR_BENCH_WRITE_BLOCKS ?? 15);
const HALL_GAMES = Number(process.env.VELMOR_BENCH_HALL_GAMES ?? 100000);
const HALL_BOOKINGS = Number(process.env.VELMOR_BENCH_HALL_BOOKINGS ?? 5000);
const HALL_TABLES = 20;
const OFFLINE_GAMES = Number(process.env.VELMOR_BENCH_OFFLINE_GAMES ?? 1500);

const { work } = scratch("velmor-bench-sync-");

// ---------------------------------------------------------------------------
// The program under WebDriver

/**
 * Starts WebKitWebDriver with fresh XDG folders and, through a session, the program. The
 * database lives under `configRoot` (XDG_CONFIG_HOME) when one is given.
 */
async function launch(name, configRoot) {
  const xdg = makeXdgDirs(join(work, name), configRoot);
  const launched = await launchDesktop({ env: desktopEnvironment({ xdg }), binary: billiard, scriptTimeoutMs: 600000 });
  const { driver, webDriver } = launched;
  let quit = false;
  const app = {
    driver,
    log: () => webDriver.output(),
    script: (body, ...args) => driver.executeScript(body, ...args),
    async quit() {
      if (quit) return;
      quit = true;
      await quitDesktop(launched);
    },
  };
  await waitDatabase(app);
  return app;
}

async function waitDatabase(app) {
  const state = await waitFor(
    () =>
      app
        .script("return document.documentElement.getAttribute('data-velmor-db');")
        .then((s) => (s === "ready" || s === "failed" ? s : undefined)),
    "the database gate",
  );
  if (state !== "ready") throw new Error(`the database did not open:\n${app.log()}`);
}

/** Runs `body` in the page as an async function of `h` (the page's automation modules) and `args`. */
async function inPage(app, body, args = {}) {
  const outcome = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = arguments[0];
     Promise.resolve(window.__velmorAutomation)
       .then(async (h) => { if (!h) throw new Error("no automation hooks"); ${body} })
       .then((value) => done({ ok: true, value: value === undefined ? null : value }),
             (error) => done({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }));`,
    args,
  );
  if (!outcome.ok) throw new Error(outcome.error);
  return outcome.value;
}

async function pointAt(app, apiBase) {
  await app.script(
    "localStorage.setItem('velmor-billiard-server', arguments[0]); window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);",
    apiBase,
  );
  await waitFor(
    () => app.script("return document.readyState === 'complete' && !window.__velmorOldPage;"),
    "the page to load again",
  );
  await waitDatabase(app);
}

const median = (values) => {
  const v = [...values].sort((x, y) => x - y);
  return v.length === 0 ? NaN : v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const fixed = (n, digits = 2) => (Number.isFinite(n) ? n.toFixed(digits) : "n/a");

// ---------------------------------------------------------------------------
// 1. Applying pulled operations

/**
 * One pull reply of `OPS` upserts of new rows, as the cloud sends them (snake_case payloads
 * holding the whole row): tables and tariffs, then games on those tables, bookings and the
 * ledger. Every round has its own ids.
 */
function pullReply(round) {
  const business = "b0000000-0000-4000-8000-000000000001";
  const at = "2026-12-14T10:00:00.000Z";
  const operations = [];
  let version = (round - 1) * OPS;
  const op = (entity, payload) =>
    operations.push({
      entity,
      entityId: payload.id,
      operation: "upsert",
      payload,
      clientTs: at,
      opId: randomUUID(),
      version: String(++version),
    });
  const share = (fraction) => Math.round(OPS * fraction);
  const tables = [];
  for (let i = 0; i < share(0.01); i++) {
    const id = randomUUID();
    tables.push(id);
    op("billiard_tables", {
      id,
      business_id: business,
      name: `R${round} table ${i}`,
      type: "pool",
      status: "idle",
      light_is_on: 0,
      light_driver: null,
      light_config: null,
      sort_order: i,
      is_active: 1,
      created_at: at,
      updated_at: at,
    });
  }
  for (let i = 0; i < share(0.005); i++) {
    op("billiard_tariffs", {
      id: randomUUID(),
      business_id: business,
      name: `R${round} tariff ${i}`,
      duration_minutes: 60,
      price: 12.5,
      sort_order: i,
      created_at: at,
      updated_at: at,
    });
  }
  for (let i = 0; i < share(0.4); i++) {
    op("billiard_sessions", {
      id: randomUUID(),
      business_id: business,
      table_id: tables[i % tables.length],
      tariff_id: null,
      started_at: at,
      ended_at: at,
      duration_minutes: 60,
      rate_per_hour: 12.5,
      amount: 12.5,
      payment_method: "cash",
      counterparty_id: null,
      note: null,
      finance_transaction_id: null,
      scheduled_end_at: null,
      is_unlimited: 1,
      created_at: at,
      updated_at: at,
    });
  }
  for (let i = 0; i < share(0.085); i++) {
    op("billiard_reservations", {
      id: randomUUID(),
      business_id: business,
      table_id: tables[i % tables.length],
      client_name: "Guest",
      client_phone: null,
      reserved_from: at,
      reserved_until: at,
      tariff_id: null,
      status: "pending",
      note: null,
      created_at: at,
      updated_at: at,
    });
  }
  while (operations.length < OPS) {
    op("finance_transactions", {
      id: randomUUID(),
      business_id: business,
      type: "income",
      category: "service",
      amount: 12.5,
      amount_subunits: 1250,
      date: "2026-12-14",
      description: "Billiard",
      created_at: at,
      updated_at: at,
    });
  }
  return { operations, currentVersion: String(version) };
}

/** Serves GET /api/v1/sync/pull with the reply set for the round, and takes the page's captured statements. */
async function startFakePull() {
  const state = { reply: "{}", captured: [] };
  const server = createServer((req, res) => {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Headers", "*");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    if (req.method === "OPTIONS") return void res.writeHead(204).end();
    if (req.method === "GET" && req.url.startsWith("/api/v1/sync/pull")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      // A pull from the reply's own version finds nothing more, as from the cloud: the engine
      // asks again after a reply this full.
      const since = new URL(req.url, "http://x").searchParams.get("since_version");
      const current = state.reply === "{}" ? undefined : JSON.parse(state.reply).currentVersion;
      if (since !== null && since === current)
        return void res.end(JSON.stringify({ operations: [], currentVersion: current }));
      return void res.end(state.reply);
    }
    if (req.method === "POST" && req.url === "/capture") {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        state.captured.push(Buffer.concat(chunks).toString("utf8"));
        res.writeHead(204).end();
      });
      return;
    }
    res.writeHead(404, { "Content-Type": "application/json" }).end('{"statusCode":404,"message":"Not Found"}');
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { state, origin, close: () => new Promise((r) => server.close(r)) };
}

// Wraps the page's shared store so every batch is timed and its statements kept for the native run.
const WRAP_BATCH = `
const db = await h.store.openLocalStore();
window.__benchBatches = [];
if (!db.__benchWrapped) {
  const original = db.batch.bind(db);
  db.batch = async (statements, mode) => {
    const started = performance.now();
    const results = await original(statements, mode);
    const ms = performance.now() - started;
    window.__benchBatches.push({ statements, mode, ms, failed: results.filter((r) => !r.ok).length });
    return results;
  };
  db.__benchWrapped = true;
}`;

async function benchApply() {
  const fake = await startFakePull();
  const app = await launch("apply");
  try {
    await pointAt(app, `${fake.origin}/api/v1`);
    const copy = join(work, "apply-native.db");
    await inPage(app, "const db = await h.store.openLocalStore(); await db.execute('VACUUM INTO ?', [args.copy]);", {
      copy,
    });
    await inPage(app, WRAP_BATCH);

    const page = [];
    const nativeMs = [];
    const nativeFailed = [];
    for (let round = 1; round <= APPLY_ROUNDS; round++) {
      const reply = pullReply(round);
      fake.state.reply = JSON.stringify(reply);
      const result = await inPage(
        app,
        `window.__benchBatches = [];
         // The same reply fetched and parsed alone: the share of the pull that is not applying.
         const fetchStart = performance.now();
         await (await fetch(args.probe, { headers: { Accept: "application/json" } })).json();
         const fetchMs = performance.now() - fetchStart;
         const started = performance.now();
         const operations = await h.sync.runPull();
         const pullMs = performance.now() - started;
         // The batch that carried the pulled rows: the largest one (a handful of statements reading
         // the rows from JSON arrays, or one statement per operation when the batch had to go one by one).
         const size = (b) => b.statements.reduce((n, st) => n + st.query.length + JSON.stringify(st.values ?? []).length, 0);
         const batch = window.__benchBatches.reduce((best, b) => (best === undefined || size(b) > size(best) ? b : best), undefined);
         if (!batch || size(batch) < 100000) throw new Error("the pull made no large batch (" + operations.length + " operations pulled)");
         await fetch(args.capture, { method: "POST", headers: { "Content-Type": "text/plain" },
           body: JSON.stringify({ mode: batch.mode, statements: batch.statements }) });
         const db = await h.store.openLocalStore();
         const cursor = await db.select("SELECT value FROM sync_meta WHERE key = 'lastSyncVersion'");
         const rows = await db.select("SELECT (SELECT COUNT(*) FROM billiard_sessions) + (SELECT COUNT(*) FROM finance_transactions) + " +
           "(SELECT COUNT(*) FROM billiard_tables) + (SELECT COUNT(*) FROM billiard_tariffs) + (SELECT COUNT(*) FROM billiard_reservations) AS n");
         return { pulled: operations.length, fetchMs, pullMs, batchMs: batch.ms, statements: batch.statements.length, failed: batch.failed,
                  cursor: cursor[0] && cursor[0].value, rows: rows[0].n };`,
        { probe: `${fake.origin}/api/v1/sync/pull?probe=1`, capture: `${fake.origin}/capture` },
      );
      // runPull answers with the last page it applied (here the empty one after the full reply); the rows tell.
      if (result.rows !== round * OPS || result.cursor !== reply.currentVersion) {
        throw new Error(
          `round ${round}: pulled ${result.pulled}, ${result.rows} rows stored, cursor ${result.cursor}: the pull did not apply everything`,
        );
      }
      page.push(result);
      // The native round follows at once, on the copy brought along round by round, so both sides
      // of a round meet the same load on the machine and the same database size.
      const file = join(work, `round-${round}.json`);
      writeFileSync(file, fake.state.captured.pop());
      const [line] = await runNative(copy, [file]);
      nativeMs.push(Number(line.split(" ")[1]) / 1000);
      nativeFailed.push(Number(line.split(" ")[2]));
    }

    const pullMs = median(page.map((r) => r.pullMs));
    const applyMs = median(page.map((r) => r.pullMs - r.fetchMs));
    const batchMs = median(page.map((r) => r.batchMs));
    const fetchMs = median(page.map((r) => r.fetchMs));
    const baseMs = median(nativeMs);
    const rate = (ms) => (OPS / ms) * 1000;
    console.log(
      `--- applying ${OPS} pulled operations (median of ${APPLY_ROUNDS} rounds; ${page[0].statements} statements per batch)`,
    );
    console.log(
      `page pull path (fetch + apply)      ${fixed(pullMs, 1).padStart(8)} ms  ${fixed(rate(pullMs), 0).padStart(8)} ops/s`,
    );
    console.log(`  of which fetch + parse alone      ${fixed(fetchMs, 1).padStart(8)} ms`);
    console.log(
      `  applyOperations (pull - fetch)    ${fixed(applyMs, 1).padStart(8)} ms  ${fixed(rate(applyMs), 0).padStart(8)} ops/s`,
    );
    console.log(
      `  of which the bridge batch call    ${fixed(batchMs, 1).padStart(8)} ms  ${fixed(rate(batchMs), 0).padStart(8)} ops/s`,
    );
    console.log(
      `native, same statements (C API)     ${fixed(baseMs, 1).padStart(8)} ms  ${fixed(rate(baseMs), 0).padStart(8)} ops/s` +
        `   (failed statements per round: page ${page.map((r) => r.failed).join(", ")}; native ${nativeFailed.join(", ")})`,
    );
    console.log(
      `ratio to native: pull path ${fixed(baseMs / pullMs)}, applyOperations ${fixed(baseMs / applyMs)}, batch call ${fixed(baseMs / batchMs)}   (target >= 0.5)`,
    );
  } finally {
    await app.quit();
    await fake.close();
  }
}

function runNative(db, rounds) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(native, [db, ...rounds], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code) =>
      code === 0 ? resolveRun(out.trim().split("\n")) : reject(new Error(`${native} exited with ${code}: ${err}`)),
    );
  });
}

// ---------------------------------------------------------------------------
// 2. Ending a game against a single-row insert

async function register(cloud) {
  const res = await fetch(`${cloud.baseUrl}/auth/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      name: "Bench Owner",
      email: `${randomUUID()}@bench.test`,
      password: "bench password",
      businessName: "Bench Hall",
      currency: "EUR",
      businessType: "billiard",
    }),
  });
  if (res.status !== 201) throw new Error(`register answered ${res.status}: ${await res.text()}`);
  return res.json();
}

// Waits until the sync engine has nothing left to send and has settled (its push and the state
// refresh after it are done), then a little more, so nothing of it runs into the next call.
const SETTLE = `{
const db = await h.store.openLocalStore();
const deadline = Date.now() + 30000;
for (;;) {
  const s = h.sync.useSyncState.getState();
  const left = (await db.select("SELECT COUNT(*) AS n FROM sync_outbox"))[0].n;
  if (left === 0 && s.pendingCount === 0 && s.status === "online") break;
  if (Date.now() > deadline) throw new Error("the outbox did not drain: " + left + " left, status " + s.status);
  await new Promise((r) => setTimeout(r, 5));
}
await new Promise((r) => setTimeout(r, 15));
}`;

/** Measures both calls with the database in `configRoot` (a new folder in the working directory when undefined). */
async function endGameFigures(cloud, name, configRoot) {
  const app = await launch(name, configRoot);
  try {
    const reply = await register(cloud);
    await pointAt(app, cloud.baseUrl);
    await inPage(app, "h.auth.useAuthState.getState().setAuth(args.reply);", { reply });
    await waitFor(() => inPage(app, "return h.sync.isWebSocketConnected();"), "the realtime channel", 30000);
    const business = reply.business.id;
    const tables = await inPage(
      app,
      `for (let i = 0; i < args.block; i++) await h.records.createTable({ businessId: args.business, name: "Bench " + i, type: "pool", sortOrder: i });
       return (await h.records.listTables(args.business)).map((t) => ({ id: t.id, name: t.name }));`,
      { business, block: BLOCK },
    );
    if (tables.length !== BLOCK) throw new Error(`${tables.length} tables instead of ${BLOCK}`);

    // Each call timed alone with the engine settled before it (its push after a write must not
    // land in the next call), summed over the block; and the block timed back to back, push and all.
    const measure = (call, alone) => `
      const times = [];
      if (${alone}) {
        for (let i = 0; i < args.items.length; i++) {
          ${SETTLE}
          const started = performance.now();
          ${call}
          times.push(performance.now() - started);
        }
      } else {
        ${SETTLE}
        const started = performance.now();
        for (let i = 0; i < args.items.length; i++) { ${call} }
        times.push(performance.now() - started);
      }
      ${SETTLE}
      return times.reduce((a, b) => a + b, 0) / args.items.length;`;
    const END = `await h.records.endSession(args.items[i].session, args.items[i].table, { businessId: args.business, tableName: args.items[i].name,
      durationMinutes: 60, amount: 12.5, paymentMethod: "cash" });`;
    const INSERT = `await (await h.store.openLocalStore()).execute(
      "INSERT INTO finance_transactions (id, business_id, type, category, amount, amount_subunits, date, description, created_at, updated_at) " +
      "VALUES (?, ?, 'income', 'service', 12.5, 1250, '2026-12-14', 'Bench', ?, ?)",
      [crypto.randomUUID(), args.business, "2026-12-14T10:00:00.000Z", "2026-12-14T10:00:00.000Z"]);`;

    const results = { endAlone: [], insertAlone: [], endRow: [], insertRow: [] };
    for (let block = 0; block < BLOCKS; block++) {
      for (const alone of [true, false]) {
        const games = await inPage(
          app,
          `const out = [];
           for (const t of args.tables) out.push({ session: await h.records.startSession({ businessId: args.business, tableId: t.id, tariffId: null,
             scheduledEndAt: null, isUnlimited: true }), table: t.id, name: t.name });
           return out;`,
          { business, tables },
        );
        // Alternate which goes first, so neither always follows the other's after-effects.
        const order = block % 2 === 0 ? ["end", "insert"] : ["insert", "end"];
        for (const which of order) {
          const value = await inPage(app, measure(which === "end" ? END : INSERT, alone), { business, items: games });
          results[`${which}${alone ? "Alone" : "Row"}`].push(value);
        }
      }
    }
    const us = (ms) => fixed(ms * 1000, 0).padStart(9);
    const line = (how, insert, end) =>
      console.log(`${`${name}, ${how}`.padEnd(36)}${us(insert)}${us(end)}  ${fixed(end / insert).padStart(6)}`);
    line("one at a time", median(results.insertAlone), median(results.endAlone));
    line("back to back", median(results.insertRow), median(results.endRow));
  } finally {
    await app.quit();
  }
}

async function benchEndGame() {
  const cloud = await startCloud({ bin: join(build, "cloud", "velmor-cloud"), logLimit: 20000 });
  // The same run with the database on a memory file system, where a commit's fsync costs nothing:
  // what is left is the bridge's and the page's own work.
  const memory = existsSync("/dev/shm") ? mkdtempSync("/dev/shm/velmor-bench-sync-") : undefined;
  try {
    console.log(
      `--- ending a game, signed in, through the bridge (microseconds per call, p50 over ${BLOCKS} blocks of ${BLOCK} calls)`,
    );
    console.log(`database, calls                         INSERT endSession   ratio (target <= 1.5)`);
    await endGameFigures(cloud, "disk");
    if (memory) await endGameFigures(cloud, "memory", memory);
  } finally {
    if (memory) rmSync(memory, { recursive: true, force: true });
    await cloud.dispose();
  }
}

// ---------------------------------------------------------------------------
// 3. A new terminal's first sync of a large hall

async function login(cloud, email) {
  const res = await fetch(`${cloud.baseUrl}/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password: "bench password" }),
  });
  if (res.status !== 200) throw new Error(`login answered ${res.status}: ${await res.text()}`);
  return res.json();
}

/** The hall's rows, in the order a hall writes them: tables, then games and their ledger rows and bookings, then the tables re-stamped by the last games. */
function hallRows(business) {
  const at = (n) => new Date(Date.parse("2025-01-01T08:00:00.000Z") + n * 60_000).toISOString();
  const rows = [];
  const tables = [];
  const table = (id, i, when) => ({
    id,
    business_id: business,
    name: `Table ${i + 1}`,
    type: "pool",
    status: "idle",
    light_is_on: 0,
    light_driver: null,
    light_config: null,
    sort_order: i,
    is_active: 1,
    created_at: at(0),
    updated_at: when,
  });
  for (let i = 0; i < HALL_TABLES; i++) {
    const id = randomUUID();
    tables.push(id);
    rows.push(["billiard_tables", table(id, i, at(0))]);
  }
  const bookingEvery = Math.max(1, Math.floor(HALL_GAMES / HALL_BOOKINGS));
  let bookings = 0;
  for (let g = 0; g < HALL_GAMES; g++) {
    const session = randomUUID();
    const ledger = randomUUID();
    const start = at(g);
    const end = at(g + 55);
    const amount = 5 + (g % 40) / 4;
    rows.push([
      "finance_transactions",
      {
        id: ledger,
        business_id: business,
        type: "income",
        category: "service",
        amount,
        amount_subunits: Math.round(amount * 100),
        date: end.slice(0, 10),
        description: `Billiard — Table ${(g % HALL_TABLES) + 1} — 55 min`,
        created_at: end,
        updated_at: end,
      },
    ]);
    rows.push([
      "billiard_sessions",
      {
        id: session,
        business_id: business,
        table_id: tables[g % HALL_TABLES],
        tariff_id: null,
        started_at: start,
        ended_at: end,
        duration_minutes: 55,
        rate_per_hour: 0,
        amount,
        payment_method: g % 3 === 0 ? "card" : "cash",
        counterparty_id: null,
        note: null,
        finance_transaction_id: ledger,
        scheduled_end_at: null,
        is_unlimited: 1,
        created_at: start,
        updated_at: end,
      },
    ]);
    if (g % bookingEvery === 0 && bookings < HALL_BOOKINGS) {
      bookings++;
      rows.push([
        "billiard_reservations",
        {
          id: randomUUID(),
          business_id: business,
          table_id: tables[g % HALL_TABLES],
          client_name: `Guest ${g}`,
          client_phone: null,
          reserved_from: at(g + 1440),
          reserved_until: at(g + 1500),
          tariff_id: null,
          status: "pending",
          note: null,
          created_at: start,
          updated_at: start,
        },
      ]);
    }
  }
  // Every game re-stamps its table: the tables carry the newest versions.
  tables.forEach((id, i) => rows.push(["billiard_tables", table(id, i, at(HALL_GAMES + 60))]));
  return rows;
}

/** Pushes rows to the cloud as another terminal, 500 a request. */
async function seedCloud(cloud, token, rows) {
  const device = randomUUID();
  for (let i = 0; i < rows.length; i += 500) {
    const operations = rows.slice(i, i + 500).map(([entity, payload]) => ({
      entity,
      entityId: payload.id,
      operation: "upsert",
      payload,
      clientTs: payload.updated_at,
      opId: randomUUID(),
    }));
    const res = await fetch(`${cloud.baseUrl}/sync/push`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}`, "X-Velmor-Device": device },
      body: JSON.stringify({ deviceId: device, operations }),
    });
    const body = await res.json();
    if (res.status !== 200) throw new Error(`seeding push answered ${res.status}: ${JSON.stringify(body)}`);
    const refused = body.results.filter((r) => r.status !== "applied");
    if (refused.length > 0)
      throw new Error(`seeding: the cloud refused ${refused.length} rows: ${JSON.stringify(refused[0])}`);
  }
}

/** The same rows as plain INSERTs in one transaction, for the native run. */
function nativeRound(rows) {
  // The tables' last state replaces the first, as it does on the terminal.
  const last = new Map();
  for (const [entity, payload] of rows) last.set(`${entity}/${payload.id}`, [entity, payload]);
  const ordered = [...last.values()].sort(
    (a, b) => (a[0] === "billiard_tables" ? 0 : 1) - (b[0] === "billiard_tables" ? 0 : 1),
  );
  const statements = ordered.map(([entity, payload]) => {
    const columns = Object.keys(payload);
    return {
      query: `INSERT INTO ${entity} (${columns.join(", ")}) VALUES (${columns.map(() => "?").join(", ")})`,
      values: columns.map((c) => payload[c]),
    };
  });
  return { mode: "atomic", statements };
}

async function benchFirstSync() {
  const cloud = await startCloud({ bin: join(build, "cloud", "velmor-cloud"), logLimit: 20000 });
  const app = await launch("first-sync");
  try {
    const owner = await register(cloud);
    const rows = hallRows(owner.business.id);
    const seedStart = Date.now();
    await seedCloud(cloud, owner.accessToken, rows);
    const operations = new Set(rows.map(([entity, payload]) => `${entity}/${payload.id}`)).size;
    console.log(
      `--- first sync of a hall: ${HALL_TABLES} tables, ${HALL_GAMES} finished games with their ledger rows, ${HALL_BOOKINGS} bookings ` +
        `(${operations} rows; the cloud was filled in ${((Date.now() - seedStart) / 1000).toFixed(1)} s)`,
    );
    await pointAt(app, cloud.baseUrl);
    const copy = join(work, "first-sync-native.db");
    await inPage(app, "const db = await h.store.openLocalStore(); await db.execute('VACUUM INTO ?', [args.copy]);", {
      copy,
    });
    const reply = await login(cloud, owner.user.email);
    await inPage(app, WRAP_BATCH);
    const result = await inPage(
      app,
      `const db = await h.store.openLocalStore();
       const count = async (t) => (await db.select("SELECT COUNT(*) AS n FROM " + t))[0].n;
       const started = performance.now();
       h.auth.useAuthState.getState().setAuth(args.reply);
       let tablesMs = null;
       let progressSeen = false;
       for (;;) {
         await new Promise((r) => setTimeout(r, 25));
         if (tablesMs === null && (await count("billiard_tables")) >= args.tables) tablesMs = performance.now() - started;
         const s = h.sync.useSyncState.getState();
         if (s.firstSync) progressSeen = true;
         if (tablesMs !== null && s.firstSync === null && (await count("billiard_sessions")) >= args.games &&
             (await count("finance_transactions")) >= args.games && (await count("billiard_reservations")) >= args.bookings) break;
         if (performance.now() - started > 600000) throw new Error("the first sync did not finish in 10 minutes");
       }
       const totalMs = performance.now() - started;
       const deferred = await count("sync_deferred");
       const batches = window.__benchBatches;
       const batchMs = batches.reduce((n, b) => n + b.ms, 0);
       return { tablesMs, totalMs, progressSeen, deferred, batchMs, batchCount: batches.length };`,
      { reply, tables: HALL_TABLES, games: HALL_GAMES, bookings: HALL_BOOKINGS },
    );
    const file = join(work, "first-sync-native.json");
    writeFileSync(file, JSON.stringify(nativeRound(rows)));
    const [line] = await runNative(copy, [file]);
    const nativeMs = Number(line.split(" ")[1]) / 1000;
    const rate = (ms) => (operations / ms) * 1000;
    console.log(
      `first sync, whole (sign-in to all rows)  ${fixed(result.totalMs, 0).padStart(8)} ms  ${fixed(rate(result.totalMs), 0).padStart(8)} rows/s` +
        `   (progress shown: ${result.progressSeen ? "yes" : "no"}; left deferred: ${result.deferred})`,
    );
    console.log(
      `  of which database batches            ${fixed(result.batchMs, 0).padStart(8)} ms   (${result.batchCount} batch calls)`,
    );
    console.log(
      `tables there (sign-in to ${HALL_TABLES} tables)     ${fixed(result.tablesMs, 0).padStart(8)} ms   (target < 2000 ms)`,
    );
    console.log(
      `native, same rows, one transaction       ${fixed(nativeMs, 0).padStart(8)} ms  ${fixed(rate(nativeMs), 0).padStart(8)} rows/s`,
    );
    console.log(`ratio to native: ${fixed(nativeMs / result.totalMs, 3)}   (target >= 0.3)`);
  } finally {
    await app.quit();
    await cloud.dispose();
  }
}

// ---------------------------------------------------------------------------
// 4. Catching up after an offline stretch

/** A way to the cloud that can be cut: HTTP only (the terminal behind it falls back to pushing and polling). */
async function startCutOff(cloud) {
  const state = { offline: true };
  const sockets = new Set();
  const server = createServer((req, res) => {
    if (state.offline) return void req.socket.destroy();
    const upstream = httpRequest(
      { host: "127.0.0.1", port: cloud.port, method: req.method, path: req.url, headers: req.headers },
      (up) => {
        res.writeHead(up.statusCode ?? 502, up.headers);
        up.pipe(res);
      },
    );
    upstream.on("error", () => req.socket.destroy());
    req.pipe(upstream);
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    if (state.offline) socket.destroy();
  });
  server.on("upgrade", (_req, socket) => socket.destroy());
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/api/v1`,
    setOffline(value) {
      state.offline = value;
      if (value) for (const s of sockets) s.destroy();
    },
    close: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(r);
      }),
  };
}

async function benchCatchUp() {
  const cloud = await startCloud({ bin: join(build, "cloud", "velmor-cloud"), logLimit: 20000 });
  const cut = await startCutOff(cloud);
  const away = await launch("catch-up-away");
  const other = await launch("catch-up-other");
  try {
    const owner = await register(cloud);
    const business = owner.business.id;
    await pointAt(other, cloud.baseUrl);
    await inPage(other, "h.auth.useAuthState.getState().setAuth(args.reply);", {
      reply: await login(cloud, owner.user.email),
    });
    await pointAt(away, cut.baseUrl);
    cut.setOffline(false);
    await inPage(away, "h.auth.useAuthState.getState().setAuth(args.reply);", {
      reply: await login(cloud, owner.user.email),
    });
    const tables = await inPage(
      away,
      `for (let i = 0; i < 20; i++) await h.records.createTable({ businessId: args.business, name: "Table " + (i + 1), type: "pool", sortOrder: i });
       const db = await h.store.openLocalStore();
       for (let i = 0; i < 600; i++) {
         if ((await db.select("SELECT COUNT(*) AS n FROM sync_outbox"))[0].n === 0) break;
         await new Promise((r) => setTimeout(r, 50));
       }
       return (await h.records.listTables(args.business)).map((t) => ({ id: t.id, name: t.name }));`,
      { business },
    );
    await waitFor(
      () => inPage(other, "return h.sync.isWebSocketConnected();"),
      "the second terminal's realtime channel",
      30000,
    );
    cut.setOffline(true);
    const queued = await inPage(
      away,
      `for (let g = 0; g < args.games; g++) {
         const t = args.tables[g % args.tables.length];
         const id = await h.records.startSession({ businessId: args.business, tableId: t.id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
         await h.records.endSession(id, t.id, { businessId: args.business, tableName: t.name, durationMinutes: 55, amount: 12.5, paymentMethod: "cash" });
       }
       const db = await h.store.openLocalStore();
       return (await db.select("SELECT COUNT(*) AS n, SUM(length(payload)) AS bytes FROM sync_outbox"))[0];`,
      { business, tables, games: OFFLINE_GAMES },
    );
    // Back online; the terminal hears of it (the system's "online" notice) and sends its queue.
    cut.setOffline(false);
    const started = Date.now();
    await inPage(away, "void h.sync.runPush(); return null;");
    const cloudMs = await waitFor(
      () =>
        inPage(
          away,
          "const db = await h.store.openLocalStore(); return (await db.select('SELECT COUNT(*) AS n FROM sync_outbox'))[0].n === 0;",
        ).then((empty) => (empty ? Date.now() - started : undefined)),
      "the offline terminal's outbox to drain",
      300000,
      50,
    );
    const otherMs = await waitFor(
      () =>
        inPage(
          other,
          `const db = await h.store.openLocalStore();
          return (await db.select("SELECT COUNT(*) AS n FROM finance_transactions"))[0].n >= args.games &&
                 (await db.select("SELECT COUNT(*) AS n FROM billiard_sessions WHERE ended_at IS NOT NULL"))[0].n >= args.games;`,
          { games: OFFLINE_GAMES },
        ).then((done) => (done ? Date.now() - started : undefined)),
      "the second terminal to hold every game",
      300000,
      50,
    );
    console.log(
      `--- catch-up of ${OFFLINE_GAMES} games made offline (${queued.n} queued operations, ${(queued.bytes / 1048576).toFixed(2)} MiB)`,
    );
    console.log(`until the cloud holds them all           ${String(cloudMs).padStart(8)} ms`);
    console.log(`until a second terminal holds them all   ${String(otherMs).padStart(8)} ms`);
  } finally {
    await away.quit();
    await other.quit();
    await cut.close();
    await cloud.dispose();
  }
}

let status = 0;
const only = process.env.VELMOR_BENCH_SYNC_ONLY; // "apply", "end game", "first sync" or "catch-up": run that one alone
for (const [name, bench] of [
  ["apply", benchApply],
  ["end game", benchEndGame],
  ["first sync", benchFirstSync],
  ["catch-up", benchCatchUp],
]) {
  if (only && only !== name) continue;
  try {
    await bench();
  } catch (error) {
    console.log(`(${name} could not run: ${error instanceof Error ? error.message : String(error)})`);
    status = 1;
  }
}
process.exit(status);
