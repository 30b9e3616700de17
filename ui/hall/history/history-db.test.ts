import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ENGLISH, type Translate } from "../../shell/i18n";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import {
  historyMethodTotals,
  historySummary,
  listHistoryPage,
  type BilliardSession,
  type HistoryQuery,
} from "../../store/records";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import { historyCsv, historyCsvPieces } from "./history-export";
import { filterHistory, historyTotal, methodSubtotals, NO_FILTERS } from "./history-rules";

// History over every finished game: the database filters and pages, and the file is
// written page by page; both must agree with the rules applied to the whole list.

const BIZ = "biz-1";
const t: Translate = (key) => ENGLISH[key] ?? key;
let store: SqliteTestStore;

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  setRecordSyncHooks({ signedIn: () => false, currency: () => "KZT", written: () => {} });
  const insert = store.db.prepare(
    "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, duration_minutes, rate_per_hour, amount, payment_method, created_at, updated_at) " +
      "VALUES (?, ?, ?, ?, ?, 30, 0, ?, ?, ?, ?)",
  );
  store.db.exec(
    "INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES ('t1', 'biz-1', 'One', '', ''), ('t2', 'biz-1', 'Two', '', '')",
  );
  const methods = ["cash", "card", "account"];
  for (let i = 0; i < 530; i++) {
    // Several games share a start instant, so the pages must order ties by id.
    const started = new Date(Date.UTC(2026, 0, 1) + Math.floor(i / 3) * 3_600_000).toISOString();
    insert.run(
      `g-${String(i).padStart(4, "0")}`,
      BIZ,
      i % 2 ? "t1" : "t2",
      started,
      started,
      100 + (i % 7) * 0.35,
      methods[i % 3],
      started,
      started,
    );
  }
  // Games another device paid by a method this one does not know, or by none, or without an amount.
  insert.run("x-voucher", BIZ, "t1", "2026-01-04T10:00:00.000Z", "2026-01-04T11:00:00.000Z", 990.5, "voucher", "", "");
  insert.run("x-none", BIZ, "t2", "2026-01-04T12:00:00.000Z", "2026-01-04T13:00:00.000Z", 450, null, "", "");
  insert.run("x-empty", BIZ, "t2", "2026-01-04T14:00:00.000Z", "2026-01-04T15:00:00.000Z", null, "", "", "");
  insert.run("open", BIZ, "t1", "2026-02-01T00:00:00.000Z", null, 1, "cash", "", ""); // still open: never in History
  store.db.prepare("UPDATE billiard_sessions SET ended_at = NULL WHERE id = 'open'").run();
});

afterEach(() => {
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

async function everything(q: HistoryQuery, pageSize: number): Promise<BilliardSession[]> {
  const all: BilliardSession[] = [];
  for (let after = null as { startedAt: string; id: string } | null; ;) {
    const page = await listHistoryPage(BIZ, q, pageSize, after);
    all.push(...page);
    if (page.length < pageSize) return all;
    after = { startedAt: page.at(-1)!.startedAt, id: page.at(-1)!.id };
  }
}

describe("History in the database", () => {
  it.each<[string, HistoryQuery]>([
    ["no filter", NO_FILTERS],
    ["one table", { ...NO_FILTERS, table: "t1" }],
    ["one payment method", { ...NO_FILTERS, payment: "card" }],
    ["a range of UTC days", { ...NO_FILTERS, from: "2026-01-03", to: "2026-01-05" }],
    ["everything at once", { table: "t2", payment: "cash", from: "2026-01-02", to: "2026-01-20" }],
  ])("pages, counts, sums and exports every game that passes: %s", async (_name, q) => {
    const whole = await listHistoryPage(BIZ, NO_FILTERS, 10_000);
    expect(whole).toHaveLength(533);
    const expected = filterHistory(whole, q);
    const paged = await everything(q, 64);
    expect(paged.map((s) => s.id)).toEqual(expected.map((s) => s.id));
    const summary = await historySummary(BIZ, q, 100);
    expect(summary.count).toBe(expected.length);
    expect(summary.totalSubunits / 100).toBe(historyTotal(expected));
    // The subtotals per payment method, summed in the database, split the same total.
    const methods = await historyMethodTotals(BIZ, q, 100);
    expect(methods).toEqual(methodSubtotals(expected));
    expect(methods.reduce((a, m) => a + m.count, 0)).toBe(summary.count);
    expect(methods.reduce((a, m) => a + m.totalSubunits, 0)).toBe(summary.totalSubunits);
    const pieces = await historyCsvPieces(BIZ, q, [], t, 100);
    expect(pieces.join("")).toBe(historyCsv(expected, [], t));
  });
});

describe("History's subtotals per payment method", () => {
  it("lists cash, card and account first, another device's method next and games without one last", async () => {
    const methods = await historyMethodTotals(BIZ, { ...NO_FILTERS, from: "2026-01-04", to: "2026-01-04" }, 100);
    expect(methods.map((m) => m.method)).toEqual(["cash", "card", "account", "voucher", null]);
    // A game without an amount is counted and adds nothing; "" and no method are one group.
    expect(methods.find((m) => m.method === null)).toEqual({ method: null, count: 2, totalSubunits: 45000 });
    expect(methods.find((m) => m.method === "voucher")).toEqual({ method: "voucher", count: 1, totalSubunits: 99050 });
  });
});
