// History over every finished game in the desktop program, driven through WebKitWebDriver on
// the real binary (run.sh puts it on a virtual screen): 100,000 finished games over the last
// 365 days on 20 tables, filtered from a year ago (every game passes) and then by one payment
// method (a third pass). Timed in the page: the first page (the latest 100 and the count and
// total, as the tab loads them, side by side) and the whole CSV (read page by page and written
// as one piece of text per page, as the export button does before the save dialog). The
// baseline is the same statements run natively with better-sqlite3 on the same file, and the
// same CSV written natively from them (a stream of rows, escaped the same way). p50 of ROUNDS
// rounds (first page) and of 3 (the CSV) after a warm-up round; ratio = page / native.
//
//   node bench/hall/history.mjs BUILD_DIR
import { randomUUID } from "node:crypto";
import { join, resolve } from "node:path";
import Database from "better-sqlite3";
import { desktopEnvironment, launchDesktop, makeXdgDirs, quitDesktop } from "../../e2e/lib/desktop-launch.mjs";
import { scratch, waitFor as waitUntil } from "../lib/harness.mjs";

const build = resolve(process.argv[2] ?? "build");
const billiard = join(build, "host", "velmor-billiard");
const GAMES = Number(process.env.VELMOR_BENCH_SESSIONS ?? 100000);
const ROUNDS = Number(process.env.VELMOR_BENCH_ROUNDS ?? 9);
const BIZ = "9b2e6d4a-1c3f-4e5a-8b7c-6d5e4f3a2b1c";
const DAY = 86400000;

const { work } = scratch("velmor-bench-history-");
const waitFor = (probe, what, timeoutMs = 60000) => waitUntil(probe, what, timeoutMs, 50);
const xdg = makeXdgDirs(work);

async function launch() {
  const launched = await launchDesktop({ env: desktopEnvironment({ xdg }), binary: billiard, scriptTimeoutMs: 600000 });
  const { driver } = launched;
  const state = await waitFor(
    () =>
      driver
        .executeScript("return document.documentElement.getAttribute('data-velmor-db');")
        .then((s) => (s === "ready" || s === "failed" ? s : undefined)),
    "the database gate",
  );
  if (state !== "ready") throw new Error("the database did not open");
  return launched;
}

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

function fill(db) {
  const now = Date.now();
  const tables = Array.from({ length: 20 }, (_, i) => ({ id: randomUUID(), name: `Table ${i + 1}` }));
  const at = new Date(now).toISOString();
  const insertTable = db.prepare(
    "INSERT INTO billiard_tables (id, business_id, name, type, status, light_is_on, sort_order, is_active, created_at, updated_at) VALUES (?, ?, ?, 'pool', 'idle', 0, ?, 1, ?, ?)",
  );
  const insertSession = db.prepare(
    "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, ended_at, duration_minutes, rate_per_hour, amount, payment_method, note, is_unlimited, created_at, updated_at, bill) " +
      "VALUES (?, ?, ?, NULL, ?, ?, ?, 0, ?, ?, ?, 1, ?, ?, ?)",
  );
  const methods = ["cash", "card", "account"];
  db.transaction(() => {
    tables.forEach((t, i) => insertTable.run(t.id, BIZ, t.name, i, at, at));
    for (let i = 0; i < GAMES; i++) {
      const start = now - 365 * DAY + Math.floor((i / GAMES) * 365 * DAY);
      const minutes = 20 + (i % 160);
      const s = new Date(start).toISOString();
      const e = new Date(start + minutes * 60000).toISOString();
      const amount = 500 + (i % 40) * 50;
      // A third of the games carry an itemised bill, for the file's play / extensions / overtime split.
      const bill =
        i % 3 === 0
          ? JSON.stringify({
              total: amount * 100,
              factor: 100,
              lines: [
                {
                  kind: "play",
                  from: s,
                  minutes: 60,
                  window: null,
                  tableType: "pool",
                  rate: 50000,
                  amount: amount * 100 - 5000,
                  billed: true,
                },
                {
                  kind: "overtime",
                  from: e,
                  minutes: 6,
                  window: null,
                  tableType: "pool",
                  rate: 50000,
                  amount: 5000,
                  billed: true,
                },
              ],
            })
          : null;
      insertSession.run(
        randomUUID(),
        BIZ,
        tables[i % 20].id,
        s,
        e,
        minutes,
        amount,
        methods[i % 3],
        i % 7 === 0 ? "Regular, by the window" : null,
        s,
        e,
        bill,
      );
    }
  })();
}

// The statements History sends, with its parameters worked out the same way.
const WHERE = (payment) =>
  `s.business_id = ? AND s.ended_at IS NOT NULL${payment ? " AND s.payment_method = ?" : ""} AND s.started_at >= ?`;
const nativeStatements = (db, payment) => ({
  first: db.prepare(
    "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = s.table_id " +
      `WHERE ${WHERE(payment)} ORDER BY s.started_at DESC, s.id DESC LIMIT ?`,
  ),
  next: db.prepare(
    "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = s.table_id " +
      `WHERE ${WHERE(payment)} AND (s.started_at < ? OR (s.started_at = ? AND s.id < ?)) ORDER BY s.started_at DESC, s.id DESC LIMIT ?`,
  ),
  methods: db.prepare(
    "SELECT NULLIF(s.payment_method, '') AS method, COUNT(*) AS n, " +
      "COALESCE(SUM(CAST(ROUND(s.amount * ?) AS INTEGER)), 0) AS total FROM billiard_sessions s " +
      `WHERE ${WHERE(payment)} GROUP BY NULLIF(s.payment_method, '')`,
  ),
});

// The start as the file writes it: local date and time in ISO 8601 order.
const two = (n) => String(n).padStart(2, "0");
const isoLocal = (iso) => {
  const d = new Date(iso);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
};

const field = (v) => {
  if (v === null || v === undefined) return "";
  let text = typeof v === "number" ? String(v) : v;
  if (typeof v === "string" && /^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
};

function nativeCsv(st, params) {
  const pieces = ["\uFEFFDate,Table,Duration,Amount,Payment,Note,Play,Extensions,Overtime"];
  let rows = st.first.all(...params, 5000);
  let count = 0;
  while (rows.length > 0) {
    let piece = "";
    for (const r of rows) {
      let split = [null, null, null];
      if (r.bill) {
        const b = JSON.parse(r.bill);
        const sum = (k) => b.lines.filter((l) => k(l.kind)).reduce((a, l) => a + l.amount, 0) / b.factor;
        split = [
          sum((k) => k !== "extension" && k !== "overtime"),
          sum((k) => k === "extension"),
          sum((k) => k === "overtime"),
        ];
      }
      piece += `\n${[isoLocal(r.started_at), r.table_name, r.duration_minutes, r.amount, r.payment_method, r.note ?? "", ...split].map(field).join(",")}`;
    }
    pieces.push(piece);
    count += rows.length;
    if (rows.length < 5000) break;
    const last = rows[rows.length - 1];
    rows = st.next.all(...params, last.started_at, last.started_at, last.id, 5000);
  }
  return { count, chars: pieces.reduce((a, p) => a + p.length, 0) };
}

const PAGE_FIRST = `const r = h.records; const t0 = performance.now();
  const [page, methods] = await Promise.all([r.listHistoryPage(args.biz, args.q, 100), r.historyMethodTotals(args.biz, args.q, 100)]);
  return { ms: performance.now() - t0, rows: page.length, count: methods.reduce((n, m) => n + m.count, 0), methods: methods.length };`;
const PAGE_CSV = `const t0 = performance.now();
  const pieces = await h.history.historyCsvPieces(args.biz, args.q, [], (k) => k);
  return { ms: performance.now() - t0, chars: pieces.reduce((a, p) => a + p.length, 0), lines: pieces.reduce((a, p) => a + (p.match(/\\n/g) || []).length, 0) };`;

async function main() {
  let app = await launch();
  await quitDesktop(app);
  const fillDb = new Database(xdg.databaseFile);
  fill(fillDb);
  fillDb.close();
  console.log(`history: ${GAMES} finished games over 365 days on 20 tables`);
  app = await launch();
  const db = new Database(xdg.databaseFile, { readonly: true });
  const since = new Date(Date.now() - 366 * DAY).toISOString().slice(0, 10);
  try {
    for (const [label, payment] of [
      ["every game (a year)", ""],
      ["one payment method", "card"],
    ]) {
      const q = { table: "all", payment: payment || "all", from: since, to: "" };
      const st = nativeStatements(db, payment);
      const params = payment ? [BIZ, payment, since] : [BIZ, since];
      const page = [];
      const base = [];
      for (let round = 0; round < ROUNDS + 1; round++) {
        const p = await inPage(app, PAGE_FIRST, { biz: BIZ, q });
        const t0 = performance.now();
        const rows = st.first.all(...params, 100);
        const methods = st.methods.all(100, ...params);
        const n = performance.now() - t0;
        const sum = { n: methods.reduce((a, m) => a + m.n, 0) };
        if (p.rows !== rows.length || p.count !== sum.n || p.methods !== methods.length)
          throw new Error(`first page: the page read ${p.rows}/${p.count}, native ${rows.length}/${sum.n}`);
        if (round === 0) continue;
        page.push(p.ms);
        base.push(n);
      }
      const csvPage = [];
      const csvBase = [];
      let games = 0;
      for (let round = 0; round < 4; round++) {
        const p = await inPage(app, PAGE_CSV, { biz: BIZ, q });
        const t0 = performance.now();
        const n = nativeCsv(st, params);
        const nm = performance.now() - t0;
        if (p.lines !== n.count) throw new Error(`CSV: the page wrote ${p.lines} rows, native ${n.count}`);
        games = n.count;
        if (round === 0) continue;
        csvPage.push(p.ms);
        csvBase.push(nm);
      }
      const [pf, nf, pc, nc] = [median(page), median(base), median(csvPage), median(csvBase)];
      console.log(
        `history, ${label} (${games} games): first page (latest 100, subtotals per method with count and total) page p50 ${pf.toFixed(1)} ms, native ${nf.toFixed(1)} ms, ratio ${(pf / nf).toFixed(2)}; ` +
          `whole CSV page p50 ${(pc / 1000).toFixed(2)} s, native ${(nc / 1000).toFixed(2)} s, ratio ${(pc / nc).toFixed(2)}`,
      );
    }
  } finally {
    db.close();
    await quitDesktop(app);
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`history benchmark failed: ${error instanceof Error ? error.stack : error}`);
    process.exit(1);
  },
);
