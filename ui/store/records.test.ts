import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useSqliteStore, type SqliteTestStore } from "./testing/sqlite-store";
import { resetLocalStore } from "./local-store";
import { runMigrations } from "./migrations";
import { rowCounts, seedHall } from "../cloud/testing/hall-rows";
import { BUSINESS_TABLES, clearBusinessData, hasOtherBusinessData } from "./records";

let store: SqliteTestStore;

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
});

afterEach(() => {
  store.close();
  resetLocalStore();
});

const NOW = "2026-12-14T10:00:00.000Z";

describe("clearBusinessData", () => {
  it("empties the five hall tables of every business, children before the tables they refer to", async () => {
    seedHall(store.db, "biz-a", "a");
    seedHall(store.db, "biz-b", "b");
    expect(rowCounts(store.db)).toEqual([2, 2, 2, 2, 2]);
    await clearBusinessData();
    expect(rowCounts(store.db)).toEqual([0, 0, 0, 0, 0]);
    expect(store.calls.filter((c) => c.method === "execute").map((c) => c.query).slice(-5)).toEqual(
      BUSINESS_TABLES.map((t) => `DELETE FROM ${t}`),
    );
  });
});

describe("hasOtherBusinessData", () => {
  it("finds rows of another business in any of the five tables", async () => {
    expect(await hasOtherBusinessData("biz-a")).toBe(false);
    seedHall(store.db, "biz-a", "a");
    expect(await hasOtherBusinessData("biz-a")).toBe(false);
    expect(await hasOtherBusinessData("biz-b")).toBe(true);
    // A ledger row alone is enough.
    await clearBusinessData();
    store.db.prepare(
      "INSERT INTO finance_transactions (id, business_id, type, amount, date, created_at, updated_at) VALUES ('x', 'biz-a', 'income', 1, '2026-12-14', ?, ?)",
    ).run(NOW, NOW);
    expect(await hasOtherBusinessData("biz-b")).toBe(true);
  });
});
