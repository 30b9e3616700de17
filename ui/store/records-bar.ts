// The bar: the product catalogue, its stock, the tabs of games and of walk-in
// customers, and the checkout that turns a tab into ledger rows.
//
// Money here is integer minor units of the business's currency; a major-unit
// amount appears only where a ledger row carries one beside its minor units.
// A product's stock is the sum of its movements, so deliveries and sales booked
// on several terminals at once all count. A tab line is a row of its own: two
// terminals adding to one tab both keep their lines.
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
import { subunitFactor, toSubunits } from "./money-units";
import { nameBasedUuid } from "./records-ids";
import { flag, num, text, textOrNull } from "./records-rows";
import { addIncome, addSessionEnd, type SessionEnd } from "./records-sessions";
import { bool01, write, type Write } from "./records-write";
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

const int = (v: unknown) => Math.trunc(num(v));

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

// ---------------------------------------------------------------------------
// The catalogue

const STOCK_OF = "(SELECT COALESCE(SUM(m.quantity), 0) FROM bar_stock_movements m WHERE m.product_id = p.id)";

/** The catalogue in its order, with each product's stock; deactivated ones only when asked for. */
export async function listProducts(businessId: string, options: { includeInactive?: boolean } = {}): Promise<BarProduct[]> {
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
  w.run(
    "INSERT INTO bar_products (id, business_id, name, category, price_subunits, is_active, sort_order, track_stock, " +
      "low_stock_threshold, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET " +
      changed.map((c) => `${c}=excluded.${c}`).join(", ") +
      ", updated_at=excluded.updated_at",
    [id, input.businessId, p.name, p.category, input.priceSubunits, p.sortOrder, bool01(p.trackStock), p.lowStockThreshold, w.at, w.at],
  );
  w.upsertInsertedOrChanged("bar_products", id, changed);
  await w.commit();
  return id;
}

/** Takes a product off the picker (or back onto it); old bills keep its lines as sold. */
export async function setProductActive(productId: string, active: boolean): Promise<void> {
  const w = write();
  w.touch("bar_products", productId);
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

function checkedCount(value: number, what: string): number {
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

// ---------------------------------------------------------------------------
// Tabs and their lines

/** Whose tab a line is on: an open game's, or a walk-in tab's. */
export type TabOwner = { sessionId: string } | { tabId: string };

const GAME_NOT_OPEN = "NOT EXISTS (SELECT 1 FROM billiard_sessions WHERE id = ? AND ended_at IS NULL)";
const TAB_NOT_OPEN = "NOT EXISTS (SELECT 1 FROM bar_tabs WHERE id = ? AND paid_at IS NULL)";

/** Refuses the write unless the owner's tab may still change: the game open, the walk-in tab unpaid. */
function refuseUnlessOpen(w: Write, owner: TabOwner): void {
  if ("sessionId" in owner) w.refuseIf("game_not_open", GAME_NOT_OPEN, [owner.sessionId]);
  else w.refuseIf("tab_closed", TAB_NOT_OPEN, [owner.tabId]);
}

const ownerColumn = (owner: TabOwner) => ("sessionId" in owner ? "session_id" : "tab_id");
const ownerId = (owner: TabOwner) => ("sessionId" in owner ? owner.sessionId : owner.tabId);

/** The lines of one tab, oldest first. */
export async function listTabLines(owner: TabOwner): Promise<TabLine[]> {
  const db = await openLocalStore();
  const rows = await db.select(`SELECT * FROM bar_tab_lines WHERE ${ownerColumn(owner)} = ? ORDER BY created_at, rowid`, [ownerId(owner)]);
  return rows.map(tabLineFromRow);
}

/** Each game's tab (count of items and amount), for the cards of the open games. */
export async function listGameTabs(businessId: string): Promise<Map<string, { items: number; amountSubunits: number }>> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT l.session_id AS session_id, SUM(l.quantity) AS items, SUM(l.amount_subunits) AS amount FROM bar_tab_lines l " +
      "JOIN billiard_sessions s ON s.id = l.session_id WHERE l.business_id = ? AND s.ended_at IS NULL GROUP BY l.session_id",
    [businessId],
  );
  return new Map(rows.map((r) => [text(r.session_id), { items: int(r.items), amountSubunits: int(r.amount) }]));
}

/**
 * Adds `quantity` of a product to a tab as a new line, with the product's name
 * and price as they stand in the same transaction. A game no longer open, or a
 * walk-in tab already paid, refuses it and nothing is written.
 */
export async function addTabLine(businessId: string, owner: TabOwner, productId: string, quantity = 1): Promise<string> {
  if (checkedCount(quantity, "a quantity") <= 0) throw new RangeError("a quantity must be above 0");
  const db = await openLocalStore();
  const known = await db.select("SELECT 1 FROM bar_products WHERE id = ? AND business_id = ?", [productId, businessId]);
  if (known.length === 0) throw new RangeError(`no product ${productId} in this business`);
  const w = write();
  const id = w.touch("bar_tab_lines", newUuid());
  refuseUnlessOpen(w, owner);
  const sessionId = "sessionId" in owner ? owner.sessionId : null;
  const tabId = "tabId" in owner ? owner.tabId : null;
  w.run(
    "INSERT INTO bar_tab_lines (id, business_id, session_id, tab_id, product_id, name, unit_price_subunits, quantity, " +
      "amount_subunits, created_at, updated_at) SELECT ?, ?, ?, ?, id, name, price_subunits, ?, price_subunits * ?, ?, ? " +
      "FROM bar_products WHERE id = ? AND business_id = ?",
    [id, businessId, sessionId, tabId, quantity, quantity, w.at, w.at, productId, businessId],
  );
  w.upsertRow("bar_tab_lines", id);
  await w.commit();
  return id;
}

/** The tab a line is on, read from the store (the screens pass the line alone). */
async function ownerOfLine(lineId: string): Promise<TabOwner | undefined> {
  const db = await openLocalStore();
  const [row] = await db.select("SELECT session_id, tab_id FROM bar_tab_lines WHERE id=?", [lineId]);
  if (!row) return undefined;
  return typeof row.session_id === "string" ? { sessionId: row.session_id } : { tabId: text(row.tab_id) };
}

/** Sets a line's quantity (above 0) and its amount with it; a paid tab refuses it. */
export async function setTabLineQuantity(lineId: string, quantity: number): Promise<void> {
  if (checkedCount(quantity, "a quantity") <= 0) throw new RangeError("a quantity must be above 0");
  const owner = await ownerOfLine(lineId);
  if (!owner) return;
  const w = write();
  w.touch("bar_tab_lines", lineId);
  refuseUnlessOpen(w, owner);
  w.run("UPDATE bar_tab_lines SET quantity=?, amount_subunits=unit_price_subunits * ?, updated_at=? WHERE id=?", [
    quantity, quantity, w.at, lineId,
  ]);
  w.upsertChanged("bar_tab_lines", lineId, ["quantity", "amount_subunits"]);
  await w.commit();
}

/** Takes a line off its tab; a paid tab refuses it. */
export async function removeTabLine(lineId: string): Promise<void> {
  const owner = await ownerOfLine(lineId);
  if (!owner) return;
  const w = write();
  w.touch("bar_tab_lines", lineId);
  refuseUnlessOpen(w, owner);
  w.run("DELETE FROM bar_tab_lines WHERE id=?", [lineId]).delete("bar_tab_lines", lineId);
  await w.commit();
}

/** Opens a walk-in tab for a customer at the bar. */
export async function openWalkInTab(businessId: string, name: string): Promise<string> {
  const w = write();
  const id = w.touch("bar_tabs", newUuid());
  w.run("INSERT INTO bar_tabs (id, business_id, name, opened_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)", [
    id, businessId, name.trim(), w.at, w.at, w.at,
  ]);
  w.upsertRow("bar_tabs", id);
  await w.commit();
  return id;
}

export async function renameWalkInTab(tabId: string, name: string): Promise<void> {
  const w = write();
  w.touch("bar_tabs", tabId);
  w.run("UPDATE bar_tabs SET name=?, updated_at=? WHERE id=?", [name.trim(), w.at, tabId]);
  w.upsertChanged("bar_tabs", tabId, ["name"]);
  await w.commit();
}

/** The walk-in tabs not paid yet, oldest first. */
export async function listOpenWalkInTabs(businessId: string): Promise<WalkInTab[]> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT * FROM bar_tabs WHERE business_id=? AND paid_at IS NULL ORDER BY opened_at, id", [businessId]);
  return rows.map(walkInTabFromRow);
}

// ---------------------------------------------------------------------------
// Checkout

/** The namespaces of the rows a checkout derives from a game, a walk-in tab or a line (fixed, random UUIDs). */
const GAME_BAR_INCOME_NAMESPACE = "b3d6f0a2-5c1e-4e8b-a7d4-2f9c6e1b8a53";
const TAB_INCOME_NAMESPACE = "4a8e2c71-9b3f-4d6a-8e15-7c2b9f4a6d30";
const SALE_NAMESPACE = "e17c5b94-2a6d-4f3e-b8c1-5d9a3e7f2b46";

/** The id of the bar income row of a game, the same on every device, so a game paid twice books its items once. */
export const gameBarIncomeId = (sessionId: string) => nameBasedUuid(GAME_BAR_INCOME_NAMESPACE, sessionId);
/** The id of a walk-in tab's income row, the same on every device. */
export const tabIncomeId = (tabId: string) => nameBasedUuid(TAB_INCOME_NAMESPACE, tabId);
/** The id of the stock movement that sells a line, the same on every device. */
export const saleMovementId = (lineId: string) => nameBasedUuid(SALE_NAMESPACE, lineId);

/** What a checkout was shown: the lines, by id and quantity, and their total. A tab that no longer matches it refuses. */
export interface TabAsShown {
  lines: readonly Pick<TabLine, "id" | "quantity" | "amountSubunits" | "name" | "productId">[];
}

/** A tab's lines as one text, in id order: what the checkout compares inside its transaction. */
const FINGERPRINT = (column: string) =>
  "COALESCE((SELECT group_concat(id || ':' || quantity || ':' || amount_subunits, ',') FROM " +
  `(SELECT id, quantity, amount_subunits FROM bar_tab_lines WHERE ${column} = ? ORDER BY id)), '')`;

const fingerprintOf = (shown: TabAsShown) =>
  [...shown.lines]
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
    .map((l) => `${l.id}:${l.quantity}:${l.amountSubunits}`)
    .join(",");

/** The description of a bar income row: what was sold, in the order it was added. */
export function barDescription(label: string, shown: TabAsShown): string {
  const items = shown.lines.map((l) => (l.quantity === 1 ? l.name : `${l.name} ×${l.quantity}`)).join(", ");
  const text = `Bar — ${label} — ${items}`;
  return text.length > 500 ? `${text.slice(0, 499)}…` : text;
}

/**
 * The statements that sell a tab: the guard that the tab is as shown, its bar
 * income row when it holds anything, and a sale movement for each line of a
 * product that keeps stock. Returns the income row's id, or null for an empty tab.
 */
function addTabSale(
  w: Write,
  businessId: string,
  owner: TabOwner,
  shown: TabAsShown,
  incomeId: string,
  description: string,
): string | null {
  w.refuseIf("tab_changed", `${FINGERPRINT(ownerColumn(owner))} <> ?`, [ownerId(owner), fingerprintOf(shown)]);
  const total = tabTotal(shown.lines as TabLine[]);
  for (const line of shown.lines) {
    if (line.productId === null) continue;
    const id = w.touch("bar_stock_movements", saleMovementId(line.id));
    w.run(
      "INSERT INTO bar_stock_movements (id, business_id, product_id, kind, quantity, line_id, at, created_at, updated_at) " +
        "SELECT ?, ?, id, 'sold', ?, ?, ?, ?, ? FROM bar_products WHERE id = ? AND track_stock = 1 " +
        "ON CONFLICT(id) DO UPDATE SET quantity=excluded.quantity, updated_at=excluded.updated_at",
      [id, businessId, -line.quantity, line.id, w.at, w.at, w.at, line.productId],
    );
    w.upsertRow("bar_stock_movements", id);
  }
  if (total <= 0) return null;
  addIncome(w, { businessId, category: "bar", amount: total / currencyFactor(), date: w.at.slice(0, 10), description }, incomeId);
  // Each sold line names the row that took its payment.
  for (const line of shown.lines) {
    w.touch("bar_tab_lines", line.id);
    w.run("UPDATE bar_tab_lines SET paid_in=?, updated_at=? WHERE id=?", [incomeId, w.at, line.id]);
    w.upsertChanged("bar_tab_lines", line.id, ["paid_in"]);
  }
  return incomeId;
}

/**
 * Ends a game and sells its tab in one transaction: the game's income row
 * (category "service", the time amount) and, when the tab holds anything, one
 * income row for the items (category "bar"), with the sold quantities leaving
 * stock. The game's amount stays the time amount. A game no longer open, or a
 * tab that changed since it was shown (a line added on another terminal), refuses
 * the whole checkout with a `WriteRefused` and nothing is written.
 */
export async function checkoutGame(sessionId: string, tableId: string, end: SessionEnd, shown: TabAsShown): Promise<void> {
  const w = write();
  addSessionEnd(w, sessionId, tableId, end);
  addTabSale(w, end.businessId, { sessionId }, shown, gameBarIncomeId(sessionId), barDescription(end.tableName, shown));
  await w.commit();
}

/**
 * Pays a walk-in tab: its income row (category "bar"), the sales from stock and
 * the tab closed, in one transaction. A tab paid already, or one that changed
 * since it was shown, refuses it and nothing is written.
 */
export async function payWalkInTab(tabId: string, businessId: string, paymentMethod: string, shown: TabAsShown): Promise<void> {
  const w = write();
  w.touch("bar_tabs", tabId);
  w.refuseIf("tab_closed", TAB_NOT_OPEN, [tabId]);
  const db = await openLocalStore();
  const [tab] = await db.select("SELECT name FROM bar_tabs WHERE id=?", [tabId]);
  const label = text(tab?.name) || "Walk-in";
  const incomeId = addTabSale(w, businessId, { tabId }, shown, tabIncomeId(tabId), barDescription(label, shown));
  w.run("UPDATE bar_tabs SET paid_at=?, payment_method=?, amount_subunits=?, finance_transaction_id=?, updated_at=? WHERE id=?", [
    w.at, paymentMethod, tabTotal(shown.lines as TabLine[]), incomeId, w.at, tabId,
  ]);
  w.upsertChanged("bar_tabs", tabId, ["paid_at", "payment_method", "amount_subunits", "finance_transaction_id"]);
  await w.commit();
}
