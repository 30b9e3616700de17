// Members' PINs for the hall terminals against the running service, on SQLite and on PostgreSQL:
// each member sets only their own digest, every member reads the staff list with roles from the
// memberships, a removed member drops out of it, and nothing but a well-formed digest is kept.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { io, type Socket } from "socket.io-client";
import {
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

interface StaffMember {
  id: string;
  name: string;
  role: string;
  pinDigest: string | null;
}

const sockets: Socket[] = [];

afterAll(async () => {
  for (const s of sockets) s.disconnect();
  await stopAll();
  expect(secretsFoundInLogs()).toEqual([]);
});

const b64 = (n: number, fill = 7) => Buffer.alloc(n, fill).toString("base64");
const digest = (iterations = 210000, salt = b64(16), hash = b64(32)) => `pbkdf2-sha256$${iterations}$${salt}$${hash}`;

async function hire(cloud: Cloud, by: SignIn, role: string, name: string): Promise<SignIn> {
  const email = uniqueEmail(role);
  const inv = await post(cloud, "/business/invitations", { email, role, name }, { token: by.accessToken });
  expect(inv.status, inv.text).toBe(201);
  const password = `pw-${crypto.randomUUID()}`;
  rememberSecret(password);
  const res = await post<SignIn>(cloud, "/auth/accept-invitation", {
    email,
    code: await invitationCode(cloud, email),
    password,
  });
  expect(res.status, res.text).toBe(200);
  rememberSecret(res.body.accessToken, res.body.refreshToken);
  return res.body;
}

/** A socket in the business's room, and the staff notices it heard; a probe push shows it joined. */
async function listening(cloud: Cloud, as: SignIn): Promise<{ notices: unknown[] }> {
  const socket = io(`${cloud.origin}/sync`, { transports: ["websocket"], reconnection: false, forceNew: true });
  sockets.push(socket);
  const heard: string[] = [];
  const notices: unknown[] = [];
  socket.on("sync:update", (u: { staff?: boolean; operations?: { entityId: string }[] }) => {
    if (u.staff === true) notices.push(u);
    heard.push(...(u.operations ?? []).map((o) => o.entityId));
  });
  socket.on("connect", () => socket.emit("join_business", { token: as.accessToken }));
  for (let i = 0; i < 50; i++) {
    const probe = table(`probe ${i}`);
    await push(cloud, as, "probe", [upsert("billiard_tables", probe)]);
    await delay(100);
    if (heard.includes(probe.id)) return { notices };
  }
  throw new Error("the socket never joined");
}

async function staff(cloud: Cloud, as: SignIn) {
  const res = await get<{ members: StaffMember[] }>(cloud, "/business/staff", { token: as.accessToken });
  expect(res.status, res.text).toBe(200);
  return res.body.members;
}

describe.each(storeKinds)("members' PINs on %s", (kind) => {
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

  it("lets each member set only their own digest and shows every member the list", async () => {
    const owner = await register(cloud, { businessName: "Side Pocket" });
    const operator = await hire(cloud, owner, "operator", "Olga");
    const manager = await hire(cloud, owner, "manager", "Mark");

    // An operator may read the list (the terminal needs it), not the member list with e-mails.
    expect((await get(cloud, "/business/members", { token: operator.accessToken })).status).toBe(403);
    const before = await staff(cloud, operator);
    expect(before).toEqual([
      { id: manager.user.id, name: "Mark", role: "manager", pinDigest: null },
      { id: operator.user.id, name: "Olga", role: "operator", pinDigest: null },
      { id: owner.user.id, name: "Owner", role: "owner", pinDigest: null },
    ]);

    const mine = digest();
    const set = await post(cloud, "/business/members/pin", { pinDigest: mine }, { token: operator.accessToken });
    expect(set.status, set.text).toBe(200);
    expect(set.body).toEqual({ pinSet: true });
    // A field naming someone else changes nothing but the caller's own digest.
    const other = digest(300000);
    const sneaky = await post(
      cloud,
      "/business/members/pin",
      { pinDigest: other, userId: owner.user.id },
      { token: manager.accessToken },
    );
    expect(sneaky.status).toBe(200);
    const after = await staff(cloud, owner);
    expect(after.find((m) => m.id === operator.user.id)?.pinDigest).toBe(mine);
    expect(after.find((m) => m.id === manager.user.id)?.pinDigest).toBe(other);
    expect(after.find((m) => m.id === owner.user.id)?.pinDigest).toBeNull();
    // The log tells who set a PIN, never the digest.
    expect(cloud.log()).toContain(`PIN set: user ${operator.user.id} of business ${owner.business.id}`);
    expect(cloud.log()).not.toContain(mine);

    // Null clears it.
    expect(
      (await post(cloud, "/business/members/pin", { pinDigest: null }, { token: manager.accessToken })).body,
    ).toEqual({ pinSet: false });
    expect((await staff(cloud, owner)).find((m) => m.id === manager.user.id)?.pinDigest).toBeNull();

    // A role change reaches the list; a removed member is gone from it, PIN and all.
    expect(
      (
        await post(
          cloud,
          "/business/members/role",
          { userId: operator.user.id, role: "manager" },
          { token: owner.accessToken },
        )
      ).status,
    ).toBe(200);
    expect((await staff(cloud, owner)).find((m) => m.id === operator.user.id)?.role).toBe("manager");
    expect(
      (await post(cloud, "/business/members/remove", { userId: operator.user.id }, { token: owner.accessToken }))
        .status,
    ).toBe(200);
    expect((await staff(cloud, owner)).map((m) => m.name)).toEqual(["Mark", "Owner"]);
    // The removed member's own tokens are dead: they can neither read the list nor set a PIN.
    expect((await get(cloud, "/business/staff", { token: operator.accessToken })).status).toBe(401);
    expect(
      (await post(cloud, "/business/members/pin", { pinDigest: mine }, { token: operator.accessToken })).status,
    ).toBe(401);
  });

  it("tells the business's terminals at once when a PIN, a role or a member changes", async () => {
    const owner = await register(cloud, { businessName: "Long Rack" });
    const other = await register(cloud, { businessName: "Elsewhere" });
    const room = await listening(cloud, owner);
    const elsewhere = await listening(cloud, other);
    const heard = async (n: number) => {
      for (let i = 0; i < 50 && room.notices.length < n; i++) await delay(100);
      return room.notices.length;
    };
    const mark = await hire(cloud, owner, "manager", "Mark");
    expect(await heard(1)).toBe(1);
    await post(cloud, "/business/members/pin", { pinDigest: digest() }, { token: mark.accessToken });
    expect(await heard(2)).toBe(2);
    await post(
      cloud,
      "/business/members/role",
      { userId: mark.user.id, role: "operator" },
      { token: owner.accessToken },
    );
    expect(await heard(3)).toBe(3);
    await post(cloud, "/business/members/remove", { userId: mark.user.id }, { token: owner.accessToken });
    expect(await heard(4)).toBe(4);
    expect(room.notices[0]).toEqual({ senderDeviceId: "", currentVersion: expect.any(String), staff: true });
    // A refused change announces nothing, and no other business hears of these.
    await post(cloud, "/business/members/pin", { pinDigest: "1234" }, { token: owner.accessToken });
    await delay(300);
    expect(room.notices).toHaveLength(4);
    expect(elsewhere.notices).toEqual([]);
  });

  it("keeps each business's staff to itself", async () => {
    const a = await register(cloud, { businessName: "Hall A" });
    const b = await register(cloud, { businessName: "Hall B", name: "Bella" });
    await post(cloud, "/business/members/pin", { pinDigest: digest() }, { token: b.accessToken });
    expect((await staff(cloud, a)).map((m) => m.id)).toEqual([a.user.id]);
    expect((await staff(cloud, b)).map((m) => m.id)).toEqual([b.user.id]);
    expect((await get(cloud, "/business/staff")).status).toBe(401);
  });

  it("refuses anything but a well-formed digest and keeps the one it had", async () => {
    const owner = await register(cloud);
    const kept = digest();
    expect((await post(cloud, "/business/members/pin", { pinDigest: kept }, { token: owner.accessToken })).status).toBe(
      200,
    );
    const bad: unknown[] = [
      undefined,
      "",
      "1234",
      42,
      { digest: kept },
      digest(99999),
      digest(10000001),
      digest(210000, "", b64(32)),
      digest(210000, b64(4), b64(32)),
      digest(210000, b64(16), b64(31)),
      digest(210000, b64(16), "not*base64*at*all*xxxxxxxxxxxxxxxxxxxxxxxxxx"),
      `argon2id$210000$${b64(16)}$${b64(32)}`,
      `${kept}$extra`,
      digest(210000, b64(130)),
      digest(Number("0210000") /* leading zero below */).replace("$210000$", "$0210000$"),
    ];
    for (const pinDigest of bad) {
      const res = await post(cloud, "/business/members/pin", pinDigest === undefined ? {} : { pinDigest }, {
        token: owner.accessToken,
      });
      expect(res.status, `${JSON.stringify(pinDigest)}: ${res.text}`).toBe(400);
      expect(res.body).toMatchObject({ code: "VALIDATION_FAILED" });
    }
    expect((await staff(cloud, owner))[0]?.pinDigest).toBe(kept);
  });
});
