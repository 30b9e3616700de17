// Starts velmor-cloud for the API suites, the end-to-end runs and the benchmarks: on a free
// loopback port, with a temporary SQLite store unless a --db URL is given, ready once
// /api/v1/health answers. A started service can be stopped (SIGTERM, then SIGKILL after a
// grace), killed outright, and started again on the same port and store.
// Plain JavaScript so that the benchmarks' Node scripts can import it; the types are in
// cloud-process.d.mts.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** The binary: VELMOR_CLOUD_BIN, else the build directory's (VELMOR_BUILD_DIR or build/). */
export function cloudBinary() {
  if (process.env.VELMOR_CLOUD_BIN) return process.env.VELMOR_CLOUD_BIN;
  return join(process.env.VELMOR_BUILD_DIR ?? join(sourceDir, "build"), "cloud", "velmor-cloud");
}

const live = new Set();
const ownDirs = new Set();

// A test process that ends without stopping its services leaves neither them running nor
// the temporary stores made for them.
process.on("exit", () => {
  for (const child of live) {
    try {
      child.kill("SIGKILL");
    } catch {
      // already gone
    }
  }
  for (const dir of ownDirs) rmSync(dir, { recursive: true, force: true });
});

function healthy(origin) {
  const request = origin.startsWith("https:") ? httpsRequest : httpRequest;
  return new Promise((resolveProbe) => {
    // The probe only asks whether the service answers; the suites check its certificate.
    const req = request(`${origin}/api/v1/health`, { rejectUnauthorized: false, timeout: 2000 }, (res) => {
      res.resume();
      res.on("end", () => resolveProbe(res.statusCode === 200));
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolveProbe(false));
    req.end();
  });
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Suites, end-to-end runs and benchmarks sign up many accounts from one address: the
// per-address limits are lifted unless a run sets them (in env or by flag).
const unlimited = { VELMOR_CLOUD_REGISTER_LIMIT: "0", VELMOR_CLOUD_LOGIN_LIMIT: "0", VELMOR_CLOUD_VERIFY_LIMIT: "0" };

export async function startCloud(options = {}) {
  const bin = options.bin ?? cloudBinary();
  if (!existsSync(bin)) {
    throw new Error(
      `velmor-cloud not found at ${bin}: build it (cmake --build build --target velmor-cloud) or set VELMOR_CLOUD_BIN`,
    );
  }
  const ownDir = options.db === undefined && options.dataDir === undefined;
  const dataDir =
    options.dataDir ?? (options.db === undefined ? mkdtempSync(join(tmpdir(), "velmor-cloud-")) : undefined);
  const db = options.db ?? `sqlite:${join(dataDir, "cloud.db")}`;
  if (ownDir) ownDirs.add(dataDir);
  const logLimit = options.logLimit ?? Infinity;
  const startTimeoutMs = options.startTimeoutMs ?? 30000;

  let args = options.args ?? [];
  let env = options.env ?? {};
  let output = "";
  let dropped = 0; // characters cut from the front of output by logLimit
  let startedAt = 0; // where the current start's output begins, counted from the very first
  let child;
  let exited;

  const cloud = {
    bin,
    db,
    dataDir,
    port: options.port ?? 0,
    origin: "",
    baseUrl: "",
    api: "",
    child: undefined,
    pid: undefined,
    exited: undefined,
    log: () => output,
    logSinceStart: () => output.slice(Math.max(0, startedAt - dropped)),
    get running() {
      return child !== undefined && child.exitCode === null && child.signalCode === null;
    },
    stop,
    kill,
    restart,
    dispose,
  };

  function keep(chunk) {
    const text = chunk.toString();
    output += text;
    if (output.length > logLimit) {
      dropped += output.length - logLimit;
      output = output.slice(-logLimit);
    }
    options.onOutput?.(text);
  }

  async function launch() {
    const scheme = args.includes("--tls-cert") ? "https" : "http";
    startedAt = dropped + output.length;
    child = spawn(bin, ["--listen", `127.0.0.1:${cloud.port}`, "--db", db, ...args], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...unlimited, ...env },
    });
    live.add(child);
    const started = child;
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    exited = new Promise((resolveExit) => {
      started.once("exit", (code) => {
        live.delete(started);
        resolveExit(code);
      });
      started.once("error", (error) => {
        live.delete(started);
        keep(Buffer.from(`\n${bin}: ${error.message}\n`));
        resolveExit(null);
      });
    });
    Object.assign(cloud, { child, pid: child.pid, exited });

    let gone = false;
    void exited.then(() => (gone = true));
    const deadline = Date.now() + startTimeoutMs;
    // Port 0 lets the service choose: its "listening on" line says which.
    while (cloud.port === 0) {
      const m = /listening on https?:\/\/[^\s]+:(\d+)/.exec(cloud.logSinceStart());
      if (m) cloud.port = Number(m[1]);
      else if (gone) throw new Error(`velmor-cloud exited with ${child.exitCode ?? child.signalCode}:\n${output}`);
      else if (Date.now() > deadline) throw new Error(`velmor-cloud did not start:\n${output}`);
      else await delay(20);
    }
    cloud.origin = `${scheme}://127.0.0.1:${cloud.port}`;
    cloud.baseUrl = cloud.api = `${cloud.origin}/api/v1`;
    while (!(await healthy(cloud.origin))) {
      if (gone) throw new Error(`velmor-cloud exited with ${child.exitCode ?? child.signalCode}:\n${output}`);
      if (Date.now() > deadline) {
        child.kill("SIGKILL");
        throw new Error(`velmor-cloud did not answer ${cloud.baseUrl}/health:\n${output}`);
      }
      await delay(50);
    }
  }

  async function stop(graceMs = 15000) {
    if (!cloud.running) return child?.exitCode ?? null;
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
    const code = await exited;
    clearTimeout(timer);
    return code;
  }

  async function kill() {
    if (!cloud.running) return;
    child.kill("SIGKILL");
    await exited;
  }

  async function restart(changes = {}) {
    await stop();
    if (changes.args) args = changes.args;
    if (changes.env) env = changes.env;
    await launch();
    return cloud;
  }

  function removeOwnDir() {
    if (!ownDir) return;
    rmSync(dataDir, { recursive: true, force: true });
    ownDirs.delete(dataDir);
  }

  async function dispose() {
    await stop();
    removeOwnDir();
  }

  try {
    await launch();
  } catch (error) {
    await kill();
    removeOwnDir();
    throw error;
  }
  return cloud;
}
