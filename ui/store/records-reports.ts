// Reports: the dashboard's counts and today's takings from the ledger, and the
// revenue of past games, read from the sessions.
import { now as clockNow } from "../shell/clock";
import { openLocalStore } from "./local-store";
import { currencyFactor } from "./records-bar-rows";
import { num, text, type DailyRevenue, type HallDashboard, type TableRevenue } from "./records-rows";
import type { Row } from "./store-types";
import { historyWhere, type HistoryQuery } from "./records-sessions";

const firstNumber = (rows: Row[], column: string): number => {
  const v = rows[0]?.[column];
  return typeof v === "number" ? v : Number(v ?? 0) || 0;
};

/**
 * The hall's strip: open games, today's takings and upcoming bookings. Today's
 * revenue is the ledger's income booked since local midnight: table time and the
 * bar (games' items and walk-in tabs), summed in minor units.
 */
export async function getDashboard(businessId: string): Promise<HallDashboard> {
  const db = await openLocalStore();
  const factor = Math.trunc(currencyFactor());
  const at = clockNow();
  const dayStart = new Date(at);
  dayStart.setHours(0, 0, 0, 0);
  const dayEnd = new Date(at);
  dayEnd.setHours(23, 59, 59, 999);
  const [active, revenue, upcoming] = await Promise.all([
    db.select("SELECT COUNT(*) AS cnt FROM billiard_sessions WHERE business_id=? AND ended_at IS NULL", [businessId]),
    db.select(
      `SELECT COALESCE(SUM(COALESCE(amount_subunits, CAST(ROUND(amount * ${factor}) AS INTEGER))), 0) AS total ` +
        "FROM finance_transactions WHERE business_id=? AND type='income' AND created_at >= ? AND created_at <= ?",
      [businessId, dayStart.toISOString(), dayEnd.toISOString()],
    ),
    db.select(
      "SELECT COUNT(*) AS cnt FROM billiard_reservations WHERE business_id=? AND reserved_from >= ? " +
        "AND status NOT IN ('cancelled','arrived')",
      [businessId, new Date(at).toISOString()],
    ),
  ]);
  return {
    activeTables: firstNumber(active, "cnt"),
    todayRevenue: firstNumber(revenue, "total") / factor,
    upcomingReservations: firstNumber(upcoming, "cnt"),
  };
}

/** The UTC calendar date `days` days before now: the first date the revenue reports include. */
function revenueThreshold(days: number): string {
  return new Date(clockNow() - days * 86_400_000).toISOString().slice(0, 10);
}

export async function getDailyRevenue(businessId: string, days = 30): Promise<DailyRevenue[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT date(started_at) AS date, COUNT(*) AS sessions, COALESCE(SUM(amount),0) AS revenue FROM billiard_sessions " +
      "WHERE business_id=? AND ended_at IS NOT NULL AND date(started_at) >= ? GROUP BY date(started_at) ORDER BY date ASC",
    [businessId, revenueThreshold(days)],
  );
  return rows.map((r) => ({ date: text(r.date), sessions: num(r.sessions), revenue: num(r.revenue) }));
}

export async function getTableRevenue(businessId: string, days = 30): Promise<TableRevenue[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT t.name AS table_name, COUNT(s.id) AS sessions, COALESCE(SUM(s.amount),0) AS revenue, " +
      "COALESCE(AVG(s.duration_minutes),0) AS avg_minutes FROM billiard_sessions s " +
      "INNER JOIN billiard_tables t ON t.id = s.table_id WHERE s.business_id=? AND s.ended_at IS NOT NULL " +
      "AND date(s.started_at) >= ? GROUP BY t.id, t.name ORDER BY revenue DESC",
    [businessId, revenueThreshold(days)],
  );
  return rows.map((r) => ({
    tableName: text(r.table_name),
    sessions: num(r.sessions),
    revenue: num(r.revenue),
    avgMinutes: Math.floor(num(r.avg_minutes) + 0.5),
  }));
}

/** One payment method's share of the games History's filters let through. */
export interface MethodTotal {
  /** The stored method ("cash", "card", "account", another device's text), or null for none. */
  method: string | null;
  count: number;
  /** The sum of the games' amounts in minor units of the factor asked for. */
  totalSubunits: number;
}

const METHOD_ORDER = ["cash", "card", "account"];
const methodRank = (m: string | null) => {
  const at = m === null ? -1 : METHOD_ORDER.indexOf(m);
  return at >= 0 ? at : m === null ? METHOD_ORDER.length + 1 : METHOD_ORDER.length;
};

/**
 * History's subtotals: for every payment method among the games that pass the filters,
 * their number and the sum of their amounts in minor units, each amount rounded to a
 * minor unit before it is added (as History's total is). Cash, card and account come
 * first, then any other stored text by name, then games without a method.
 */
export async function historyMethodTotals(businessId: string, q: HistoryQuery, factor: number): Promise<MethodTotal[]> {
  const db = await openLocalStore();
  const where = historyWhere(businessId, q);
  const rows = await db.select(
    "SELECT NULLIF(s.payment_method, '') AS method, COUNT(*) AS n, " +
      "COALESCE(SUM(CAST(ROUND(s.amount * ?) AS INTEGER)), 0) AS total FROM billiard_sessions s " +
      `WHERE ${where.sql} GROUP BY NULLIF(s.payment_method, '')`,
    [factor, ...where.values],
  );
  return rows
    .map((r) => ({
      method: r.method === null || r.method === undefined ? null : text(r.method),
      count: num(r.n),
      totalSubunits: num(r.total),
    }))
    .sort((a, b) => methodRank(a.method) - methodRank(b.method) || (a.method ?? "").localeCompare(b.method ?? ""));
}
