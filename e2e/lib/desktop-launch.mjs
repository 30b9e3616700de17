// Starts the desktop program for the end-to-end tests and the benchmarks: per-run XDG
// folders, WebKitWebDriver started with the environment the program should see (it passes
// its own environment on to the program it launches), and a WebDriver session whose
// capabilities name the binary and its flags. Every process started here runs in its own
// process group and is killed when this process exits, even after a failure.
// Plain JavaScript so that the benchmarks' Node scripts can import it; the types are in
// desktop-launch.d.mts.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

export const APP_ID = "app.velmor.billiard";

const sourceDir = process.env.VELMOR_SOURCE_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** The program: VELMOR_BILLIARD_BIN, else the build directory's (`buildDir`, VELMOR_BUILD_DIR or build/). */
export function billiardBinary(buildDir) {
  if (buildDir === undefined && process.env.VELMOR_BILLIARD_BIN) return process.env.VELMOR_BILLIARD_BIN;
  return join(buildDir ?? process.env.VELMOR_BUILD_DIR ?? join(sourceDir, "build"), "host", "velmor-billiard");
}

/** Fresh XDG folders under `root` (the configuration folder may be given apart): where the program keeps its data. */
export function makeXdgDirs(root, config = join(root, "config")) {
  const dirs = { root, config, data: join(root, "data"), cache: join(root, "cache"), runtime: join(root, "runtime") };
  for (const dir of [dirs.config, dirs.data, dirs.cache, dirs.runtime]) mkdirSync(dir, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  return { ...dirs, databaseFile: join(dirs.config, APP_ID, "velmor.db") };
}

/**
 * The environment the program runs with: this process's, the XDG folders, X11 on `display`
 * when one is given (else the current DISPLAY), `extraPath` in front of PATH, then `env`
 * (a value of undefined removes the variable).
 */
export function desktopEnvironment({ xdg, display, extraPath = [], env = {} }) {
  const out = {
    ...process.env,
    GDK_BACKEND: "x11",
    XDG_CONFIG_HOME: xdg.config,
    XDG_DATA_HOME: xdg.data,
    XDG_CACHE_HOME: xdg.cache,
    XDG_RUNTIME_DIR: xdg.runtime,
    NO_AT_BRIDGE: "1",
    PATH: [...extraPath, process.env.PATH ?? "/usr/bin:/bin"].join(":"),
  };
  if (display !== undefined) out.DISPLAY = display;
  delete out.WAYLAND_DISPLAY;
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) delete out[key];
    else out[key] = value;
  }
  return out;
}

const live = new Set();

function killGroup(child, signal) {
  if (child.pid === undefined) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    try {
      child.kill(signal);
    } catch {
      // already gone
    }
  }
}

process.on("exit", () => {
  for (const child of live) killGroup(child, "SIGKILL");
});

/**
 * Spawns `command` in a process group of its own (so stopping it also stops what it started,
 * such as the browser a WebDriver launched), keeping the last 64 KiB of its output.
 */
export function spawnTracked(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options, detached: true });
  live.add(child);
  let log = "";
  const keep = (chunk) => {
    log = (log + chunk.toString("utf8")).slice(-65536);
  };
  child.stdout?.on("data", keep);
  child.stderr?.on("data", keep);
  const exited = new Promise((resolveExit) => {
    child.once("exit", (code, signal) => {
      live.delete(child);
      resolveExit(code ?? signal ?? "unknown");
    });
    child.once("error", (error) => {
      live.delete(child);
      keep(Buffer.from(`\n${command}: ${error.message}\n`));
      resolveExit("spawn-error");
    });
  });
  const stop = async (graceMs = 3000) => {
    if (!live.has(child)) return;
    killGroup(child, "SIGTERM");
    const timer = setTimeout(() => killGroup(child, "SIGKILL"), graceMs);
    await exited;
    clearTimeout(timer);
    // Anything the program left behind in its group goes too.
    killGroup(child, "SIGKILL");
  };
  return { child, output: () => log, exited, stop };
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A free port may be taken by someone else before the driver binds it: then the driver
// ends at once and another port is tried.
async function startWebDriver(env, cwd) {
  let lastLog = "";
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const webDriver = spawnTracked("/usr/bin/WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, cwd });
    const url = `http://127.0.0.1:${port}`;
    let ended = false;
    void webDriver.exited.then(() => (ended = true));
    const deadline = Date.now() + 15000;
    while (!ended && Date.now() < deadline) {
      try {
        if ((await fetch(`${url}/status`)).ok) return { webDriver, url };
      } catch {
        // not listening yet
      }
      await pause(50);
    }
    lastLog = webDriver.output();
    await webDriver.stop();
  }
  throw new Error(`WebKitWebDriver did not start:\n${lastLog}`);
}

/**
 * Starts WebKitWebDriver with `env` and, through a new session, the program (`binary`,
 * default billiardBinary(), with `args`, default ["--automation"]). Resolves with the
 * session's driver and the WebKitWebDriver process; a failure carries what both printed.
 */
export async function launchDesktop({
  env,
  cwd,
  binary = billiardBinary(),
  args = ["--automation"],
  startTimeoutMs = 60000,
  scriptTimeoutMs = 30000,
}) {
  const { webDriver, url } = await startWebDriver(env, cwd);
  let timer;
  try {
    // No browserName: WebKitWebDriver takes the browser from webkitgtk:browserOptions.
    const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary, args } });
    const driver = await Promise.race([
      WebDriver.createSession(new Executor(new HttpClient(url)), capabilities),
      new Promise((_, reject) => {
        timer = setTimeout(
          () => reject(new Error("the program did not start a WebDriver session in time")),
          startTimeoutMs,
        );
      }),
    ]);
    await driver.manage().setTimeouts({ script: scriptTimeoutMs });
    return { driver, webDriver };
  } catch (error) {
    const log = webDriver.output();
    await webDriver.stop();
    throw new Error(
      `${error instanceof Error ? error.message : String(error)}\n--- WebKitWebDriver and program output ---\n${log}`,
      {
        cause: error,
      },
    );
  } finally {
    clearTimeout(timer);
  }
}

/** Ends a session started by launchDesktop (which closes the program), then its driver. */
export async function quitDesktop({ driver, webDriver }) {
  try {
    await Promise.race([driver.quit(), pause(10000)]);
  } catch {
    // the program may already be gone; the driver is stopped below either way
  }
  await webDriver.stop();
}
