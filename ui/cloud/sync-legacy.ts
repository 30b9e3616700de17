// Earlier versions of the program kept the sync queue and cursor in web storage,
// which WebKit writes to disk a second or two late. On the first start with the
// queue in the database, whatever is still there is moved over once.
import { importLegacyQueue, type SyncOperation } from "../store/outbox";
import { describeError, isRecord } from "./http";
import { SYNC_STORAGE_KEY } from "./sync-reset";

function legacyOperation(raw: unknown): SyncOperation | undefined {
  if (!isRecord(raw)) return undefined;
  const { entity, entityId, operation, payload, clientTs, opId } = raw;
  if (typeof entity !== "string" || typeof entityId !== "string" || entityId === "") return undefined;
  if (operation !== "upsert" && operation !== "delete") return undefined;
  if (!isRecord(payload) || typeof opId !== "string" || opId === "") return undefined;
  return { entity, entityId, operation, payload, clientTs: typeof clientTs === "string" ? clientTs : "", opId };
}

/** Moves a stored queue into the database and removes it from web storage; safe to call at every start. */
export async function moveLegacyQueue(): Promise<void> {
  let text: string | null;
  try {
    text = localStorage.getItem(SYNC_STORAGE_KEY);
  } catch {
    return;
  }
  if (text === null) return;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    stored = undefined;
  }
  const state = isRecord(stored) && isRecord(stored.state) ? stored.state : {};
  const pending = Array.isArray(state._pendingOps) ? state._pendingOps : [];
  const operations = pending.map(legacyOperation).filter((op): op is SyncOperation => op !== undefined);
  const version =
    typeof state.lastSyncVersion === "string" && /^\d+$/.test(state.lastSyncVersion)
      ? state.lastSyncVersion
      : undefined;
  const at = typeof state.lastSyncAt === "string" ? state.lastSyncAt : undefined;
  try {
    await importLegacyQueue(operations, { lastSyncVersion: version, lastSyncAt: at ?? null });
    localStorage.removeItem(SYNC_STORAGE_KEY);
    if (operations.length > 0)
      console.info(`[SyncEngine] moved ${operations.length} queued operation(s) into the database`);
  } catch (error) {
    // Left in web storage: the next start tries again.
    console.warn("[SyncEngine] Could not move the stored queue into the database:", describeError(error));
  }
}
