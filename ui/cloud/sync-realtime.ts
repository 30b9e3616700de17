// The realtime channel: a socket.io connection on which the cloud announces
// other devices' changes. An announcement only triggers a pull; the rows come
// through the pull.
import { apiClient } from "./api-client";
import { useAuthState } from "./auth-state";
import { describeError, isRecord } from "./http";
import { runPull } from "./sync-pull";
import { setState } from "./sync-state";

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

/** A new access token: an open channel joins with it, otherwise the channel is opened. */
export function rejoinOrConnect(): void {
  if (socket?.connected) join(socket);
  else void connectWebSocket();
}

/** Test hook (through resetSyncEngine): no channel, and the real socket.io factory. */
export function resetRealtime(): void {
  socket?.disconnect();
  socket = undefined;
  opening = undefined;
  makeSocket = loadSocketIo;
}
