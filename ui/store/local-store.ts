// The Local store: the interface's single way to the database. Inside the
// desktop program every call goes to the host's SQL bridge; in a browser it goes
// to SQLite running in a dedicated worker on OPFS storage.
import { isDesktopHost } from "../invoke";
// Loaded with this module (it is a few lines): at start-up the migrations' first call must not wait
// for a separate script to arrive behind the interface's own.
import { openBridgeStore } from "./bridge-backend";
import type { LocalStore, LocalStoreOpener } from "./store-types";

// The types live in a leaf module that the backends import too, so no backend imports this one.
export type {
  BatchItemResult,
  BatchMode,
  BatchStatement,
  BindValue,
  ExecuteResult,
  LocalStore,
  LocalStoreOpener,
  Row,
} from "./store-types";
export { normaliseBindValues } from "./store-types";

async function openDefault(): Promise<LocalStore> {
  if (isDesktopHost()) {
    return openBridgeStore();
  }
  const { createWebDb } = await import("./web-backend");
  return createWebDb();
}

let opener: LocalStoreOpener = openDefault;
let opening: Promise<LocalStore> | undefined;

/**
 * Returns the shared Local store, opening it on first use. Callers that arrive
 * while the opening is under way share it; a failed opening stays failed for
 * the rest of the run, and the store is never closed.
 */
export function openLocalStore(): Promise<LocalStore> {
  // An opener that throws at once fails the opening like one that rejects.
  opening ??= (async () => opener())();
  return opening;
}

/**
 * Forgets the shared store, so the next call opens the database again (a new file after a damaged
 * one was set aside, or a restored backup). Nothing is closed: the bridge has let go of the old file.
 */
export function reopenLocalStore(): void {
  opening = undefined;
}

/**
 * Test hook: forget the shared store and open the next one with `next` (a
 * ready store, or an opener), or with the real backends when omitted.
 */
export function resetLocalStore(next?: LocalStore | LocalStoreOpener): void {
  opening = undefined;
  if (next === undefined) opener = openDefault;
  else if (typeof next === "function") opener = next;
  else opener = () => Promise.resolve(next);
}
