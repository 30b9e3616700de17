// The sync engine: drains the outbox to the cloud, pulls what other devices
// changed, keeps a realtime channel open for announcements, and reconciles the
// local rows with the cloud's lists of ids after the first pull of a sign-in.
//
// Everything durable lives in the local database (the outbox, the pull cursor,
// deferred operations); what is here in memory (the status, the refused
// operations, timers) may be lost with the process without losing data.
//
// The state the screens read is in sync-state, the pull and reconciliation in
// sync-pull, the realtime channel in sync-realtime; this module pushes, drives
// them all, and is where the rest of the interface takes the engine from.
import { nowIso } from "../shell/clock";
import { invalidateViews } from "../shell/query";
import { completePush, outboxCount, readOutbox, readSyncMeta } from "../store/outbox";
import { setRecordSyncHooks } from "../store/sync-hooks";
import { apiClient } from "./api-client";
import { isAuthenticated, useAuthState } from "./auth-state";
import { describeError, isRecord } from "./http";
import { moveLegacyQueue } from "./sync-legacy";
import { catchUp, repeatRunningPull, resetPull, runPull, versionOf, versionResetCheck } from "./sync-pull";
import {
  SYNC_UPDATE_EVENT,
  disconnectWebSocket,
  isWebSocketConnected,
  rejoinOrConnect,
  resetRealtime,
  updates,
  watchReachability,
} from "./sync-realtime";
import { registerSyncReset } from "./sync-reset";
import {
  FIRST_RETRY_MS,
  MAX_RETRY_MS,
  MAX_SYNC_ERRORS,
  POLL_MS,
  initialState,
  setState,
  useSyncState,
  type SyncError,
} from "./sync-state";

export {
  FIRST_RETRY_MS,
  FULL_PULL_BATCH,
  MAX_RETRY_MS,
  MAX_SYNC_ERRORS,
  POLL_MS,
  useSyncState,
  type SyncError,
  type SyncState,
  type SyncStatus,
} from "./sync-state";
export { reconcile, runPull, versionResetCheck } from "./sync-pull";
export {
  SYNC_UPDATE_EVENT,
  connectWebSocket,
  disconnectWebSocket,
  isWebSocketConnected,
  realtimeTarget,
  setSocketFactory,
  type SocketFactory,
} from "./sync-realtime";

// ---------------------------------------------------------------------------
// Pending count and cursor as the screens see them

/** Reads the outbox length and the cursor from the database into the sync state. */
export async function refreshSyncState(): Promise<void> {
  try {
    const [pendingCount, meta] = await Promise.all([outboxCount(), readSyncMeta()]);
    setState({ pendingCount, lastSyncVersion: meta.lastSyncVersion, lastSyncAt: meta.lastSyncAt });
  } catch (error) {
    console.warn("[SyncEngine] Could not read the sync state:", describeError(error));
  }
}

// ---------------------------------------------------------------------------
// Push

let pushing = false;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let retriesScheduled = 0;

/** The delay of the next retry: 1, 2, 4 … 32 seconds, then 60 seconds for every further one. */
export function retryDelay(retriesSoFar: number): number {
  return Math.min(FIRST_RETRY_MS * 2 ** retriesSoFar, MAX_RETRY_MS);
}

function scheduleRetry(): void {
  if (retryTimer !== undefined) return;
  const delay = retryDelay(retriesScheduled);
  retriesScheduled++;
  retryTimer = setTimeout(() => {
    retryTimer = undefined;
    void runPush();
  }, delay);
}


function noteRefused(results: unknown[], at: string): number {
  const refused: SyncError[] = [];
  for (const r of results) {
    if (!isRecord(r) || (r.status !== "failed" && r.status !== "orphan")) continue;
    refused.push({
      entity: String(r.entity ?? ""),
      entityId: String(r.entityId ?? ""),
      error: typeof r.error === "string" && r.error !== "" ? r.error : "apply failed",
      at,
    });
  }
  if (refused.length > 0) {
    setState({ syncErrors: [...useSyncState.getState().syncErrors, ...refused].slice(-MAX_SYNC_ERRORS) });
  }
  return refused.length;
}

/**
 * Sends the whole outbox. True when it was empty or has been sent; false when a
 * push was already under way or this one failed (a retry is then scheduled).
 */
export async function runPush(): Promise<boolean> {
  if (pushing) return false;
  pushing = true;
  let more = false;
  try {
    const batch = await readOutbox();
    if (batch.length === 0) {
      setState({ pendingCount: 0 });
      return true;
    }
    setState({ status: "syncing" });
    const reply = await apiClient().post("/sync/push", {
      deviceId: useAuthState.getState().deviceId,
      operations: batch.map(({ seq: _seq, ...op }) => op),
    });
    const serverVersion = isRecord(reply) ? versionOf(reply.serverVersion) : undefined;
    if (!isRecord(reply) || serverVersion === undefined || !Array.isArray(reply.results)) {
      throw new Error("the push reply lacks serverVersion or results");
    }
    const at = nowIso();
    const refused = noteRefused(reply.results, at);
    // A refused change must not stay on this device: pull everything again so the
    // cloud's row (or its absence, through reconciliation) replaces it. So must a
    // duplicate: the cloud took it earlier (its reply was lost), and a change of the
    // same row pulled since was held back for it, which it does not replace.
    const duplicates = reply.results.some((r) => isRecord(r) && r.status === "duplicate");
    const again = refused > 0 || duplicates;
    // Otherwise the cursor stays where the last applied pull left it. `serverVersion`
    // counts on the cloud's idea of what this device pulled last, which is the last
    // pull reply it sent: one lost on the way (or not applied) would make the cursor
    // skip other devices' changes. Pulling this device's own changes back is harmless.
    await completePush(batch[batch.length - 1]!.seq, again ? "0" : null, at);
    retriesScheduled = 0;
    setState(again ? { status: "online", lastSyncAt: at, lastSyncVersion: "0" } : { status: "online", lastSyncAt: at });
    if (again) void catchUp("[SyncEngine] Pull after refused or duplicate changes failed:");
    // A pull under way may bring these rows as they stood before this push, after it:
    // one more pull from its cursor brings them back.
    else repeatRunningPull();
    more = true;
    return true;
  } catch (error) {
    console.warn("[SyncEngine] Push failed:", describeError(error));
    setState({ status: "error" });
    scheduleRetry();
    return false;
  } finally {
    pushing = false;
    await refreshSyncState();
    if (more && useSyncState.getState().pendingCount > 0) void runPush();
  }
}

// ---------------------------------------------------------------------------
// The driver

export { CONNECT_TIMEOUT_MS, RECONNECT_FIRST_MS, RECONNECT_MAX_MS, reconnectDelay, reconnectNow } from "./sync-realtime";

/**
 * While the realtime channel is up, a pull this often all the same: an
 * announcement that never came (a cloud process whose notifications were lost)
 * leaves the terminal behind for no longer than this.
 */
export const SAFETY_PULL_MS = 5 * 60_000;

let pollTimer: ReturnType<typeof setInterval> | undefined;
let safetyTimer: ReturnType<typeof setInterval> | undefined;
let initialSyncDone = false;

function pullAndRefresh(failureTag: string): void {
  void runPull()
    .then(() => invalidateViews())
    .catch((error: unknown) => console.warn(failureTag, describeError(error)));
}

function restartPoll(): void {
  stopPoll();
  pollTimer = setInterval(() => {
    if (!isWebSocketConnected()) pullAndRefresh("[SyncEngine] Poll fallback failed:");
  }, POLL_MS);
  safetyTimer = setInterval(() => {
    if (isWebSocketConnected()) pullAndRefresh("[SyncEngine] Safety pull failed:");
  }, SAFETY_PULL_MS);
}

function stopPoll(): void {
  if (pollTimer !== undefined) clearInterval(pollTimer);
  if (safetyTimer !== undefined) clearInterval(safetyTimer);
  pollTimer = undefined;
  safetyTimer = undefined;
}

function onAccessToken(token: string | null): void {
  if (!token) {
    disconnectWebSocket();
    stopPoll();
    initialSyncDone = false;
    return;
  }
  rejoinOrConnect();
  restartPoll();
  if (!initialSyncDone) {
    initialSyncDone = true;
    void (async () => {
      await versionResetCheck();
      await catchUp("[SyncEngine] Initial pull failed:");
    })();
    void runPush().catch((error: unknown) => console.warn("[SyncEngine] Initial push flush failed:", describeError(error)));
  }
}

/**
 * Starts the driver: follows the access token (connects, runs the first sync of
 * each sign-in, polls while the channel is down) and applies announcements.
 * Returns the function that stops it.
 */
export function startSyncDriver(): () => void {
  setRecordSyncHooks({
    signedIn: isAuthenticated,
    currency: () => {
      const currency = useAuthState.getState().business?.currency;
      return typeof currency === "string" ? currency : "";
    },
    written: () => {
      void refreshSyncState();
      void runPush();
    },
  });
  registerSyncReset(() => setState({ pendingCount: 0, lastSyncVersion: "0", syncErrors: [] }));
  // The queue of an earlier version is in the outbox before anything reads it.
  const ready = moveLegacyQueue().then(refreshSyncState);
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    // An announcement from another device: a pull from the stored cursor fetches the
    // rows' current state. The announced rows are not applied as they come: one can
    // arrive after a pull that already brought a newer state of the row, or after this
    // device's own newer change was accepted, and nothing would put the newer state back.
    if (isRecord(detail)) void runPull();
  };
  updates.addEventListener(SYNC_UPDATE_EVENT, listener);
  const stopWatching = watchReachability();
  let token: string | null = null;
  let stopped = false;
  let unsubscribe = () => {};
  void ready.then(() => {
    if (stopped) return;
    unsubscribe = useAuthState.subscribe((s) => {
      if (s.accessToken === token) return;
      token = s.accessToken;
      onAccessToken(token);
    });
    token = useAuthState.getState().accessToken;
    if (token) onAccessToken(token);
  });
  return () => {
    stopped = true;
    unsubscribe();
    setRecordSyncHooks(undefined);
    registerSyncReset(undefined);
    updates.removeEventListener(SYNC_UPDATE_EVENT, listener);
    stopWatching();
    stopPoll();
    disconnectWebSocket();
    initialSyncDone = false;
  };
}

/** Test hook: everything in memory back to a first start. */
export function resetSyncEngine(): void {
  stopPoll();
  if (retryTimer !== undefined) clearTimeout(retryTimer);
  retryTimer = undefined;
  retriesScheduled = 0;
  pushing = false;
  resetPull();
  resetRealtime();
  initialSyncDone = false;
  useSyncState.setState(initialState());
}
