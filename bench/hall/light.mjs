// Start game → the broker sees ON. Both paths switch the same light on one mosquitto broker
// on loopback, timed until a mosquitto_sub subscriber prints the ON payload:
//
// - page: the desktop program under WebKitWebDriver, signed in (offline) like a hall in use.
//   In the page, the Start button's path: records.startSession (the game row, the table's
//   status and their outbox entries in one transaction through the bridge), then the light
//   switch through the host channel (billiard_toggle_light, the MQTT driver), then the table's
//   light flag, as the hall's light coupling does. Timed from the moment the page begins.
// - terminal: `velmor-billiard light --driver mqtt --config … --on`, timed from its spawn.
//
// Rounds alternate between the two; after each, the light is switched off again, untimed.
// Most of the terminal's time is its own start, so each round also times the same program
// refusing an unknown driver (start and exit, no switch), printed beside it.
// Prints the median of each, the page path's parts, and the ratio page ÷ terminal.
//   node bench/hall/light.mjs BUILD_DIR [rounds]
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join, resolve } from "node:path";
import { performance } from "node:perf_hooks";
import { AUTH_STORAGE_KEY, accountRecordText } from "../../e2e/lib/account-record.mjs";
import { desktopEnvironment, launchDesktop, makeXdgDirs } from "../../e2e/lib/desktop-launch.mjs";
import { delay, freePort, scratch, waitFor as waitUntil } from "../lib/harness.mjs";

const build = resolve(process.argv[2] ?? "build");
const billiard = join(build, "host", "velmor-billiard");
const ROUNDS = Number(process.argv[3] ?? process.env.HALL_BENCH_LIGHT_ROUNDS ?? 30);
const BIZ = "b0000000-0000-4000-8000-0000000000b1";
const TOPIC = "velmor/bench/table-1";

const { work, children } = scratch("velmor-bench-light-");
/** Wall-clock milliseconds with sub-millisecond steps: comparable between this process and the page. */
const wallNow = () => performance.timeOrigin + performance.now();
const waitFor = (probe, what, timeoutMs = 30000) => waitUntil(probe, what, timeoutMs, 5);

function start(command, args, env = process.env) {
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  children.add(child);
  let log = "";
  const keep = (d) => (log = (log + d).slice(-20000));
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  child.once("exit", () => children.delete(child));
  return { child, log: () => log };
}

const accepts = (port) =>
  new Promise((r) => {
    const s = connect({ host: "127.0.0.1", port });
    s.once("connect", () => (s.destroy(), r(true)));
    s.once("error", () => r(false));
  });

// ---------------------------------------------------------------------------
// The broker and the subscriber that sees the light's messages

const brokerPort = await freePort();
const conf = join(work, "mosquitto.conf");
writeFileSync(conf, `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
const broker = start("mosquitto", ["-c", conf]);
await waitFor(() => accepts(brokerPort), `mosquitto on ${brokerPort}`);

/** Every payload the subscriber printed, with the instant its line reached this process. */
const arrivals = [];
const sub = spawn(
  "stdbuf",
  ["-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", String(brokerPort), "-t", TOPIC, "-v", "-d"],
  {
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  },
);
children.add(sub);
let subLog = "";
let pending = "";
sub.stdout.on("data", (chunk) => {
  const at = wallNow();
  subLog = (subLog + chunk).slice(-20000);
  pending += chunk;
  const lines = pending.split("\n");
  pending = lines.pop();
  for (const line of lines)
    if (line.startsWith(`${TOPIC} `)) arrivals.push({ payload: line.slice(TOPIC.length + 1), at });
});
await waitFor(() => subLog.includes("SUBACK"), "mosquitto_sub to subscribe");

/** Waits for message number `index` (0-based) and checks its payload. */
async function arrival(index, payload) {
  const got = await waitFor(() => arrivals[index], `message ${index + 1} (${payload}) at the subscriber`, 15000);
  if (got.payload !== payload) throw new Error(`expected ${payload}, the broker delivered ${got.payload}`);
  return got.at;
}

const config = JSON.stringify({
  broker: "127.0.0.1",
  port: String(brokerPort),
  topic: TOPIC,
  payload_on: "ON",
  payload_off: "OFF",
});

// ---------------------------------------------------------------------------
// The desktop program

const xdg = makeXdgDirs(join(work, "program"));
const env = desktopEnvironment({ xdg });
let driver;
let webDriver;
try {
  ({ driver, webDriver } = await launchDesktop({ env, binary: billiard, scriptTimeoutMs: 60000 }));
} catch (error) {
  console.error(
    `light benchmark could not start the program: ${error instanceof Error ? error.message : String(error)}`,
  );
  process.exit(1);
}

async function inPage(body, args = {}) {
  const outcome = await driver.executeAsyncScript(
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

const dbState = () => driver.executeScript("return document.documentElement.getAttribute('data-velmor-db');");

const median = (values) => {
  const v = [...values].sort((x, y) => x - y);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const ms = (n) => `${n.toFixed(2)} ms`;

try {
  await waitFor(async () => (await dbState()) === "ready", "the database gate");
  // Signed in with a held token and a cloud that does not answer: the hall's writes queue
  // their sync operations as they do in use, and nothing is sent.
  const closed = await freePort();
  await driver.executeScript(
    `localStorage.setItem("velmor-billiard-server", arguments[0]);
     localStorage.setItem(arguments[1], arguments[2]);
     window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);`,
    `http://127.0.0.1:${closed}/api/v1`,
    AUTH_STORAGE_KEY,
    accountRecordText({
      businessId: BIZ,
      businessName: "Bench Hall",
      refreshToken: "bench-refresh",
      deviceId: "0f8fad5b-d9cb-469f-a165-70867728950f",
    }),
  );
  await waitFor(
    async () =>
      (await driver.executeScript("return document.readyState === 'complete' && !window.__velmorOldPage;")) &&
      (await dbState()) === "ready",
    "the page to load again",
  );

  const { tableId, tariffId } = await inPage(
    `const r = h.records;
     await r.createTable({ businessId: args.biz, name: "Table 1", type: "pool" });
     const [table] = await r.listTables(args.biz);
     await r.updateTable(table.id, { lightDriver: "mqtt", lightConfig: args.config });
     await r.upsertTariff({ businessId: args.biz, name: "30 min", durationMinutes: 30, price: 500, sortOrder: 0 });
     const [tariff] = await r.listTariffs(args.biz);
     return { tableId: table.id, tariffId: tariff.id };`,
    { biz: BIZ, config },
  );

  // The Start button's path: the game's write, then the light, then its flag.
  const pageStart = () =>
    inPage(
      `const r = h.records;
       const host = window.__VELMOR_HOST__;
       const clock = () => performance.timeOrigin + performance.now();
       const t0 = clock();
       const sessionId = await r.startSession({ businessId: args.biz, tableId: args.tableId, tariffId: args.tariffId,
         scheduledEndAt: new Date(Date.now() + 30 * 60000).toISOString(), isUnlimited: false });
       const written = clock();
       await host.invoke("billiard_toggle_light", { driver: "mqtt", config: args.config, on: true });
       const switched = clock();
       await r.updateTable(args.tableId, { lightIsOn: true });
       return { sessionId, t0, written, switched };`,
      { biz: BIZ, tableId, tariffId, config },
    );
  const pageEnd = (sessionId) =>
    inPage(
      `const r = h.records;
       await r.endSession(args.sessionId, args.tableId, { businessId: args.biz, tableName: "Table 1", durationMinutes: 1, amount: 500, paymentMethod: "cash" });
       await window.__VELMOR_HOST__.invoke("billiard_toggle_light", { driver: "mqtt", config: args.config, on: false });
       await r.updateTable(args.tableId, { lightIsOn: false });`,
      { biz: BIZ, tableId, sessionId, config },
    );
  const terminal = (on) =>
    new Promise((resolveRun, reject) => {
      const t0 = wallNow();
      const child = spawn(billiard, ["light", "--driver", "mqtt", "--config", config, on ? "--on" : "--off"], {
        env,
        stdio: ["ignore", "pipe", "pipe"],
      });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.stderr.on("data", (d) => (out += d));
      // A binary being relinked meanwhile fails to start (ETXTBSY): an error like any other.
      child.once("error", (error) => reject(error));
      child.once("exit", (code) =>
        code === 0 ? resolveRun(t0) : reject(new Error(`velmor-billiard light exited ${code}: ${out}`)),
      );
    });

  // The same program refusing a driver it does not know: its start and exit, with no switch.
  const bare = () =>
    new Promise((resolveRun) => {
      const t0 = wallNow();
      const child = spawn(billiard, ["light", "--driver", "none", "--config", "{}", "--on"], { env, stdio: "ignore" });
      child.once("error", () => resolveRun(NaN));
      child.once("exit", () => resolveRun(wallNow() - t0));
    });

  const page = { total: [], write: [], toBroker: [] };
  const cli = [];
  const starts = [];
  const failures = [];
  let seen = 0;
  // Two warm-up rounds of each are not counted.
  for (let round = -2; round < ROUNDS; round++) {
    const p = await pageStart();
    const onAt = await arrival(seen++, "ON");
    await pageEnd(p.sessionId);
    await arrival(seen++, "OFF");
    let t0;
    try {
      t0 = await terminal(true);
    } catch (error) {
      // A switch the terminal could not make is counted and reported, and the round is run again.
      failures.push(error instanceof Error ? error.message : String(error));
      if (failures.length > 5) throw error;
      // Whatever it may have published before failing is skipped.
      await delay(1000);
      seen = arrivals.length;
      round--;
      continue;
    }
    const cliAt = await arrival(seen++, "ON");
    for (let attempt = 0; ; attempt++) {
      try {
        await terminal(false);
        break;
      } catch (error) {
        failures.push(error instanceof Error ? error.message : String(error));
        if (attempt >= 3) throw error;
        await delay(1000);
      }
    }
    await arrival(seen++, "OFF");
    const start = await bare();
    if (round < 0) continue;
    if (Number.isFinite(start)) starts.push(start);
    page.total.push(onAt - p.t0);
    page.write.push(p.written - p.t0);
    page.toBroker.push(onAt - p.written);
    cli.push(cliAt - t0);
  }

  const pageP50 = median(page.total);
  const cliP50 = median(cli);
  console.log(`start game → broker sees ON, ${ROUNDS} rounds each, alternating, median:`);
  console.log(
    `  page (game write + light through the bridge): ${ms(pageP50)}  [write ${ms(median(page.write))}, switch to arrival ${ms(median(page.toBroker))}]`,
  );
  console.log(`  velmor-billiard light --driver mqtt --on:     ${ms(cliP50)}`);
  console.log(
    `  the same program refusing an unknown driver:  ${ms(median(starts))}  (its own start and exit, no switch)`,
  );
  console.log(`start game → ON: page ÷ terminal = ${(pageP50 / cliP50).toFixed(2)} (target ≤ 1.3)`);
  if (failures.length > 0)
    console.log(`  the terminal failed ${failures.length} time(s) and was run again; first: ${failures[0]}`);
} catch (error) {
  console.error(`light benchmark failed: ${error instanceof Error ? error.message : String(error)}`);
  console.error(`--- program ---\n${webDriver.output().slice(-4000)}\n--- broker ---\n${broker.log().slice(-2000)}`);
  process.exitCode = 1;
} finally {
  await Promise.race([driver.quit().catch(() => {}), delay(10000)]);
  // The broker, the subscriber and the driver keep this process alive: the exit handler ends them.
  process.exit();
}
