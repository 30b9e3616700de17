import { describe, expect, it } from "vitest";
import type { DailyRevenue, TableRevenue } from "../../store/records";
import { dailyBarHeights, monthDay, summarise, tableBarWidths } from "./analytics-rules";

const day = (date: string, revenue: number, sessions = 1): DailyRevenue => ({ date, revenue, sessions });
const table = (revenue: number): TableRevenue => ({ tableName: "T", sessions: 1, revenue, avgMinutes: 60 });

describe("analytics figures", () => {
  it("sizes daily bars as a share of the best day, at least 4 %, and 4 % when the best day made nothing", () => {
    const cases: [number[], number[]][] = [
      [
        [1000, 500, 10, 0],
        [100, 50, 4, 4],
      ],
      [
        [1000, 45, 35],
        [100, 5, 4],
      ],
      [[0], [4]],
      [
        [0, 0],
        [4, 4],
      ],
      [
        [3, 2],
        [100, 67],
      ],
      [[], []],
    ];
    for (const [revenues, heights] of cases) {
      expect(dailyBarHeights(revenues.map((r, i) => day(`2026-01-0${i + 1}`, r))), revenues.join()).toEqual(heights);
    }
  });

  it("sizes table bars as a share of the best table, 0 when it made nothing", () => {
    expect(tableBarWidths([table(900), table(300), table(0)])).toEqual([100, 33, 0]);
    expect(tableBarWidths([table(0), table(0)])).toEqual([0, 0]);
  });

  it("sums revenue in minor units and gives an average of 0 without games", () => {
    expect(summarise([day("2026-01-01", 0, 1)])).toEqual({ revenue: 0, sessions: 1, average: 0 });
    expect(summarise([])).toEqual({ revenue: 0, sessions: 0, average: 0 });
    expect(summarise([day("2026-01-01", 0.1, 0), day("2026-01-02", 0.2, 0)])).toEqual({
      revenue: 0.3,
      sessions: 0,
      average: 0,
    });
    expect(summarise([day("2026-01-01", 1500, 2), day("2026-01-02", 1250.5, 1)])).toEqual({
      revenue: 2750.5,
      sessions: 3,
      average: 2750.5 / 3,
    });
  });

  it("labels days without the year", () => {
    expect(monthDay("2026-01-05")).toBe("01-05");
  });
});
