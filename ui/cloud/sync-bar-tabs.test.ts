// Two terminals selling from one tab while offline: each on its own SQLite
// store, their changes merged by a stand-in for the cloud (the last upsert to
// reach it wins each column it carries) and written back by the applicator.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyOperations, resetColumnCache } from "./sync-applicator";
import { fixedClock } from "../shell/clock";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import {
  addTabLine,
  checkoutGame,
  createTable,
  gameBarIncomeId,
  listLeftUnpaid,
  listPaidGameLines,
  listSessionBarTotals,
  listTabLines,
  moveLeftUnpaidToTab,
  openWalkInTab,
  payWalkInTab,
  priceToSubunits,
  startSession,
  tabIncomeId,
  upsertProduct,
  type TabOwner,
} from "../store/records";
import { setRecordSyncHooks } from "../store/sync-hooks";
import { createSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";

const BIZ = "biz-1";
const NOW = "2027-01-02T10:00:00.000Z";

let a: SqliteTestStore;
let b: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;
/** The cloud's rows: entity/id → the merged payload. */
let cloud: Map<string, { entity: string; entityId: string; payload: Record<string, unknown> }>;

async function terminal(): Promise<SqliteTestStore> {
  const store = createSqliteStore();
  resetLocalStore(store);
  await runMigrations();
  return store;
}

beforeEach(async () => {
  clock = fixedClock(NOW);
  setRecordSyncHooks({ signedIn: () => true, currency: () => "USD" });
  cloud = new Map();
  a = await terminal();
  b = await terminal();
});

afterEach(() => {
  clock.restore();
  setRecordSyncHooks(undefined);
  resetColumnCache();
  a.close();
  b.close();
  resetLocalStore();
});

/** Runs `work` as terminal `store`. */
async function on<T>(store: SqliteTestStore, work: () => Promise<T>): Promise<T> {
  resetLocalStore(store);
  resetColumnCache();
  return work();
}

/** Sends a terminal's outbox to the cloud, in order; returns the rows it changed there. */
function push(store: SqliteTestStore): string[] {
  const ops = store.db.prepare("SELECT entity, entity_id, operation, payload FROM sync_outbox ORDER BY seq").all() as {
    entity: string;
    entity_id: string;
    operation: string;
    payload: string;
  }[];
  const changed: string[] = [];
  for (const op of ops) {
    expect(op.operation).toBe("upsert");
    const key = `${op.entity}/${op.entity_id}`;
    const kept = cloud.get(key)?.payload ?? {};
    cloud.set(key, {
      entity: op.entity,
      entityId: op.entity_id,
      payload: { ...kept, ...(JSON.parse(op.payload) as object) },
    });
    changed.push(key);
  }
  store.db.prepare("DELETE FROM sync_outbox").run();
  return changed;
}

/** Brings the cloud's current state of `keys` to a terminal, as a pull does. */
async function pull(store: SqliteTestStore, keys: readonly string[]): Promise<void> {
  const ops = [...new Set(keys)].map((k) => ({ ...cloud.get(k)!, operation: "upsert" }));
  const outcome = await on(store, () => applyOperations(ops));
  expect(outcome.failed).toBe(0);
}

/** Pushes each terminal in turn (the last one reaches the cloud last) and brings everything to both. */
async function syncAll(...order: SqliteTestStore[]): Promise<void> {
  const changed = order.flatMap(push);
  for (const store of [a, b]) await pull(store, changed);
}

const ledger = (store: SqliteTestStore) =>
  store.db
    .prepare("SELECT id, category, amount_subunits, paid_lines FROM finance_transactions ORDER BY category, id")
    .all() as { id: string; category: string; amount_subunits: number; paid_lines: string | null }[];
const barTotal = (store: SqliteTestStore) =>
  ledger(store)
    .filter((r) => r.category === "bar")
    .reduce((sum, r) => sum + r.amount_subunits, 0);
const linesTotal = (store: SqliteTestStore) =>
  store.db.prepare("SELECT COALESCE(SUM(amount_subunits), 0) FROM bar_tab_lines").pluck().get() as number;
const sorted = (...ids: string[]) => [...ids].sort().join(",");

async function product(name: string, price: number): Promise<string> {
  return upsertProduct({ businessId: BIZ, name, category: "drinks", priceSubunits: priceToSubunits(price) });
}

async function sell(owner: TabOwner, productId: string, quantity = 1): Promise<string> {
  return addTabLine(BIZ, owner, productId, quantity);
}

describe("two terminals paying one tab offline", () => {
  it("a walk-in tab: one bar row, the lines the kept payment did not take are owed and can be collected", async () => {
    const { cola, chips, tabId, first } = await on(a, async () => {
      const cola = await product("Cola", 5);
      const chips = await product("Chips", 3);
      const tabId = await openWalkInTab(BIZ, "Ann");
      const first = await sell({ tabId }, cola);
      return { cola, chips, tabId, first };
    });
    await syncAll(a);

    // Offline, each terminal adds a line of its own and takes payment for what it shows.
    const chipsLine = await on(a, async () => {
      const line = await sell({ tabId }, chips);
      await payWalkInTab(tabId, BIZ, "cash", { lines: await listTabLines({ tabId }) });
      return line;
    });
    clock.set("2027-01-02T10:01:00.000Z");
    const colas = await on(b, async () => {
      const line = await sell({ tabId }, cola, 2);
      await payWalkInTab(tabId, BIZ, "card", { lines: await listTabLines({ tabId }) });
      return line;
    });
    // Terminal b's payment reaches the cloud last.
    await syncAll(a, b);

    for (const store of [a, b]) {
      expect(ledger(store)).toEqual([
        { id: tabIncomeId(tabId), category: "bar", amount_subunits: 1500, paid_lines: sorted(first, colas) },
      ]);
      // Every line is marked paid into that row, yet the chips were taken only by the payment that lost.
      expect(store.db.prepare("SELECT DISTINCT paid_in FROM bar_tab_lines").pluck().all() as string[]).toEqual([
        tabIncomeId(tabId),
      ]);
      expect(await on(store, () => listLeftUnpaid(BIZ))).toEqual([
        { owner: { tabId }, label: "Ann", items: 1, amountSubunits: 300 },
      ]);
      expect(barTotal(store) + 300).toBe(linesTotal(store));
    }

    // The operator moves the owed chips onto a tab and takes them; both terminals then agree with the lines.
    await on(a, async () => {
      const owed = await moveLeftUnpaidToTab(BIZ, { tabId }, "Ann");
      const lines = await listTabLines({ tabId: owed });
      expect(lines.map((l) => [l.id, l.paidIn])).toEqual([[chipsLine, null]]);
      await payWalkInTab(owed, BIZ, "cash", { lines });
    });
    await syncAll(a);
    for (const store of [a, b]) {
      expect(await on(store, () => listLeftUnpaid(BIZ))).toEqual([]);
      expect(barTotal(store)).toBe(linesTotal(store));
      expect(barTotal(store)).toBe(1800);
    }
  });

  it("a game ended on both terminals, an item added between: the kept checkout decides what is owed", async () => {
    const { tableId, sessionId, cola, first } = await on(a, async () => {
      const cola = await product("Cola", 5);
      await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
      const tableId = String(a.db.prepare("SELECT id FROM billiard_tables").pluck().get());
      const sessionId = await startSession({
        businessId: BIZ,
        tableId,
        tariffId: null,
        scheduledEndAt: null,
        isUnlimited: true,
      });
      const first = await sell({ sessionId }, cola);
      return { tableId, sessionId, cola, first };
    });
    await syncAll(a);

    const end = (amount: number, paymentMethod: string) => ({
      businessId: BIZ,
      tableName: "Table 1",
      durationMinutes: 60,
      amount,
      paymentMethod,
    });
    clock.set("2027-01-02T11:00:00.000Z");
    const second = await on(b, async () => {
      const line = await sell({ sessionId }, cola, 3);
      await checkoutGame(sessionId, tableId, end(12, "card"), { lines: await listTabLines({ sessionId }) });
      return line;
    });
    await on(a, async () =>
      checkoutGame(sessionId, tableId, end(10, "cash"), { lines: await listTabLines({ sessionId }) }),
    );
    // Terminal a's checkout, of the first cola alone, reaches the cloud last.
    await syncAll(b, a);

    for (const store of [a, b]) {
      expect(ledger(store).filter((r) => r.category === "bar")).toEqual([
        { id: gameBarIncomeId(sessionId), category: "bar", amount_subunits: 500, paid_lines: first },
      ]);
      expect(await on(store, () => listLeftUnpaid(BIZ))).toEqual([
        { owner: { sessionId }, label: "Table 1", items: 3, amountSubunits: 1500 },
      ]);
      // History counts only what the payment took.
      expect(await on(store, () => listSessionBarTotals([sessionId]))).toEqual(new Map([[sessionId, 500]]));
      expect((await on(store, () => listPaidGameLines(sessionId))).map((l) => l.id)).toEqual([first]);
    }
    const owed = await on(b, () => moveLeftUnpaidToTab(BIZ, { sessionId }, "Table 1"));
    expect((await on(b, () => listTabLines({ tabId: owed }))).map((l) => l.id)).toEqual([second]);
  });
});
