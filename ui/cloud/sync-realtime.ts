// The realtime channel: a socket.io connection on which the cloud announces
// other devices' changes. An announcement only triggers a pull; the rows come
// through the pull.
//
// The channel is kept up for as long as the program is signed in. Each try is a
// new connection; socket.io's own reconnection is off, so that the schedule is
// this module's: a try that fails, or that has not connected after
// CONNECT_TIMEOUT_MS (a connection opened into a dead network may never answer),
// is followed by another after a short, capped back-off. The system's "online"
// notice, the window becoming visible and any successful exchange with the cloud
// (the sync state's `lastSyncAt` moving) try again at once. A connection that
// dies silently is noticed by the heartbeat the cloud sets (its ping interval and
// time-out), which socket.io follows. Every connection pulls once it is joined.
import { apiClient, doubtConnections } from "./api-client";
import { useAuthState } from "./auth-state";
import { describeError, isRecord } from "./http";
import { runPull } from "./sync-pull";
import { setState, useSyncState } from "./sync-state";

interface RealtimeSocket {
  readonly connected: boolean;
  emit(event: string, ...args: unknown[]): unknown;
  on(event: string, listener: (payload: unknown) => void): unknown;
  disconnect(): unknown;
}

export type SocketFactory = (url: string, options: Record<string, unknown>) => RealtimeSocket | Promise<RealtimeSocket>;

/** The first retry waits about this long; each further one twice as long, up to RECONNECT_MAX_MS. */
export const RECONNECT_FIRST_MS = 500;
export const RECONNECT_MAX_MS = 3_000;
/** A try that has not connected this long after it began is given up. */
export const CONNECT_TIMEOUT_MS = 5_000;
/** A try this young is left to finish when something asks for one at once. */
const FRESH_TRY_MS = 1_000;
/** A connection that lasted this long starts the back-off afresh when it ends. */
const STEADY_MS = 10_000;

/**
 * The pause before retry number `retry` (0 for the first after a failure): half
 * of min(RECONNECT_FIRST_MS × 2^retry, RECONNECT_MAX_MS) plus a random part of
 * the other half, so that terminals cut off together do not all come back in the
 * same instant. Never more than RECONNECT_MAX_MS.
 */
export function reconnectDelay(retry: number, random: () => number = Math.random): number {
  const ceiling = Math.min(RECONNECT_FIRST_MS * 2 ** Math.min(retry, 16), RECONNECT_MAX_MS);
  return Math.round(ceiling / 2 + (ceiling / 2) * Math.min(Math.max(random(), 0), 1));
}

const loadSocketIo: SocketFactory = async (url, options) => {
  const { io } = await import("socket.io-client");
  return io(url, options);
};

let makeSocket: SocketFactory = loadSocketIo;
/** The current try or connection; undefined while none is under way. */
let socket: RealtimeSocket | undefined;
let opening: Promise<void> | undefined;
/** True from connectWebSocket until disconnectWebSocket: the channel should be up. */
let wanted = false;
let retries = 0;
let triedAt = 0;
let connectedAt: number | undefined;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let connectTimer: ReturnType<typeof setTimeout> | undefined;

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
export const updates = new EventTarget();

function join(channel: RealtimeSocket): void {
  const token = useAuthState.getState().accessToken;
  if (!token) return;
  channel.emit("join_business", { token });
  setState({ status: "online" });
}

export function isWebSocketConnected(): boolean {
  return socket?.connected === true;
}

function clearTimer(timer: ReturnType<typeof setTimeout> | undefined): undefined {
  if (timer !== undefined) clearTimeout(timer);
  return undefined;
}

/** Closes the current try or connection, if any, and forgets it. */
function drop(): void {
  connectTimer = clearTimer(connectTimer);
  // Only a connection that held for a while starts the back-off afresh: one that
  // the cloud accepts and drops again at once is retried ever more slowly.
  if (connectedAt !== undefined && Date.now() - connectedAt >= STEADY_MS) retries = 0;
  connectedAt = undefined;
  const channel = socket;
  socket = undefined;
  channel?.disconnect();
}

/** The next try, after the back-off; spaced from the start of the last one, so a try that timed out is followed quickly. */
function scheduleRetry(): void {
  if (!wanted || retryTimer !== undefined) return;
  const wait = triedAt + reconnectDelay(retries) - Date.now();
  retries++;
  if (wait <= 0) {
    void connectWebSocket();
    return;
  }
  retryTimer = setTimeout(() => {
    retryTimer = undefined;
    void connectWebSocket();
  }, wait);
}

/** A try or connection of `channel` ended: unless it has been replaced, the next try is scheduled. */
function lost(channel: RealtimeSocket): void {
  if (socket !== channel) return;
  drop();
  scheduleRetry();
}

function listen(channel: RealtimeSocket): void {
  channel.on("connect", () => {
    if (socket !== channel) return;
    connectTimer = clearTimer(connectTimer);
    connectedAt = Date.now();
    join(channel);
    // Announcements sent while the channel was down are fetched now.
    void runPull();
  });
  channel.on("disconnect", (reason: unknown) => {
    if (socket !== channel) return;
    setState({ status: "offline" });
    // A missed heartbeat: the network failed silently, and the idle connections of the
    // next requests may be as dead as this one.
    if (reason === "ping timeout") doubtConnections();
    // The cloud ended the membership (an expired or refused token): a pull renews the
    // access token on its 401, and the new token opens a channel that joins with it.
    if (reason === "io server disconnect") void runPull();
    lost(channel);
  });
  channel.on("connect_error", () => {
    if (socket !== channel) return;
    // No connection to the cloud could be made: the terminal is offline.
    setState({ status: "offline" });
    lost(channel);
  });
  channel.on("sync:update", (payload: unknown) => {
    if (socket !== channel || !isRecord(payload)) return;
    if (payload.senderDeviceId === useAuthState.getState().deviceId) return;
    updates.dispatchEvent(new CustomEvent(SYNC_UPDATE_EVENT, { detail: payload }));
  });
}

/**
 * Opens the channel unless it is connected, a try is under way, or no access
 * token is held; from then on it is kept up until disconnectWebSocket.
 */
export function connectWebSocket(): Promise<void> {
  if (!useAuthState.getState().accessToken) return Promise.resolve();
  wanted = true;
  if (opening) return opening;
  if (socket) return Promise.resolve();
  retryTimer = clearTimer(retryTimer);
  triedAt = Date.now();
  opening = (async () => {
    try {
      const { url, path } = realtimeTarget(apiClient().baseUrl);
      const channel = await makeSocket(url, {
        path,
        transports: ["websocket"],
        // Each try is a connection of its own; the retries are scheduled here.
        forceNew: true,
        reconnection: false,
        timeout: CONNECT_TIMEOUT_MS,
      });
      if (!wanted) {
        channel.disconnect();
        return;
      }
      socket = channel;
      listen(channel);
      connectTimer = setTimeout(() => {
        connectTimer = undefined;
        if (socket !== channel || channel.connected) return;
        doubtConnections();
        lost(channel);
      }, CONNECT_TIMEOUT_MS);
    } catch (error) {
      console.warn("[SyncEngine] Realtime channel could not be opened:", describeError(error));
      scheduleRetry();
    } finally {
      opening = undefined;
    }
  })();
  return opening;
}

/**
 * The cloud is evidently reachable, or may be again: a channel that is down is
 * tried at once, with the back-off from its start. A try that began a moment ago
 * is left to finish.
 */
export function reconnectNow(): void {
  if (!wanted || socket?.connected || opening) return;
  if (socket && Date.now() - triedAt < FRESH_TRY_MS) return;
  drop();
  retryTimer = clearTimer(retryTimer);
  retries = 0;
  void connectWebSocket();
}

export function disconnectWebSocket(): void {
  wanted = false;
  retryTimer = clearTimer(retryTimer);
  retries = 0;
  drop();
  setState({ status: "offline" });
}

/** A new access token: an open channel joins with it, otherwise the channel is tried at once. */
export function rejoinOrConnect(): void {
  if (socket?.connected) join(socket);
  else if (wanted) reconnectNow();
  else void connectWebSocket();
}

/**
 * Tries the channel at once on the system's "online" notice, when the window
 * becomes visible again, and after any successful exchange with the cloud.
 * Returns the function that stops watching.
 */
export function watchReachability(): () => void {
  const now = () => reconnectNow();
  const visible = () => {
    if (document.visibilityState === "visible") reconnectNow();
  };
  const hasWindow = typeof window !== "undefined";
  if (hasWindow) window.addEventListener("online", now);
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", visible);
  const unsubscribe = useSyncState.subscribe((state, previous) => {
    if (state.lastSyncAt !== previous.lastSyncAt && state.lastSyncAt !== null) reconnectNow();
  });
  return () => {
    if (hasWindow) window.removeEventListener("online", now);
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", visible);
    unsubscribe();
  };
}

/** Test hook (through resetSyncEngine): no channel, no timers, and the real socket.io factory. */
export function resetRealtime(): void {
  wanted = false;
  retryTimer = clearTimer(retryTimer);
  retries = 0;
  triedAt = 0;
  drop();
  connectedAt = undefined;
  opening = undefined;
  makeSocket = loadSocketIo;
}
