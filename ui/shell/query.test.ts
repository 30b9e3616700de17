import { QueryObserver } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createViewCache, invalidateViews } from "./query";
import { hallKeys, VIEW_NAMES } from "./query-keys";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("view-data cache", () => {
  it("serves a result loaded within 30 seconds without loading again", async () => {
    const cache = createViewCache();
    const load = vi.fn(async () => ["table"]);
    await cache.fetchQuery({ queryKey: hallKeys.tables("b1"), queryFn: load });
    vi.advanceTimersByTime(29_999);
    await cache.fetchQuery({ queryKey: hallKeys.tables("b1"), queryFn: load });
    expect(load).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(2);
    await cache.fetchQuery({ queryKey: hallKeys.tables("b1"), queryFn: load });
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("retries a failed load once before reporting the failure", async () => {
    const cache = createViewCache();
    const load = vi.fn(async () => {
      throw new Error("database is locked");
    });
    const observer = new QueryObserver(cache, { queryKey: hallKeys.dashboard("b1"), queryFn: load });
    const unsubscribe = observer.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(60_000);
    expect(load).toHaveBeenCalledTimes(2);
    expect(observer.getCurrentResult().error?.message).toBe("database is locked");
    unsubscribe();
  });

  it("reloads shown views under an invalidated prefix, and only those", async () => {
    const cache = createViewCache();
    const loads: string[] = [];
    const watch = (key: readonly unknown[]) => {
      const observer = new QueryObserver(cache, {
        queryKey: key,
        queryFn: async () => {
          loads.push(JSON.stringify(key));
          return key;
        },
      });
      return observer.subscribe(() => {});
    };
    const stops = [
      watch(hallKeys.tables("b1")),
      watch(hallKeys.tables("b2")),
      watch(hallKeys.tariffs("b1")),
      watch(hallKeys.dailyRevenue("b1", 7)),
    ];
    await vi.advanceTimersByTimeAsync(10);
    loads.length = 0;

    await invalidateViews(hallKeys.all(VIEW_NAMES.tables), cache);
    expect(loads.sort()).toEqual(['["billiard_tables","b1"]', '["billiard_tables","b2"]']);

    loads.length = 0;
    await invalidateViews(undefined, cache);
    expect(loads).toHaveLength(4);
    for (const stop of stops) stop();
  });

  it("names the record views after their tables and keys every view by business", () => {
    expect(hallKeys.tables("b")).toEqual(["billiard_tables", "b"]);
    expect(hallKeys.tariffs("b")).toEqual(["billiard_tariffs", "b"]);
    expect(hallKeys.sessions("b")).toEqual(["billiard_sessions", "b"]);
    expect(hallKeys.reservations("b")).toEqual(["billiard_reservations", "b"]);
    expect(hallKeys.dashboard("b")).toEqual(["billiard_dashboard", "b"]);
    expect(hallKeys.dailyRevenue("b", 30)).toEqual(["billiard_daily_revenue", "b", 30]);
    expect(hallKeys.tableRevenue("b", 7)).toEqual(["billiard_table_revenue", "b", 7]);
  });
});
