// A page of the test's own on the application's origin that runs the web build's
// database worker by itself, so a test can read and write the in-browser
// database (the same OPFS storage) while the application is not open. The
// storage admits one worker at a time: open the probe only after navigating the
// application away.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { waitUntil } from "./proc";
import { WEB_BASE, webBuildDir, type StaticServer } from "./web";

export const PROBE_PATH = "/e2e-db-probe.html";

/** The built database worker's address under the base path. */
export function builtWorkerUrl(root = webBuildDir()): string {
  const name = readdirSync(join(root, "assets")).find((f) => /^db-worker-.*\.js$/.test(f));
  if (name === undefined) throw new Error(`no db-worker-*.js in ${root}/assets`);
  return `${WEB_BASE}assets/${name}`;
}

function probePage(workerUrl: string): string {
  return `<!doctype html><meta charset="utf-8"><title>db probe</title><script type="module">
const worker = new Worker(${JSON.stringify(workerUrl)}, { type: "module" });
const waiting = new Map();
let next = 1;
worker.addEventListener("message", (event) => {
  const reply = event.data;
  const call = waiting.get(reply.id);
  if (!call) return;
  waiting.delete(reply.id);
  reply.ok ? call.resolve(reply.result) : call.reject(new Error(reply.error.message));
});
worker.addEventListener("error", (event) => {
  for (const call of waiting.values()) call.reject(new Error("worker error: " + event.message));
  waiting.clear();
});
window.probeDb = (method, query, bindValues = [], extra = {}) => new Promise((resolve, reject) => {
  const id = next++;
  waiting.set(id, { resolve, reject });
  worker.postMessage({ ...(query === undefined ? { id, method, bindValues } : { id, method, query, bindValues }), ...extra });
});
</script>`;
}

export interface ProbeDb {
  select<T = Record<string, unknown>>(query: string, bindValues?: unknown[]): Promise<T[]>;
  execute(query: string, bindValues?: unknown[]): Promise<{ rowsAffected: number; lastInsertId: number }>;
  /** The worker's "batch": the statements in one transaction, per-statement results. */
  batch(statements: { query: string; values: unknown[] }[], mode?: "atomic" | "savepoints"): Promise<unknown[]>;
}

/**
 * Navigates `page` to the probe and waits until its worker has opened the
 * database (retrying while the application's worker still holds the storage).
 */
export async function openProbe(page: Page, server: StaticServer, timeoutMs = 30000): Promise<ProbeDb> {
  server.pages.set(PROBE_PATH, probePage(builtWorkerUrl()));
  await waitUntil(
    async () => {
      await page.goto(server.origin + PROBE_PATH);
      return page.evaluate(async () => {
        const result = await (window as unknown as { probeDb(m: string): Promise<{ storage: string }> }).probeDb(
          "init",
        );
        return result.storage === "opfs";
      });
    },
    { timeoutMs, intervalMs: 250, what: "the probe's database worker to open OPFS storage" },
  );
  const call = (method: string, query: string | undefined, bindValues: unknown[], extra: object = {}) =>
    page.evaluate(
      ([m, q, b, e]) =>
        (window as unknown as { probeDb(m: unknown, q: unknown, b: unknown, e: unknown): Promise<unknown> }).probeDb(
          m,
          q,
          b,
          e,
        ),
      [method, query, bindValues, extra] as const,
    );
  return {
    select: async <T>(query: string, bindValues: unknown[] = []) => (await call("select", query, bindValues)) as T[],
    execute: async (query: string, bindValues: unknown[] = []) =>
      (await call("execute", query, bindValues)) as { rowsAffected: number; lastInsertId: number },
    batch: async (statements, mode = "atomic") =>
      (await call("batch", undefined, [], { statements, mode })) as unknown[],
  };
}
