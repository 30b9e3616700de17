import { describe, expect, it } from "vitest";
import type { DailyRevenue, TableRevenue } from "../../store/records";
import {
  barValueText,
  chartDays,
  dailyBarHeights,
  monthDay,
  periodStart,
  quietDay,
  summarise,
  tableBarWidths,
} from "./analytics-rules";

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

describe("the chart's days", () => {
  const at = Date.parse("2027-01-08T15:00:00.000Z");
  it("draws every date of the period, a quiet day in its place with nothing", () => {
    const days = chartDays([day("2027-01-03", 1500, 2), day("2027-01-06", 0, 1)], 7, at);
    // A period of 7 days covers eight dates: the first date through today.
    expect(days.map((d) => d.date)).toEqual([
      "2027-01-01",
      "2027-01-02",
      "2027-01-03",
      "2027-01-04",
      "2027-01-05",
      "2027-01-06",
      "2027-01-07",
      "2027-01-08",
    ]);
    expect(days.filter((d) => !quietDay(d)).map((d) => [d.date, d.revenue, d.sessions])).toEqual([
      ["2027-01-03", 1500, 2],
      ["2027-01-06", 0, 1],
    ]);
    expect(dailyBarHeights(days)[2]).toBe(100);
  });

  it("crosses month and year ends and keeps a row dated outside the period", () => {
    const days = chartDays([day("2026-12-31", 100), day("2027-01-20", 50)], 7, Date.parse("2027-01-02T01:00:00.000Z"));
    expect(days.map((d) => d.date)).toEqual([
      "2026-12-26",
      "2026-12-27",
      "2026-12-28",
      "2026-12-29",
      "2026-12-30",
      "2026-12-31",
      "2027-01-01",
      "2027-01-02",
      "2027-01-20",
    ]);
  });

  it("covers 91 dates for 90 days, matching the reports' first date", () => {
    const days = chartDays([], 90, at);
    expect(days).toHaveLength(91);
    expect(days[0]!.date).toBe(periodStart(90, at));
    expect(days.every(quietDay)).toBe(true);
  });

  it("writes a bar's figure grouped like amounts, without the currency", () => {
    expect(barValueText(1234567.5)).toBe("1\u00a0234\u00a0568");
    expect(barValueText(0.4)).toBe("0");
  });
});
