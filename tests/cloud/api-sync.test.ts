// Sync against the running service, on SQLite and on PostgreSQL: push statuses and merge rules,
// pull batches and versions, the serverVersion rule, checksum ids and business isolation.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import {
  type Account,
  type Cloud,
  type StoreFactory,
  get,
  post,
  pull,
  pullAll,
  push,
  register,
  remove,
  secretsFoundInLogs,
  startCloud,
  stopAll,
  storeFactory,
  storeSql,
  storeKinds,
  table,
  upsert,
} from "./support";

interface Checksum {
  entities: { entity: string; scoped: boolean; ids: string[] }[];
}

afterAll(async () => {
  await stopAll();
  expect(secretsFoundInLogs()).toEqual([]);
});

describe.each(storeKinds)("sync on %s", (kind) => {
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

  const checksum = async (a: Account) => {
    const res = await get<Checksum>(cloud, "/sync/checksum", { token: a.accessToken });
    expect(res.status).toBe(200);
    return Object.fromEntries(res.body.entities.map((e) => [e.entity, e.ids]));
  };

  it("applies upserts with snake_case keys, merges present keys and keeps the business", async () => {
    const a = await register(cloud);
    const t = table("Pool 1");
    const first = await push(cloud, a, "dev-a", [
      upsert("billiard_tables", { ...t, hourlyRate: 1200, isActive: 1, lightConfig: { kind: "mqtt" } }),
    ]);
    expect(first.results).toEqual([
      { entity: "billiard_tables", entityId: t.id, opId: expect.any(String), status: "applied" },
    ]);
    expect(first.serverVersion).toBe("1");
    // Absent keys keep their values; present keys (snake_case or camelCase) replace them.
    await push(cloud, a, "dev-a", [upsert("billiard_tables", { id: t.id, name: "Pool One", is_active: 0 })]);
    await push(cloud, a, "dev-a", [
      upsert("billiard_tables", { id: t.id, hourly_rate: 1500, business_id: a.business.id }),
    ]);
    const ops = await pullAll(cloud, a);
    expect(ops).toHaveLength(1);
    expect(ops[0]).toMatchObject({ entity: "billiard_tables", entityId: t.id, operation: "upsert", version: "3" });
    expect(ops[0]!.payload).toEqual({
      id: t.id,
      name: "Pool One",
      status: "available",
      hourly_rate: 1500,
      is_active: 0,
      light_config: { kind: "mqtt" },
      business_id: a.business.id,
    });
    expect(typeof ops[0]!.clientTs).toBe("string");
    expect(typeof ops[0]!.opId).toBe("string");
  });

  it("answers duplicate for a batch sent again, changing nothing and adding no version", async () => {
    const a = await register(cloud);
    const t = table();
    const batch = [upsert("billiard_tables", t), upsert("billiard_tables", { id: t.id, name: "Renamed" })];
    const first = await push(cloud, a, "dev-a", batch);
    expect(first.results.map((r) => r.status)).toEqual(["applied", "applied"]);
    const before = await pull(cloud, a, "0");
    const again = await push(cloud, a, "dev-a", [...batch, batch[0]]);
    expect(again.results.map((r) => r.status)).toEqual(["duplicate", "duplicate", "duplicate"]);
    expect(again.serverVersion).toBe(first.serverVersion);
    expect(await pull(cloud, a, "0")).toEqual(before);
    // The same opId twice in one batch: the second is a duplicate of the first.
    const op = upsert("billiard_tables", table());
    expect((await push(cloud, a, "dev-a", [op, op])).results.map((r) => r.status)).toEqual(["applied", "duplicate"]);
  });

  it("fails each malformed or foreign operation and applies the rest of the batch", async () => {
    const a = await register(cloud);
    const id = randomUUID();
    const bad: [string, unknown][] = [
      [
        "unknown entity",
        { entity: "stock_levels", entityId: id, operation: "upsert", payload: { id }, opId: randomUUID() },
      ],
      [
        "unknown operation",
        { entity: "billiard_tables", entityId: id, operation: "merge", payload: { id }, opId: randomUUID() },
      ],
      ["missing entityId", { entity: "billiard_tables", operation: "upsert", payload: { id }, opId: randomUUID() }],
      [
        "payload a text",
        { entity: "billiard_tables", entityId: id, operation: "upsert", payload: "x", opId: randomUUID() },
      ],
      [
        "payload a list",
        { entity: "billiard_tables", entityId: id, operation: "upsert", payload: [id], opId: randomUUID() },
      ],
      ["payload missing", { entity: "billiard_tables", entityId: id, operation: "upsert", opId: randomUUID() }],
      [
        "payload id differs",
        {
          entity: "billiard_tables",
          entityId: id,
          operation: "upsert",
          payload: { id: randomUUID() },
          opId: randomUUID(),
        },
      ],
      [
        "payload of another business",
        {
          entity: "billiard_tables",
          entityId: id,
          operation: "upsert",
          payload: { id, businessId: randomUUID() },
          opId: randomUUID(),
        },
      ],
      [
        "delete of another business",
        {
          entity: "billiard_tables",
          entityId: id,
          operation: "delete",
          payload: { id, business_id: randomUUID() },
          opId: randomUUID(),
        },
      ],
      ["missing opId", { entity: "billiard_tables", entityId: id, operation: "upsert", payload: { id } }],
      ["not an object", 17],
    ];
    const good = upsert("billiard_tables", table("Good"));
    const reply = await push(cloud, a, "dev-a", [...bad.map(([, op]) => op), good]);
    reply.results.slice(0, bad.length).forEach((r, i) => {
      expect(r.status, bad[i]![0]).toBe("failed");
      expect(r.error, bad[i]![0]).toEqual(expect.any(String));
    });
    expect(reply.results[bad.length]).toMatchObject({ status: "applied", entityId: good.entityId });
    const ops = await pullAll(cloud, a);
    expect(ops.map((o) => o.entityId)).toEqual([good.entityId]);
    expect(ops[0]!.version).toBe("1");
  });

  it("answers orphan for a session or reservation whose table the business never had", async () => {
    const a = await register(cloud);
    const other = await register(cloud);
    const live = table("Live");
    const foreign = table("Foreign");
    const neverHad = randomUUID();
    await push(cloud, other, "dev-o", [upsert("billiard_tables", foreign)]);
    // A delete of an id the business never had leaves nothing to bring back.
    await push(cloud, a, "dev-a", [upsert("billiard_tables", live), remove("billiard_tables", neverHad)]);
    const fresh = table("Made in the same batch");
    const reply = await push(cloud, a, "dev-a", [
      upsert("billiard_sessions", { id: randomUUID(), table_id: randomUUID() }),
      upsert("billiard_reservations", { id: randomUUID(), tableId: neverHad }),
      upsert("billiard_sessions", { id: randomUUID(), tableId: foreign.id }),
      upsert("billiard_sessions", { id: randomUUID() }),
      upsert("billiard_sessions", { id: randomUUID(), tableId: 7 }),
      upsert("billiard_sessions", { id: randomUUID(), tableId: live.id }),
      upsert("billiard_tables", fresh),
      upsert("billiard_reservations", { id: randomUUID(), table_id: fresh.id }),
      upsert("finance_transactions", { id: randomUUID(), amount: 500 }),
    ]);
    expect(reply.results.map((r) => r.status)).toEqual([
      "orphan",
      "orphan",
      "orphan",
      "orphan",
      "orphan",
      "applied",
      "applied",
      "applied",
      "applied",
    ]);
    for (const r of reply.results.slice(0, 5)) expect(r.error).toEqual(expect.any(String));
    // The other business's table is untouched, and nothing of it reached this one.
    expect((await pullAll(cloud, other)).map((o) => [o.entityId, o.operation, o.version])).toEqual([
      [foreign.id, "upsert", "1"],
    ]);
    expect((await checksum(a)).billiard_tables!.sort()).toEqual([live.id, fresh.id].sort());
  });

  it("refuses to delete a table while a session or reservation names it, and deletes it once they are gone", async () => {
    const a = await register(cloud);
    const played = table("Played");
    const booked = table("Booked");
    const session = { id: randomUUID(), table_id: played.id, amount: 2500 };
    const reservation = { id: randomUUID(), tableId: booked.id };
    await push(cloud, a, "dev-a", [
      upsert("billiard_tables", played),
      upsert("billiard_tables", booked),
      upsert("billiard_sessions", session),
    ]);
    // The reservation is made in the same batch as its table's delete: it counts all the same.
    const deletes = [remove("billiard_tables", played.id), remove("billiard_tables", booked.id)] as const;
    const refused = await push(cloud, a, "dev-b", [
      deletes[0],
      upsert("billiard_reservations", reservation),
      deletes[1],
    ]);
    expect(refused.results.map((r) => r.status)).toEqual(["failed", "applied", "failed"]);
    expect(refused.results[0]!.error).toMatch(/sessions or reservations/);
    expect((await checksum(a)).billiard_tables!.sort()).toEqual([played.id, booked.id].sort());

    // A session moved to another table no longer holds the first one.
    const spare = table("Spare");
    const moved = await push(cloud, a, "dev-a", [
      upsert("billiard_tables", spare),
      upsert("billiard_sessions", { id: session.id, tableId: spare.id }),
    ]);
    expect(moved.results.map((r) => r.status)).toEqual(["applied", "applied"]);
    // Children deleted earlier in the same batch no longer count; a refused delete kept no claim
    // on its opId, so the same operations sent again are applied.
    const retried = await push(cloud, a, "dev-b", [
      deletes[0],
      remove("billiard_reservations", reservation.id),
      deletes[1],
    ]);
    expect(retried.results.map((r) => r.status)).toEqual(["applied", "applied", "applied"]);
    expect((await checksum(a)).billiard_tables).toEqual([spare.id]);
  });

  it("brings a table deleted in a race back, before the session or reservation that names it", async () => {
    const a = await register(cloud);
    const t = table("Pool 7", { hourly_rate: 1800, light_config: { kind: "mqtt", topic: "hall/7" } });
    await push(cloud, a, "dev-a", [
      upsert("billiard_tables", t),
      upsert("billiard_tables", { id: t.id, name: "Pool Seven" }),
    ]);
    const deleted = await push(cloud, a, "dev-b", [remove("billiard_tables", t.id)]);
    expect(deleted.results[0]!.status).toBe("applied");
    const before = (await pull(cloud, a, "0")).currentVersion;

    // dev-a still had the table and played a game on it while the delete won the race.
    const game = upsert("billiard_sessions", { id: randomUUID(), tableId: t.id, amount: 3600 });
    const booking = upsert("billiard_reservations", { id: randomUUID(), table_id: t.id });
    const reply = await push(cloud, a, "dev-a", [game, booking]);
    expect(reply.results.map((r) => r.status)).toEqual(["applied", "applied"]);

    const after = await pull(cloud, a, before);
    expect(after.operations.map((o) => [o.entity, o.entityId, o.operation, o.version])).toEqual([
      ["billiard_tables", t.id, "upsert", String(Number(before) + 1)],
      ["billiard_sessions", game.entityId, "upsert", String(Number(before) + 2)],
      ["billiard_reservations", booking.entityId, "upsert", String(Number(before) + 3)],
    ]);
    const restored = after.operations[0]!;
    expect(restored.payload).toEqual({ ...t, name: "Pool Seven", business_id: a.business.id });
    // Its own opId: a device must not take the table's return for the session it queued.
    expect(restored.opId).not.toBe(game.opId);
    expect(restored.opId).toContain(game.opId);
    expect((await checksum(a)).billiard_tables).toEqual([t.id]);
    // With its children live again, the table cannot be deleted.
    expect((await push(cloud, a, "dev-b", [remove("billiard_tables", t.id)])).results[0]!.status).toBe("failed");
    // The child sent again is a duplicate and brings back nothing more.
    const again = await push(cloud, a, "dev-a", [game]);
    expect(again.results[0]!.status).toBe("duplicate");
    expect((await pull(cloud, a, after.currentVersion)).operations).toEqual([]);
  });

  it("opens a store made before deleted rows kept their payload: a table in use stays, an old tombstone is no parent", async () => {
    const db = stores.make();
    const older = await startCloud({ db });
    const a = await register(older);
    const t = table("Old");
    const gone = table("Gone long ago");
    await push(older, a, "dev-a", [
      upsert("billiard_tables", t),
      upsert("billiard_sessions", { id: randomUUID(), tableId: t.id }),
      upsert("billiard_tables", gone),
      remove("billiard_tables", gone.id),
    ]);
    await older.stop();
    // The previous schema: no index of rows by table, and tombstones that kept only their id.
    storeSql(
      db,
      `DROP INDEX sync_rows_live_by_table; DELETE FROM schema_migrations WHERE version = 2;
      UPDATE sync_rows SET payload = '{"id":"' || entity_id || '"}' WHERE deleted = 1`,
    );
    await older.restart();
    const reply = await push(older, a, "dev-b", [
      remove("billiard_tables", t.id),
      upsert("billiard_sessions", { id: randomUUID(), tableId: gone.id }),
    ]);
    expect(reply.results.map((r) => r.status)).toEqual(["failed", "orphan"]);
    await older.stop();
  });

  it("turns a delete into a tombstone that pull reports and checksum leaves out", async () => {
    const a = await register(cloud);
    const keep = table("Keep");
    const drop = table("Drop");
    const tariff = { id: randomUUID(), name: "Evening", rate: 900 };
    await push(cloud, a, "dev-a", [
      upsert("billiard_tables", keep),
      upsert("billiard_tables", drop),
      upsert("billiard_tariffs", tariff),
    ]);
    const del = await push(cloud, a, "dev-a", [remove("billiard_tables", drop.id)]);
    expect(del.results[0]!.status).toBe("applied");
    const ops = await pullAll(cloud, a);
    expect(ops.map((o) => [o.entityId, o.operation, o.version])).toEqual([
      [keep.id, "upsert", "1"],
      [tariff.id, "upsert", "3"],
      [drop.id, "delete", "4"],
    ]);
    expect(ops[2]!.payload).toEqual({ id: drop.id });
    const sums = await checksum(a);
    expect(Object.keys(sums)).toEqual([
      "billiard_tables",
      "billiard_tariffs",
      "billiard_sessions",
      "billiard_reservations",
      "bar_products",
      "bar_tabs",
      "bar_tab_lines",
      "bar_stock_movements",
      "shifts",
      "audit_log",
      "finance_transactions",
    ]);
    expect(sums.billiard_tables).toEqual([keep.id]);
    expect(sums.billiard_tariffs).toEqual([tariff.id]);
    expect(sums.finance_transactions).toEqual([]);
    // An edit of the deleted row (another device had not heard of the delete yet, and hands
    // over only the column it changed): live again, as its last state with the edit on top.
    await push(cloud, a, "dev-b", [upsert("billiard_tables", { id: drop.id, name: "Back" })]);
    expect((await checksum(a)).billiard_tables!.sort()).toEqual([keep.id, drop.id].sort());
    const back = (await pull(cloud, a, "4")).operations[0]!;
    expect(back.payload).toEqual({ ...drop, name: "Back", business_id: a.business.id });
  });

  it("pulls 1,200 changes as 500 + 500 + 200 with the right currentVersion each time", async () => {
    const a = await register(cloud);
    const rows = Array.from({ length: 1200 }, (_, i) => upsert("billiard_tables", table(`T${i}`)));
    for (let i = 0; i < rows.length; i += 400) {
      const r = await push(cloud, a, "dev-a", rows.slice(i, i + 400));
      expect(r.results.every((x) => x.status === "applied")).toBe(true);
    }
    const first = await pull(cloud, a, "0");
    expect(first.operations).toHaveLength(500);
    expect(first.currentVersion).toBe("500");
    const second = await pull(cloud, a, first.currentVersion);
    expect(second.operations).toHaveLength(500);
    expect(second.currentVersion).toBe("1000");
    const third = await pull(cloud, a, second.currentVersion);
    expect(third.operations).toHaveLength(200);
    expect(third.currentVersion).toBe("1200");
    const all = [...first.operations, ...second.operations, ...third.operations];
    expect(all.map((o) => o.version)).toEqual(rows.map((_, i) => String(i + 1)));
    expect(all.map((o) => o.entityId)).toEqual(rows.map((r) => r.entityId));
    // Pulling the same range again is harmless: the same current state.
    expect(await pull(cloud, a, "1000")).toEqual(third);
    expect(await pull(cloud, a, "1200")).toEqual({ operations: [], currentVersion: "1200" });
  });

  it("refuses a since_version that is not decimal text of at least 0 with 400", async () => {
    const a = await register(cloud);
    for (const query of [
      "since_version=-1",
      "since_version=abc",
      "since_version=1.5",
      "since_version=",
      "since_version=%201",
      "since_version=1e3",
      "since_version=99999999999999999999",
      "since=3",
      "",
    ]) {
      const res = await get(cloud, `/sync/pull?${query}`, { token: a.accessToken });
      expect(res.status, query).toBe(400);
      expect(res.body.statusCode, query).toBe(400);
    }
    expect((await get(cloud, "/sync/pull?since_version=007", { token: a.accessToken })).status).toBe(200);
  });

  it("never lets serverVersion skip another device's change", async () => {
    const a = await register(cloud);
    expect((await pull(cloud, a, "0", "dev-a")).currentVersion).toBe("0");
    // Nothing foreign since A's last pull: A may take the new version.
    expect((await push(cloud, a, "dev-a", [upsert("billiard_tables", table())])).serverVersion).toBe("1");
    expect((await push(cloud, a, "dev-a", [upsert("billiard_tables", table())])).serverVersion).toBe("2");
    // B's change is unseen by A: A keeps the version of its last pull.
    const fromB = table("From B");
    expect((await push(cloud, a, "dev-b", [upsert("billiard_tables", fromB)])).serverVersion).toBe("0");
    expect((await push(cloud, a, "dev-a", [upsert("billiard_tables", table())])).serverVersion).toBe("2");
    expect((await push(cloud, a, "dev-a", [upsert("billiard_tables", table())])).serverVersion).toBe("2");
    const seen = await pull(cloud, a, "2", "dev-a");
    expect(seen.operations.map((o) => o.entityId)).toContain(fromB.id);
    expect(seen.currentVersion).toBe("5");
    // A has now seen B's change.
    expect((await push(cloud, a, "dev-a", [upsert("billiard_tables", table())])).serverVersion).toBe("6");
  });

  it("keeps businesses apart through pull, push and checksum", async () => {
    const a = await register(cloud);
    const b = await register(cloud);
    const t = table("A's table");
    const onlyA = table("Only A's");
    await push(cloud, a, "dev-a", [upsert("billiard_tables", t), upsert("billiard_tables", onlyA)]);
    expect(await pull(cloud, b, "0")).toEqual({ operations: [], currentVersion: "0" });
    expect((await checksum(b)).billiard_tables).toEqual([]);
    // The same row id from B is B's own row; A's row does not move. A session of B brings back
    // B's own deleted row, never A's; A's table that B never had is no parent for it.
    const session = { id: randomUUID(), table_id: t.id };
    const mine = await push(cloud, b, "dev-b", [
      upsert("billiard_tables", { id: t.id, name: "B's table" }),
      remove("billiard_tables", t.id),
      upsert("billiard_tables", { id: randomUUID(), business_id: a.business.id }),
      upsert("billiard_sessions", { id: randomUUID(), table_id: onlyA.id }),
      upsert("billiard_sessions", session),
    ]);
    expect(mine.results.map((r) => r.status)).toEqual(["applied", "applied", "failed", "orphan", "applied"]);
    const ofA = await pullAll(cloud, a);
    expect(ofA.map((o) => [o.entityId, o.operation, o.version])).toEqual([
      [t.id, "upsert", "1"],
      [onlyA.id, "upsert", "2"],
    ]);
    expect(ofA[0]!.payload).toMatchObject({ name: "A's table", business_id: a.business.id });
    expect((await checksum(a)).billiard_tables!.sort()).toEqual([t.id, onlyA.id].sort());
    expect((await pullAll(cloud, b)).map((o) => [o.entityId, o.operation, o.payload.name])).toEqual([
      [t.id, "upsert", "B's table"],
      [session.id, "upsert", undefined],
    ]);
  });

  it("refuses a push body without operations or device", async () => {
    const a = await register(cloud);
    for (const body of [{ deviceId: "d" }, { deviceId: "d", operations: {} }, { operations: [] }]) {
      const res = await post(cloud, "/sync/push", body, { token: a.accessToken });
      expect(res.status).toBe(400);
      expect(res.body.statusCode).toBe(400);
    }
  });
});
