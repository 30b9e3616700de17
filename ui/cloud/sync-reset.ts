// Forgetting the sync state when the device changes business: the next pull asks
// for everything ("0") and nothing queued for the old business is sent.
import { resetSyncStatements, resetSyncStorage } from "../store/outbox";
import { clearBusinessData } from "../store/records";

/** Where an earlier version of the program kept the queue and the cursor (web storage). */
export const SYNC_STORAGE_KEY = "velmor-billiard-sync";

let engineReset: (() => void) | undefined;

/** The sync engine hands in the reset of what it holds in memory. */
export function registerSyncReset(reset: (() => void) | undefined): void {
  engineReset = reset;
}

/**
 * Empties the outbox, drops deferred operations and sets the cursor to "0" in
 * the database (one transaction), then lets the running engine forget its copy.
 * With `wipeBusiness` the hall's rows go in that same transaction: a failure
 * leaves the previous business's rows and its sync state both as they were.
 */
export async function resetSyncState({ wipeBusiness = false }: { wipeBusiness?: boolean } = {}): Promise<void> {
  if (wipeBusiness) await clearBusinessData(resetSyncStatements());
  else await resetSyncStorage();
  try {
    localStorage.removeItem(SYNC_STORAGE_KEY);
  } catch {
    // no web storage here: nothing of the old queue can be left in it
  }
  engineReset?.();
}
