// Runs the migrations once per run and raises the readiness flag. The database gate waits for
// this; the page's entry starts it before the interface itself has loaded.
import { setDbReady } from "./db-ready";
import { runMigrations } from "./migrations";

let boot: Promise<void> | undefined;

// The outcome is also written on the document element (data-velmor-db="ready" or
// "failed"), where tools outside the page (benchmarks, end-to-end runs) watch for it.
function markDocument(state: "ready" | "failed"): void {
  if (typeof document !== "undefined") document.documentElement.dataset.velmorDb = state;
}

/** Runs the migrations once per run, however often it is asked. */
export function bootDatabase(): Promise<void> {
  boot ??= runMigrations().then(
    () => {
      setDbReady(true);
      markDocument("ready");
    },
    (error: unknown) => {
      markDocument("failed");
      throw error;
    },
  );
  return boot;
}

/** Test hook: let the next gate run the migrations again. */
export function resetDatabaseBoot(): void {
  boot = undefined;
}
