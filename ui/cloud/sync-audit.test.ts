// @vitest-environment jsdom
// Audit entries on this device, whatever the cloud sends: an incoming entry is written once and
// never changed or deleted afterwards, by a pull or by reconciliation; shifts come and go as rows.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fixedClock } from "../shell/clock";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import { recordAudit } from "../store/records";
import { setRecordSyncHooks } from "../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { applyOperations, resetColumnCache } from "./sync-applicator";
import { reconcile, resetSyncEngine } from "./sync-engine";
import { installFakeCloud, reply, resetCloudModules, setAccount, type FakeCloud } from "./testing/fake-cloud";

const BIZ = "biz-1";
const NOW = "2027-01-02T10:00:00.000Z";

let store: SqliteTestStore;
let cloud: FakeCloud;
let clock: ReturnType<typeof fixedClock>;

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  cloud = installFakeCloud();
  setAccount({ accessToken: "acc", refreshToken: "ref", businessId: BIZ });
});

afterEach(() => {
  vi.restoreAllMocks();
  resetSyncEngine();
  resetColumnCache();
  setRecordSyncHooks(undefined);
  clock.restore();
  store.close();
  resetLocalStore();
  resetCloudModules();
});

const entry = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  business_id: BIZ,
  at: NOW,
  operator_id: "u-1",
  operator_name: "Ann",
  action: "amountOverridden",
  before_value: '{"amount_subunits":2000}',
  after_value: '{"amount_subunits":1500}',
  created_at: NOW,
  updated_at: NOW,
  ...extra,
});
const upsert = (entity: string, payload: Record<string, unknown>) => ({
  entity,
  entityId: String(payload.id),
  operation: "upsert",
  payload,
});
const remove = (entity: string, id: string) => ({ entity, entityId: id, operation: "delete", payload: { id } });
const auditRows = () => store.db.prepare("SELECT * FROM audit_log ORDER BY id").all() as Record<string, unknown>[];

describe("audit entries arriving from the cloud", () => {
  it("are written once: a later change, a partial one or a delete of an entry leaves it as it was", async () => {
    await applyOperations([upsert("audit_log", entry("a1")), upsert("audit_log", entry("a2"))]);
    const first = auditRows();
    expect(first.map((r) => [r.id, r.after_value])).toEqual([
      ["a1", '{"amount_subunits":1500}'],
      ["a2", '{"amount_subunits":1500}'],
    ]);
    // A whole row of other values (the common path), then some columns alone and a delete (one by one).
    await applyOperations([upsert("audit_log", entry("a1", { after_value: '{"amount_subunits":1}' }))]);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await applyOperations([
      upsert("audit_log", { id: "a2", operator_name: "Someone else" }),
      remove("audit_log", "a1"),
      remove("audit_log", "a2"),
    ]);
    expect(auditRows()).toEqual(first);
  });

  it("are never removed by reconciliation, even when the cloud's list lacks them; shifts are", async () => {
    setRecordSyncHooks({ signedIn: () => false, businessId: () => BIZ });
    await recordAudit({ action: "signIn" });
    await applyOperations([
      upsert("shifts", {
        id: "s1",
        business_id: BIZ,
        opened_at: NOW,
        opening_cash: 0,
        created_at: NOW,
        updated_at: NOW,
      }),
    ]);
    cloud.on("/sync/checksum", () =>
      reply(200, {
        entities: [
          { entity: "audit_log", scoped: true, ids: [] },
          { entity: "shifts", scoped: true, ids: [] },
        ],
      }),
    );
    vi.spyOn(console, "info").mockImplementation(() => {});
    await reconcile();
    expect(auditRows()).toHaveLength(1);
    expect(store.db.prepare("SELECT COUNT(*) FROM shifts").pluck().get()).toBe(0);
  });
});
