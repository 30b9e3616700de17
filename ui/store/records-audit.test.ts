import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock } from "../shell/clock";
import { resetLocalStore } from "./local-store";
import { runMigrations } from "./migrations";
import { setOperator } from "./operator";
import { auditOps, heldAuditCount, recordAudit, resetHeldAudit } from "./records-audit";
import { write } from "./records-write";
import { rosterStore } from "./staff-roster";
import { setRecordSyncHooks } from "./sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "./testing/sqlite-store";

// An audit entry always belongs to a business: one recorded before the terminal knows which
// waits for it rather than being written with none (which the cloud refuses, and which the
// sign-in check reads as another hall's data), and is never dropped meanwhile.

const BIZ = "biz-1";
const NOW = "2027-01-02T10:00:00.000Z";

let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock(NOW);
  setRecordSyncHooks(undefined);
  rosterStore.setState({ businessId: null, members: [], refreshedAt: 0 });
});

afterEach(() => {
  resetHeldAudit();
  setRecordSyncHooks(undefined);
  setOperator(null);
  clock.restore();
  store.close();
  resetLocalStore();
});

const rows = () => store.db.prepare("SELECT * FROM audit_log ORDER BY at").all() as Record<string, unknown>[];
const queued = () =>
  (store.db.prepare("SELECT payload FROM sync_outbox WHERE entity = 'audit_log'").all() as { payload: string }[]).map(
    (r) => JSON.parse(r.payload) as Record<string, unknown>,
  );
const signedIn = (businessId = BIZ) =>
  setRecordSyncHooks({ signedIn: () => true, businessId: () => businessId, deviceId: () => "dev-a" });

describe("an audit entry recorded before the business is known", () => {
  it("waits, keeps its time and people, and is written and queued with the business once it is known", async () => {
    setOperator({ userId: "u-ann", name: "Ann", role: "operator" });
    let written: string | undefined;
    void recordAudit({ action: "pinSwitch", after: { userId: "u-ann" } }).then((id) => (written = id));
    void recordAudit({ action: "approval", approvedBy: { userId: "u-max", name: "Max" } });
    await Promise.resolve();
    expect(rows()).toEqual([]);
    expect(heldAuditCount()).toBe(2);

    // The person changes and the clock moves on before the hooks come: the entries keep theirs.
    setOperator({ userId: "u-bob", name: "Bob", role: "operator" });
    clock.advance(60_000);
    signedIn();
    await expect.poll(() => rows().length).toBe(2);
    expect(heldAuditCount()).toBe(0);
    expect(rows().map((r) => [r.action, r.business_id, r.at, r.operator_name, r.approver_name])).toEqual([
      ["pinSwitch", BIZ, NOW, "Ann", null],
      ["approval", BIZ, NOW, "Ann", "Max"],
    ]);
    await expect.poll(() => written).toBe(rows()[0]!.id);
    expect(queued().map((p) => p.business_id)).toEqual([BIZ, BIZ]);
  });

  it("is written at once, with the signed-in business, when the hooks know it", async () => {
    signedIn();
    const id = await recordAudit({ action: "signIn" });
    expect(rows().map((r) => [r.id, r.business_id])).toEqual([[id, BIZ]]);
    expect(queued()).toHaveLength(1);
  });

  it("inside a hall write takes the row's business, else the kept staff list's, and never none", async () => {
    // A row the write makes after the entry, under an id given beforehand, still names the business.
    const made = write();
    auditOps(made, { action: "tableEdited", entity: "billiard_tables", entityId: "t-new" });
    made.run(
      "INSERT INTO billiard_tables (id, business_id, name, type, status, created_at, updated_at) VALUES ('t-new', ?, 'T', 'pool', 'idle', ?, ?)",
      [BIZ, NOW, NOW],
    );
    await made.commit();
    expect(rows().map((r) => r.business_id)).toEqual([BIZ]);
    store.db.prepare("DELETE FROM audit_log").run();

    const bare = write();
    auditOps(bare, { action: "tableDeleted", entity: "billiard_tables", entityId: "gone" });
    // Nothing names a business: the write is refused as a whole rather than leaving an entry of none.
    await expect(bare.commit()).rejects.toThrow(/NOT NULL/);
    expect(rows()).toEqual([]);

    rosterStore.setState({ businessId: BIZ, members: [], refreshedAt: 0 });
    const w = write();
    auditOps(w, { action: "tableDeleted", entity: "billiard_tables", entityId: "gone" });
    await w.commit();
    expect(rows().map((r) => r.business_id)).toEqual([BIZ]);
  });
});
