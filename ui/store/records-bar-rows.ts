// The bar's rows as the screens see them (products, tab lines, walk-in tabs,
// stock movements), read from their database rows, and the money helpers the
// catalogue and the tabs share: prices and totals are integer minor units.
import { subunitFactor, toSubunits } from "./money-units";
import { flag, num, text, textOrNull } from "./records-rows";
import type { Row } from "./store-types";
import { recordSyncHooks } from "./sync-hooks";

/** The categories a new catalogue offers; a product may name any other, which then joins the list. */
export const DEFAULT_PRODUCT_CATEGORIES = ["drinks", "food", "accessories", "other"] as const;

export interface BarProduct {
  id: string;
  businessId: string;
  name: string;
  category: string;
  priceSubunits: number;
  isActive: boolean;
  sortOrder: number;
  trackStock: boolean;
  lowStockThreshold: number;
  /** The sum of the product's stock movements. */
  stock: number;
  createdAt: string;
  updatedAt: string;
}

export interface TabLine {
  id: string;
  businessId: string;
  sessionId: string | null;
  tabId: string | null;
  productId: string | null;
  name: string;
  unitPriceSubunits: number;
  quantity: number;
  amountSubunits: number;
  /** The ledger row that took its payment; null while it is owed. */
  paidIn: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface WalkInTab {
  id: string;
  businessId: string;
  name: string;
  openedAt: string;
  paidAt: string | null;
  paymentMethod: string | null;
  amountSubunits: number | null;
  financeTransactionId: string | null;
}

export type StockMovementKind = "received" | "counted" | "sold";

export interface StockMovement {
  id: string;
  productId: string;
  kind: StockMovementKind;
  /** The change in stock (negative for a sale or a count below the stock). */
  quantity: number;
  /** For a count, the number counted. */
  counted: number | null;
  lineId: string | null;
  at: string;
}

export const int = (v: unknown) => Math.trunc(num(v));

export function productFromRow(r: Row): BarProduct {
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    name: text(r.name),
    category: text(r.category) || "other",
    priceSubunits: int(r.price_subunits),
    isActive: flag(r.is_active),
    sortOrder: int(r.sort_order),
    trackStock: flag(r.track_stock),
    lowStockThreshold: int(r.low_stock_threshold),
    stock: int(r.stock),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
}

export function tabLineFromRow(r: Row): TabLine {
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    sessionId: textOrNull(r.session_id),
    tabId: textOrNull(r.tab_id),
    productId: textOrNull(r.product_id),
    name: text(r.name),
    unitPriceSubunits: int(r.unit_price_subunits),
    quantity: int(r.quantity),
    amountSubunits: int(r.amount_subunits),
    paidIn: textOrNull(r.paid_in),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
}

export function walkInTabFromRow(r: Row): WalkInTab {
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    name: text(r.name),
    openedAt: text(r.opened_at),
    paidAt: textOrNull(r.paid_at),
    paymentMethod: textOrNull(r.payment_method),
    amountSubunits: r.amount_subunits === null || r.amount_subunits === undefined ? null : int(r.amount_subunits),
    financeTransactionId: textOrNull(r.finance_transaction_id),
  };
}

export function stockMovementFromRow(r: Row): StockMovement {
  const kind = text(r.kind);
  return {
    id: text(r.id),
    productId: text(r.product_id),
    kind: kind === "received" || kind === "counted" ? kind : "sold",
    quantity: int(r.quantity),
    counted: r.counted === null || r.counted === undefined ? null : int(r.counted),
    lineId: textOrNull(r.line_id),
    at: text(r.at),
  };
}

/** The business's currency factor: minor units per major unit. */
export const currencyFactor = () => subunitFactor(recordSyncHooks().currency());

/** A major-unit price as entered, in minor units of the business's currency; refuses a negative or non-finite one. */
export function priceToSubunits(price: number): number {
  if (!Number.isFinite(price) || price < 0) throw new RangeError(`price must be a number of 0 or more, not ${price}`);
  return toSubunits(price, currencyFactor());
}

/** A tab's total: the sum of its lines, in minor units. */
export const tabTotal = (lines: readonly TabLine[]) => lines.reduce((sum, l) => sum + l.amountSubunits, 0);

/** The comma-joined ids, in id order, a bar row keeps of the lines its payment took. */
export const paidLinesOf = (lines: readonly Pick<TabLine, "id">[]) =>
  lines
    .map((l) => l.id)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .join(",");

/** Joins, as `f`, the ledger row a line `l` names as its payment. */
export const PAYMENT_OF_LINE = "LEFT JOIN finance_transactions f ON f.id = l.paid_in";

/**
 * Whether the line `l` (with its payment `f` joined by PAYMENT_OF_LINE) was paid:
 * it names a ledger row and that row took it. A row that lists no lines (written
 * before rows listed them) took every line naming it; a row not here yet is on
 * its way with the line. Two terminals paying one tab offline leave one row: a
 * line the other payment took, and this row's payment did not, is still owed.
 */
export const LINE_PAID =
  "(l.paid_in IS NOT NULL AND (f.id IS NULL OR f.paid_lines IS NULL OR " +
  "instr(',' || f.paid_lines || ',', ',' || l.id || ',') > 0))";
