// The hall's watch over its lights: what watching 40 table lights costs the page.
//
// The desktop program under WebKitWebDriver shows a hall of 40 tables whose lights can report:
// 20 on a libmodbus server (one coil each) and 20 on mosquitto (a retained state topic each).
// Two phases, each after a fresh load of the page and a settling pause, each measured over the
// same window:
// - baseline: the same hall with the read interval at an hour, so no read falls in the window;
// - watched: the read interval at 5 seconds, the shortest the settings offer (30 s is the
//   default), so every light is read six times in a 30-second window.
// Measured: the CPU time of the page's web process (utime + stime from /proc) over the window,
// as a share of one core, in both phases; their difference is the page's cost of watching.
// Also printed: the host process's share (it runs the reads' I/O on its pools) and the reads
// per second, counted by the peers (Modbus requests answered, MQTT sessions accepted).
//   node bench/light_watch/watch.mjs BUILD_DIR [window-seconds]
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join, resolve } from "node:path";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";
import { delay, freePort, scratch, waitFor } from "../lib/harness.mjs";

const build = resolve(process.argv[2] ?? "build");
const WINDOW_S = Number(process.argv[3] ?? process.env.LIGHT_WATCH_BENCH_SECONDS ?? 30);
const SETTLE_S = 8;
const TABLES = 40;
const billiard = join(build, "host", "velmor-billiard");
const peerCandidates = [
  join(build, "tests", "drivers", "velmor_modbus_peer"),
  resolve("build", "tests", "drivers", "velmor_modbus_peer"),
];
const modbusPeer = peerCandidates.find((p) => existsSync(p));
const BIZ = "b0000000-0000-4000-8000-0000000000c4";
const { work, children } = scratch("velmor-bench-watch-");
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());

if (!modbusPeer) {
  console.error(`light watch not measured: velmor_modbus_peer is not built (looked in ${peerCandidates.join(", ")})`);
  process.exit(1);
}

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], detached: true, ...options });
  children.add(child);
  let log = "";
  let connections = 0;
  const keep = (d) => {
    const text = String(d);
    connections += text.split("New client connected").length - 1;
    log = (log + text).slice(-20000);
  };
  child.stdout?.on("data", keep);
  child.stderr?.on("data", keep);
  child.once("exit", () => children.delete(child));
  return { child, log: () => log, connections: () => connections };
}

/** Modbus requests the libmodbus server answered so far. */
async function modbusRequests() {
  const before = modbus.log().length;
  modbus.child.stdin.write("count\n");
  const line = await waitFor(
    () => /requests (\d+)/.exec(modbus.log().slice(before))?.[1],
    "the server's request count",
    5000,
    5,
  );
  return Number(line);
}

const accepts = (port) =>
  new Promise((r) => {
    const s = connect({ host: "127.0.0.1", port });
    s.once("connect", () => (s.destroy(), r(true)));
    s.once("error", () => r(false));
  });

// The peers: a libmodbus server and a mosquitto broker holding each table's retained state.
const modbus = start(modbusPeer, [], { stdio: ["pipe", "pipe", "pipe"] });
const modbusPort = Number((await waitFor(() => /port (\d+)/.exec(modbus.log())?.[1], "the libmodbus server")) ?? 0);
for (let coil = 0; coil < TABLES / 2; coil += 2) modbus.child.stdin.write(`set ${coil} 1\n`);

const brokerPort = await freePort();
const conf = join(work, "mosquitto.conf");
writeFileSync(conf, `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
const broker = start("mosquitto", ["-c", conf]);
await waitFor(() => accepts(brokerPort), `mosquitto on ${brokerPort}`);
for (let i = 0; i < TABLES / 2; i++) {
  execFileSync("mosquitto_pub", [
    "-h",
    "127.0.0.1",
    "-p",
    String(brokerPort),
    "-r",
    "-t",
    `stat/bench/t${i}/POWER`,
    "-m",
    i % 2 ? "OFF" : "ON",
  ]);
}

const lights = Array.from({ length: TABLES }, (_, i) =>
  i < TABLES / 2
    ? {
        driver: "modbus_tcp",
        config: JSON.stringify({
          protocol: "modbus_tcp",
          host: `127.0.0.1:${modbusPort}`,
          port: "502",
          unit_id: "1",
          coil: String(i),
        }),
      }
    : {
        driver: "mqtt",
        config: JSON.stringify({
          broker: `127.0.0.1:${brokerPort}`,
          port: String(brokerPort),
          use_tls: "false",
          topic: `cmnd/bench/t${i - TABLES / 2}/POWER`,
          payload_on: "ON",
          payload_off: "OFF",
          state_topic: `stat/bench/t${i - TABLES / 2}/POWER`,
        }),
      },
);

// The desktop program.
const xdg = {
  config: join(work, "config"),
  data: join(work, "data"),
  cache: join(work, "cache"),
  runtime: join(work, "runtime"),
};
for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true });
chmodSync(xdg.runtime, 0o700);
const env = {
  ...process.env,
  XDG_CONFIG_HOME: xdg.config,
  XDG_DATA_HOME: xdg.data,
  XDG_CACHE_HOME: xdg.cache,
  XDG_RUNTIME_DIR: xdg.runtime,
  GDK_BACKEND: "x11",
  NO_AT_BRIDGE: "1",
};
const driverPort = await freePort();
const webDriver = start("/usr/bin/WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { env });
const driverUrl = `http://127.0.0.1:${driverPort}`;
let driver;
try {
  await waitFor(async () => (await fetch(`${driverUrl}/status`)).ok, "WebKitWebDriver to listen", 15000);
  driver = await WebDriver.createSession(
    new Executor(new HttpClient(driverUrl)),
    new Capabilities({ "webkitgtk:browserOptions": { binary: billiard, args: ["--automation"] } }),
  );
  await driver.manage().setTimeouts({ script: 60000 });
} catch (error) {
  console.error(
    `light watch benchmark could not start the program: ${error instanceof Error ? error.message : String(error)}\n${webDriver.log().slice(-4000)}`,
  );
  process.exit(1);
}

/** Children of `pid` whose command name matches. */
function childrenOf(pid) {
  try {
    return execFileSync("pgrep", ["-P", String(pid)])
      .toString()
      .trim()
      .split("\n")
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};
/** CPU seconds (user + system) the process has used so far. */
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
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

/** Stores the interface settings with the given read interval and loads the page again. */
async function loadHall(readSeconds, cards = TABLES) {
  await driver.executeScript(
    `localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: {
       theme: "clean", followSystemTheme: false, locale: "en", lightReadSeconds: arguments[0], lightAutoOffMinutes: 0 } }));
     window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);`,
    readSeconds,
  );
  await waitFor(
    async () =>
      (await driver.executeScript("return document.readyState === 'complete' && !window.__velmorOldPage;")) &&
      (await dbState()) === "ready",
    "the page to load again",
  );
  await waitFor(
    async () =>
      cards === 0 ||
      (await driver.executeScript('return document.querySelectorAll("[data-testid=table-card]").length;')) === cards,
    `the hall's ${cards} cards`,
  );
}

async function phase(readSeconds, billiardPid) {
  await loadHall(readSeconds);
  await delay(SETTLE_S * 1000);
  const web = childrenOf(billiardPid).filter((p) => comm(p).startsWith("WebKitWebProces"));
  if (web.length === 0) throw new Error("no WebKitWebProcess found under the program");
  const reads0 = { modbus: await modbusRequests(), mqtt: broker.connections() };
  const t0 = performance.now();
  const page0 = web.map(cpuSeconds).reduce((a, b) => a + b, 0);
  const host0 = cpuSeconds(billiardPid);
  await delay(WINDOW_S * 1000);
  const seconds = (performance.now() - t0) / 1000;
  const page1 = web.map(cpuSeconds).reduce((a, b) => a + b, 0);
  const host1 = cpuSeconds(billiardPid);
  const reads1 = { modbus: await modbusRequests(), mqtt: broker.connections() };
  const modbusReads = reads1.modbus - reads0.modbus;
  const mqttReads = reads1.mqtt - reads0.mqtt;
  return {
    page: ((page1 - page0) / seconds) * 100,
    host: ((host1 - host0) / seconds) * 100,
    reads: (modbusReads + mqttReads) / seconds,
    modbusReads,
    mqttReads,
  };
}

try {
  await waitFor(async () => (await dbState()) === "ready", "the database gate");
  const closed = await freePort();
  await driver.executeScript(
    `localStorage.setItem("velmor-billiard-server", arguments[0]);
     localStorage.setItem("velmor-billiard-auth", JSON.stringify({ version: 0, state: {
       refreshToken: "bench-refresh", role: "owner", permissions: [],
       user: { id: "u1", email: "owner@hall.example", name: "Owner" },
       business: { id: arguments[1], name: "Bench Hall", currency: "KZT" },
       deviceId: "0f8fad5b-d9cb-469f-a165-70867728950c" } }));`,
    `http://127.0.0.1:${closed}/api/v1`,
    BIZ,
  );
  await loadHall(3600, 0);
  await inPage(
    `const r = h.records;
     for (let i = 0; i < args.lights.length; i++)
       await r.createTable({ businessId: args.biz, name: "Table " + (i + 1), type: "pool", sortOrder: i });
     const tables = await r.listTables(args.biz);
     for (let i = 0; i < tables.length; i++)
       await r.updateTable(tables[i].id, { lightDriver: args.lights[i].driver, lightConfig: args.lights[i].config });`,
    { biz: BIZ, lights },
  );
  const billiardPid = childrenOf(webDriver.child.pid).find((p) => comm(p).startsWith("velmor-billiard"));
  if (!billiardPid) throw new Error("the program's process was not found");

  // A warm-up load, then baseline and watched alternately, twice each.
  await loadHall(3600);
  const base = [];
  const watched = [];
  for (let round = 0; round < 2; round++) {
    base.push(await phase(3600, billiardPid));
    watched.push(await phase(5, billiardPid));
  }
  const mean = (xs, key) => xs.reduce((a, x) => a + x[key], 0) / xs.length;
  const pct = (n) => `${n.toFixed(2)} %`;
  const b = { page: mean(base, "page"), host: mean(base, "host") };
  const w = { page: mean(watched, "page"), host: mean(watched, "host"), reads: mean(watched, "reads") };
  const modbusReads = watched.reduce((a, x) => a + x.modbusReads, 0);
  const mqttReads = watched.reduce((a, x) => a + x.mqttReads, 0);
  const baseReads = base.reduce((a, x) => a + x.modbusReads + x.mqttReads, 0);
  console.log(
    `light watch, ${TABLES} tables (20 Modbus TCP on libmodbus, 20 MQTT on mosquitto), ${WINDOW_S} s windows, 2 rounds each:`,
  );
  console.log(`  baseline (interval 1 h, no reads in the window): page ${pct(b.page)} of a core, host ${pct(b.host)}`);
  console.log(`  watched  (interval 5 s):                          page ${pct(w.page)} of a core, host ${pct(w.host)}`);
  console.log(
    `  reads per second while watched: ${w.reads.toFixed(2)} (${modbusReads} Modbus requests, ${mqttReads} MQTT sessions seen by the peers; ${baseReads} in the baseline windows)`,
  );
  console.log(
    `light watch: the page's cost of watching = ${pct(w.page - b.page)} of a core (target < 2 %); watched ÷ baseline page CPU = ${(w.page / Math.max(b.page, 1e-9)).toFixed(2)}`,
  );
} catch (error) {
  console.error(`light watch benchmark failed: ${error instanceof Error ? error.message : String(error)}`);
  console.error(`--- program ---\n${webDriver.log().slice(-4000)}\n--- broker ---\n${broker.log().slice(-2000)}`);
  process.exitCode = 1;
} finally {
  await Promise.race([driver.quit().catch(() => {}), delay(10000)]);
  process.exit();
}
