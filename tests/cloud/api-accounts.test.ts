// Accounts against the running service, on SQLite and on PostgreSQL: registration rules,
// e-mail confirmation, sign-in and its rate limit, token rotation with grace and reuse detection.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createServer, type Server } from "node:net";
import {
  type Cloud,
  type SignIn,
  type StoreFactory,
  get,
  post,
  register,
  rememberSecret,
  secretsFoundInLogs,
  startCloud,
  stopAll,
  storeFactory,
  storeKinds,
  uniqueEmail,
  delay,
} from "./support";

// The grace of a replaced refresh token is one minute; test runs shorten it.
const GRACE_MS = 1500;
const testingEnv = { VELMOR_CLOUD_TESTING: "1", VELMOR_CLOUD_REFRESH_GRACE_MS: String(GRACE_MS) };

afterAll(async () => {
  await stopAll();
  expect(secretsFoundInLogs()).toEqual([]);
});

describe.each(storeKinds)("accounts on %s", (kind) => {
  let stores: StoreFactory;
  let cloud: Cloud;

  beforeAll(async () => {
    stores = await storeFactory(kind);
    cloud = await startCloud({ db: stores.make(), env: testingEnv });
  });
  afterAll(async () => {
    await cloud?.stop();
    stores?.close();
  });

  it("registers an owner and signs them in at once", async () => {
    const a = await register(cloud, { name: "  Ann  ", businessName: " Cue Club ", currency: "kzt" });
    expect(a.user).toEqual({ id: expect.any(String), name: "Ann", email: a.email });
    expect(a.business).toEqual({ id: expect.any(String), name: "Cue Club", currency: "KZT", type: "billiard" });
    expect(a.role).toBe("owner");
    // An owner holds every permission of the role table (api-staff.test.ts checks the list).
    expect(a.permissions).toEqual(
      expect.arrayContaining(["games.run", "bills.override", "backups.manage", "staff.manage"]),
    );
    expect(a.accessToken).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(a.refreshToken).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(a.user.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it.each([
    [{ name: " A " }, ["name"]],
    [{ email: "no-at-sign" }, ["email"]],
    [{ password: "7chars!" }, ["password"]],
    [{ businessName: "B" }, ["businessName"]],
    [{ currency: "EURO" }, ["currency"]],
    [{ currency: "E1R" }, ["currency"]],
    [
      { name: 5, email: null, password: ["x"], businessName: "", currency: "" },
      ["name", "email", "password", "businessName", "currency"],
    ],
  ])("lists every failed rule: %j", async (fields, failed) => {
    const body = {
      name: "Owner",
      email: uniqueEmail(),
      password: "long enough",
      businessName: "Hall",
      currency: "EUR",
      businessType: "billiard",
      ...fields,
    };
    const res = await post(cloud, "/auth/register", body);
    expect(res.status).toBe(400);
    expect(res.body.statusCode).toBe(400);
    const messages = res.body.message as string[];
    expect(Array.isArray(messages)).toBe(true);
    expect(messages).toHaveLength(failed.length);
    failed.forEach((field, i) => expect(messages[i]).toMatch(new RegExp(`^${field} `)));
  });

  it("takes an e-mail address once, whatever its letter case", async () => {
    const a = await register(cloud, { email: uniqueEmail("Case").replace("case", "Case") });
    const res = await post(cloud, "/auth/register", {
      name: "Other",
      email: a.email.toUpperCase(),
      password: "another password",
      businessName: "Hall",
      currency: "EUR",
      businessType: "billiard",
    });
    expect(res.status).toBe(409);
    expect(res.body).toMatchObject({ statusCode: 409, code: "EMAIL_TAKEN" });
    const login = await post<SignIn>(cloud, "/auth/login", { email: a.email.toLowerCase(), password: a.password });
    expect(login.status).toBe(200);
    rememberSecret(login.body.accessToken, login.body.refreshToken);
    expect(login.body.business.id).toBe(a.business.id);
  });

  it("signs in with the right password only", async () => {
    const a = await register(cloud);
    const ok = await post<SignIn>(cloud, "/auth/login", { email: a.email, password: a.password });
    expect(ok.status).toBe(200);
    rememberSecret(ok.body.accessToken, ok.body.refreshToken);
    expect(ok.body).toMatchObject({ user: a.user, business: a.business, role: "owner", permissions: a.permissions });
    expect(ok.body.accessToken).not.toBe(a.accessToken);
    for (const body of [
      { email: a.email, password: "wrong password" },
      { email: uniqueEmail(), password: a.password },
      { email: a.email },
    ]) {
      const res = await post(cloud, "/auth/login", body);
      expect(res.status).toBe(401);
      expect(res.body).toMatchObject({ statusCode: 401, code: "INVALID_CREDENTIALS" });
    }
  });

  it("answers 429 after ten failures for one address, and only for that address", async () => {
    const a = await register(cloud);
    const b = await register(cloud);
    for (let i = 0; i < 10; i++) {
      const res = await post(cloud, "/auth/login", { email: a.email, password: `wrong ${i}` });
      expect(res.status).toBe(401);
    }
    const blocked = await post(cloud, "/auth/login", { email: a.email.toUpperCase(), password: a.password });
    expect(blocked.status).toBe(429);
    expect(blocked.body.statusCode).toBe(429);
    const other = await post<SignIn>(cloud, "/auth/login", { email: b.email, password: b.password });
    expect(other.status).toBe(200);
    rememberSecret(other.body.accessToken, other.body.refreshToken);
  });

  it("rotates refresh tokens, keeps a replaced one for the grace, then revokes the family", async () => {
    const a = await register(cloud);
    const first = await post<SignIn>(cloud, "/auth/refresh", { refreshToken: a.refreshToken });
    expect(first.status).toBe(200);
    rememberSecret(first.body.accessToken, first.body.refreshToken);
    expect(Object.keys(first.body).sort()).toEqual(["accessToken", "permissions", "refreshToken"]);
    expect(first.body.refreshToken).not.toBe(a.refreshToken);
    expect((await get(cloud, "/sync/checksum", { token: first.body.accessToken })).status).toBe(200);

    // A lost reply: the replaced token is presented again within the grace.
    const again = await post<SignIn>(cloud, "/auth/refresh", { refreshToken: a.refreshToken });
    expect(again.status).toBe(200);
    rememberSecret(again.body.accessToken, again.body.refreshToken);

    await delay(GRACE_MS + 500);
    const reuse = await post(cloud, "/auth/refresh", { refreshToken: a.refreshToken });
    expect(reuse.status).toBe(401);
    expect(reuse.body).toEqual({ statusCode: 401, message: expect.any(String), code: "INVALID_REFRESH_TOKEN" });
    // The whole family is gone: the newest refresh tokens and their access tokens too.
    for (const token of [first.body.refreshToken, again.body.refreshToken]) {
      expect((await post(cloud, "/auth/refresh", { refreshToken: token })).status).toBe(401);
    }
    expect((await get(cloud, "/sync/checksum", { token: first.body.accessToken })).status).toBe(401);
    // Another sign-in of the same user is another family and is unaffected.
    const b = await post<SignIn>(cloud, "/auth/login", { email: a.email, password: a.password });
    rememberSecret(b.body.accessToken, b.body.refreshToken);
    expect((await post(cloud, "/auth/refresh", { refreshToken: b.body.refreshToken })).status).toBe(200);
  });

  it.each([[{ refreshToken: "not-a-token" }], [{}], [{ refreshToken: 42 }]])(
    "refuses refresh with %j",
    async (body) => {
      const res = await post(cloud, "/auth/refresh", body);
      expect(res.status).toBe(401);
      expect(res.body).toEqual({ statusCode: 401, message: expect.any(String), code: "INVALID_REFRESH_TOKEN" });
    },
  );

  it("answers 401 Unauthorized on sync routes without a valid bearer token", async () => {
    const a = await register(cloud);
    const cases: [string, string, Record<string, string>][] = [
      ["GET", "/sync/pull?since_version=0", {}],
      ["GET", "/sync/checksum", { Authorization: "Bearer nonsense" }],
      ["POST", "/sync/push", { Authorization: `Basic ${a.accessToken}` }],
      ["GET", "/sync/checksum", { Authorization: `Bearer ${a.refreshToken}` }],
    ];
    for (const [method, path, headers] of cases) {
      const res = await fetch(`${cloud.api}${path}`, {
        method,
        headers: { "Content-Type": "application/json", ...headers },
        body: method === "POST" ? JSON.stringify({ deviceId: "d", operations: [] }) : undefined,
      });
      expect(res.status).toBe(401);
      expect(await res.json()).toEqual({ statusCode: 401, message: "Unauthorized" });
    }
  });
});

// E-mail confirmation does not depend on the store: SQLite only.
describe("e-mail confirmation", () => {
  const codeIn = (log: string, email: string) => {
    const m = new RegExp(`verification code for ${email.replace(/[.+]/g, "\\$&")}: (\\d{6})`).exec(log);
    return m?.[1];
  };
  let stores: StoreFactory;
  let cloud: Cloud;

  beforeAll(async () => {
    stores = await storeFactory("sqlite");
    cloud = await startCloud({ db: stores.make(), args: ["--require-verification"] });
  });
  afterAll(async () => {
    await cloud?.stop();
    stores?.close();
  });

  const registerUnverified = async () => {
    const email = uniqueEmail("verify");
    const password = "verify me please";
    rememberSecret(password);
    const res = await post(cloud, "/auth/register", {
      name: "Vera",
      email,
      password,
      businessName: "Hall",
      currency: "USD",
      businessType: "billiard",
    });
    expect(res.status).toBe(201);
    expect(res.body).toEqual({ verificationRequired: true });
    return { email, password };
  };

  it("confirms with the code from the log, then signs in", async () => {
    const { email, password } = await registerUnverified();
    const early = await post(cloud, "/auth/login", { email, password });
    expect(early.status).toBe(403);
    expect(early.body).toMatchObject({ statusCode: 403, code: "EMAIL_NOT_VERIFIED" });
    const code = codeIn(cloud.log(), email);
    expect(code).toMatch(/^\d{6}$/);
    const wrong = String((Number(code) + 1) % 1000000).padStart(6, "0");
    const bad = await post(cloud, "/auth/verify-email", { email, code: wrong });
    expect(bad.status).toBe(400);
    expect(bad.body).toMatchObject({ statusCode: 400, code: "INVALID_CODE" });
    const ok = await post(cloud, "/auth/verify-email", { email: email.toUpperCase(), code });
    expect(ok.status).toBe(200);
    expect(ok.body).toEqual({ verified: true });
    const login = await post<SignIn>(cloud, "/auth/login", { email, password });
    expect(login.status).toBe(200);
    rememberSecret(login.body.accessToken, login.body.refreshToken);
  });

  it("lets a code be tried five times only", async () => {
    const { email } = await registerUnverified();
    const code = codeIn(cloud.log(), email);
    const wrong = String((Number(code) + 7) % 1000000).padStart(6, "0");
    for (let i = 0; i < 5; i++)
      expect((await post(cloud, "/auth/verify-email", { email, code: wrong })).status).toBe(400);
    const late = await post(cloud, "/auth/verify-email", { email, code });
    expect(late.status).toBe(400);
    expect(late.body.code).toBe("INVALID_CODE");
  });

  it("sends the code by SMTP when a server is configured, and keeps it out of the log", async () => {
    const received: string[] = [];
    const smtp: Server = createServer((sock) => {
      let data = false;
      let buffer = "";
      sock.write("220 test ESMTP\r\n");
      sock.on("data", (chunk) => {
        buffer += chunk.toString();
        let nl: number;
        while ((nl = buffer.indexOf("\r\n")) >= 0) {
          const line = buffer.slice(0, nl);
          buffer = buffer.slice(nl + 2);
          if (data) {
            if (line === ".") {
              data = false;
              sock.write("250 queued\r\n");
            } else received.push(line);
          } else if (line.startsWith("DATA")) {
            data = true;
            sock.write("354 go on\r\n");
          } else if (line.startsWith("QUIT")) {
            sock.end("221 bye\r\n");
          } else sock.write("250 ok\r\n");
        }
      });
    });
    await new Promise<void>((r) => smtp.listen(0, "127.0.0.1", r));
    const port = (smtp.address() as { port: number }).port;
    const mailed = await startCloud({
      db: stores.make(),
      args: ["--require-verification", "--smtp-url", `smtp://127.0.0.1:${port}`, "--mail-from", "hall@example.test"],
    });
    const email = uniqueEmail("smtp");
    const password = "mailed password";
    rememberSecret(password);
    expect(
      (
        await post(mailed, "/auth/register", {
          name: "Sam",
          email,
          password,
          businessName: "Hall",
          currency: "USD",
          businessType: "billiard",
        })
      ).status,
    ).toBe(201);
    for (let i = 0; i < 50 && !received.some((l) => /code is \d{6}/.test(l)); i++) await delay(100);
    // Only the sentence with the code: the address and headers may hold digit runs too.
    const code = /code is (\d{6})/.exec(received.join("\n"))?.[1];
    expect(code).toBeDefined();
    expect(received.join("\n")).toContain(`To: <${email}>`);
    expect(mailed.log()).not.toContain(code);
    expect((await post(mailed, "/auth/verify-email", { email, code })).status).toBe(200);
    await mailed.stop();
    smtp.close();
  });
});
