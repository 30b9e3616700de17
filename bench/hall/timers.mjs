// What the hall's timers cost: the web build in Chromium (headless, software drawing) with 40
// tables, measured over N seconds through the DevTools performance counters — main-thread task
// time per second (a fraction of one core), layouts per second and layout time. First with no
// game running (the baseline: nothing should tick), then with 40 running games, half counting
// down and half counting up. Every card redraws from the one shared tick, so the target is one
// layout per tick and task time under 5 % of one core.
//   node bench/hall/timers.mjs WEB_BUILD_DIR [seconds]
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";
import { AUTH_STORAGE_KEY, accountRecordText } from "../../e2e/lib/account-record.mjs";

const root = process.argv[2];
const seconds = Number(process.argv[3] ?? 10);
if (!root || !existsSync(join(root, "index.html"))) {
  console.error("usage: timers.mjs WEB_BUILD_DIR [seconds] (the web build: npx vite build --mode web)");
  process.exit(2);
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".wasm": "application/wasm",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".webmanifest": "application/manifest+json",
};
const BASE = "/billiard/";
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  const rel = path.startsWith(BASE) ? path.slice(BASE.length) : path.slice(1);
  let file = normalize(join(root, rel || "index.html"));
  if (!file.startsWith(normalize(root)) || !existsSync(file) || statSync(file).isDirectory())
    file = join(root, "index.html");
  res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
  createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}${BASE}`;

const profile = mkdtempSync(join(tmpdir(), "velmor-bench-hall-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.VELMOR_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  viewport: { width: 1366, height: 728 },
});
const page = context.pages()[0] ?? (await context.newPage());

try {
  await page.goto(url);
  await page.evaluate(
    ({ key, record }) => {
      localStorage.setItem(key, record);
      localStorage.setItem(
        "velmor-billiard-ui",
        JSON.stringify({ state: { theme: "clean", locale: "en" }, version: 0 }),
      );
      // Nothing listens here: the hall opens offline at once.
      localStorage.setItem("velmor-billiard-server", "http://127.0.0.1:9/api/v1");
    },
    {
      key: AUTH_STORAGE_KEY,
      record: accountRecordText({ businessId: "bench", businessName: "Bench", refreshToken: "offline" }),
    },
  );
  const open = async (selector) => {
    await page.reload();
    await page.waitForSelector(selector, { timeout: 60000 });
  };
  const records = (body) =>
    page.evaluate(async (body) => {
      const h = await globalThis.__velmorAutomation;
      return new Function("r", "h", `return (async () => { ${body} })();`)(h.records, h);
    }, body);

  await open('[data-testid="hall-page"]');
  await records(
    `for (let i = 1; i <= 40; i++) await r.createTable({ businessId: "bench", name: "Table " + i, type: "pool", sortOrder: i });`,
  );

  const measure = async () => {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const read = async () =>
      Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    await page.waitForTimeout(2000);
    const a = await read();
    await page.waitForTimeout(seconds * 1000);
    const z = await read();
    await cdp.detach();
    const per = (k) => (z[k] - a[k]) / seconds;
    return {
      task: per("TaskDuration"),
      cpu: per("ThreadTime"),
      script: per("ScriptDuration"),
      layouts: per("LayoutCount"),
      layoutTime: per("LayoutDuration"),
    };
  };
  // Where the main thread's time goes: a DevTools trace of a few seconds, the renderer main
  // thread's events summed by name (nested events are counted inside their parents too).
  const profile = async () => {
    const cdp = await context.newCDPSession(page);
    const events = [];
    cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
    const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
    await cdp.send("Tracing.start", {
      categories: "devtools.timeline,disabled-by-default-devtools.timeline",
      transferMode: "ReportEvents",
    });
    await page.waitForTimeout(5000);
    await cdp.send("Tracing.end");
    await done;
    await cdp.detach();
    const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
    const sums = new Map();
    for (const e of events) {
      if (!main || e.pid !== main.pid || e.tid !== main.tid || e.ph !== "X" || !e.dur) continue;
      sums.set(e.name, (sums.get(e.name) ?? 0) + e.dur / 1000);
    }
    const top = [...sums].sort((a, b) => b[1] - a[1]).slice(0, 14);
    console.log(
      "profile, renderer main thread, ms per second: " + top.map(([n, v]) => `${n} ${(v / 5).toFixed(2)}`).join(", "),
    );
  };
  const show = (label, m) =>
    console.log(
      `${label}: task ${(m.task * 100).toFixed(2)} % of a core (main-thread CPU time ${(m.cpu * 100).toFixed(2)} %), script ${(m.script * 100).toFixed(2)} %, ` +
        `${m.layouts.toFixed(2)} layouts/s, layout ${(m.layoutTime * 100).toFixed(2)} %`,
    );

  await open('[data-testid="table-card"]');
  const idle = await measure();
  show("40 tables, no game (baseline)", idle);

  await records(`
    const tables = await r.listTables("bench");
    for (const [i, t] of tables.entries())
      await r.startSession({ businessId: "bench", tableId: t.id, tariffId: null, isUnlimited: i % 2 === 0,
        scheduledEndAt: i % 2 ? new Date(Date.now() + 3600e3).toISOString() : null });`);
  await open(".vb-table-card--playing");
  const playing = await measure();
  show("40 tables, 40 running games", playing);
  if (process.env.HALL_BENCH_PROFILE) await profile();

  // The same 40 games priced by a tariff with rate rules: every card's running price is the
  // bill walked minute by minute through prices by table type and three time windows (one past
  // midnight), with a minimum charge and a rounding block, 90 minutes into each game (the fixed
  // ones booked for two hours, so none is up and no alert shows).
  await records(`
    for (const row of await r.listTables("bench"))
      if (row.activeSession) await r.endSession(row.activeSession.id, row.id, { businessId: "bench", tableName: row.name, durationMinutes: 1, amount: 1, paymentMethod: "cash" });
    await r.upsertTariff({ businessId: "bench", name: "Rules", durationMinutes: 60, price: 1800, sortOrder: 0, billing: {
      graceMinutes: 2, billOvertime: true, minimumMinutes: 30, roundingMinutes: 5,
      rules: { typePrices: { pool: 1500, snooker: 2400 }, windows: [
        { name: "Happy hour", days: [1, 2, 3, 4, 5], from: "12:00", to: "17:00", price: 1200 },
        { name: "Night", days: [0, 1, 2, 3, 4, 5, 6], from: "23:00", to: "03:00", price: 1000 },
        { name: "Weekend", days: [0, 6], from: "00:00", to: "00:00", price: 2200 },
      ] } } });
    const tariff = (await r.listTariffs("bench")).find((t) => t.name === "Rules");
    const tables = await r.listTables("bench");
    for (const [i, t] of tables.entries())
      await r.startSession({ businessId: "bench", tableId: t.id, tariffId: tariff.id, isUnlimited: i % 2 === 0, plannedMinutes: 120,
        scheduledEndAt: i % 2 ? new Date(Date.now() + 3600e3).toISOString() : null });
    const db = await h.store.openLocalStore();
    await db.execute("UPDATE billiard_sessions SET started_at = ?, scheduled_end_at = CASE WHEN scheduled_end_at IS NULL THEN NULL ELSE ? END WHERE ended_at IS NULL",
      [new Date(Date.now() - 90 * 60e3).toISOString(), new Date(Date.now() + 30 * 60e3).toISOString()]);`);
  await open(".vb-table-card--playing");
  const priced = await measure();
  show("40 tables, 40 running games priced by rate rules", priced);
  console.log(
    `hall timers with rate rules: ${(priced.task * 100).toFixed(2)} % of a core for 40 priced games (target < 5 %), ` +
      `${priced.layouts.toFixed(2)} layouts per second; ratio to the unpriced games ${(priced.task / playing.task).toFixed(2)}`,
  );
  console.log(
    `hall timers: ${(playing.task * 100).toFixed(2)} % of a core for 40 games (target < 5 %; CPU time ${(playing.cpu * 100).toFixed(2)} %), ` +
      `${playing.layouts.toFixed(2)} layouts per second (target ≤ 1 per tick), ` +
      `${((playing.task - idle.task) * 100).toFixed(2)} points above the idle hall`,
  );
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
