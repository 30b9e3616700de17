// Processes, ports and directories for end-to-end runs. Everything started here
// is remembered and killed when the test process exits, so a failed test never
// leaves a display server, a driver or a browser behind.
import { spawn, type ChildProcess, type SpawnOptions } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

/** The repository's root (CTest passes it; otherwise found from this file). */
export const sourceDir = process.env.VELMOR_SOURCE_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** Where screenshots and logs of a run go (gitignored). */
export function artifactsDir(): string {
  const dir = join(sourceDir, "e2e", "artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => (typeof address === "object" && address ? resolvePort(address.port) : reject(new Error("no port"))));
    });
  });
}

export interface TempDir {
  path: string;
  remove(): void;
}

export function makeTempDir(prefix = "velmor-e2e-"): TempDir {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

export interface Spawned {
  child: ChildProcess;
  /** The last 64 KiB the process wrote to stdout and stderr, for failure messages. */
  output(): string;
  /** Resolves with the exit code (or signal name) once the process has ended. */
  exited: Promise<number | string>;
  /** SIGTERM to the process group, SIGKILL after `graceMs`; resolves when it has ended. */
  stop(graceMs?: number): Promise<void>;
}

const live = new Set<ChildProcess>();

function killGroup(child: ChildProcess, signal: NodeJS.Signals): void {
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
 * Starts a program in its own process group (so stopping it also stops what it
 * started, such as the browser a WebDriver launched), collecting its output.
 */
export function spawnTracked(command: string, args: readonly string[], options: SpawnOptions = {}): Spawned {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options, detached: true });
  live.add(child);
  let log = "";
  const keep = (chunk: Buffer) => {
    log = (log + chunk.toString("utf8")).slice(-65536);
  };
  child.stdout?.on("data", keep);
  child.stderr?.on("data", keep);
  const exited = new Promise<number | string>((resolveExit) => {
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

/** Polls `probe` until it returns a value other than undefined/false, or fails after `timeoutMs`. */
export async function waitUntil<T>(
  probe: () => Promise<T | undefined | false> | T | undefined | false,
  { timeoutMs = 30000, intervalMs = 100, what = "condition" }: { timeoutMs?: number; intervalMs?: number; what?: string } = {},
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let lastError: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      const detail = lastError instanceof Error ? ` (last error: ${lastError.message})` : "";
      throw new Error(`Timed out after ${timeoutMs} ms waiting for ${what}${detail}`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/** A file path inside `sourceDir` given relative to it. */
export function fromSource(...parts: string[]): string {
  return join(sourceDir, ...parts);
}
