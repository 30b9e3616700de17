// The service under abuse: per-address limits on sign-up, confirmation and sign-in; a flood of
// sign-ups refused at once when the hashing lane is full while sync keeps answering; over-long
// fields and too deeply nested bodies refused with a clear message.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import {
  type Cloud,
  type PushReply,
  get,
  post,
  push,
  register,
  startCloud,
  stopAll,
  table,
  tempDir,
  uniqueEmail,
  upsert,
} from "./support";

afterAll(stopAll);

const sqlite = () => `sqlite:${tempDir()}/cloud.db`;
// The suites' launcher lifts the limits; these runs set their own.
const noLimits = ["--register-limit", "0", "--login-limit", "0", "--verify-limit", "0"];

function signUp(cloud: Cloud, fields: Record<string, unknown> = {}) {
  return post(cloud, "/auth/register", {
    name: "Owner",
    email: uniqueEmail(),
    password: `pw-${randomUUID()}`,
    businessName: "Green Hall",
    currency: "EUR",
    businessType: "billiard",
    ...fields,
  });
}

describe("per-address limits", () => {
  let cloud: Cloud;
  beforeAll(async () => {
    cloud = await startCloud({
      db: sqlite(),
      args: ["--register-limit", "3", "--login-limit", "4", "--verify-limit", "2"],
    });
  });

  it.each([
    ["/auth/register", 3, () => signUp(cloud)],
    ["/auth/login", 4, () => post(cloud, "/auth/login", { email: uniqueEmail(), password: "whatever 1" })],
    ["/auth/verify-email", 2, () => post(cloud, "/auth/verify-email", { email: uniqueEmail(), code: "123456" })],
  ])("%s: %i per minute from one address, then 429 with Retry-After", async (_path, allowed, send) => {
    for (let i = 0; i < allowed; i++) expect((await send()).status).not.toBe(429);
    const refused = await send();
    expect(refused.status).toBe(429);
    expect(refused.body).toMatchObject({ statusCode: 429, code: "TOO_MANY_REQUESTS" });
    expect(refused.body.message).toMatch(/Too many requests from this address\. Try again in \d+ seconds?\./);
    expect(Number(refused.headers.get("retry-after"))).toBeGreaterThan(0);
  });

  it("keeps the limits apart and leaves sync and refresh alone", async () => {
    // Registration is spent by the case above; an account made before the limit would not be.
    const fresh = await startCloud({ db: sqlite(), args: ["--register-limit", "1", "--login-limit", "1"] });
    const a = await register(fresh);
    expect((await signUp(fresh)).status).toBe(429);
    expect((await post(fresh, "/auth/login", { email: a.email, password: a.password })).status).toBe(200);
    expect((await post(fresh, "/auth/login", { email: a.email, password: a.password })).status).toBe(429);
    for (let i = 0; i < 5; i++) {
      expect((await get(fresh, "/sync/checksum", { token: a.accessToken })).status).toBe(200);
    }
    const renewed = await post(fresh, "/auth/refresh", { refreshToken: a.refreshToken });
    expect(renewed.status).toBe(200);
    await fresh.stop();
  });

  it("counts the client a trusted proxy names, and only a trusted proxy's word", async () => {
    const behind = await startCloud({ db: sqlite(), args: ["--register-limit", "1", "--trusted-proxy", "127.0.0.1"] });
    const from = (address: string) => ({ headers: { "X-Forwarded-For": `203.0.113.9, ${address}` } });
    const viaProxy = (address: string) =>
      post(
        behind,
        "/auth/register",
        { name: "Owner", email: uniqueEmail(), password: "pw 12345678", businessName: "Hall", currency: "EUR" },
        from(address),
      );
    expect((await viaProxy("198.51.100.1")).status).toBe(201);
    expect((await viaProxy("198.51.100.2")).status).toBe(201);
    expect((await viaProxy("198.51.100.1")).status).toBe(429);
    await behind.stop();

    const direct = await startCloud({ db: sqlite(), args: ["--register-limit", "1"] });
    const spoofed = (address: string) =>
      post(
        direct,
        "/auth/register",
        { name: "Owner", email: uniqueEmail(), password: "pw 12345678", businessName: "Hall", currency: "EUR" },
        from(address),
      );
    expect((await spoofed("198.51.100.1")).status).toBe(201);
    expect((await spoofed("198.51.100.2")).status).toBe(429);
    await direct.stop();
  });
});

describe("a flood of sign-ups", () => {
  it("is refused with 503 once the hashing lane is full, while sync keeps answering", async () => {
    const cloud = await startCloud({ db: sqlite(), args: [...noLimits, "--hash-threads", "1", "--hash-queue", "1"] });
    const owner = await register(cloud);
    const flood = await Promise.all(Array.from({ length: 12 }, () => signUp(cloud)));
    const statuses = flood.map((r) => r.status);
    expect(statuses).toContain(201);
    expect(statuses).toContain(503);
    expect(statuses.every((s) => s === 201 || s === 503)).toBe(true);
    const busy = flood.find((r) => r.status === 503)!;
    expect(busy.body).toMatchObject({ statusCode: 503, code: "BUSY" });
    expect(busy.headers.get("retry-after")).toBe("1");

    // Sign-ins share the lane; sync does not.
    const during = Array.from({ length: 12 }, () => signUp(cloud));
    const synced = await push(cloud, owner, "counter", [upsert("billiard_tables", table("Pool 1"))]);
    expect(synced.results[0]!.status).toBe("applied");
    await Promise.all(during);
    // The lane empties again: nothing is left waiting.
    expect((await signUp(cloud)).status).toBe(201);
    await cloud.stop();
  });
});

describe("bounds and bodies", () => {
  let cloud: Cloud;
  beforeAll(async () => {
    cloud = await startCloud({ db: sqlite(), args: noLimits });
  });

  const long = (n: number) => "x".repeat(n);

  it.each([
    ["name", { name: long(101) }, "name must be at most 100 characters long"],
    ["businessName", { businessName: long(101) }, "businessName must be at most 100 characters long"],
    ["password", { password: long(100_000) }, "password must be at most 256 characters long"],
    ["email", { email: `${long(250)}@example.test` }, "email must be at most 254 bytes long"],
    ["businessType", { businessType: long(51) }, "businessType must be at most 50 characters long"],
  ])("registration refuses an over-long %s", async (_field, fields, message) => {
    const res = await signUp(cloud, fields);
    expect(res.status).toBe(400);
    expect(res.body).toMatchObject({ statusCode: 400, code: "VALIDATION_FAILED" });
    expect(res.body.message).toEqual([message]);
  });

  it("accepts fields at their limits", async () => {
    const res = await signUp(cloud, { name: "é".repeat(100), businessName: long(100), password: "ü".repeat(256) });
    expect(res.status).toBe(201);
  });

  it.each([
    ["/auth/login", { email: uniqueEmail(), password: long(257) }, "password must be at most 256 characters long"],
    ["/auth/login", { email: `${long(255)}@x`, password: "whatever 1" }, "email must be at most 254 bytes long"],
    ["/auth/verify-email", { email: uniqueEmail(), code: long(17) }, "code must be at most 16 characters long"],
    ["/auth/refresh", { refreshToken: long(10_000) }, "refreshToken must be at most 256 characters long"],
  ])("%s refuses an over-long field", async (path, body, message) => {
    const res = await post(cloud, path, body);
    expect(res.status).toBe(400);
    expect(res.body.message).toEqual([message]);
  });

  it("refuses over-long ids in a push: the operation fails, the device id fails the push", async () => {
    const a = await register(cloud);
    const ok = table("Pool 1");
    const longId = long(10_000);
    const reply = await push(cloud, a, "counter", [
      upsert("billiard_tables", { ...table("Pool 2"), id: longId }),
      upsert("billiard_tables", table("Pool 3"), long(129)),
      { ...upsert("billiard_tables", table("Pool 4")), clientTs: long(65) },
      upsert("billiard_tables", ok),
    ]);
    expect(reply.results.map((r) => [r.status, r.error])).toEqual([
      ["failed", "entityId must be at most 128 bytes long"],
      ["failed", "opId must be at most 128 bytes long"],
      ["failed", "clientTs must be at most 64 bytes long"],
      ["applied", undefined],
    ]);
    const device = await post<PushReply>(
      cloud,
      "/sync/push",
      { deviceId: long(129), operations: [] },
      { token: a.accessToken },
    );
    expect(device.status).toBe(400);
    expect(device.body).toMatchObject({ message: ["deviceId must be at most 128 bytes long"] });
    const pulled = await get(cloud, "/sync/pull?since_version=0", { token: a.accessToken, device: long(129) });
    expect(pulled.status).toBe(400);
  });

  it("says a body is nested too deeply, not that it is not JSON", async () => {
    const nested = (depth: number) => "[".repeat(depth - 1) + "{}" + "]".repeat(depth - 1);
    const deep = await post(cloud, "/auth/login", `{"email":${nested(40)}}`);
    expect(deep.status).toBe(400);
    expect(deep.body.message).toBe("The body is nested too deeply (at most 32 levels)");
    const shallow = await post(cloud, "/auth/login", `{"email":${nested(20)}}`);
    expect(shallow.status).toBe(401);
    expect((await post(cloud, "/auth/login", "{")).body.message).toBe("The body is not valid JSON");
  });
});
