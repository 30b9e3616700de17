// Processes, ports and directories for end-to-end runs. Everything started here
// is remembered and killed when the test process exits, so a failed test never
// leaves a display server, a driver or a browser behind.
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
      server.close(() =>
        typeof address === "object" && address ? resolvePort(address.port) : reject(new Error("no port")),
      );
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

// The process tracking lives in the launcher, which the benchmarks' plain Node scripts import
// too: one set of live processes, killed once when this process exits.
export { spawnTracked, type Spawned } from "./desktop-launch.mjs";

/** Polls `probe` until it returns a value other than undefined/false, or fails after `timeoutMs`. */
export async function waitUntil<T>(
  probe: () => Promise<T | undefined | false> | T | undefined | false,
  {
    timeoutMs = 30000,
    intervalMs = 100,
    what = "condition",
  }: { timeoutMs?: number; intervalMs?: number; what?: string } = {},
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
