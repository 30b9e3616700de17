// Rows of one business's hall in a test database: a table with a finished game
// and a booking on it, a tariff, a ledger row, and a bar product with a line on
// the game's tab, a walk-in tab and a stock movement, a shift and an audit entry.
import type Database from "better-sqlite3";
import { WIPE_ORDER } from "../entities";

const NOW = "2026-12-14T10:00:00.000Z";

export function seedHall(db: Database.Database, businessId: string, suffix: string): void {
  db.prepare(
    "INSERT INTO billiard_tables (id, business_id, name, type, status, light_is_on, sort_order, is_active, created_at, updated_at) VALUES (?, ?, 'Table 1', 'pool', 'idle', 0, 0, 1, ?, ?)",
  ).run(`t-${suffix}`, businessId, NOW, NOW);
  db.prepare(
    "INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, sort_order, created_at, updated_at) VALUES (?, ?, '1 h', 60, 2000, 0, ?, ?)",
  ).run(`f-${suffix}`, businessId, NOW, NOW);
  db.prepare(
    "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, rate_per_hour, is_unlimited, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 2000, 0, ?, ?)",
  ).run(`s-${suffix}`, businessId, `t-${suffix}`, NOW, NOW, NOW, NOW);
  db.prepare(
    "INSERT INTO billiard_reservations (id, business_id, table_id, client_name, reserved_from, reserved_until, status, created_at, updated_at) VALUES (?, ?, ?, 'Ann', ?, ?, 'pending', ?, ?)",
  ).run(`r-${suffix}`, businessId, `t-${suffix}`, NOW, NOW, NOW, NOW);
  db.prepare(
    "INSERT INTO finance_transactions (id, business_id, type, amount, date, created_at, updated_at) VALUES (?, ?, 'income', 2000, '2026-12-14', ?, ?)",
  ).run(`x-${suffix}`, businessId, NOW, NOW);
  db.prepare(
    "INSERT INTO bar_products (id, business_id, name, category, price_subunits, created_at, updated_at) VALUES (?, ?, 'Cola', 'drinks', 500, ?, ?)",
  ).run(`p-${suffix}`, businessId, NOW, NOW);
  db.prepare(
    "INSERT INTO bar_tabs (id, business_id, name, opened_at, created_at, updated_at) VALUES (?, ?, 'Guest', ?, ?, ?)",
  ).run(`w-${suffix}`, businessId, NOW, NOW, NOW);
  db.prepare(
    "INSERT INTO bar_tab_lines (id, business_id, session_id, product_id, name, unit_price_subunits, quantity, amount_subunits, created_at, updated_at) VALUES (?, ?, ?, ?, 'Cola', 500, 1, 500, ?, ?)",
  ).run(`l-${suffix}`, businessId, `s-${suffix}`, `p-${suffix}`, NOW, NOW);
  db.prepare(
    "INSERT INTO bar_stock_movements (id, business_id, product_id, kind, quantity, at, created_at, updated_at) VALUES (?, ?, ?, 'received', 6, ?, ?, ?)",
  ).run(`m-${suffix}`, businessId, `p-${suffix}`, NOW, NOW, NOW);
  db.prepare(
    "INSERT INTO shifts (id, business_id, terminal_id, opened_at, opening_cash, created_at, updated_at) VALUES (?, ?, 'd', ?, 0, ?, ?)",
  ).run(`h-${suffix}`, businessId, NOW, NOW, NOW);
  db.prepare(
    "INSERT INTO audit_log (id, business_id, at, action, created_at, updated_at) VALUES (?, ?, ?, 'shiftOpened', ?, ?)",
  ).run(`a-${suffix}`, businessId, NOW, NOW, NOW);
}

/** Row counts of the hall's tables, in clearing order. */
export function rowCounts(db: Database.Database): number[] {
  return WIPE_ORDER.map((t) => db.prepare(`SELECT COUNT(*) FROM ${t}`).pluck().get() as number);
}
