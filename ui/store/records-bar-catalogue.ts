// The bar's catalogue and its stock: products added, edited, deactivated and
// reordered, and stock received and counted as movements. A product's stock is
// the sum of its movements, so deliveries booked on several terminals all count.
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
import { text } from "./records-rows";
import { bool01, write } from "./records-write";
import { auditOps } from "./records-audit";
import {
  DEFAULT_PRODUCT_CATEGORIES,
  int,
  productFromRow,
  stockMovementFromRow,
  type BarProduct,
  type StockMovement,
} from "./records-bar-rows";

// ---------------------------------------------------------------------------
// The catalogue

const STOCK_OF = "(SELECT COALESCE(SUM(m.quantity), 0) FROM bar_stock_movements m WHERE m.product_id = p.id)";

/** The catalogue in its order, with each product's stock; deactivated ones only when asked for. */
export async function listProducts(
  businessId: string,
  options: { includeInactive?: boolean } = {},
): Promise<BarProduct[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    `SELECT p.*, ${STOCK_OF} AS stock FROM bar_products p WHERE p.business_id = ?` +
      (options.includeInactive ? "" : " AND p.is_active = 1") +
      " ORDER BY p.sort_order, p.name, p.id",
    [businessId],
  );
  return rows.map(productFromRow);
}

/** The categories to offer: the default ones, then those the products name, each once. */
export function productCategories(products: readonly BarProduct[]): string[] {
  const out: string[] = [...DEFAULT_PRODUCT_CATEGORIES];
  for (const p of products) if (p.category !== "" && !out.includes(p.category)) out.push(p.category);
  return out;
}

export interface ProductInput {
  id?: string;
  businessId: string;
  name: string;
  category: string;
  /** The price in minor units. */
  priceSubunits: number;
  sortOrder?: number;
  trackStock?: boolean;
  lowStockThreshold?: number;
}

function checkedProduct(input: ProductInput) {
  const name = input.name.trim();
  if (name === "") throw new RangeError("a product needs a name");
  if (!Number.isSafeInteger(input.priceSubunits) || input.priceSubunits < 0) {
    throw new RangeError(`a price is a whole number of minor units of 0 or more, not ${input.priceSubunits}`);
  }
  return {
    name,
    category: input.category.trim() || "other",
    sortOrder: Math.trunc(input.sortOrder ?? 0),
    trackStock: input.trackStock ?? false,
    lowStockThreshold: Math.max(0, Math.trunc(input.lowStockThreshold ?? 0)),
  };
}

/** Adds a product (active) or edits one; an edit hands over the columns it sets, so another terminal's other change survives. */
export async function upsertProduct(input: ProductInput): Promise<string> {
  const p = checkedProduct(input);
  const w = write();
  const id = w.touch("bar_products", input.id ?? newUuid());
  const changed = ["name", "category", "price_subunits", "track_stock", "low_stock_threshold"];
  if (input.sortOrder !== undefined) changed.push("sort_order");
  // An edit is recorded with the values it replaces, read before it writes.
  if (input.id !== undefined) {
    auditOps(w, {
      action: "productEdited",
      entity: "bar_products",
      entityId: id,
      beforeColumns: changed,
      after: input,
    });
  }
  w.run(
    "INSERT INTO bar_products (id, business_id, name, category, price_subunits, is_active, sort_order, track_stock, " +
      "low_stock_threshold, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET " +
      changed.map((c) => `${c}=excluded.${c}`).join(", ") +
      ", updated_at=excluded.updated_at",
    [
      id,
      input.businessId,
      p.name,
      p.category,
      input.priceSubunits,
      p.sortOrder,
      bool01(p.trackStock),
      p.lowStockThreshold,
      w.at,
      w.at,
    ],
  );
  w.upsertInsertedOrChanged("bar_products", id, changed);
  await w.commit();
  return id;
}

/** Takes a product off the picker (or back onto it); old bills keep its lines as sold. */
export async function setProductActive(productId: string, active: boolean): Promise<void> {
  const w = write();
  w.touch("bar_products", productId);
  // Taking a product off the picker is how a product is deleted.
  auditOps(w, {
    action: active ? "productEdited" : "productDeleted",
    entity: "bar_products",
    entityId: productId,
    beforeColumns: ["name", "is_active"],
    after: { is_active: bool01(active) },
  });
  w.run("UPDATE bar_products SET is_active=?, updated_at=? WHERE id=?", [bool01(active), w.at, productId]);
  w.upsertChanged("bar_products", productId, ["is_active"]);
  await w.commit();
}

/** Puts the products in the order given, in one write. */
export async function reorderProducts(productIds: readonly string[]): Promise<void> {
  const w = write();
  productIds.forEach((id, index) => {
    w.touch("bar_products", id);
    w.run("UPDATE bar_products SET sort_order=?, updated_at=? WHERE id=?", [index, w.at, id]);
    w.upsertChanged("bar_products", id, ["sort_order"]);
  });
  await w.commit();
}

// ---------------------------------------------------------------------------
// Stock

export function checkedCount(value: number, what: string): number {
  if (!Number.isSafeInteger(value)) throw new RangeError(`${what} must be a whole number, not ${value}`);
  return value;
}

/** Books goods received ("+ Stock"): a movement adding `quantity` (above 0). */
export async function receiveStock(businessId: string, productId: string, quantity: number): Promise<string> {
  if (checkedCount(quantity, "a quantity received") <= 0) throw new RangeError("a quantity received must be above 0");
  const w = write();
  const id = w.touch("bar_stock_movements", newUuid());
  w.run(
    "INSERT INTO bar_stock_movements (id, business_id, product_id, kind, quantity, at, created_at, updated_at) " +
      "VALUES (?, ?, ?, 'received', ?, ?, ?, ?)",
    [id, businessId, productId, quantity, w.at, w.at, w.at],
  );
  w.upsertRow("bar_stock_movements", id);
  await w.commit();
  return id;
}

/**
 * Books a count: a movement that corrects the stock to `counted`, by the
 * difference from the stock as it stands inside the write's transaction.
 */
export async function countStock(businessId: string, productId: string, counted: number): Promise<string> {
  if (checkedCount(counted, "a count") < 0) throw new RangeError("a count cannot be below 0");
  const w = write();
  const id = w.touch("bar_stock_movements", newUuid());
  w.run(
    "INSERT INTO bar_stock_movements (id, business_id, product_id, kind, quantity, counted, at, created_at, updated_at) " +
      "SELECT ?, ?, ?, 'counted', ? - COALESCE((SELECT SUM(quantity) FROM bar_stock_movements WHERE product_id = ?), 0), ?, ?, ?, ?",
    [id, businessId, productId, counted, productId, counted, w.at, w.at, w.at],
  );
  w.upsertRow("bar_stock_movements", id);
  await w.commit();
  return id;
}

/** Each stock-keeping product's stock, by product id. */
export async function listStockLevels(businessId: string): Promise<Map<string, number>> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT product_id, SUM(quantity) AS stock FROM bar_stock_movements WHERE business_id = ? GROUP BY product_id",
    [businessId],
  );
  return new Map(rows.map((r) => [text(r.product_id), int(r.stock)]));
}

export async function listStockMovements(productId: string): Promise<StockMovement[]> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT * FROM bar_stock_movements WHERE product_id=? ORDER BY at, id", [productId]);
  return rows.map(stockMovementFromRow);
}
