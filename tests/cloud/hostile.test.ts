// Hostile input against the running service, on SQLite and on PostgreSQL: SQL metacharacters
// stay data, oversized and malformed bodies get clear JSON errors, nothing internal leaks into a
// reply, and no password or token reaches the log.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect } from "node:net";
import { randomUUID } from "node:crypto";
import {
  type Cloud,
  type SignIn,
  type StoreFactory,
  get,
  post,
  pullAll,
  push,
  register,
  rememberSecret,
  secretsFoundInLogs,
  seenReplies,
  startCloud,
  stopAll,
  storeFactory,
  storeKinds,
  table,
  upsert,
} from "./support";

const internals =
  /(select |insert |update |delete from|sqlite|postgres|libpq|syntax error|\/tmp\/|\/work\/|\.cpp|\.db\b|exception)/i;

afterAll(async () => {
  await stopAll();
  // Error replies never carry SQL, stack traces or paths.
  for (const r of seenReplies().filter((x) => x.status >= 400)) expect(r.text).not.toMatch(internals);
  expect(secretsFoundInLogs()).toEqual([]);
});

// Sends raw bytes and answers whatever came back before the server closed the connection.
function raw(cloud: Cloud, bytes: string | Buffer): Promise<string> {
  return new Promise((resolve) => {
    const sock = connect(cloud.port, "127.0.0.1", () => sock.write(bytes));
    let out = "";
    sock.on("data", (d) => (out += d.toString()));
    sock.on("error", () => resolve(out));
    sock.on("close", () => resolve(out));
    setTimeout(() => sock.destroy(), 5000);
  });
}

describe.each(storeKinds)("hostile input on %s", (kind) => {
  let stores: StoreFactory;
  let cloud: Cloud;

  beforeAll(async () => {
    stores = await storeFactory(kind);
    cloud = await startCloud({ db: stores.make() });
  });
  afterAll(async () => {
    await cloud?.stop();
    stores?.close();
  });

  it("keeps SQL metacharacters in e-mails, names, ids and payload keys inert", async () => {
    const bystander = await register(cloud);
    const bystanderRow = table("Bystander");
    await push(cloud, bystander, "dev-x", [upsert("billiard_tables", bystanderRow)]);

    const email = `o'hara";--${randomUUID().slice(0, 6)}@example.test`;
    const name = `Robert'); DROP TABLE users;--`;
    const a = await register(cloud, {
      email,
      name,
      businessName: "x' OR '1'='1",
      password: "p'w\"d; DROP TABLE users;--",
    });
    expect(a.user.name).toBe(name);
    expect(a.business.name).toBe("x' OR '1'='1");
    const login = await post<SignIn>(cloud, "/auth/login", { email, password: a.password });
    expect(login.status).toBe(200);
    rememberSecret(login.body.accessToken, login.body.refreshToken);
    // A wildcard or an always-true clause in the address must not match someone else.
    expect((await post(cloud, "/auth/login", { email: "%", password: a.password })).status).toBe(401);
    expect((await post(cloud, "/auth/login", { email: "' OR '1'='1", password: "' OR '1'='1" })).status).toBe(401);

    const id = `x'); DELETE FROM sync_rows; --`;
    // Keys are lower case here: capitals would be normalised to snake_case.
    const key = `a'b"c; drop table sync_rows;--`;
    const payload = { id, [key]: "'; TRUNCATE businesses; --", "name\\u0000": "nul", nested: { $1: "?1" } };
    const reply = await push(cloud, a, "dev-a", [
      upsert("billiard_tables", payload),
      {
        entity: "billiard_tables; DROP TABLE sync_rows",
        entityId: "y",
        operation: "upsert",
        payload: { id: "y" },
        opId: randomUUID(),
      },
      { entity: "billiard_tables", entityId: "z", operation: "upsert' OR '1'='1", payload: { id: "z" }, opId: "'; --" },
    ]);
    expect(reply.results.map((r) => r.status)).toEqual(["applied", "failed", "failed"]);
    const ops = await pullAll(cloud, a);
    expect(ops).toHaveLength(1);
    expect(ops[0]!.entityId).toBe(id);
    expect(ops[0]!.payload).toEqual({ ...payload, business_id: a.business.id });
    const sums = await get<{ entities: { entity: string; ids: string[] }[] }>(cloud, "/sync/checksum", {
      token: a.accessToken,
    });
    expect(sums.body.entities[0]!.ids).toEqual([id]);
    // The other business's rows are untouched.
    expect((await pullAll(cloud, bystander)).map((o) => o.entityId)).toEqual([bystanderRow.id]);
  });

  it("answers 413 to a body over 5 MiB and accepts one just under", async () => {
    const a = await register(cloud);
    const over = await post(cloud, "/sync/push", "x".repeat(5 * 1024 * 1024 + 1), { token: a.accessToken });
    expect(over.status).toBe(413);
    expect(over.body).toMatchObject({ statusCode: 413, message: expect.any(String) });
    const big = table("Big", { notes: "n".repeat(5 * 1024 * 1024 - 2000) });
    const under = await push(cloud, a, "dev-a", [upsert("billiard_tables", big)]);
    expect(under.results[0]!.status).toBe("applied");
    expect((await get(cloud, "/health")).status).toBe(200);
  });

  it.each([
    ["malformed JSON", '{"email": ', "application/json"],
    ["a list", "[1,2]", "application/json"],
    ["a string", '"x"', "application/json"],
    ["wrong content type", '{"email":"a@b","password":"12345678"}', "text/plain"],
    ["no content type", "{}", ""],
    ["deep nesting", "[".repeat(100000), "application/json"],
    ["invalid UTF-8 escape", '{"email":"\\ud800"', "application/json"],
    ["a number beyond double range", '{"email":"a@b","n":1e309}', "application/json"],
  ])("answers 400 with a JSON body to %s", async (_label, body, type) => {
    for (const path of ["/auth/login", "/auth/register", "/auth/refresh"]) {
      const res = await post(cloud, path, body, { headers: type ? { "Content-Type": type } : { "Content-Type": "" } });
      expect(res.status).toBe(400);
      expect(res.headers.get("content-type")).toMatch(/^application\/json/);
      expect(res.body).toMatchObject({ statusCode: 400, message: expect.anything() });
    }
  });

  it("answers unknown routes with 404 and survives bytes that are not HTTP", async () => {
    for (const [method, path] of [
      ["GET", "/api/v1/nothing"],
      ["GET", "/api/v1/auth/login"],
      ["POST", "/api/v1/health"],
      ["GET", "/api/v2/sync/pull"],
      ["GET", "/etc/passwd"],
      ["DELETE", "/api/v1/sync/push"],
    ] as const) {
      const res = await fetch(`${cloud.origin}${path}`, { method });
      expect(res.status, `${method} ${path}`).toBe(404);
      expect(await res.json()).toEqual({ statusCode: 404, message: "Not Found" });
    }
    const garbage = await raw(cloud, Buffer.from([0x16, 0x03, 0x01, 0x00, 0xff, 0x00, 0x0d, 0x0a, 0x0d, 0x0a]));
    expect(garbage === "" || garbage.startsWith("HTTP/1.1 400")).toBe(true);
    const hugeHeader = await raw(
      cloud,
      `GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: ${"a".repeat(100000)}\r\n\r\n`,
    );
    expect(hugeHeader === "" || /^HTTP\/1\.1 4\d\d/.test(hugeHeader)).toBe(true);
    const smuggled = await raw(
      cloud,
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    );
    expect(smuggled === "" || /^HTTP\/1\.1 4\d\d/.test(smuggled)).toBe(true);
    expect((await get(cloud, "/health")).body).toEqual({ status: "ok" });
  });

  it("stores odd but valid payload values exactly", async () => {
    const a = await register(cloud);
    const t = table('Ünïcødé 🎱 "quoted"', {
      big: 12345678901234,
      negative: -0.5,
      flag: true,
      none: null,
      list: [1, "two", { three: 3 }],
    });
    await push(cloud, a, "dev-a", [upsert("billiard_tables", t)]);
    const [op] = await pullAll(cloud, a);
    expect(op!.payload).toEqual({ ...t, business_id: a.business.id });
  });
});
