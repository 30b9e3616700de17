// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApiClient } from "./api-client";
import { useAuthState } from "./auth-state";
import { openSession, restoreSession } from "./session";
import {
  deferred,
  flush,
  installFakeCloud,
  never,
  reply,
  resetCloudModules,
  setAccount,
  type FakeCloud,
} from "./testing/fake-cloud";

let cloud: FakeCloud;
let online = true;

beforeEach(() => {
  vi.useFakeTimers();
  cloud = installFakeCloud();
  online = true;
  vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  resetCloudModules();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const tokens = () => {
  const s = useAuthState.getState();
  return { accessToken: s.accessToken, refreshToken: s.refreshToken };
};
const refused = () => reply(401, { statusCode: 401, message: "Invalid refresh token", code: "INVALID_REFRESH_TOKEN" });
const renewed = () => reply(200, { accessToken: "a2", refreshToken: "r2", permissions: [] });

describe("session restore", () => {
  it("is shared by concurrent callers: one refresh, sent with the stored refresh token", async () => {
    setAccount({ refreshToken: "r1", businessId: "b1" });
    const answer = deferred<Response>();
    cloud.on("/auth/refresh", () => answer.promise);
    const restores = [restoreSession(), restoreSession(), openSession()];
    await flush();
    answer.resolve(renewed());
    await Promise.all(restores);
    expect(cloud.count("/auth/refresh")).toBe(1);
    expect(cloud.seen[0]!.body).toEqual({ refreshToken: "r1" });
    expect(tokens()).toEqual({ accessToken: "a2", refreshToken: "r2" });
  });

  it("queues requests refused meanwhile and sends them with the restored token", async () => {
    setAccount({ refreshToken: "r1" });
    const answer = deferred<Response>();
    cloud.on("/auth/refresh", () => answer.promise);
    cloud.on("/sync/pull", (req) =>
      req.headers.authorization === "Bearer a2" ? reply(200, { ok: true }) : reply(401),
    );
    const restore = restoreSession();
    const request = createApiClient().get("/sync/pull");
    await flush(30);
    answer.resolve(renewed());
    await restore;
    await expect(request).resolves.toEqual({ ok: true });
    expect(cloud.count("/auth/refresh")).toBe(1);
  });

  it("keeps the refresh token after a passing failure and tries again every 15 seconds until it works", async () => {
    setAccount({ refreshToken: "r1", businessId: "b1" });
    let attempts = 0;
    cloud.on("/auth/refresh", (_req, signal) => {
      attempts += 1;
      if (attempts === 1) return reply(502, { statusCode: 502, message: "Bad Gateway" });
      if (attempts === 2) return never(signal); // the 5-second time-out of a restore
      return renewed();
    });
    const gate = openSession();
    await gate; // the gate opens after the first attempt, whatever its outcome
    expect(tokens()).toEqual({ accessToken: null, refreshToken: "r1" });

    await vi.advanceTimersByTimeAsync(14_999);
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts).toBe(2);
    await vi.advanceTimersByTimeAsync(5_000); // time-out: still signed in on the refresh token
    expect(tokens()).toEqual({ accessToken: null, refreshToken: "r1" });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(attempts).toBe(3);
    expect(tokens()).toEqual({ accessToken: "a2", refreshToken: "r2" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(attempts).toBe(3);
  });

  it("signs out when the service refuses the refresh token, and stops retrying", async () => {
    setAccount({ refreshToken: "r1", businessId: "b1" });
    cloud.on("/auth/refresh", refused);
    await openSession();
    expect(tokens()).toEqual({ accessToken: null, refreshToken: null });
    expect(useAuthState.getState().business).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(cloud.count("/auth/refresh")).toBe(1);
  });

  it("keeps a sign-in that happened while a refused restore was in flight", async () => {
    setAccount({ refreshToken: "r1" });
    const answer = deferred<Response>();
    cloud.on("/auth/refresh", () => answer.promise);
    const restore = restoreSession();
    await flush();
    useAuthState.getState().setAuth({ accessToken: "fresh", refreshToken: "other", business: { id: "b2" } });
    answer.resolve(refused());
    await restore;
    expect(tokens()).toEqual({ accessToken: "fresh", refreshToken: "other" });
  });

  it("opens at once offline; the first online notice restores", async () => {
    setAccount({ refreshToken: "r1" });
    online = false;
    cloud.on("/auth/refresh", renewed);
    let opened = false;
    void openSession().then(() => (opened = true));
    await flush();
    expect(opened).toBe(true);
    expect(cloud.count("/auth/refresh")).toBe(0);

    // A scheduled retry does not run while offline either.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(cloud.count("/auth/refresh")).toBe(0);

    online = true;
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(0);
    expect(cloud.count("/auth/refresh")).toBe(1);
    expect(tokens()).toEqual({ accessToken: "a2", refreshToken: "r2" });

    // Once renewed, the notices are no longer followed.
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(0);
    expect(cloud.count("/auth/refresh")).toBe(1);
  });

  it("restores at once when the window is shown again, replacing the scheduled attempt", async () => {
    setAccount({ refreshToken: "r1" });
    let attempts = 0;
    cloud.on("/auth/refresh", () => (++attempts === 1 ? Promise.reject(new TypeError("fetch failed")) : renewed()));
    await openSession();
    await vi.advanceTimersByTimeAsync(5_000);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(attempts).toBe(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(attempts).toBe(2);
    expect(tokens().accessToken).toBe("a2");
  });

  it("drops the scheduled attempt when an access token arrives another way", async () => {
    setAccount({ refreshToken: "r1" });
    cloud.on("/auth/refresh", () => reply(503));
    await openSession();
    useAuthState.getState().setTokens("a9", "r9");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(cloud.count("/auth/refresh")).toBe(1);
  });

  it("opens without a request when an access token or no refresh token is held", async () => {
    cloud.on("/auth/refresh", renewed);
    setAccount({ accessToken: "a1", refreshToken: "r1" });
    await openSession();
    setAccount({});
    await openSession();
    expect(cloud.seen).toHaveLength(0);
  });
});
