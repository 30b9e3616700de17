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
import {
  completePush,
  outboxCount,
  readOutbox,
  readSyncMeta,
  setAsideOperation,
  type QueuedOperation,
} from "../store/outbox";
import { setRecordSyncHooks } from "../store/sync-hooks";
import { apiClient } from "./api-client";
import { isAuthenticated, useAuthState } from "./auth-state";
import { describeError, isRecord } from "./http";
import { moveLegacyQueue } from "./sync-legacy";
import {
  catchUp,
  pullAndReconcile,
  repeatRunningPull,
  resetPull,
  runPull,
  versionOf,
  versionResetCheck,
} from "./sync-pull";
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
  MAX_OPERATION_BYTES,
  MAX_SYNC_ERRORS,
  POLL_MS,
  PUSH_CHUNK_BYTES,
  PUSH_CHUNK_OPS,
  initialState,
  noteFailure,
  setState,
  useSyncState,
  type SyncError,
} from "./sync-state";

export {
  FIRST_RETRY_MS,
  FULL_PULL_BATCH,
  MAX_RETRY_MS,
  MAX_OPERATION_BYTES,
  MAX_SYNC_ERRORS,
  POLL_MS,
  PUSH_CHUNK_BYTES,
  PUSH_CHUNK_OPS,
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
let pushAgain = false;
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

function noteErrors(errors: SyncError[]): void {
  if (errors.length === 0) return;
  setState({ syncErrors: [...useSyncState.getState().syncErrors, ...errors].slice(-MAX_SYNC_ERRORS) });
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
  noteErrors(refused);
  return refused.length;
}

const encoder = new TextEncoder();

/** The bytes one operation adds to a push body. */
function operationBytes(op: QueuedOperation): number {
  const { seq: _seq, ...wire } = op;
  return encoder.encode(JSON.stringify(wire)).length + 1;
}

interface Chunk {
  operations: QueuedOperation[];
  /** The oldest entry, when it alone is over the byte bound: it is set aside, not sent. */
  oversized?: { op: QueuedOperation; bytes: number };
}

/**
 * The next chunk of the outbox: its oldest entries, at most PUSH_CHUNK_OPS of
 * them and PUSH_CHUNK_BYTES of body. Where the bound falls inside one hall write
 * (entries with one instant), the chunk ends before that write when that leaves
 * anything in it, so a write's operations usually travel together.
 */
async function nextChunk(): Promise<Chunk> {
  const head = await readOutbox(PUSH_CHUNK_OPS + 1);
  const operations: QueuedOperation[] = [];
  let bytes = 64;
  let cut = false;
  for (const op of head) {
    if (operations.length === PUSH_CHUNK_OPS) {
      cut = true;
      break;
    }
    const size = operationBytes(op);
    if (size > MAX_OPERATION_BYTES) {
      if (operations.length === 0) return { operations, oversized: { op, bytes: size } };
      cut = true;
      break;
    }
    if (bytes + size > PUSH_CHUNK_BYTES) {
      cut = true;
      break;
    }
    bytes += size;
    operations.push(op);
  }
  if (cut && operations.length > 1) {
    const next = head[operations.length];
    const lastTs = operations[operations.length - 1]!.clientTs;
    if (next !== undefined && next.clientTs === lastTs) {
      let end = operations.length - 1;
      while (end > 0 && operations[end - 1]!.clientTs === lastTs) end--;
      if (end > 0) operations.length = end;
    }
  }
  return { operations };
}

async function setAside(op: QueuedOperation, bytes: number): Promise<void> {
  const at = nowIso();
  const reason = `the operation is ${bytes} bytes, more than the ${MAX_OPERATION_BYTES} bytes one push may carry`;
  console.error(`[SyncEngine] Not sending ${op.operation} on ${op.entity}/${op.entityId}: ${reason}; it is kept aside`);
  const { rewound } = await setAsideOperation(op, reason, at);
  if (rewound) void runPull();
  noteErrors([{ entity: op.entity, entityId: op.entityId, error: `not sent: ${reason}`, at }]);
}

/**
 * Sends one chunk; true when the cloud answered it. Afterwards the pull that is
 * needed, if any, is started: after refusals (rows the cloud does not hold are then
 * removed by reconciliation), after a held-back change, and when the reply's
 * version shows that another device wrote since this one's last pull.
 */
async function pushChunk(batch: QueuedOperation[]): Promise<void> {
  const cursorBefore = (await readSyncMeta()).lastSyncVersion;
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
  // The cursor stays where the last applied pull left it: `serverVersion` counts on
  // the cloud's idea of what this device pulled last, which is the last pull reply
  // it sent, and one lost on the way (or not applied) would make it skip changes.
  const { rewound } = await completePush(
    batch.map((op) => op.seq),
    at,
  );
  retriesScheduled = 0;
  setState({ status: "online", lastSyncAt: at });
  // The cloud keeps a device at its last pull's version when others wrote since.
  const othersWrote = BigInt(serverVersion) <= BigInt(cursorBefore);
  if (refused > 0) void pullAndReconcile();
  else if (rewound || othersWrote) void runPull();
  // A pull under way may bring these rows as they stood before this push, after it:
  // one more pull from its cursor brings them back.
  else repeatRunningPull();
}

/**
 * Sends the outbox in order, chunk after chunk, each removed once the cloud has
 * answered it. True when it was empty or all of it has been sent; false when a
 * push was already under way (it then goes on with what was queued meanwhile) or
 * one failed (a retry is then scheduled).
 */
export async function runPush(): Promise<boolean> {
  if (pushing) {
    pushAgain = true;
    return false;
  }
  pushing = true;
  try {
    for (;;) {
      pushAgain = false;
      const chunk = await nextChunk();
      if (chunk.oversized) {
        await setAside(chunk.oversized.op, chunk.oversized.bytes);
        await refreshSyncState();
        continue;
      }
      if (chunk.operations.length === 0) {
        if (pushAgain) continue;
        return true;
      }
      setState({ status: "syncing" });
      await pushChunk(chunk.operations);
      await refreshSyncState();
    }
  } catch (error) {
    console.warn("[SyncEngine] Push failed:", describeError(error));
    noteFailure("Push failed", describeError(error), error);
    scheduleRetry();
    return false;
  } finally {
    pushing = false;
    await refreshSyncState();
  }
}

// ---------------------------------------------------------------------------
// The driver

export {
  CONNECT_TIMEOUT_MS,
  RECONNECT_FIRST_MS,
  RECONNECT_MAX_MS,
  reconnectDelay,
  reconnectNow,
} from "./sync-realtime";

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
    void runPush().catch((error: unknown) =>
      console.warn("[SyncEngine] Initial push flush failed:", describeError(error)),
    );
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
    businessId: () => {
      const id = useAuthState.getState().business?.id;
      return typeof id === "string" ? id : "";
    },
    deviceId: () => useAuthState.getState().deviceId,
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
