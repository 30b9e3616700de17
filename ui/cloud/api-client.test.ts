// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  HEDGE_COPIES,
  PATIENT_STALL_MS,
  REQUEST_TIMEOUT_MS,
  STALL_MS,
  apiClient,
  connectionsDoubted,
  createApiClient,
  doubtConnections,
} from "./api-client";
import { useAuthState } from "./auth-state";
import { SERVER_STORAGE_KEY, readBaseUrl } from "./base-url";
import { ApiError, isAuthRejection } from "./http";
import {
  DEVICE_ID,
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

beforeEach(() => {
  vi.useFakeTimers();
  cloud = installFakeCloud();
});

afterEach(() => {
  resetCloudModules();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const bearer = (token: string) => ({ authorization: `Bearer ${token}` });

describe("renewal on 401", () => {
  it("renews once for ten requests refused together and sends all ten again with the new token", async () => {
    setAccount({ accessToken: "old", refreshToken: "r1", businessId: "b1" });
    const refresh = deferred<Response>();
    cloud.on("/auth/refresh", () => refresh.promise);
    cloud.on("/sync/pull", (req) =>
      req.headers.authorization === "Bearer new"
        ? reply(200, { url: req.url })
        : reply(401, { statusCode: 401, message: "Unauthorized" }),
    );
    const api = createApiClient();
    const results = Array.from({ length: 10 }, (_, i) => api.get("/sync/pull", { since_version: i }));
    await flush(50);
    expect(cloud.count("/auth/refresh")).toBe(1);
    refresh.resolve(reply(200, { accessToken: "new", refreshToken: "r2", permissions: ["reports"] }));
    const bodies = await Promise.all(results);

    expect(bodies.map((b) => (b as { url: string }).url)).toEqual(
      Array.from({ length: 10 }, (_, i) => `http://127.0.0.1:8787/api/v1/sync/pull?since_version=${i}`),
    );
    expect(cloud.count("/auth/refresh")).toBe(1);
    expect(cloud.count("/sync/pull")).toBe(20);
    expect(
      cloud.seen
        .filter((r) => r.path === "/sync/pull")
        .slice(10)
        .every((r) => r.headers.authorization === "Bearer new"),
    ).toBe(true);
    const refreshRequest = cloud.seen.find((r) => r.path === "/auth/refresh")!;
    expect(refreshRequest.body).toEqual({ refreshToken: "r1" });
    expect(refreshRequest.headers.authorization).toBeUndefined();
    expect(refreshRequest.headers["x-velmor-device"]).toBeUndefined();
    const s = useAuthState.getState();
    expect([s.accessToken, s.refreshToken, s.permissions]).toEqual(["new", "r2", ["reports"]]);
  });

  it("sends a request refused after a renewal finished again with the new token, without another refresh", async () => {
    setAccount({ accessToken: "old", refreshToken: "r1" });
    const late = deferred<Response>();
    cloud.on("/auth/refresh", () => reply(200, { accessToken: "new", refreshToken: "r2" }));
    cloud.on("/sync/pull", (req) => (req.headers.authorization === "Bearer new" ? reply(200, { ok: 1 }) : reply(401)));
    cloud.on("/sync/checksum", (req) =>
      req.headers.authorization === "Bearer new" ? reply(200, { ok: 2 }) : late.promise,
    );
    const api = createApiClient();
    const slow = api.get("/sync/checksum");
    await expect(api.get("/sync/pull")).resolves.toEqual({ ok: 1 });
    late.resolve(reply(401));
    await expect(slow).resolves.toEqual({ ok: 2 });
    expect(cloud.count("/auth/refresh")).toBe(1);
  });

  it("fails a request to its caller when it is refused again after the renewal, without renewing twice", async () => {
    setAccount({ accessToken: "old", refreshToken: "r1" });
    cloud.on("/auth/refresh", () => reply(200, { accessToken: "new", refreshToken: "r2" }));
    cloud.on("/sync/checksum", () => reply(401, { statusCode: 401, message: "Unauthorized" }));
    const failure = await createApiClient()
      .get("/sync/checksum")
      .catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect((failure as ApiError).status).toBe(401);
    expect(cloud.count("/auth/refresh")).toBe(1);
    expect(cloud.count("/sync/checksum")).toBe(2);
    expect(useAuthState.getState().refreshToken).toBe("r2");
  });

  const refreshFailures: [string, (signal: AbortSignal | undefined) => Response | Promise<Response>, boolean][] = [
    [
      "401 with a numeric statusCode and a message",
      () => reply(401, { statusCode: 401, message: "Invalid refresh token", code: "INVALID_REFRESH_TOKEN" }),
      true,
    ],
    ["403 with a list of messages", () => reply(403, { message: ["revoked"] }), true],
    ["502 from a proxy", () => reply(502, { statusCode: 502, message: "Bad Gateway" }), false],
    ["401 with an empty body", () => reply(401), false],
    ["401 with a body that is not JSON", () => new Response("<html>401</html>", { status: 401 }), false],
    ["a network failure", () => Promise.reject(new TypeError("fetch failed")), false],
    ["no answer within 10 seconds", (signal) => never(signal), false],
  ];

  it.each(refreshFailures)(
    "a refresh failing with %s: signs out only on a definite refusal",
    async (_what, answer, signsOut) => {
      setAccount({ accessToken: "old", refreshToken: "r1", businessId: "b1" });
      cloud.on("/auth/refresh", (_req, signal) => answer(signal));
      cloud.on("/sync/pull", () => reply(401, { statusCode: 401, message: "Unauthorized" }));
      const api = createApiClient();
      const first = api.get("/sync/pull").catch((e: unknown) => e);
      const second = api.get("/sync/pull").catch((e: unknown) => e);
      await vi.advanceTimersByTimeAsync(10_000);
      const [a, b] = await Promise.all([first, second]);
      // The queued request fails with the refresh's own failure, like the one that asked.
      expect(b).toBe(a);
      expect(cloud.count("/auth/refresh")).toBe(1);
      const s = useAuthState.getState();
      expect(s.refreshToken).toBe(signsOut ? null : "r1");
      expect(s.business).toEqual(signsOut ? null : { id: "b1", name: "Hall" });
      expect(isAuthRejection(a)).toBe(signsOut);
    },
  );

  it("signs out on a 401 when no refresh token is held", async () => {
    setAccount({ accessToken: "old", refreshToken: null, businessId: "b1" });
    cloud.on("/sync/pull", () => reply(401, { statusCode: 401, message: "Unauthorized" }));
    await expect(createApiClient().get("/sync/pull")).rejects.toMatchObject({ status: 401 });
    expect(cloud.count("/auth/refresh")).toBe(0);
    expect(useAuthState.getState().accessToken).toBeNull();
    expect(useAuthState.getState().business).toBeNull();
  });

  it("passes other failures through untouched", async () => {
    setAccount({ accessToken: "a", refreshToken: "r1" });
    cloud.on("/sync/push", () => reply(403, { statusCode: 403, message: "Forbidden" }));
    await expect(createApiClient().post("/sync/push", {})).rejects.toMatchObject({
      status: 403,
      message: "POST /api/v1/sync/push answered 403: Forbidden",
    });
    expect(cloud.count("/auth/refresh")).toBe(0);
    expect(useAuthState.getState().refreshToken).toBe("r1");
  });
});

describe("requests", () => {
  it("carries the bearer, device and application headers only while an access token is held", async () => {
    cloud.on("/auth/login", () => reply(200, {}));
    setAccount({ accessToken: null, refreshToken: null });
    await createApiClient().post("/auth/login", { email: "a@b.c", password: "secret-pass" });
    setAccount({ accessToken: "tok", refreshToken: "r1" });
    await createApiClient().get("/auth/login");
    const [bare, signed] = cloud.seen;
    expect(bare!.headers.authorization).toBeUndefined();
    expect(bare!.headers["x-velmor-device"]).toBeUndefined();
    expect(bare!.headers["x-velmor-app"]).toBeUndefined();
    expect(bare!.headers["content-type"]).toBe("application/json");
    expect(bare!.body).toEqual({ email: "a@b.c", password: "secret-pass" });
    expect(signed!.headers).toMatchObject({
      ...bearer("tok"),
      "x-velmor-device": DEVICE_ID,
      "x-velmor-app": "billiard",
    });
    expect(signed!.body).toBeUndefined();
  });

  it("sends a stalled read again as copies that wait patiently; the first reply wins and the rest are dropped", async () => {
    setAccount({ accessToken: "a", refreshToken: "r1" });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const signals: (AbortSignal | undefined)[] = [];
    const late = deferred<Response>();
    cloud.on("/sync/pull", (_req, signal) => {
      signals.push(signal);
      // The first try and four copies hang on dead connections; the third copy answers late.
      return signals.length === 4 ? late.promise : never(signal);
    });
    const outcome = createApiClient().get("/sync/pull");
    await vi.advanceTimersByTimeAsync(STALL_MS - 1);
    expect(cloud.seen).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(cloud.seen).toHaveLength(1 + HEDGE_COPIES);
    expect(connectionsDoubted()).toBe(true);
    // Patient: a reply after ten more seconds is still taken.
    await vi.advanceTimersByTimeAsync(10_000);
    late.resolve(reply(200, { ok: true }));
    await expect(outcome).resolves.toEqual({ ok: true });
    expect(signals.map((s) => s?.aborted)).toEqual([true, true, true, false, true, true, true]);
    expect(connectionsDoubted()).toBe(false);

    // Every copy stalled: the failure says so, after the patient wait.
    cloud.on("/sync/pull", (_req, signal) => never(signal));
    const stalled = createApiClient()
      .get("/sync/pull")
      .catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(STALL_MS + PATIENT_STALL_MS);
    expect(await stalled).toMatchObject({
      kind: "stall",
      message: `GET /api/v1/sync/pull stalled: nothing arrived for ${PATIENT_STALL_MS} ms`,
    });
  });

  it("hedges reads at once while connections are in doubt; a refusal ends the doubt too, and a push is never copied", async () => {
    setAccount({ accessToken: "a", refreshToken: "r1" });
    doubtConnections();
    let n = 0;
    cloud.on("/sync/checksum", () =>
      ++n === 2 ? reply(503, { statusCode: 503, message: "busy" }) : new Promise<Response>(() => {}),
    );
    await expect(createApiClient().get("/sync/checksum")).rejects.toMatchObject({ kind: "status", status: 503 });
    expect(cloud.count("/sync/checksum")).toBe(HEDGE_COPIES);
    expect(connectionsDoubted()).toBe(false);

    doubtConnections();
    cloud.on("/sync/push", () => reply(200, { serverVersion: "1", results: [] }));
    await createApiClient().post("/sync/push", { operations: [] });
    expect(cloud.count("/sync/push")).toBe(1);
  });

  it("never repeats a sign-in, which waits the patient time once", async () => {
    setAccount({ accessToken: null, refreshToken: null });
    cloud.on("/auth/login", (_req, signal) => never(signal));
    const outcome = createApiClient()
      .post("/auth/login", { email: "a@b.c", password: "secret-pass" })
      .catch((e: unknown) => e);
    // The small body adds a millisecond of upload time.
    await vi.advanceTimersByTimeAsync(PATIENT_STALL_MS + 1);
    expect(await outcome).toMatchObject({ kind: "stall" });
    expect(cloud.count("/auth/login")).toBe(1);
  });

  it("lets a long transfer run while it progresses, and allows a large push its upload time", async () => {
    setAccount({ accessToken: "a", refreshToken: "r1" });
    // A reply whose body arrives in pieces 3 s apart for a minute: slower than any stall limit
    // as a whole, never stalled.
    const pieces = ['{"operations":[', ...Array.from({ length: 20 }, (_, i) => `${i},`), '20],"currentVersion":"9"}'];
    cloud.on("/sync/pull", () => {
      const encoder = new TextEncoder();
      let next = 0;
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          const tick = () => {
            controller.enqueue(encoder.encode(pieces[next++]!));
            if (next === pieces.length) controller.close();
            else setTimeout(tick, 3000);
          };
          tick();
        },
      });
      return new Response(body, { status: 200 });
    });
    const transfer = createApiClient().get("/sync/pull");
    await vi.advanceTimersByTimeAsync(3000 * pieces.length);
    await expect(transfer).resolves.toMatchObject({ currentVersion: "9" });
    expect(cloud.count("/sync/pull")).toBe(1);

    // 1 MiB of operations at the slowest upload allowed takes 16 s before any reply can come.
    const big = { operations: [{ payload: "x".repeat(1024 * 1024) }] };
    const answered = deferred<Response>();
    cloud.on("/sync/push", () => answered.promise);
    const pushed = createApiClient().post("/sync/push", big);
    await vi.advanceTimersByTimeAsync(STALL_MS + 16_000 - 10);
    answered.resolve(reply(200, { serverVersion: "1", results: [] }));
    await expect(pushed).resolves.toEqual({ serverVersion: "1", results: [] });
    expect(cloud.count("/sync/push")).toBe(1);
  });

  it("gives up on a reply that stops half-way, and on one that never ends", async () => {
    setAccount({ accessToken: "a", refreshToken: "r1" });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const endless = (every: number) => () => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          const tick = () => {
            controller.enqueue(new TextEncoder().encode(" "));
            if (every > 0) timer = setTimeout(tick, every);
          };
          tick();
        },
        cancel: () => clearTimeout(timer),
      });
      return new Response(body, { status: 200 });
    };
    cloud.on("/half", endless(0));
    const half = createApiClient()
      .get("/half")
      .catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(STALL_MS + PATIENT_STALL_MS);
    expect(await half).toMatchObject({ kind: "stall" });

    cloud.on("/endless", endless(1000));
    const endlessOutcome = createApiClient()
      .get("/endless")
      .catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    expect(await endlessOutcome).toMatchObject({
      kind: "timeout",
      message: `GET /api/v1/endless timed out after ${REQUEST_TIMEOUT_MS} ms`,
    });
  });

  it("fails a success whose body is not JSON, and answers an empty success with null", async () => {
    setAccount({ accessToken: "a", refreshToken: "r1" });
    cloud.on("/html", () => new Response("<!doctype html>", { status: 200 }));
    cloud.on("/empty", () => new Response(null, { status: 204 }));
    const api = createApiClient();
    await expect(api.get("/html")).rejects.toMatchObject({ kind: "reply" });
    await expect(api.get("/empty")).resolves.toBeNull();
  });

  it("quiet read returns the body, or nothing after a console warning without the token", async () => {
    setAccount({ accessToken: "secret-access", refreshToken: "secret-refresh" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    cloud.on("/sync/checksum", () => reply(200, { entities: [] }));
    cloud.on("/sync/pull", () => reply(500, { statusCode: 500, message: "Internal error" }));
    const api = createApiClient();
    await expect(api.quietGet("/sync/checksum")).resolves.toEqual({ entities: [] });
    await expect(api.quietGet("/sync/pull", { since_version: "0" })).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith(
      "[api] GET /sync/pull failed:",
      "GET /api/v1/sync/pull answered 500: Internal error",
    );
    expect(JSON.stringify(warn.mock.calls)).not.toMatch(/secret/);
  });
});

describe("base URL", () => {
  it("is the build's default unless the server key replaces it; refreshes read it anew", async () => {
    expect(readBaseUrl()).toBe("http://127.0.0.1:8787/api/v1");
    localStorage.setItem(SERVER_STORAGE_KEY, " http://127.0.0.1:9999/api/v1/ ");
    expect(readBaseUrl()).toBe("http://127.0.0.1:9999/api/v1");
    expect(apiClient().baseUrl).toBe("http://127.0.0.1:9999/api/v1");

    // The client keeps the URL it was made with; the refresh follows the stored key.
    localStorage.setItem(SERVER_STORAGE_KEY, "http://127.0.0.1:7777/api/v1");
    setAccount({ accessToken: "old", refreshToken: "r1" });
    cloud.on("/sync/pull", (req) => (req.headers.authorization === "Bearer new" ? reply(200, {}) : reply(401)));
    cloud.on("/auth/refresh", () => reply(200, { accessToken: "new", refreshToken: "r2" }));
    await apiClient().get("/sync/pull");
    expect(cloud.seen.map((r) => r.url)).toEqual([
      "http://127.0.0.1:9999/api/v1/sync/pull",
      "http://127.0.0.1:7777/api/v1/auth/refresh",
      "http://127.0.0.1:9999/api/v1/sync/pull",
    ]);
  });
});

describe("auth rejection", () => {
  const cases: [string, ApiError | Error, boolean][] = [
    ["401 with numeric statusCode", new ApiError("", "status", 401, { statusCode: 401 }), true],
    ["403 with text code", new ApiError("", "status", 403, { code: "FORBIDDEN" }), true],
    ["401 with text message", new ApiError("", "status", 401, { message: "no" }), true],
    ["401 with list message", new ApiError("", "status", 401, { message: [] }), true],
    ["401 with statusCode as text", new ApiError("", "status", 401, { statusCode: "401" }), false],
    ["401 with an array body", new ApiError("", "status", 401, [{ statusCode: 401 }]), false],
    ["401 without body", new ApiError("", "status", 401, undefined), false],
    ["500 with statusCode", new ApiError("", "status", 500, { statusCode: 500 }), false],
    ["time-out", new ApiError("", "timeout"), false],
    ["plain error", new Error("x"), false],
  ];
  it.each(cases)("%s → %s", (_what, error, expected) => {
    expect(isAuthRejection(error)).toBe(expected);
  });
});
