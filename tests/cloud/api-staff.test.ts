// The people of a business against the running service, on SQLite and on PostgreSQL: invitations
// by code, accepting as a new or an existing user, the member list, role changes, removals that
// end the member's sessions and realtime membership at once, isolation and the limits.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createServer, type Server } from "node:net";
import { io, type Socket } from "socket.io-client";
import {
  type Account,
  type Cloud,
  type SignIn,
  type StoreFactory,
  delay,
  get,
  post,
  push,
  register,
  rememberSecret,
  secretsFoundInLogs,
  startCloud,
  stopAll,
  storeFactory,
  storeKinds,
  table,
  invitationCode,
  uniqueEmail,
  upsert,
} from "./support";

const OPERATOR = ["games.run", "bookings.manage", "tabs.sell", "shifts.run"];
const MANAGER = [
  ...OPERATOR,
  "bills.override",
  "games.end_unpaid",
  "payments.refund",
  "tables.edit",
  "tables.delete",
  "tariffs.edit",
  "tariffs.delete",
  "rates.edit",
  "products.edit",
  "reports.view",
  "shifts.reports",
  "settings.edit",
  "staff.view",
  "staff.invite",
];
const OWNER = [...MANAGER, "audit.view", "backups.manage", "staff.manage"];

interface Member {
  id: string;
  name: string;
  email: string;
  role: string;
  permissions: string[];
}

const sockets: Socket[] = [];

afterAll(async () => {
  for (const s of sockets) s.disconnect();
  await stopAll();
  expect(secretsFoundInLogs()).toEqual([]);
});

// The code of the last invitation to `email`: the log is the only place it appears.

async function invite(cloud: Cloud, by: SignIn, role: string, email = uniqueEmail(role), name = "Olga") {
  const res = await post<{
    invitation: { id: string; email: string; role: string; expiresAt: number };
    mailSent: boolean;
    delivery: string;
  }>(cloud, "/business/invitations", { email, role, name }, { token: by.accessToken });
  expect(res.status, res.text).toBe(201);
  // Without an SMTP server the code only reaches the log, and the reply says so.
  expect(res.body).toMatchObject({ mailSent: true, delivery: "log" });
  return { ...res.body.invitation, code: await invitationCode(cloud, email) };
}

// Invites a new person with `role` and lets them accept with a password of their own.
async function hire(cloud: Cloud, by: SignIn, role: string): Promise<Account> {
  const inv = await invite(cloud, by, role);
  const password = `pw-${crypto.randomUUID()}`;
  rememberSecret(password);
  const res = await post<SignIn>(cloud, "/auth/accept-invitation", {
    email: inv.email,
    code: inv.code,
    password,
    name: "Staff",
  });
  expect(res.status, res.text).toBe(200);
  rememberSecret(res.body.accessToken, res.body.refreshToken);
  return { ...res.body, email: inv.email, password };
}

async function members(cloud: Cloud, as: SignIn) {
  const res = await get<{ members: Member[] }>(cloud, "/business/members", { token: as.accessToken });
  expect(res.status, res.text).toBe(200);
  return res.body.members;
}

const pullStatus = async (cloud: Cloud, as: SignIn) =>
  (await get(cloud, "/sync/pull?since_version=0", { token: as.accessToken })).status;

// Joins the business's room; a probe push is repeated until the socket hears one.
async function joined(cloud: Cloud, as: SignIn): Promise<{ disconnects: string[] }> {
  const socket = io(`${cloud.origin}/sync`, { transports: ["websocket"], reconnection: false, forceNew: true });
  sockets.push(socket);
  const heard: string[] = [];
  const disconnects: string[] = [];
  socket.on("sync:update", (u: { operations?: { entityId: string }[] }) =>
    heard.push(...(u.operations ?? []).map((o) => o.entityId)),
  );
  socket.on("disconnect", (reason: string) => disconnects.push(reason));
  socket.on("connect", () => socket.emit("join_business", { token: as.accessToken }));
  for (let i = 0; i < 50; i++) {
    const probe = table(`probe ${i}`);
    await push(cloud, as, "probe", [upsert("billiard_tables", probe)]);
    await delay(100);
    if (heard.includes(probe.id)) return { disconnects };
  }
  throw new Error("the socket never joined");
}

describe.each(storeKinds)("staff on %s", (kind) => {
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

  it("lets an invited person join with the code and a new password", async () => {
    const owner = await register(cloud, { businessName: "Corner Pocket" });
    expect(owner.permissions).toEqual(OWNER);
    const email = uniqueEmail("Olga").replace("olga", "Olga");
    const inv = await invite(cloud, owner, "operator", email, "Olga");
    expect(inv).toMatchObject({ email, role: "operator", expiresAt: expect.any(Number) });
    expect(cloud.log()).toContain(`invitation code for ${email} to join Corner Pocket as operator: ${inv.code}`);

    const pending = await get<{
      invitations: { id: string; email: string; role: string; invitedBy: { id: string; name: string } }[];
    }>(cloud, "/business/invitations", { token: owner.accessToken });
    expect(pending.body.invitations).toEqual([
      expect.objectContaining({
        id: inv.id,
        email,
        name: "Olga",
        role: "operator",
        invitedBy: { id: owner.user.id, name: "Owner" },
      }),
    ]);
    // Nothing but the log holds the code.
    expect(pending.text).not.toContain(inv.code);

    const wrong = inv.code === "000000" ? "000001" : "000000";
    const refused = await post(cloud, "/auth/accept-invitation", { email, code: wrong, password: "long enough" });
    expect(refused.body).toMatchObject({ statusCode: 400, code: "INVALID_CODE" });
    // A new account's own rules are told once the code is right; the invitation's name counts.
    const weak = await post(cloud, "/auth/accept-invitation", { email, code: inv.code, password: "short" });
    expect(weak.status).toBe(400);
    expect(weak.body.message).toEqual(["password must be at least 8 characters long"]);

    const password = `pw-${crypto.randomUUID()}`;
    rememberSecret(password);
    const accepted = await post<SignIn>(cloud, "/auth/accept-invitation", {
      email: email.toUpperCase(),
      code: ` ${inv.code} `,
      password,
    });
    expect(accepted.status, accepted.text).toBe(200);
    rememberSecret(accepted.body.accessToken, accepted.body.refreshToken);
    expect(accepted.body).toMatchObject({
      user: { name: "Olga", email },
      business: owner.business,
      role: "operator",
      permissions: OPERATOR,
    });
    // The code is spent, and the invitation with it.
    expect((await post(cloud, "/auth/accept-invitation", { email, code: inv.code, password })).body).toMatchObject({
      code: "INVALID_CODE",
    });
    expect(
      (await get<{ invitations: unknown[] }>(cloud, "/business/invitations", { token: owner.accessToken })).body
        .invitations,
    ).toEqual([]);

    // The new member signs in like anyone, and works in the business.
    const login = await post<SignIn>(cloud, "/auth/login", { email, password });
    expect(login.status).toBe(200);
    rememberSecret(login.body.accessToken, login.body.refreshToken);
    expect(login.body).toMatchObject({ business: owner.business, role: "operator", permissions: OPERATOR });
    await push(cloud, login.body, "counter-2", [upsert("billiard_tables", table("Pool 1"))]);

    expect(await members(cloud, owner)).toEqual(
      expect.arrayContaining([
        { id: owner.user.id, name: "Owner", email: owner.email, role: "owner", permissions: OWNER },
        { id: accepted.body.user.id, name: "Olga", email, role: "operator", permissions: OPERATOR },
      ]),
    );
    // An operator sees neither list and invites nobody.
    expect((await get(cloud, "/business/members", { token: login.body.accessToken })).body).toMatchObject({
      statusCode: 403,
      code: "FORBIDDEN",
    });
    expect((await get(cloud, "/business/invitations", { token: login.body.accessToken })).status).toBe(403);
    expect(
      (
        await post(
          cloud,
          "/business/invitations",
          { email: uniqueEmail(), role: "operator" },
          { token: login.body.accessToken },
        )
      ).status,
    ).toBe(403);
    // A member is not invited twice.
    const again = await post(
      cloud,
      "/business/invitations",
      { email: email.toLowerCase(), role: "manager" },
      { token: owner.accessToken },
    );
    expect(again.body).toMatchObject({ statusCode: 409, code: "ALREADY_MEMBER" });
  });

  it("lets an existing user join with their own password and sign in to either business", async () => {
    const hall = await register(cloud, { businessName: "Hall A" });
    const other = await register(cloud, { name: "Mark", businessName: "Hall B" });
    const inv = await invite(cloud, hall, "manager", other.email);

    const wrong = await post(cloud, "/auth/accept-invitation", {
      email: other.email,
      code: inv.code,
      password: "not the password",
    });
    expect(wrong.body).toMatchObject({ statusCode: 401, code: "INVALID_CREDENTIALS" });
    const ok = await post<SignIn>(cloud, "/auth/accept-invitation", {
      email: other.email,
      code: inv.code,
      password: other.password,
    });
    expect(ok.status, ok.text).toBe(200);
    rememberSecret(ok.body.accessToken, ok.body.refreshToken);
    expect(ok.body).toMatchObject({ user: other.user, business: hall.business, role: "manager", permissions: MANAGER });

    // Without a business named, sign-in keeps to the user's first business.
    const plain = await post<SignIn>(cloud, "/auth/login", { email: other.email, password: other.password });
    expect(plain.body).toMatchObject({ business: other.business, role: "owner" });
    rememberSecret(plain.body.accessToken, plain.body.refreshToken);
    const named = await post<SignIn>(cloud, "/auth/login", {
      email: other.email,
      password: other.password,
      businessId: hall.business.id,
    });
    expect(named.body).toMatchObject({ business: hall.business, role: "manager", permissions: MANAGER });
    rememberSecret(named.body.accessToken, named.body.refreshToken);
    const stranger = await register(cloud);
    const notMine = await post(cloud, "/auth/login", {
      email: other.email,
      password: other.password,
      businessId: stranger.business.id,
    });
    expect(notMine.body).toMatchObject({ statusCode: 403, code: "NOT_A_MEMBER" });
    // Each token works in its own business only.
    expect((await members(cloud, ok.body)).map((m) => m.id).sort()).toEqual([hall.user.id, other.user.id].sort());
    expect((await members(cloud, plain.body)).map((m) => m.id)).toEqual([other.user.id]);
  });

  it("ends a removed member's sessions and realtime membership at once", async () => {
    const owner = await register(cloud);
    const operator = await hire(cloud, owner, "operator");
    const second = await post<SignIn>(cloud, "/auth/login", { email: operator.email, password: operator.password });
    rememberSecret(second.body.accessToken, second.body.refreshToken);
    const channel = await joined(cloud, operator);
    const ownerChannel = await joined(cloud, owner);

    const removed = await post(
      cloud,
      "/business/members/remove",
      { userId: operator.user.id },
      { token: owner.accessToken },
    );
    expect(removed.status, removed.text).toBe(200);
    await expect.poll(() => channel.disconnects, { timeout: 3000, interval: 20 }).toEqual(["io server disconnect"]);
    for (const session of [operator, second.body]) {
      expect(await pullStatus(cloud, session)).toBe(401);
      expect((await post(cloud, "/auth/refresh", { refreshToken: session.refreshToken })).status).toBe(401);
    }
    const login = await post(cloud, "/auth/login", { email: operator.email, password: operator.password });
    expect(login.body).toMatchObject({ statusCode: 403, code: "NOT_A_MEMBER" });
    // The owner's own sessions go on.
    await delay(200);
    expect(ownerChannel.disconnects).toEqual([]);
    expect(await pullStatus(cloud, owner)).toBe(200);
    expect((await members(cloud, owner)).map((m) => m.id)).toEqual([owner.user.id]);
    expect(
      (await post(cloud, "/business/members/remove", { userId: operator.user.id }, { token: owner.accessToken })).body,
    ).toMatchObject({ statusCode: 404, code: "MEMBER_NOT_FOUND" });

    // Invited again, the same person comes back with the same account.
    const inv = await invite(cloud, owner, "operator", operator.email);
    const back = await post<SignIn>(cloud, "/auth/accept-invitation", {
      email: operator.email,
      code: inv.code,
      password: operator.password,
    });
    expect(back.status).toBe(200);
    rememberSecret(back.body.accessToken, back.body.refreshToken);
    expect(back.body.user.id).toBe(operator.user.id);
  });

  it("changes roles: promotions keep sessions, demotions end them, a business keeps an owner", async () => {
    const owner = await register(cloud);
    const a = await hire(cloud, owner, "operator");
    const b = await hire(cloud, owner, "operator");
    const role = (as: SignIn, userId: string, to: string) =>
      post<{ member: Member }>(cloud, "/business/members/role", { userId, role: to }, { token: as.accessToken });

    const promoted = await role(owner, a.user.id, "manager");
    expect(promoted.body.member).toMatchObject({ id: a.user.id, role: "manager", permissions: MANAGER });
    expect(await pullStatus(cloud, a)).toBe(200);
    const renewed = await post<{ accessToken: string; refreshToken: string; permissions: string[] }>(
      cloud,
      "/auth/refresh",
      { refreshToken: a.refreshToken },
    );
    rememberSecret(renewed.body.accessToken, renewed.body.refreshToken);
    expect(renewed.body.permissions).toEqual(MANAGER);
    const manager = { ...a, ...renewed.body };

    // A manager invites and removes operators, and nobody else.
    expect(
      (
        await post(
          cloud,
          "/business/invitations",
          { email: uniqueEmail(), role: "manager" },
          { token: manager.accessToken },
        )
      ).body,
    ).toMatchObject({ statusCode: 403, code: "FORBIDDEN" });
    expect((await role(manager, b.user.id, "manager")).status).toBe(403);
    expect(
      (await post(cloud, "/business/members/remove", { userId: owner.user.id }, { token: manager.accessToken })).status,
    ).toBe(403);
    const hired = await hire(cloud, manager, "operator");
    expect(
      (await post(cloud, "/business/members/remove", { userId: hired.user.id }, { token: manager.accessToken })).status,
    ).toBe(200);
    // An invitation the owner sent to a manager-to-be is the owner's to change.
    const ownersInvitation = await invite(cloud, owner, "manager");
    expect(
      (
        await post(
          cloud,
          "/business/invitations/cancel",
          { invitationId: ownersInvitation.id },
          { token: manager.accessToken },
        )
      ).status,
    ).toBe(403);
    expect(
      (
        await post(
          cloud,
          "/business/invitations",
          { email: ownersInvitation.email, role: "operator" },
          { token: manager.accessToken },
        )
      ).status,
    ).toBe(403);
    expect(
      (
        await post(
          cloud,
          "/business/invitations/cancel",
          { invitationId: ownersInvitation.id },
          { token: owner.accessToken },
        )
      ).status,
    ).toBe(200);
    expect(
      (
        await post(cloud, "/auth/accept-invitation", {
          email: ownersInvitation.email,
          code: ownersInvitation.code,
          password: "long enough",
        })
      ).body,
    ).toMatchObject({ code: "INVALID_CODE" });

    // A demotion signs the member out everywhere; their role is the new one at the next sign-in.
    expect((await role(owner, a.user.id, "operator")).status).toBe(200);
    expect(await pullStatus(cloud, manager)).toBe(401);
    expect((await post(cloud, "/auth/refresh", { refreshToken: manager.refreshToken })).status).toBe(401);
    const again = await post<SignIn>(cloud, "/auth/login", { email: a.email, password: a.password });
    rememberSecret(again.body.accessToken, again.body.refreshToken);
    expect(again.body).toMatchObject({ role: "operator", permissions: OPERATOR });

    // The last owner can neither step down nor leave; with a second owner, either can.
    expect((await role(owner, owner.user.id, "manager")).body).toMatchObject({ statusCode: 409, code: "LAST_OWNER" });
    expect(
      (await post(cloud, "/business/members/remove", { userId: owner.user.id }, { token: owner.accessToken })).body,
    ).toMatchObject({ statusCode: 409, code: "LAST_OWNER" });
    expect((await role(owner, b.user.id, "owner")).status).toBe(200);
    const newOwner = await post<SignIn>(cloud, "/auth/login", { email: b.email, password: b.password });
    rememberSecret(newOwner.body.accessToken, newOwner.body.refreshToken);
    expect(newOwner.body).toMatchObject({ role: "owner", permissions: OWNER });
    expect((await role(owner, owner.user.id, "manager")).status).toBe(200);
    expect(await pullStatus(cloud, owner)).toBe(401);
    expect((await role(newOwner.body, b.user.id, "operator")).body).toMatchObject({ code: "LAST_OWNER" });
  });

  it("never lets one business see or change another's people", async () => {
    const a = await register(cloud);
    const b = await register(cloud);
    const bStaff = await hire(cloud, b, "operator");
    const bInvitation = await invite(cloud, b, "operator");

    expect((await members(cloud, a)).map((m) => m.id)).toEqual([a.user.id]);
    expect(
      (await get<{ invitations: unknown[] }>(cloud, "/business/invitations", { token: a.accessToken })).body
        .invitations,
    ).toEqual([]);
    for (const [path, body] of [
      ["/business/members/remove", { userId: bStaff.user.id }],
      ["/business/members/remove", { userId: b.user.id }],
      ["/business/members/role", { userId: bStaff.user.id, role: "owner" }],
      ["/business/invitations/cancel", { invitationId: bInvitation.id }],
    ] as const) {
      const res = await post(cloud, path, body, { token: a.accessToken });
      expect(res.status, `${path} ${res.text}`).toBe(404);
    }
    expect(await pullStatus(cloud, bStaff)).toBe(200);
    expect((await members(cloud, b)).map((m) => m.id).sort()).toEqual([b.user.id, bStaff.user.id].sort());
    // B's invitation is still good for B's business only.
    const password = `pw-${crypto.randomUUID()}`;
    rememberSecret(password);
    const joinedB = await post<SignIn>(cloud, "/auth/accept-invitation", {
      email: bInvitation.email,
      code: bInvitation.code,
      password,
      name: "Ben",
    });
    rememberSecret(joinedB.body.accessToken, joinedB.body.refreshToken);
    expect(joinedB.body.business).toEqual(b.business);
    // Without a token nothing answers.
    expect((await get(cloud, "/business/members")).status).toBe(401);
    expect((await post(cloud, "/business/invitations", { email: uniqueEmail(), role: "operator" })).status).toBe(401);
  });

  it.each([
    ["/business/invitations", { email: "no-at-sign", role: "boss", name: 7 }, ["email", "role", "name"]],
    [
      "/business/invitations",
      { email: `${"x".repeat(250)}@example.test`, role: "operator", name: "A" },
      ["email", "name"],
    ],
    ["/business/members/role", { role: "captain" }, ["userId", "role"]],
    ["/business/members/remove", { userId: 5 }, ["userId"]],
    ["/business/invitations/cancel", {}, ["invitationId"]],
    ["/auth/accept-invitation", { email: "nobody", code: "", password: "" }, ["email", "code", "password"]],
  ])("lists every failed rule of %s: %j", async (path, body, failed) => {
    const owner = await register(cloud);
    const res = await post(cloud, path, body, { token: owner.accessToken });
    expect(res.status).toBe(400);
    expect(res.body).toMatchObject({ statusCode: 400, code: "VALIDATION_FAILED" });
    const messages = res.body.message as string[];
    expect(messages).toHaveLength(failed.length);
    failed.forEach((field, i) => expect(messages[i]).toMatch(new RegExp(`^${field} `)));
  });

  it("kills an invitation after five wrong codes", async () => {
    const owner = await register(cloud);
    const inv = await invite(cloud, owner, "operator");
    const wrong = inv.code === "111111" ? "222222" : "111111";
    for (let i = 0; i < 5; i++) {
      expect(
        (await post(cloud, "/auth/accept-invitation", { email: inv.email, code: wrong, password: "long enough" })).body,
      ).toMatchObject({ code: "INVALID_CODE" });
    }
    expect(
      (
        await post(cloud, "/auth/accept-invitation", {
          email: inv.email,
          code: inv.code,
          password: "long enough",
          name: "Too Late",
        })
      ).body,
    ).toMatchObject({ code: "INVALID_CODE" });
    // Sending the invitation again gives a fresh code.
    const fresh = await invite(cloud, owner, "operator", inv.email);
    const ok = await post<SignIn>(cloud, "/auth/accept-invitation", {
      email: inv.email,
      code: fresh.code,
      password: "long enough",
      name: "In Time",
    });
    expect(ok.status).toBe(200);
    rememberSecret(ok.body.accessToken, ok.body.refreshToken);
  });

  it("lets exactly one of two owners demoting each other at once succeed", async () => {
    for (let round = 0; round < 3; round++) {
      const first = await register(cloud);
      const second = await hire(cloud, first, "owner");
      const [a, b] = await Promise.all([
        post(
          cloud,
          "/business/members/role",
          { userId: second.user.id, role: "operator" },
          { token: first.accessToken },
        ),
        post(
          cloud,
          "/business/members/role",
          { userId: first.user.id, role: "operator" },
          { token: second.accessToken },
        ),
      ]);
      // The loser either lost its role first (403, its token was revoked: 401) or met the last owner (409).
      expect([a.status, b.status].filter((s) => s === 200)).toHaveLength(1);
      expect([a.status, b.status].filter((s) => s !== 200).every((s) => [401, 403, 409].includes(s))).toBe(true);
      const winner = a.status === 200 ? first : second;
      expect((await members(cloud, winner)).filter((m) => m.role === "owner").map((m) => m.id)).toEqual([
        winner.user.id,
      ]);
    }
  });

  it("spends an invitation once when it is accepted twice at the same moment", async () => {
    const owner = await register(cloud);
    const inv = await invite(cloud, owner, "operator");
    const body = { email: inv.email, code: inv.code, password: "long enough", name: "Twice" };
    const replies = await Promise.all([
      post<SignIn>(cloud, "/auth/accept-invitation", body),
      post<SignIn>(cloud, "/auth/accept-invitation", body),
    ]);
    for (const r of replies) if (r.status === 200) rememberSecret(r.body.accessToken, r.body.refreshToken);
    expect(replies.map((r) => r.status).sort()).toEqual([200, 400]);
    expect((await members(cloud, owner)).filter((m) => m.email === inv.email)).toHaveLength(1);
  });

  it("limits the invitations a business sends in an hour", async () => {
    const owner = await register(cloud);
    for (let i = 0; i < 30; i++) {
      const res = await post(
        cloud,
        "/business/invitations",
        { email: uniqueEmail("many"), role: "operator" },
        { token: owner.accessToken },
      );
      expect(res.status).toBe(201);
    }
    const over = await post(
      cloud,
      "/business/invitations",
      { email: uniqueEmail("many"), role: "operator" },
      { token: owner.accessToken },
    );
    expect(over.body).toMatchObject({ statusCode: 429, code: "TOO_MANY_INVITATIONS" });
    // Another business is not held up.
    const other = await register(cloud);
    expect(
      (
        await post(
          cloud,
          "/business/invitations",
          { email: uniqueEmail(), role: "operator" },
          { token: other.accessToken },
        )
      ).status,
    ).toBe(201);
  });
});

describe("invitations by SMTP", () => {
  it("mails the code, keeps it out of the log, and lets no business name end the message", async () => {
    const commands: string[] = [];
    const messages: string[][] = [];
    const smtp: Server = createServer((sock) => {
      let body: string[] | null = null;
      let buffer = "";
      sock.write("220 test ESMTP\r\n");
      sock.on("data", (chunk) => {
        buffer += chunk.toString();
        let nl: number;
        while ((nl = buffer.indexOf("\r\n")) >= 0) {
          const line = buffer.slice(0, nl);
          buffer = buffer.slice(nl + 2);
          if (body) {
            if (line === ".") {
              messages.push(body);
              body = null;
              sock.write("250 queued\r\n");
            } else body.push(line);
            continue;
          }
          commands.push(line);
          if (line.startsWith("DATA")) {
            body = [];
            sock.write("354 go on\r\n");
          } else if (line.startsWith("QUIT")) sock.end("221 bye\r\n");
          else if (line.startsWith("RCPT TO:<refused")) sock.write("550 no such mailbox\r\n");
          else sock.write("250 ok\r\n");
        }
      });
    });
    await new Promise<void>((r) => smtp.listen(0, "127.0.0.1", r));
    const port = (smtp.address() as { port: number }).port;
    const stores = await storeFactory("sqlite");
    const mailed = await startCloud({
      db: stores.make(),
      args: ["--smtp-url", `smtp://127.0.0.1:${port}`, "--mail-from", "hall@example.test"],
    });
    const owner = await register(mailed, { businessName: "Hall\r\n.\r\nMAIL FROM:<evil@example.test>" });
    const email = uniqueEmail("mailed");
    const res = await post<{ mailSent: boolean; delivery: string }>(
      mailed,
      "/business/invitations",
      { email, role: "manager" },
      { token: owner.accessToken },
    );
    expect(res.body).toMatchObject({ mailSent: true, delivery: "mail" });
    expect(messages).toHaveLength(1);
    expect(commands.filter((c) => c.startsWith("MAIL FROM"))).toEqual(["MAIL FROM:<hall@example.test>"]);
    const text = messages[0]!.join("\n");
    expect(text).toContain(`To: <${email}>`);
    expect(text).toContain("as manager.");
    const code = /invitation code is (\d{6})/.exec(text)?.[1];
    expect(code).toBeDefined();
    expect(mailed.log()).not.toContain(code);
    const ok = await post<SignIn>(mailed, "/auth/accept-invitation", {
      email,
      code,
      password: "long enough",
      name: "Mia",
    });
    expect(ok.body).toMatchObject({ role: "manager", business: owner.business });
    rememberSecret(ok.body.accessToken, ok.body.refreshToken);
    // A server that refuses the recipient: the invitation stands, the reply says the mail failed.
    const refused = await post<{ invitation: { email: string }; mailSent: boolean; delivery: string }>(
      mailed,
      "/business/invitations",
      { email: `refused-${uniqueEmail("smtp")}`, role: "operator" },
      { token: owner.accessToken },
    );
    expect(refused.status, refused.text).toBe(201);
    expect(refused.body).toMatchObject({ mailSent: false, delivery: "failed" });
    expect(messages).toHaveLength(1);
    await mailed.stop();
    stores.close();
    smtp.close();
  });
});

describe("invitations that run out", () => {
  it("refuses a code after its invitation expired and lists it no more", async () => {
    const stores = await storeFactory("sqlite");
    const brief = await startCloud({
      db: stores.make(),
      env: { VELMOR_CLOUD_TESTING: "1", VELMOR_CLOUD_INVITATION_TTL_MS: "600" },
    });
    const owner = await register(brief);
    const inv = await invite(brief, owner, "operator");
    await delay(800);
    expect(
      (await get<{ invitations: unknown[] }>(brief, "/business/invitations", { token: owner.accessToken })).body
        .invitations,
    ).toEqual([]);
    expect(
      (
        await post(brief, "/auth/accept-invitation", {
          email: inv.email,
          code: inv.code,
          password: "long enough",
          name: "Late",
        })
      ).body,
    ).toMatchObject({ statusCode: 400, code: "INVALID_CODE" });
    await brief.stop();
    stores.close();
  });
});

describe("accepting invitations under the per-address limit", () => {
  it("answers 429 with Retry-After once the address used its minute", async () => {
    const stores = await storeFactory("sqlite");
    const limited = await startCloud({ db: stores.make(), args: ["--verify-limit", "3"] });
    const owner = await register(limited);
    const inv = await invite(limited, owner, "operator");
    const statuses: number[] = [];
    let last = await post(limited, "/auth/accept-invitation", {
      email: inv.email,
      code: "999999",
      password: "long enough",
    });
    statuses.push(last.status);
    for (let i = 0; i < 4; i++) {
      last = await post(limited, "/auth/accept-invitation", {
        email: inv.email,
        code: "999999",
        password: "long enough",
      });
      statuses.push(last.status);
    }
    expect(statuses.slice(0, 3).every((s) => s === 400)).toBe(true);
    expect(statuses.at(-1)).toBe(429);
    expect(last.body).toMatchObject({ code: "TOO_MANY_REQUESTS" });
    expect(last.headers.get("retry-after")).toMatch(/^\d+$/);
    await limited.stop();
    stores.close();
  });
});
