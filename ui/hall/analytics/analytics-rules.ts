import type { DailyRevenue, TableRevenue } from "../../store/records";
import { subunitFactor, toSubunits } from "../../store/money-units";
import { displayCurrency } from "../money";

// The analytics tab's figures: the three summary cards and the bar sizes.

export const PERIODS = [7, 30, 90] as const;
export const DEFAULT_PERIOD = 30;

/** Bars never shrink below this share of the chart, so a day with little revenue can still be pointed at. */
export const MIN_BAR_PERCENT = 4;

export interface AnalyticsSummary {
  revenue: number;
  sessions: number;
  /** Revenue per game; 0 without games. */
  average: number;
}

export function summarise(days: readonly DailyRevenue[]): AnalyticsSummary {
  const factor = subunitFactor(displayCurrency);
  let minor = 0;
  let sessions = 0;
  for (const d of days) {
    minor += toSubunits(d.revenue, factor);
    sessions += d.sessions;
  }
  const revenue = minor / factor;
  return { revenue, sessions, average: sessions === 0 ? 0 : revenue / sessions };
}

/** Each day's bar height in percent of the chart: its share of the best day, at least 4; 4 when the best day made nothing. */
export function dailyBarHeights(days: readonly DailyRevenue[]): number[] {
  const largest = Math.max(0, ...days.map((d) => d.revenue));
  return days.map((d) =>
    largest > 0 ? Math.max(MIN_BAR_PERCENT, Math.round((100 * d.revenue) / largest)) : MIN_BAR_PERCENT,
  );
}

/** Each table's bar length in percent of the line: its share of the best table, 0 when the best made nothing. */
export function tableBarWidths(rows: readonly TableRevenue[]): number[] {
  const largest = Math.max(0, ...rows.map((r) => r.revenue));
  return rows.map((r) => (largest > 0 ? Math.round((100 * r.revenue) / largest) : 0));
}

/** A report date without its year: MM-DD. */
export function monthDay(date: string): string {
  return date.slice(5, 10);
}
