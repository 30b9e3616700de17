// @vitest-environment jsdom
// The realtime channel's schedule, on a fake clock with fake sockets: it keeps
// trying for as long as it is wanted, never waits longer than the cap between
// tries, gives up on a try that never connects, tries at once when the cloud is
// evidently back, and pulls on every connection; while connected, a slow safety
// pull still runs.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import { setRecordSyncHooks } from "../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { HEDGE_COPIES, connectionsDoubted } from "./api-client";
import { resetColumnCache } from "./sync-applicator";
import {
  CONNECT_TIMEOUT_MS,
  POLL_MS,
  RECONNECT_MAX_MS,
  SAFETY_PULL_MS,
  connectWebSocket,
  disconnectWebSocket,
  isWebSocketConnected,
  reconnectDelay,
  resetSyncEngine,
  setSocketFactory,
  startSyncDriver,
  useSyncState,
} from "./sync-engine";
import { flush, installFakeCloud, reply, resetCloudModules, setAccount, type FakeCloud } from "./testing/fake-cloud";

const BIZ = "biz-1";

interface FakeSocket {
  connected: boolean;
  closed: boolean;
  madeAt: number;
  options: Record<string, unknown>;
  emitted: unknown[][];
  handlers: Map<string, (payload: unknown) => void>;
  emit(event: string, ...args: unknown[]): void;
  on(event: string, listener: (payload: unknown) => void): void;
  disconnect(): void;
  fire(event: string, payload?: unknown): void;
}

let store: SqliteTestStore;
let cloud: FakeCloud;
let sockets: FakeSocket[];

function fakeSocket(options: Record<string, unknown>): FakeSocket {
  const s: FakeSocket = {
    connected: false,
    closed: false,
    madeAt: Date.now(),
    options,
    emitted: [],
    handlers: new Map(),
    emit: (...args) => void s.emitted.push(args),
    on: (event, listener) => void s.handlers.set(event, listener),
    disconnect: () => {
      s.connected = false;
      s.closed = true;
    },
    fire: (event, payload) => {
      if (event === "connect") s.connected = true;
      if (event === "disconnect") s.connected = false;
      s.handlers.get(event)?.(payload);
    },
  };
  return s;
}

const last = () => sockets[sockets.length - 1]!;

/** From now on every try is refused a moment after it began, until `accept()`. */
function refuseTries(): { accept(): void } {
  let refusing = true;
  setSocketFactory((_url, options) => {
    const s = fakeSocket(options);
    sockets.push(s);
    if (refusing) setTimeout(() => s.fire("connect_error", new Error("refused")), 10);
    return s;
  });
  return { accept: () => (refusing = false) };
}
const pulls = () => cloud.count("/sync/pull");

beforeEach(async () => {
  vi.useFakeTimers({ now: Date.parse("2026-12-14T10:00:00.000Z") });
  store = useSqliteStore();
  await runMigrations();
  cloud = installFakeCloud();
  cloud.on("/sync/pull", () => reply(200, { operations: [], currentVersion: "0" }));
  cloud.on("/sync/checksum", () => reply(200, { entities: [] }));
  setAccount({ accessToken: "acc", refreshToken: "ref", businessId: BIZ });
  setRecordSyncHooks({ signedIn: () => true, currency: () => "KZT" });
  sockets = [];
  setSocketFactory((_url, options) => {
    const s = fakeSocket(options);
    sockets.push(s);
    return s;
  });
});

afterEach(() => {
  resetSyncEngine();
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetColumnCache();
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
  resetCloudModules();
});

/** Lets the factory's promise and the handlers' promises settle. */
async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
  await flush(20);
}

describe("reconnection schedule", () => {
  it("waits half to all of 0.5, 1, 2 s, then up to the cap, and never longer", () => {
    const low = [0, 1, 2, 3, 4, 10, 60, 1000].map((n) => reconnectDelay(n, () => 0));
    const high = [0, 1, 2, 3, 4, 10, 60, 1000].map((n) => reconnectDelay(n, () => 1));
    expect(low).toEqual([250, 500, 1000, 1500, 1500, 1500, 1500, 1500]);
    expect(high).toEqual([500, 1000, 2000, 3000, 3000, 3000, 3000, 3000]);
    // A random source out of range changes nothing.
    expect(reconnectDelay(3, () => 7)).toBe(RECONNECT_MAX_MS);
    expect(reconnectDelay(3, () => -1)).toBe(RECONNECT_MAX_MS / 2);
  });

  it("keeps trying with new connections for as long as it is wanted, each within the cap of the one before", async () => {
    vi.spyOn(Math, "random").mockReturnValue(1);
    const cloudSide = refuseTries();
    await connectWebSocket();
    expect(last().options).toMatchObject({ transports: ["websocket"], reconnection: false, forceNew: true });
    await vi.advanceTimersByTimeAsync(2 * 60_000);
    expect(useSyncState.getState().status).toBe("offline");
    // Two minutes of refusals (the old channel stopped after ten tries): still trying, each
    // try a socket of its own.
    expect(sockets.length).toBeGreaterThan(35);
    expect(sockets.slice(0, -1).every((s) => s.closed)).toBe(true);
    const gaps = sockets.slice(1).map((s, i) => s.madeAt - sockets[i]!.madeAt);
    expect(gaps.slice(0, 4)).toEqual([500, 1000, 2000, 3000]);
    expect(Math.max(...gaps)).toBe(RECONNECT_MAX_MS);

    cloudSide.accept();
    await vi.advanceTimersByTimeAsync(RECONNECT_MAX_MS);
    await settle();
    // Joined at last: the channel joins with the token and pulls what it missed.
    const before = pulls();
    last().fire("connect");
    await settle();
    expect(last().emitted).toEqual([["join_business", { token: "acc" }]]);
    expect(useSyncState.getState().status).toBe("online");
    expect(pulls()).toBe(before + 1);
    expect(isWebSocketConnected()).toBe(true);
  });

  it("gives up a try that never connects, and the next follows at once", async () => {
    await connectWebSocket();
    const silent = last();
    await vi.advanceTimersByTimeAsync(CONNECT_TIMEOUT_MS - 1);
    expect(sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    // The back-off counts from the start of the try, which is long past.
    expect(silent.closed).toBe(true);
    expect(sockets).toHaveLength(2);
    expect(last().madeAt - silent.madeAt).toBe(CONNECT_TIMEOUT_MS);
  });

  it("after a connection that held dies (a missed heartbeat), tries again at once and pulls once joined", async () => {
    await connectWebSocket();
    last().fire("connect");
    await settle();
    await vi.advanceTimersByTimeAsync(60_000);
    const before = pulls();
    last().fire("disconnect", "ping timeout");
    expect(useSyncState.getState().status).toBe("offline");
    // The idle connections of the next requests may be as dead: reads are hedged.
    expect(connectionsDoubted()).toBe(true);
    expect(isWebSocketConnected()).toBe(false);
    await settle();
    expect(sockets).toHaveLength(2);
    last().fire("connect");
    await settle();
    // Its pull goes out in copies, the first reply wins, and the doubt is over.
    expect(pulls()).toBe(before + HEDGE_COPIES);
    expect(connectionsDoubted()).toBe(false);

    // One the cloud accepts and drops at once is retried ever more slowly, up to the cap.
    vi.spyOn(Math, "random").mockReturnValue(1);
    for (let i = 0; i < 6; i++) {
      last().fire("disconnect", "transport close");
      await vi.advanceTimersByTimeAsync(RECONNECT_MAX_MS);
      await settle();
      last().fire("connect");
      await settle();
    }
    const gaps = sockets.slice(2).map((s, i) => s.madeAt - sockets[i + 1]!.madeAt);
    expect(gaps).toEqual([1000, 2000, 3000, 3000, 3000, 3000]);
  });

  it.each([
    ["the system's online notice", () => window.dispatchEvent(new Event("online"))],
    [
      "the window becoming visible",
      () => {
        vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
    ["a successful push or pull", () => useSyncState.setState({ lastSyncAt: new Date().toISOString() })],
  ])("tries at once on %s, mid back-off", async (_what, signal) => {
    vi.spyOn(Math, "random").mockReturnValue(1);
    const cloudSide = refuseTries();
    const stop = startSyncDriver();
    try {
      // Refused long enough for the pause to be at its cap; then the cloud is back.
      await vi.advanceTimersByTimeAsync(10_000);
      cloudSide.accept();
      const before = sockets.length;
      await vi.advanceTimersByTimeAsync(100);
      expect(sockets).toHaveLength(before);
      const signalledAt = Date.now();
      signal();
      await settle();
      expect(sockets).toHaveLength(before + 1);
      expect(last().madeAt).toBe(signalledAt);
      last().fire("connect");
      await settle();
      // The timer of the pause it cut short does not open another.
      await vi.advanceTimersByTimeAsync(RECONNECT_MAX_MS);
      expect(sockets).toHaveLength(before + 1);
      expect(isWebSocketConnected()).toBe(true);
    } finally {
      stop();
      await settle();
    }
  });

  it("leaves a try that has just begun, and stops for good on disconnect", async () => {
    vi.spyOn(Math, "random").mockReturnValue(1);
    const stop = startSyncDriver();
    try {
      await settle();
      expect(sockets).toHaveLength(1);
      window.dispatchEvent(new Event("online"));
      await settle();
      expect(sockets).toHaveLength(1);
      // Older than a second and still not connected: replaced.
      await vi.advanceTimersByTimeAsync(1500);
      window.dispatchEvent(new Event("online"));
      await settle();
      expect(sockets).toHaveLength(2);
      expect(sockets[0]!.closed).toBe(true);

      disconnectWebSocket();
      expect(last().closed).toBe(true);
      window.dispatchEvent(new Event("online"));
      await vi.advanceTimersByTimeAsync(60_000);
      await settle();
      expect(sockets).toHaveLength(2);
    } finally {
      stop();
      await settle();
    }
  });

  it("a membership the cloud ended is renewed through a pull's 401 and joined again with the new token", async () => {
    let renewed = false;
    cloud.on("/sync/pull", (req) =>
      req.headers.authorization === "Bearer acc2"
        ? reply(200, { operations: [], currentVersion: "0" })
        : reply(401, { statusCode: 401, message: "Unauthorized" }),
    );
    cloud.on("/auth/refresh", () => {
      renewed = true;
      return reply(200, { accessToken: "acc2", refreshToken: "ref2" });
    });
    const stop = startSyncDriver();
    try {
      await vi.waitFor(() => expect(renewed).toBe(true));
      await settle();
      last().fire("connect");
      renewed = false;
      // The token expired after the channel joined: the cloud ends the membership.
      setAccount({ accessToken: "stale", refreshToken: "ref2", businessId: BIZ });
      await settle();
      last().fire("connect");
      await settle();
      last().fire("disconnect", "io server disconnect");
      await vi.waitFor(() => expect(renewed).toBe(true));
      await vi.advanceTimersByTimeAsync(RECONNECT_MAX_MS);
      await settle();
      last().fire("connect");
      expect(last().emitted.at(-1)).toEqual(["join_business", { token: "acc2" }]);
    } finally {
      stop();
      await settle();
    }
  });
});

describe("pulls of the driver", () => {
  it("pulls every 5 minutes while connected, every minute while the channel is down", async () => {
    const started = Date.now();
    const stop = startSyncDriver();
    try {
      await vi.waitFor(() => expect(cloud.count("/sync/checksum")).toBe(1));
      last().fire("connect");
      await vi.advanceTimersByTimeAsync(1000);
      const joined = pulls();
      // Connected: the minute poll stays quiet; the safety pull comes at five minutes.
      // (The driver started its timers within the first second.)
      await vi.advanceTimersByTimeAsync(started + SAFETY_PULL_MS - 1000 - Date.now());
      expect(pulls()).toBe(joined);
      await vi.advanceTimersByTimeAsync(2000);
      expect(pulls()).toBe(joined + 1);

      // Down (and refused on every try, so no connection pulls): the minute poll takes over.
      refuseTries();
      last().fire("disconnect", "transport close");
      await settle();
      const down = pulls();
      await vi.advanceTimersByTimeAsync(3 * POLL_MS);
      expect(pulls()).toBe(down + 3);
    } finally {
      stop();
      await settle();
    }
  });
});
