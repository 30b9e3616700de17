// Runs the migrations once per run and raises the readiness flag. The database gate waits for
// this; the page's entry starts it before the interface itself has loaded.
import { beginFreshStart } from "./db-damage";
import { setDbReady } from "./db-ready";
import { reopenLocalStore } from "./local-store";
import { runMigrations } from "./migrations";

let boot: Promise<void> | undefined;

// The outcome is also written on the document element (data-velmor-db="ready" or
// "failed"), where tools outside the page (benchmarks, end-to-end runs) watch for it.
function markDocument(state: "ready" | "failed"): void {
  if (typeof document !== "undefined") document.documentElement.dataset.velmorDb = state;
}

function start(prepare?: () => Promise<void>): Promise<void> {
  return runMigrations()
    .then(() => prepare?.())
    .then(
      () => {
        setDbReady(true);
        markDocument("ready");
      },
      (error: unknown) => {
        markDocument("failed");
        throw error;
      },
    );
}

/** Runs the migrations once per run, however often it is asked. */
export function bootDatabase(): Promise<void> {
  boot ??= start();
  return boot;
}

/**
 * Starts the database again within the run, after the damaged file was set aside or a backup put in
 * its place: the store is opened anew, the migrations run on the new file, then `prepare` (still
 * before anything else may touch the database), and only then is the readiness raised again.
 */
export function restartDatabase(prepare?: () => Promise<void>): Promise<void> {
  reopenLocalStore();
  setDbReady(false);
  boot = start(prepare);
  boot.catch(() => undefined);
  beginFreshStart();
  return boot;
}

/** Test hook: let the next gate run the migrations again. */
export function resetDatabaseBoot(): void {
  boot = undefined;
}
