// Forgetting the sync state when the device changes business: the next pull asks
// for everything ("0") and nothing queued for the old business is sent.
import { isRecord } from "./http";

export const SYNC_STORAGE_KEY = "velmor-billiard-sync";

let engineReset: (() => void) | undefined;

/** The sync engine hands in its own reset, which then replaces the stored-record rewrite below. */
export function registerSyncReset(reset: (() => void) | undefined): void {
  engineReset = reset;
}

/**
 * Sets `lastSyncVersion` "0", an empty operation queue and `pendingCount` 0.
 * Without a running sync engine the persisted record ({state, version}) is
 * rewritten in place, keeping its other fields.
 */
export function resetSyncState(): void {
  if (engineReset) {
    engineReset();
    return;
  }
  let stored: unknown;
  try {
    stored = JSON.parse(localStorage.getItem(SYNC_STORAGE_KEY) ?? "null");
  } catch {
    stored = undefined;
  }
  const record = isRecord(stored) ? stored : {};
  const state = isRecord(record.state) ? record.state : {};
  localStorage.setItem(
    SYNC_STORAGE_KEY,
    JSON.stringify({
      ...record,
      state: { ...state, lastSyncVersion: "0", _pendingOps: [], pendingCount: 0 },
      version: typeof record.version === "number" ? record.version : 0,
    }),
  );
}
