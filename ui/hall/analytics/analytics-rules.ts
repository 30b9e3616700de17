import type { DailyRevenue, TableRevenue } from "../../store/records";
import { subunitFactor, toSubunits } from "../../store/money-units";
import { displayCurrency } from "../money";
import { now as clockNow } from "../../shell/clock";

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

const DAY_MS = 86_400_000;

/** The first UTC date a period of `days` covers: the date of now minus the period, as the reports count it. */
export function periodStart(days: number, at: number = clockNow()): string {
  return new Date(at - days * DAY_MS).toISOString().slice(0, 10);
}

/** The UTC date after a YYYY-MM-DD date. */
function nextDate(date: string): string {
  return new Date(Date.parse(`${date}T00:00:00.000Z`) + DAY_MS).toISOString().slice(0, 10);
}

/**
 * The chart's days: every UTC date of the period, from its first date through today,
 * each with its row, or with no games and no revenue when nothing was played that day,
 * so that a quiet day stays in its place instead of the bars closing up. A row dated
 * outside the period (a device whose clock ran ahead) is kept, in date order.
 */
export function chartDays(rows: readonly DailyRevenue[], days: number, at: number = clockNow()): DailyRevenue[] {
  const byDate = new Map(rows.map((r) => [r.date, r]));
  const out: DailyRevenue[] = [];
  const today = new Date(at).toISOString().slice(0, 10);
  const first = periodStart(days, at);
  if (/^\d{4}-\d{2}-\d{2}$/.test(first) && first <= today) {
    // At most a year of days beyond the period's own, whatever the clock says.
    for (let d = first, n = 0; d <= today && n <= days + 366; d = nextDate(d), n++) {
      out.push(byDate.get(d) ?? { date: d, sessions: 0, revenue: 0 });
      byDate.delete(d);
    }
  }
  out.push(...byDate.values());
  return out.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
}

/** Whether a chart day had no finished game: drawn as an empty day, without a bar. */
export function quietDay(day: DailyRevenue): boolean {
  return day.sessions === 0 && day.revenue === 0;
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

let valueFormat: Intl.NumberFormat | undefined;

/**
 * The figure written on a bar: the day's revenue grouped as amounts are everywhere
 * (ru-RU, whole units), without the currency, which the tooltip and the cards carry.
 */
export function barValueText(revenue: number): string {
  valueFormat ??= new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 0 });
  return Number.isFinite(revenue) ? valueFormat.format(Math.abs(revenue) < 0.5 ? 0 : revenue) : "—";
}
