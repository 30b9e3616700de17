// The sync engine: drains the outbox to the cloud, pulls what other devices
// changed, keeps a realtime channel open for announcements, and reconciles the
// local rows with the cloud's lists of ids after the first pull of a sign-in.
//
// Everything durable lives in the local database (the outbox, the pull cursor,
// deferred operations); what is here in memory (the status, the refused
// operations, timers) may be lost with the process without losing data.
import { create } from "zustand";
import { nowIso } from "../shell/clock";
import { invalidateViews } from "../shell/query";
import { RECONCILE_ORDER, isEntity, type Entity } from "../store/entities";
import { openLocalStore } from "../store/local-store";
import {
  META_SYNCED_AT,
  META_VERSION,
  completePush,
  outboxCount,
  readOutbox,
  readSyncMeta,
  setMetaStatement,
} from "../store/outbox";
import { recordWrites, setRecordSyncHooks } from "../store/sync-hooks";
import { apiClient } from "./api-client";
import { isAuthenticated, useAuthState } from "./auth-state";
import { describeError, isRecord } from "./http";
import type { BatchStatement } from "../store/store-types";
import { applyOperations } from "./sync-applicator";
import { moveLegacyQueue } from "./sync-legacy";
import { registerSyncReset } from "./sync-reset";

export type SyncStatus = "offline" | "syncing" | "online" | "error";

export interface SyncError {
  entity: string;
  entityId: string;
  error: string;
  at: string;
}

export interface SyncState {
  status: SyncStatus;
  pendingCount: number;
  lastSyncAt: string | null;
  lastSyncVersion: string;
  syncErrors: SyncError[];
}

export const MAX_SYNC_ERRORS = 50;
export const FIRST_RETRY_MS = 1000;
export const MAX_RETRY_MS = 60_000;
export const POLL_MS = 60_000;
/** A pull batch this large is followed by another during a catch-up. */
export const FULL_PULL_BATCH = 500;

const initialState = (): SyncState => ({
  status: "offline",
  pendingCount: 0,
  lastSyncAt: null,
  lastSyncVersion: "0",
  syncErrors: [],
});

export const useSyncState = create<SyncState>()(initialState);

const setState = (patch: Partial<SyncState>) => useSyncState.setState(patch);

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

const VERSION_TEXT = /^\d+$/;

function versionOf(value: unknown): string | undefined {
  if (typeof value === "string" && VERSION_TEXT.test(value)) return value;
  if (typeof value === "number" && Number.isSafeInteger(value) && value >= 0) return String(value);
  return undefined;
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
    else if (pulling) pullAgain = true;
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
// Pull

let pulling: Promise<unknown[]> | undefined;
let pullAgain = false;

async function pullOnce(): Promise<unknown[]> {
  setState({ status: "syncing" });
  let operations: unknown[];
  let currentVersion: string;
  let since: string;
  try {
    since = (await readSyncMeta()).lastSyncVersion;
    const reply = await apiClient().get("/sync/pull", { since_version: since });
    const version = isRecord(reply) ? versionOf(reply.currentVersion) : undefined;
    if (!isRecord(reply) || !Array.isArray(reply.operations) || version === undefined) {
      throw new Error("the pull reply lacks operations or currentVersion");
    }
    operations = reply.operations;
    currentVersion = version;
  } catch (error) {
    console.warn("[SyncEngine] Pull failed:", describeError(error));
    setState({ status: "error" });
    return [];
  }
  const at = nowIso();
  const moved = currentVersion !== since;
  // The cursor moves only from where this pull began: a push that set it back to "0"
  // meanwhile (above) keeps its full pull.
  const moveCursor: BatchStatement = {
    query:
      "INSERT INTO sync_meta (key, value) SELECT ?, ? WHERE COALESCE((SELECT value FROM sync_meta WHERE key = ?), '0') = ? " +
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
    values: [META_VERSION, currentVersion, META_VERSION, since],
  };
  const outcome = await applyOperations(operations, {
    alongside: moved ? [moveCursor, setMetaStatement(META_SYNCED_AT, at)] : [],
  });
  setState(moved ? { status: "online", lastSyncVersion: currentVersion, lastSyncAt: at } : { status: "online" });
  if (outcome.entities.size > 0) await invalidateEntities(outcome.entities);
  return operations;
}

/**
 * Pulls what changed since the stored cursor and applies it; the cursor moves
 * in the same transaction as the rows. One pull runs at a time: a call made
 * while one runs makes it pull once more afterwards, and gets that result.
 * Returns the operations of the last pull (empty on failure).
 */
export function runPull(): Promise<unknown[]> {
  if (pulling) {
    pullAgain = true;
    return pulling;
  }
  pulling = (async () => {
    try {
      let operations = await pullOnce();
      while (pullAgain) {
        pullAgain = false;
        operations = await pullOnce();
      }
      return operations;
    } finally {
      pulling = undefined;
    }
  })();
  return pulling;
}

async function invalidateEntities(entities: Iterable<Entity>): Promise<void> {
  await Promise.all([...entities].map((entity) => invalidateViews([entity])));
}

// ---------------------------------------------------------------------------
// Reconciliation and catching up

/**
 * Deletes local rows the cloud no longer holds. Skipped while operations wait in
 * the outbox; a row queued for the cloud, or written after the cloud's lists were
 * asked for, is never deleted.
 */
export async function reconcile(): Promise<void> {
  // Noted from before the outbox is looked at: a write on its way then is spared.
  const written = recordWrites();
  try {
    if ((await outboxCount()) > 0) return;
    const reply = await apiClient().quietGet("/sync/checksum");
    if (!isRecord(reply) || !Array.isArray(reply.entities)) return;
    const entries = new Map<Entity, { scoped: boolean; ids: unknown }>();
    for (const e of reply.entities) {
      if (isRecord(e) && isEntity(e.entity)) entries.set(e.entity, { scoped: e.scoped === true, ids: e.ids });
    }
    const db = await openLocalStore();
    const notes: string[] = [];
    for (const entity of RECONCILE_ORDER) {
      const entry = entries.get(entity);
      if (!entry?.scoped || !Array.isArray(entry.ids)) continue;
      try {
        const cloudIds = new Set(entry.ids.map((id) => String(id)));
        const local = await db.select<{ id: unknown }>(`SELECT id FROM ${entity}`);
        const gone = local.map((r) => String(r.id)).filter((id) => !cloudIds.has(id) && !written.has(entity, id));
        if (gone.length === 0) continue;
        const results = await db.batch(
          gone.map((id) => ({
            query: `DELETE FROM ${entity} WHERE id = ? AND NOT EXISTS (SELECT 1 FROM sync_outbox WHERE entity = ? AND entity_id = ?)`,
            values: [id, entity, id],
          })),
          "savepoints",
        );
        const removed = results.reduce((n, r) => n + (r.ok ? r.rowsAffected : 0), 0);
        const failure = results.find((r) => !r.ok);
        if (failure && !failure.ok) console.warn(`[reconcile] failed for ${entity}:`, failure.error);
        if (removed > 0) notes.push(`${entity}: ${removed}`);
      } catch (error) {
        console.warn(`[reconcile] failed for ${entity}:`, describeError(error));
      }
    }
    if (notes.length > 0) console.info("[reconcile] removed orphaned local rows:", notes.join(", "));
  } finally {
    written.stop();
  }
}

/** A device whose tables are empty asks for everything again. */
export async function versionResetCheck(): Promise<void> {
  try {
    const meta = await readSyncMeta();
    if (meta.lastSyncVersion === "0") return;
    const db = await openLocalStore();
    const rows = await db.select("SELECT COUNT(*) AS n FROM billiard_tables");
    if (Number(rows[0]?.n ?? 0) === 0) {
      await db.batch([setMetaStatement(META_VERSION, "0")]);
      setState({ lastSyncVersion: "0" });
    }
  } catch {
    // the check only saves a full pull later; a failure changes nothing
  }
}

/** Pulls until a batch is not full, reconciles, and reloads every view. */
async function catchUp(failureTag: string): Promise<void> {
  try {
    for (;;) {
      const operations = await runPull();
      if (operations.length < FULL_PULL_BATCH) break;
    }
    await reconcile();
    await invalidateViews();
  } catch (error) {
    console.warn(failureTag, describeError(error));
  }
}

// ---------------------------------------------------------------------------
// Realtime channel

interface RealtimeSocket {
  readonly connected: boolean;
  emit(event: string, ...args: unknown[]): unknown;
  on(event: string, listener: (payload: unknown) => void): unknown;
  disconnect(): unknown;
}

export type SocketFactory = (url: string, options: Record<string, unknown>) => RealtimeSocket | Promise<RealtimeSocket>;

const loadSocketIo: SocketFactory = async (url, options) => {
  const { io } = await import("socket.io-client");
  return io(url, options);
};

let makeSocket: SocketFactory = loadSocketIo;
let socket: RealtimeSocket | undefined;
let opening: Promise<void> | undefined;

/** Test hook: how the realtime channel is made. */
export function setSocketFactory(factory: SocketFactory | undefined): void {
  makeSocket = factory ?? loadSocketIo;
}

/** The channel's address: the base URL's origin and namespace (its path without "/api/v1", then "/sync"). */
export function realtimeTarget(baseUrl: string): { url: string; path: string } {
  const base = new URL(baseUrl);
  const namespace = base.pathname.replace("/api/v1", "").replace(/\/+$/, "") + "/sync";
  return { url: `${base.origin}${namespace}`, path: "/socket.io/" };
}

export const SYNC_UPDATE_EVENT = "velmor:sync_update";
const updates = new EventTarget();

function join(channel: RealtimeSocket): void {
  const token = useAuthState.getState().accessToken;
  if (!token) return;
  channel.emit("join_business", { token });
  setState({ status: "online" });
}

export function isWebSocketConnected(): boolean {
  return socket?.connected === true;
}

export function connectWebSocket(): Promise<void> {
  if (socket?.connected || opening || !useAuthState.getState().accessToken) return opening ?? Promise.resolve();
  opening = (async () => {
    try {
      const { url, path } = realtimeTarget(apiClient().baseUrl);
      const channel = await makeSocket(url, {
        path,
        transports: ["websocket"],
        reconnection: true,
        reconnectionDelay: 2000,
        reconnectionDelayMax: 5000,
        randomizationFactor: 0.5,
        reconnectionAttempts: 10,
      });
      // A channel still trying to reconnect is closed when a new one takes over.
      socket?.disconnect();
      socket = channel;
      channel.on("connect", () => {
        if (socket !== channel) return;
        join(channel);
        // Announcements sent while the channel was down are fetched now.
        void runPull();
      });
      channel.on("disconnect", () => {
        if (socket === channel) setState({ status: "offline" });
      });
      channel.on("connect_error", () => {
        if (socket === channel) setState({ status: "error" });
      });
      channel.on("sync:update", (payload: unknown) => {
        if (socket !== channel || !isRecord(payload)) return;
        if (payload.senderDeviceId === useAuthState.getState().deviceId) return;
        updates.dispatchEvent(new CustomEvent(SYNC_UPDATE_EVENT, { detail: payload }));
      });
    } catch (error) {
      console.warn("[SyncEngine] Realtime channel could not be opened:", describeError(error));
    } finally {
      opening = undefined;
    }
  })();
  return opening;
}

export function disconnectWebSocket(): void {
  const channel = socket;
  socket = undefined;
  channel?.disconnect();
  setState({ status: "offline" });
}

// ---------------------------------------------------------------------------
// The driver

let pollTimer: ReturnType<typeof setInterval> | undefined;
let initialSyncDone = false;

function restartPoll(): void {
  if (pollTimer !== undefined) clearInterval(pollTimer);
  pollTimer = setInterval(() => {
    if (isWebSocketConnected()) return;
    void runPull()
      .then(() => invalidateViews())
      .catch((error: unknown) => console.warn("[SyncEngine] Poll fallback failed:", describeError(error)));
  }, POLL_MS);
}

function stopPoll(): void {
  if (pollTimer !== undefined) clearInterval(pollTimer);
  pollTimer = undefined;
}

function onAccessToken(token: string | null): void {
  if (!token) {
    disconnectWebSocket();
    stopPoll();
    initialSyncDone = false;
    return;
  }
  if (socket?.connected) join(socket);
  else void connectWebSocket();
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
  pulling = undefined;
  pullAgain = false;
  socket?.disconnect();
  socket = undefined;
  opening = undefined;
  initialSyncDone = false;
  makeSocket = loadSocketIo;
  useSyncState.setState(initialState());
}
