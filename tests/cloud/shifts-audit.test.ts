// Shifts and the audit log against the running service, on SQLite and on PostgreSQL: their
// values are checked, each business sees only its own, a closed shift is not opened again,
// neither is ever deleted, and an audit entry is written once: the same entry again is a
// duplicate, a changed one is refused.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import {
  type Cloud,
  type StoreFactory,
  get,
  pullAll,
  push,
  register,
  remove,
  secretsFoundInLogs,
  startCloud,
  stopAll,
  storeFactory,
  storeKinds,
  upsert,
} from "./support";

afterAll(async () => {
  await stopAll();
  expect(secretsFoundInLogs()).toEqual([]);
});

const AT = "2027-01-02T10:00:00.000Z";

const shift = (extra: Record<string, unknown> = {}) => ({
  id: randomUUID(),
  terminal_id: "dev-a",
  opened_at: AT,
  opened_by: "u-1",
  opening_cash: 10000,
  currency: "USD",
  created_at: AT,
  updated_at: AT,
  ...extra,
});

const entry = (extra: Record<string, unknown> = {}) => ({
  id: randomUUID(),
  at: AT,
  operator_id: "u-1",
  operator_name: "Ann",
  action: "amountOverridden",
  entity: "billiard_sessions",
  entity_id: randomUUID(),
  before_value: '{"amount_subunits":2000}',
  after_value: '{"amount_subunits":1500}',
  approved_by: "u-2",
  approver_name: "Max",
  created_at: AT,
  updated_at: AT,
  ...extra,
});

const closing = {
  closed_at: "2027-01-02T18:00:00.000Z",
  closed_by: "u-1",
  counted_cash: 19900,
  expected_cash: 20000,
  variance: -100,
  cash_sales: 12000,
  cash_refunds: 2000,
  card_sales: 5000,
  account_sales: 0,
  refunds: 2000,
  refunds_count: 1,
  games_count: 3,
  games_amount: 15000,
  bar_count: 1,
  bar_amount: 2000,
};

describe.each(storeKinds)("shifts and the audit log on %s", (kind) => {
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

  it("checks a shift's figures and an entry's fields, and keeps each business's rows to itself", async () => {
    const a = await register(cloud);
    const other = await register(cloud);
    const cases: [string, string, Record<string, unknown>, string][] = [
      ["open shift", "shifts", shift(), "applied"],
      ["closed shift, camelCase", "shifts", shift({ closedAt: AT, countedCash: 5000, variance: -5000 }), "applied"],
      ["negative opening cash", "shifts", shift({ opening_cash: -1 }), "failed"],
      ["fractional count", "shifts", shift({ counted_cash: 10.5 }), "failed"],
      ["text figure", "shifts", shift({ cash_sales: "100" }), "failed"],
      ["shift without its opening", "shifts", shift({ opened_at: null }), "failed"],
      ["another business's shift", "shifts", shift({ business_id: other.business.id }), "failed"],
      ["audit entry", "audit_log", entry(), "applied"],
      ["audit entry without action", "audit_log", entry({ action: "" }), "failed"],
      ["audit entry without instant", "audit_log", entry({ at: 5 }), "failed"],
    ];
    const reply = await push(
      cloud,
      a,
      "dev-a",
      cases.map(([, entity, payload]) => upsert(entity, payload)),
    );
    const got = reply.results.map((r, i) => [cases[i]![0], r.status, r.status === "applied" ? "" : typeof r.error]);
    expect(got).toEqual(cases.map(([name, , , status]) => [name, status, status === "applied" ? "" : "string"]));

    const theirs = await pullAll(cloud, other);
    expect(theirs.filter((o) => o.entity === "shifts" || o.entity === "audit_log")).toEqual([]);
    const mine = await pullAll(cloud, a);
    expect(mine.filter((o) => o.entity === "shifts")).toHaveLength(2);
    expect(mine.filter((o) => o.entity === "audit_log")).toHaveLength(1);
    const sums = await get<{ entities: { entity: string; scoped: boolean; ids: string[] }[] }>(
      cloud,
      "/sync/checksum",
      {
        token: other.accessToken,
      },
    );
    const listed = Object.fromEntries(sums.body.entities.map((e) => [e.entity, e]));
    expect(listed.shifts).toEqual({ entity: "shifts", scoped: true, ids: [] });
    expect(listed.audit_log).toEqual({ entity: "audit_log", scoped: true, ids: [] });
  });

  it("closes a shift once: two closes leave one whole close, and nothing opens it again or deletes it", async () => {
    const a = await register(cloud);
    const s = shift();
    expect((await push(cloud, a, "dev-a", [upsert("shifts", s)])).results[0]!.status).toBe("applied");
    // Two terminals close it at once, each handing over every column of its close.
    const first = { id: s.id, ...closing };
    const second = { id: s.id, ...closing, closed_by: "u-2", counted_cash: 20000, variance: 0 };
    const closes = await push(cloud, a, "dev-b", [upsert("shifts", first), upsert("shifts", second)]);
    expect(closes.results.map((r) => r.status)).toEqual(["applied", "applied"]);
    const refused = await push(cloud, a, "dev-c", [
      upsert("shifts", { id: s.id, closed_at: null }),
      upsert("shifts", { id: s.id, closedAt: "" }),
      remove("shifts", s.id),
    ]);
    expect(refused.results.map((r) => [r.status, r.error])).toEqual([
      ["failed", "a closed shift is not opened again"],
      ["failed", "a closed shift is not opened again"],
      ["failed", "a shift is never deleted"],
    ]);
    const [row] = (await pullAll(cloud, a)).filter((o) => o.entity === "shifts");
    expect(row!.operation).toBe("upsert");
    expect(row!.payload).toMatchObject({ ...s, ...second, business_id: a.business.id });
  });

  it("keeps an audit entry as first written: the same entry again is a duplicate, a change or delete is refused", async () => {
    const a = await register(cloud);
    const other = await register(cloud);
    const e = entry();
    const op = upsert("audit_log", e);
    expect((await push(cloud, a, "dev-a", [op])).results[0]!.status).toBe("applied");
    const again = await push(cloud, a, "dev-b", [
      op,
      // The same entry under a new opId (queued again after a lost reply), keys in camelCase.
      upsert("audit_log", { ...e, operatorId: e.operator_id, operator_id: undefined }),
      upsert("audit_log", { id: e.id, after_value: '{"amount_subunits":1}' }),
      upsert("audit_log", { id: e.id, approved_by: null }),
      remove("audit_log", e.id),
    ]);
    expect(again.results.map((r) => [r.status, r.error])).toEqual([
      ["duplicate", undefined],
      ["duplicate", undefined],
      ["failed", "an audit entry is never changed"],
      ["failed", "an audit entry is never changed"],
      ["failed", "an audit entry is never deleted"],
    ]);
    // Another business cannot reach it under the same id either: its copy is its own.
    const theirs = await push(cloud, other, "dev-x", [upsert("audit_log", { ...e, action: "signIn" })]);
    expect(theirs.results[0]!.status).toBe("applied");
    const [kept] = (await pullAll(cloud, a)).filter((o) => o.entity === "audit_log");
    expect(kept!.payload).toEqual({ ...e, business_id: a.business.id });
    const sums = await get<{ entities: { entity: string; ids: string[] }[] }>(cloud, "/sync/checksum", {
      token: a.accessToken,
    });
    expect(sums.body.entities.find((x) => x.entity === "audit_log")!.ids).toEqual([e.id]);
  });
});
