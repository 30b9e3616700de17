// What every benchmark script that drives real programs needs: a scratch folder and the child
// processes it started, both gone when the script exits however it ends; a free loopback port;
// and a wait for a condition.
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** A fresh scratch folder and the set of children (spawned `detached`) to kill at exit. */
export function scratch(prefix) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const children = new Set();
  process.on("exit", () => {
    for (const child of children) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    rmSync(work, { recursive: true, force: true });
  });
  return { work, children };
}

export const delay = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolvePort) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolvePort(port));
    });
  });
}

/** Polls `probe` every `stepMs` until it gives a truthy value (a throw counts as not yet). */
export async function waitFor(probe, what, timeoutMs = 30000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch {
      // tried again
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(stepMs);
  }
}
