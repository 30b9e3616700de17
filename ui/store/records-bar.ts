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
import { nameBasedUuid } from "./records-ids";
import { text } from "./records-rows";
import { addIncome, addSessionEnd, type SessionEnd } from "./records-sessions";
import { write, type Write } from "./records-write";
import { currentOperatorId } from "./operator";
import { checkedCount } from "./records-bar-catalogue";
import {
  currencyFactor,
  int,
  LINE_PAID,
  paidLinesOf,
  PAYMENT_OF_LINE,
  tabLineFromRow,
  tabTotal,
  walkInTabFromRow,
  type TabLine,
  type WalkInTab,
} from "./records-bar-rows";

export * from "./records-bar-rows";
export * from "./records-bar-catalogue";
export * from "./records-bar-reports";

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
  const rows = await db.select(
    `SELECT * FROM bar_tab_lines WHERE ${ownerColumn(owner)} = ? ORDER BY created_at, rowid`,
    [ownerId(owner)],
  );
  return rows.map(tabLineFromRow);
}

/** Each game's tab (count of items and amount), for the cards of the open games. */
export async function listGameTabs(
  businessId: string,
): Promise<Map<string, { items: number; amountSubunits: number }>> {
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
export async function addTabLine(
  businessId: string,
  owner: TabOwner,
  productId: string,
  quantity = 1,
): Promise<string> {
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
      "amount_subunits, created_at, updated_at, operator_id) SELECT ?, ?, ?, ?, id, name, price_subunits, ?, price_subunits * ?, ?, ?, ? " +
      "FROM bar_products WHERE id = ? AND business_id = ?",
    [id, businessId, sessionId, tabId, quantity, quantity, w.at, w.at, currentOperatorId(), productId, businessId],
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
    quantity,
    quantity,
    w.at,
    lineId,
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
    id,
    businessId,
    name.trim(),
    w.at,
    w.at,
    w.at,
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
  const rows = await db.select(
    "SELECT * FROM bar_tabs WHERE business_id=? AND paid_at IS NULL ORDER BY opened_at, id",
    [businessId],
  );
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
  paymentMethod: string,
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
  addIncome(
    w,
    {
      businessId,
      category: "bar",
      amount: total / currencyFactor(),
      date: w.at.slice(0, 10),
      description,
      paymentMethod,
      paidLines: paidLinesOf(shown.lines),
    },
    incomeId,
  );
  // Each sold line names the row that took its payment, and the row lists the lines
  // it took: another terminal paying the same tab offline writes the same row, and
  // the payment kept there decides which of the lines marked paid are still owed.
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
export async function checkoutGame(
  sessionId: string,
  tableId: string,
  end: SessionEnd,
  shown: TabAsShown,
): Promise<void> {
  const w = write();
  addSessionEnd(w, sessionId, tableId, end);
  addTabSale(
    w,
    end.businessId,
    { sessionId },
    shown,
    gameBarIncomeId(sessionId),
    barDescription(end.tableName, shown),
    end.paymentMethod,
  );
  await w.commit();
}

/**
 * Pays a walk-in tab: its income row (category "bar"), the sales from stock and
 * the tab closed, in one transaction. A tab paid already, or one that changed
 * since it was shown, refuses it and nothing is written.
 */
export async function payWalkInTab(
  tabId: string,
  businessId: string,
  paymentMethod: string,
  shown: TabAsShown,
): Promise<void> {
  const w = write();
  w.touch("bar_tabs", tabId);
  w.refuseIf("tab_closed", TAB_NOT_OPEN, [tabId]);
  const db = await openLocalStore();
  const [tab] = await db.select("SELECT name FROM bar_tabs WHERE id=?", [tabId]);
  const label = text(tab?.name) || "Walk-in";
  const incomeId = addTabSale(
    w,
    businessId,
    { tabId },
    shown,
    tabIncomeId(tabId),
    barDescription(label, shown),
    paymentMethod,
  );
  w.run(
    "UPDATE bar_tabs SET paid_at=?, payment_method=?, amount_subunits=?, finance_transaction_id=?, updated_at=? WHERE id=?",
    [w.at, paymentMethod, tabTotal(shown.lines as TabLine[]), incomeId, w.at, tabId],
  );
  w.upsertChanged("bar_tabs", tabId, ["paid_at", "payment_method", "amount_subunits", "finance_transaction_id"]);
  await w.commit();
}

// ---------------------------------------------------------------------------
// Items left behind by a payment

/**
 * A paid tab's lines that no payment took: added on another terminal, offline,
 * after the game or the walk-in tab was paid here, or marked paid by a payment
 * on another terminal that lost to this row's payment.
 */
export interface LeftUnpaid {
  owner: TabOwner;
  /** The game's table, or the walk-in tab's name. */
  label: string;
  items: number;
  amountSubunits: number;
}

/** The paid games and walk-in tabs that still hold unpaid lines, oldest payment first. */
export async function listLeftUnpaid(businessId: string): Promise<LeftUnpaid[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    "SELECT 'game' AS kind, l.session_id AS owner_id, COALESCE(t.name, '') AS label, SUM(l.quantity) AS items, " +
      "SUM(l.amount_subunits) AS amount, MIN(s.ended_at) AS closed_at FROM bar_tab_lines l " +
      `JOIN billiard_sessions s ON s.id = l.session_id LEFT JOIN billiard_tables t ON t.id = s.table_id ${PAYMENT_OF_LINE} ` +
      `WHERE l.business_id = ? AND NOT ${LINE_PAID} AND s.ended_at IS NOT NULL GROUP BY l.session_id ` +
      "UNION ALL " +
      "SELECT 'tab' AS kind, l.tab_id AS owner_id, MIN(b.name) AS label, SUM(l.quantity) AS items, " +
      "SUM(l.amount_subunits) AS amount, MIN(b.paid_at) AS closed_at FROM bar_tab_lines l " +
      `JOIN bar_tabs b ON b.id = l.tab_id ${PAYMENT_OF_LINE} ` +
      `WHERE l.business_id = ? AND NOT ${LINE_PAID} AND b.paid_at IS NOT NULL GROUP BY l.tab_id ` +
      "ORDER BY closed_at, owner_id",
    [businessId, businessId],
  );
  return rows.map((r) => ({
    owner: r.kind === "game" ? { sessionId: text(r.owner_id) } : { tabId: text(r.owner_id) },
    label: text(r.label),
    items: int(r.items),
    amountSubunits: int(r.amount),
  }));
}

/**
 * Moves a paid game's or walk-in tab's unpaid lines onto a new walk-in tab named
 * `name`, in one write, so that they can be paid like any tab. Lines paid
 * meanwhile stay where they are; an open game or tab keeps its lines (its own
 * payment takes them).
 */
export async function moveLeftUnpaidToTab(businessId: string, owner: TabOwner, name: string): Promise<string> {
  const db = await openLocalStore();
  const lines = await db.select(
    "sessionId" in owner
      ? `SELECT l.id AS id FROM bar_tab_lines l JOIN billiard_sessions s ON s.id = l.session_id ${PAYMENT_OF_LINE} ` +
          `WHERE l.session_id = ? AND NOT ${LINE_PAID} AND s.ended_at IS NOT NULL`
      : `SELECT l.id AS id FROM bar_tab_lines l JOIN bar_tabs b ON b.id = l.tab_id ${PAYMENT_OF_LINE} ` +
          `WHERE l.tab_id = ? AND NOT ${LINE_PAID} AND b.paid_at IS NOT NULL`,
    [ownerId(owner)],
  );
  const w = write();
  const tabId = w.touch("bar_tabs", newUuid());
  w.run("INSERT INTO bar_tabs (id, business_id, name, opened_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)", [
    tabId,
    businessId,
    name.trim(),
    w.at,
    w.at,
    w.at,
  ]);
  w.upsertRow("bar_tabs", tabId);
  for (const row of lines) {
    const id = w.touch("bar_tab_lines", text(row.id));
    // A line still owed leaves its payment's mark behind; one paid meanwhile stays.
    w.run(
      "UPDATE bar_tab_lines SET session_id = NULL, tab_id = ?, paid_in = NULL, updated_at = ? WHERE id = ? AND id IN " +
        `(SELECT l.id FROM bar_tab_lines l ${PAYMENT_OF_LINE} WHERE l.id = ? AND NOT ${LINE_PAID})`,
      [tabId, w.at, id, id],
    );
    w.upsertChanged("bar_tab_lines", id, ["session_id", "tab_id", "paid_in"]);
  }
  await w.commit();
  return tabId;
}
