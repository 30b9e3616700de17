// The history and analytics tabs' queries in the desktop program, driven through
// WebKitWebDriver on the real binary (run.sh puts it on a virtual screen), against
// the same statements run natively with better-sqlite3 on the same database file.
//
// The database holds 20 tables, 100,000 finished games spread evenly over the last
// 365 days and 5,000 bookings. "Analytics, 90 days" is what opening that tab loads:
// getDailyRevenue and getTableRevenue for 90 days, side by side; "history" is
// listSessionHistory of the latest 100. Each is timed in the page (the record
// operation: the bridge's round trip, SQLite, the rows' JSON and their mapping),
// interleaved round by round with the native run of the same SQL on a prepared
// statement. p50 over ROUNDS rounds after two warm-up rounds; ratio = page / native.
//
//   node bench/records/records.mjs BUILD_DIR
// Prints figures and ratios; exits non-zero only when a measurement could not run.
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { join, resolve } from "node:path";
import Database from "better-sqlite3";
import { desktopEnvironment, launchDesktop, makeXdgDirs, quitDesktop } from "../../e2e/lib/desktop-launch.mjs";
import { scratch, waitFor as waitUntil } from "../lib/harness.mjs";

const build = resolve(process.argv[2] ?? "build");
const billiard = join(build, "host", "velmor-billiard");
const SESSIONS = Number(process.env.VELMOR_BENCH_SESSIONS ?? 100000);
const RESERVATIONS = Number(process.env.VELMOR_BENCH_RESERVATIONS ?? 5000);
const ROUNDS = Number(process.env.VELMOR_BENCH_ROUNDS ?? 15);
const BIZ = "5c0a7e3b-9d2f-4b1e-8a6c-3f4e5d6c7b8a";
const DAY = 86400000;
const HISTORY_BLOCK = 10;

const { work } = scratch("velmor-bench-records-");
const waitFor = (probe, what, timeoutMs = 60000) => waitUntil(probe, what, timeoutMs, 50);

const xdg = makeXdgDirs(work);
const databaseFile = xdg.databaseFile;

async function launch() {
  const launched = await launchDesktop({ env: desktopEnvironment({ xdg }), binary: billiard, scriptTimeoutMs: 600000 });
  const { driver, webDriver } = launched;
  const log = () => webDriver.output();
  const app = { driver, log, quit: () => quitDesktop(launched) };
  const state = await waitFor(
    () =>
      driver
        .executeScript("return document.documentElement.getAttribute('data-velmor-db');")
        .then((s) => (s === "ready" || s === "failed" ? s : undefined)),
    "the database gate",
  );
  if (state !== "ready") throw new Error(`the database did not open:\n${log()}`);
  return app;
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

const median = (values) => {
  const v = [...values].sort((x, y) => x - y);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

/** The hall: tables, a year of finished games, bookings around today. Written natively in one transaction. */
function fill(db) {
  const now = Date.now();
  const tables = Array.from({ length: 20 }, (_, i) => ({ id: randomUUID(), name: `Table ${i + 1}` }));
  const at = new Date(now).toISOString();
  const insertTable = db.prepare(
    "INSERT INTO billiard_tables (id, business_id, name, type, status, light_is_on, sort_order, is_active, created_at, updated_at) VALUES (?, ?, ?, 'pool', 'idle', 0, ?, 1, ?, ?)",
  );
  const insertSession = db.prepare(
    "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, ended_at, duration_minutes, rate_per_hour, amount, payment_method, note, is_unlimited, created_at, updated_at) " +
      "VALUES (?, ?, ?, NULL, ?, ?, ?, 0, ?, ?, ?, 1, ?, ?)",
  );
  const insertReservation = db.prepare(
    "INSERT INTO billiard_reservations (id, business_id, table_id, client_name, client_phone, reserved_from, reserved_until, tariff_id, status, note, created_at, updated_at) " +
      "VALUES (?, ?, ?, ?, NULL, ?, ?, NULL, ?, NULL, ?, ?)",
  );
  const methods = ["cash", "card", "account"];
  const statuses = ["pending", "confirmed", "arrived", "cancelled"];
  db.transaction(() => {
    tables.forEach((t, i) => insertTable.run(t.id, BIZ, t.name, i, at, at));
    for (let i = 0; i < SESSIONS; i++) {
      const start = now - 365 * DAY + Math.floor((i / SESSIONS) * 365 * DAY);
      const minutes = 20 + (i % 160);
      const s = new Date(start).toISOString();
      const e = new Date(start + minutes * 60000).toISOString();
      insertSession.run(
        randomUUID(),
        BIZ,
        tables[i % 20].id,
        s,
        e,
        minutes,
        500 + (i % 40) * 50,
        methods[i % 3],
        i % 7 === 0 ? "Regular" : null,
        s,
        e,
      );
    }
    for (let i = 0; i < RESERVATIONS; i++) {
      const from = now - 30 * DAY + Math.floor((i / RESERVATIONS) * 60 * DAY);
      insertReservation.run(
        randomUUID(),
        BIZ,
        tables[i % 20].id,
        `Client ${i}`,
        new Date(from).toISOString(),
        new Date(from + 2 * 3600000).toISOString(),
        statuses[i % 4],
        at,
        at,
      );
    }
  })();
}

// The statements the record operations send, with their parameters worked out the same way.
const threshold = (days) => new Date(Date.now() - days * DAY).toISOString().slice(0, 10);
const NATIVE = {
  daily:
    "SELECT date(started_at) AS date, COUNT(*) AS sessions, COALESCE(SUM(amount),0) AS revenue FROM billiard_sessions " +
    "WHERE business_id=? AND ended_at IS NOT NULL AND date(started_at) >= ? GROUP BY date(started_at) ORDER BY date ASC",
  tables:
    "SELECT t.name AS table_name, COUNT(s.id) AS sessions, COALESCE(SUM(s.amount),0) AS revenue, " +
    "COALESCE(AVG(s.duration_minutes),0) AS avg_minutes FROM billiard_sessions s " +
    "INNER JOIN billiard_tables t ON t.id = s.table_id WHERE s.business_id=? AND s.ended_at IS NOT NULL " +
    "AND date(s.started_at) >= ? GROUP BY t.id, t.name ORDER BY revenue DESC",
  history:
    "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = s.table_id " +
    "WHERE s.business_id = ? AND s.ended_at IS NOT NULL ORDER BY s.started_at DESC LIMIT ?",
};

/**
 * The same statements through the sqlite3 command-line shell, which links the system's
 * SQLite like the desktop program does (better-sqlite3 carries its own, newer build):
 * `.timer on` reports each statement's wall-clock time; results go to /dev/null.
 */
function cliTimes(file, rounds) {
  const literal = (v) => (typeof v === "number" ? String(v) : `'${String(v).replace(/'/g, "''")}'`);
  const bind = (sql, values) => {
    let i = 0;
    return sql.replace(/\?/g, () => literal(values[i++]));
  };
  const cut = threshold(90);
  const script = [".timer on", ".output /dev/null"];
  for (let r = 0; r < rounds; r++) {
    script.push(`${bind(NATIVE.daily, [BIZ, cut])};`, `${bind(NATIVE.tables, [BIZ, cut])};`);
    // One statement of ten history reads, so the shell's millisecond timer can see it.
    const one = `SELECT * FROM (${bind(NATIVE.history, [BIZ, 100])})`;
    script.push(`${Array.from({ length: HISTORY_BLOCK }, () => one).join(" UNION ALL ")};`);
  }
  const out = execFileSync("sqlite3", ["-readonly", file], { input: script.join("\n"), encoding: "utf8" });
  const real = [...out.matchAll(/Run Time: real ([\d.]+)/g)].map((m) => Number(m[1]) * 1000);
  const analytics = [];
  const history = [];
  for (let r = 2; r < rounds; r++) {
    analytics.push(real[3 * r] + real[3 * r + 1]);
    history.push(real[3 * r + 2] / HISTORY_BLOCK);
  }
  return { analytics, history };
}

const PAGE = {
  analytics: `const r = h.records; const t0 = performance.now();
    const [d, t] = await Promise.all([r.getDailyRevenue(args.biz, 90), r.getTableRevenue(args.biz, 90)]);
    return { ms: performance.now() - t0, rows: d.length + t.length };`,
  // The page's clock counts whole milliseconds: a history read is timed over a block of calls.
  history: `const r = h.records; let rows = 0; const t0 = performance.now();
    for (let i = 0; i < args.block; i++) rows = (await r.listSessionHistory(args.biz, 100)).length;
    return { ms: (performance.now() - t0) / args.block, rows };`,
};

async function main() {
  // A first start creates the schema; the hall is then written natively while the program is closed.
  let app = await launch();
  await app.quit();
  const fillDb = new Database(databaseFile);
  const filled0 = performance.now();
  fill(fillDb);
  fillDb.close();
  console.log(
    `records: ${SESSIONS} finished games over 365 days, ${RESERVATIONS} bookings (written in ${((performance.now() - filled0) / 1000).toFixed(1)} s)`,
  );

  app = await launch();
  const db = new Database(databaseFile, { readonly: true });
  const daily = db.prepare(NATIVE.daily);
  const tables = db.prepare(NATIVE.tables);
  const history = db.prepare(NATIVE.history);
  const native = {
    analytics() {
      const t0 = performance.now();
      const cut = threshold(90);
      const rows = daily.all(BIZ, cut).length + tables.all(BIZ, cut).length;
      return { ms: performance.now() - t0, rows };
    },
    history() {
      let rows = 0;
      const t0 = performance.now();
      for (let i = 0; i < HISTORY_BLOCK; i++) rows = history.all(BIZ, 100).length;
      return { ms: (performance.now() - t0) / HISTORY_BLOCK, rows };
    },
  };
  try {
    for (const name of ["analytics", "history"]) {
      const page = [];
      const base = [];
      for (let round = 0; round < ROUNDS + 2; round++) {
        const p = await inPage(app, PAGE[name], { biz: BIZ, block: HISTORY_BLOCK });
        const n = native[name]();
        if (p.rows !== n.rows) throw new Error(`${name}: the page read ${p.rows} rows, the native run ${n.rows}`);
        if (round < 2) continue;
        page.push(p.ms);
        base.push(n.ms);
      }
      const [pm, nm] = [median(page), median(base)];
      const cm = median(cliTimes(databaseFile, ROUNDS + 2)[name]);
      const label = name === "analytics" ? "analytics, 90 days (daily + by table)" : "history, latest 100";
      console.log(
        `${label}: page p50 ${pm.toFixed(2)} ms; native better-sqlite3 p50 ${nm.toFixed(2)} ms, ratio ${(pm / nm).toFixed(2)}; ` +
          `native sqlite3 shell (system SQLite) p50 ${cm.toFixed(2)} ms, ratio ${cm > 0 ? (pm / cm).toFixed(2) : "n/a (below the shell's 1 ms timer)"} (target < 1.5)`,
      );
    }
  } finally {
    db.close();
    await app.quit();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`records benchmark failed: ${error instanceof Error ? error.stack : error}`);
    process.exit(1);
  },
);
