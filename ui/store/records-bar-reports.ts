// The bar in the reports: the ledger's takings split into table time and bar,
// the best-selling products of a period, and each finished game's items.
// Sums are integer minor units; a ledger row written before rows carried their
// minor units is read from its major amount.
import { now as clockNow } from "../shell/clock";
import { openLocalStore } from "./local-store";
import { text } from "./records-rows";
import type { HistoryQuery } from "./records-sessions";
import {
  currencyFactor,
  int,
  LINE_PAID,
  PAYMENT_OF_LINE,
  tabLineFromRow,
  walkInTabFromRow,
  type TabLine,
  type WalkInTab,
} from "./records-bar-rows";

/** The first UTC date a report over the last `days` days includes. */
export function reportCutoffDate(days: number): string {
  return new Date(clockNow() - days * 86_400_000).toISOString().slice(0, 10);
}

/** A ledger row's amount in minor units. */
const SUBUNITS_OF = (factor: number) =>
  `COALESCE(amount_subunits, CAST(ROUND(amount * ${Math.trunc(factor)}) AS INTEGER))`;

export interface RevenueSplit {
  /** Income of table time (the games' rows). */
  timeSubunits: number;
  /** Income of the bar (games' items and walk-in tabs). */
  barSubunits: number;
  /** Every income row of the period: time, bar and anything else booked. */
  totalSubunits: number;
}

/** The ledger's income dated on or after the period's first date, split into table time and bar. */
export async function getRevenueSplit(businessId: string, days: number): Promise<RevenueSplit> {
  const db = await openLocalStore();
  const subunits = SUBUNITS_OF(currencyFactor());
  const rows = await db.select(
    `SELECT category, COALESCE(SUM(${subunits}), 0) AS total FROM finance_transactions ` +
      "WHERE business_id = ? AND type = 'income' AND date >= ? GROUP BY category",
    [businessId, reportCutoffDate(days)],
  );
  const split: RevenueSplit = { timeSubunits: 0, barSubunits: 0, totalSubunits: 0 };
  for (const r of rows) {
    const total = int(r.total);
    if (r.category === "service") split.timeSubunits += total;
    else if (r.category === "bar") split.barSubunits += total;
    split.totalSubunits += total;
  }
  return split;
}

export interface BestSeller {
  /** The product's id, or null for lines whose product row is gone. */
  productId: string | null;
  name: string;
  quantity: number;
  amountSubunits: number;
}

/**
 * The products sold most in the period (by quantity, then takings), counting the
 * lines paid by ledger rows dated on or after its first date. A product is named
 * as the catalogue names it now; one no longer in it, as its lines did.
 */
export async function getBestSellers(businessId: string, days: number, limit = 10): Promise<BestSeller[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT l.product_id AS product_id, COALESCE(p.name, MAX(l.name)) AS name, SUM(l.quantity) AS quantity, " +
      "SUM(l.amount_subunits) AS amount FROM bar_tab_lines l " +
      "JOIN finance_transactions f ON f.id = l.paid_in " +
      "LEFT JOIN bar_products p ON p.id = l.product_id " +
      `WHERE l.business_id = ? AND f.date >= ? AND ${LINE_PAID} ` +
      "GROUP BY COALESCE(l.product_id, l.name) ORDER BY quantity DESC, amount DESC, name LIMIT ?",
    [businessId, reportCutoffDate(days), Math.max(1, Math.trunc(limit))],
  );
  return rows.map((r) => ({
    productId: typeof r.product_id === "string" ? r.product_id : null,
    name: text(r.name),
    quantity: int(r.quantity),
    amountSubunits: int(r.amount),
  }));
}

/** The paid bar total of each of the given games, in minor units; a game without items is absent. */
export async function listSessionBarTotals(sessionIds: readonly string[]): Promise<Map<string, number>> {
  const out = new Map<string, number>();
  if (sessionIds.length === 0) return out;
  const db = await openLocalStore();
  // Bound in slices, well under SQLite's limit of bound values.
  for (let i = 0; i < sessionIds.length; i += 200) {
    const slice = sessionIds.slice(i, i + 200);
    const rows = await db.select(
      `SELECT l.session_id AS session_id, SUM(l.amount_subunits) AS total FROM bar_tab_lines l ${PAYMENT_OF_LINE} ` +
        `WHERE ${LINE_PAID} AND l.session_id IN (${slice.map(() => "?").join(",")}) GROUP BY l.session_id`,
      slice,
    );
    for (const r of rows) out.set(text(r.session_id), int(r.total));
  }
  return out;
}

/** The lines a finished game was paid with, oldest first. */
export async function listPaidGameLines(sessionId: string): Promise<TabLine[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    `SELECT l.* FROM bar_tab_lines l ${PAYMENT_OF_LINE} WHERE l.session_id = ? AND ${LINE_PAID} ` +
      "ORDER BY l.created_at, l.rowid",
    [sessionId],
  );
  return rows.map(tabLineFromRow);
}

/** The latest paid walk-in tabs (closed empty ones left out), newest first. */
export async function listPaidWalkInTabs(businessId: string, limit = 50): Promise<WalkInTab[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT * FROM bar_tabs WHERE business_id = ? AND paid_at IS NOT NULL AND finance_transaction_id IS NOT NULL " +
      "ORDER BY paid_at DESC, id LIMIT ?",
    [businessId, Math.max(1, Math.trunc(limit))],
  );
  return rows.map(walkInTabFromRow);
}

/** Where a page of paid walk-in tabs ends: the next page starts after this tab. */
export interface WalkInCursor {
  paidAt: string;
  id: string;
}

/**
 * The paid walk-in tabs that History's filters let through, latest payment first,
 * `limit` of them after `after`: the dates are compared with the UTC date of the
 * payment, as a game's with its start; a filter on one table lets none through (a
 * walk-in tab has no table). A tab's amount is what its ledger row took; a tab
 * closed empty has no row and is left out.
 */
export async function listWalkInHistoryPage(
  businessId: string,
  q: HistoryQuery,
  limit: number,
  after?: WalkInCursor | null,
): Promise<WalkInTab[]> {
  if (q.table !== "all" && q.table !== "") return [];
  const parts = ["b.business_id = ?", "b.paid_at IS NOT NULL", "b.finance_transaction_id IS NOT NULL"];
  const values: (string | number)[] = [businessId];
  if (q.payment !== "all" && q.payment !== "") {
    parts.push("b.payment_method = ?");
    values.push(q.payment);
  }
  if (q.from !== "") {
    parts.push("b.paid_at >= ?");
    values.push(q.from);
  }
  if (q.to !== "") {
    parts.push("substr(b.paid_at, 1, 10) <= ?");
    values.push(q.to);
  }
  if (after) {
    parts.push("(b.paid_at < ? OR (b.paid_at = ? AND b.id < ?))");
    values.push(after.paidAt, after.paidAt, after.id);
  }
  const factor = Math.trunc(currencyFactor());
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT b.id, b.business_id, b.name, b.opened_at, b.paid_at, b.payment_method, b.finance_transaction_id, " +
      `COALESCE(f.amount_subunits, CAST(ROUND(f.amount * ${factor}) AS INTEGER), b.amount_subunits) AS amount_subunits ` +
      "FROM bar_tabs b LEFT JOIN finance_transactions f ON f.id = b.finance_transaction_id " +
      `WHERE ${parts.join(" AND ")} ORDER BY b.paid_at DESC, b.id DESC LIMIT ?`,
    [...values, Math.max(0, Math.floor(limit))],
  );
  return rows.map(walkInTabFromRow);
}
