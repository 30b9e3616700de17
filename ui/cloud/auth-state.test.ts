// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const KEY = "velmor-billiard-auth";
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// Every case starts the store as a fresh start of the program would: from whatever
// the key-value store holds at that moment.
async function start() {
  vi.resetModules();
  const mod = await import("./auth-state");
  await Promise.resolve();
  return mod;
}

const stored = () => JSON.parse(localStorage.getItem(KEY)!).state as Record<string, unknown>;

const reply = {
  accessToken: "access-1",
  refreshToken: "refresh-1",
  user: { id: "u1", email: "owner@hall.kz", name: "Aigerim" },
  business: { id: "b1", name: "Cue Club", currency: "KZT" },
  role: "admin",
  permissions: ["billiard.manage"],
};

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("account record", () => {
  it("makes a device id on the first start and keeps it for good", async () => {
    const first = await start();
    const id = first.useAuthState.getState().deviceId;
    expect(id).toMatch(UUID_V4);
    expect(first.useAuthState.getState().hasHydrated).toBe(true);
    expect(stored().deviceId).toBe(id);

    first.useAuthState.getState().setAuth(reply);
    first.useAuthState.getState().clearAuth();
    const second = await start();
    expect(second.useAuthState.getState().deviceId).toBe(id);
  });

  it("persists everything but the access token", async () => {
    const { useAuthState } = await start();
    useAuthState.getState().setAuth(reply);
    expect(stored()).toEqual({
      refreshToken: "refresh-1",
      user: reply.user,
      business: reply.business,
      role: "admin",
      permissions: ["billiard.manage"],
      deviceId: useAuthState.getState().deviceId,
    });

    const again = await start();
    const s = again.useAuthState.getState();
    expect(s.accessToken).toBeNull();
    expect(s.refreshToken).toBe("refresh-1");
    expect(s.business?.name).toBe("Cue Club");
    expect(again.isAuthenticated()).toBe(true); // offline with the refresh token alone
  });

  it("stores an absent permission list as empty, and setTokens keeps permissions unless given", async () => {
    const { useAuthState } = await start();
    useAuthState.getState().setAuth({ accessToken: "a", refreshToken: "r" });
    expect(useAuthState.getState()).toMatchObject({ permissions: [], user: null, business: null, role: null });

    useAuthState.getState().setAuth(reply);
    useAuthState.getState().setTokens("a2", "r2");
    expect(useAuthState.getState()).toMatchObject({
      accessToken: "a2",
      refreshToken: "r2",
      permissions: ["billiard.manage"],
    });
    useAuthState.getState().setTokens("a3", "r3", ["x"]);
    expect(useAuthState.getState().permissions).toEqual(["x"]);
  });

  it("signs out completely but keeps the device", async () => {
    const { useAuthState, isAuthenticated } = await start();
    const device = useAuthState.getState().deviceId;
    useAuthState.getState().setAuth(reply);
    useAuthState.getState().clearAuth();
    expect(useAuthState.getState()).toMatchObject({
      accessToken: null,
      refreshToken: null,
      user: null,
      business: null,
      role: null,
      permissions: [],
      deviceId: device,
    });
    expect(isAuthenticated()).toBe(false);
  });

  it.each([
    [{ role: "owner", permissions: [] }, "anything", true],
    [{ role: "admin", permissions: ["a", "b"] }, "b", true],
    [{ role: "admin", permissions: ["a"] }, "b", false],
    [{ role: null, permissions: [] }, "a", false],
  ])("hasPermission with %j for %s → %s", async (fields, permission, expected) => {
    const mod = await start();
    mod.useAuthState.setState(fields);
    expect(mod.hasPermission(permission)).toBe(expected);
  });

  it.each([
    ["not JSON", "{oops"],
    ["not an object", JSON.stringify({ state: [1, 2], version: 0 })],
    [
      "fields of the wrong type",
      JSON.stringify({
        state: { refreshToken: 42, permissions: "all", deviceId: "not-a-uuid", user: "me" },
        version: 0,
      }),
    ],
  ])("starts signed out with a fresh device id from a stored record that is %s", async (_what, text) => {
    localStorage.setItem(KEY, text);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { useAuthState } = await start();
    const s = useAuthState.getState();
    expect(s).toMatchObject({ refreshToken: null, user: null, permissions: [], hasHydrated: true });
    expect(s.deviceId).toMatch(UUID_V4);
  });

  it("takes stored fields one by one over the defaults", async () => {
    const device = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
    localStorage.setItem(KEY, JSON.stringify({ state: { refreshToken: "r", deviceId: device }, version: 0 }));
    const { useAuthState } = await start();
    expect(useAuthState.getState()).toMatchObject({ refreshToken: "r", deviceId: device, permissions: [], role: null });
  });
});
