// The schema and the runner that brings a database up to it. A migration is one
// SQL text of single statements separated by ";". The runner sends a
// migration's statements and its version record as one batch, in one
// transaction (a new database takes all of them in one); a migration that fails
// is not recorded and runs again as a whole next time, and every statement is
// still written to be harmless when repeated, since the statement-by-statement
// path below (for a migration whose ALTER TABLE meets a column that is already
// there) commits each statement on its own.
import { openLocalStore, type LocalStore } from "./local-store";
import type { BatchStatement } from "./store-types";

export interface Migration {
  version: number;
  sql: string;
}

const V1_SCHEMA = `
CREATE TABLE IF NOT EXISTS billiard_tables (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'standard',
  status TEXT NOT NULL DEFAULT 'idle',
  light_is_on INTEGER NOT NULL DEFAULT 0,
  light_driver TEXT,
  light_config TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billiard_tables_biz ON billiard_tables(business_id);

CREATE TABLE IF NOT EXISTS billiard_tariffs (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  name TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL DEFAULT 60,
  price REAL NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billiard_tariffs_biz ON billiard_tariffs(business_id);

CREATE TABLE IF NOT EXISTS billiard_sessions (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  table_id TEXT NOT NULL REFERENCES billiard_tables(id),
  tariff_id TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_minutes INTEGER,
  rate_per_hour REAL NOT NULL,
  amount REAL,
  payment_method TEXT,
  counterparty_id TEXT,
  note TEXT,
  finance_transaction_id TEXT,
  scheduled_end_at TEXT,
  is_unlimited INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billiard_sessions_biz ON billiard_sessions(business_id, started_at);
CREATE INDEX IF NOT EXISTS idx_billiard_sessions_table ON billiard_sessions(table_id, ended_at);

CREATE TABLE IF NOT EXISTS billiard_reservations (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  table_id TEXT NOT NULL REFERENCES billiard_tables(id),
  client_name TEXT NOT NULL,
  client_phone TEXT,
  reserved_from TEXT NOT NULL,
  reserved_until TEXT NOT NULL,
  tariff_id TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  note TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billiard_reservations_biz ON billiard_reservations(business_id, reserved_from);
CREATE INDEX IF NOT EXISTS idx_billiard_reservations_table ON billiard_reservations(table_id, reserved_from);

CREATE TABLE IF NOT EXISTS finance_transactions (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  type TEXT NOT NULL CHECK(type IN ('income','expense')),
  category TEXT NOT NULL DEFAULT 'other',
  amount REAL NOT NULL CHECK(amount > 0),
  amount_subunits INTEGER,
  date TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_finance_tx_business ON finance_transactions(business_id, date DESC);
`;

// The sync engine's durable state. The outbox holds the operations not yet
// accepted by the cloud, oldest first by `seq`; a record operation writes its
// entries in the same transaction as its rows. `sync_meta` holds the pull cursor
// ("lastSyncVersion") and the instant of the last exchange ("lastSyncAt"), written
// in the same transaction as the rows they account for. `sync_deferred` keeps
// pulled operations whose parent row has not arrived yet, to be tried again with
// the next batch instead of being lost behind the cursor.
const V2_SYNC_STATE = `
CREATE TABLE IF NOT EXISTS sync_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  op_id TEXT NOT NULL UNIQUE,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  payload TEXT NOT NULL,
  client_ts TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_outbox_row ON sync_outbox(entity, entity_id);

CREATE TABLE IF NOT EXISTS sync_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_deferred (
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (entity, entity_id)
);
`;

// The reports (daily revenue, revenue by table) pick finished games by the UTC date
// they started on: indexed by that date, a period reads only its own days.
const V3_REPORT_DAYS = `
CREATE INDEX IF NOT EXISTS idx_billiard_sessions_biz_day ON billiard_sessions(business_id, date(started_at));
`;

// What a game is billed by. A tariff's grace before overtime, whether overtime is
// billed, its minimum charge and rounding block, and its rate rules (prices by table
// type, time windows) as JSON. A game keeps the minutes booked at its start, its
// pauses (the one going on in `paused_at`, the closed ones as JSON), its extensions
// and transfers as JSON, and from its end the itemised bill it was paid by.
const V4_BILLING = `
ALTER TABLE billiard_tariffs ADD COLUMN grace_minutes INTEGER NOT NULL DEFAULT 2;
ALTER TABLE billiard_tariffs ADD COLUMN bill_overtime INTEGER NOT NULL DEFAULT 1;
ALTER TABLE billiard_tariffs ADD COLUMN minimum_minutes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE billiard_tariffs ADD COLUMN rounding_minutes INTEGER NOT NULL DEFAULT 1;
ALTER TABLE billiard_tariffs ADD COLUMN rate_rules TEXT;
ALTER TABLE billiard_sessions ADD COLUMN planned_minutes INTEGER;
ALTER TABLE billiard_sessions ADD COLUMN paused_at TEXT;
ALTER TABLE billiard_sessions ADD COLUMN pauses TEXT;
ALTER TABLE billiard_sessions ADD COLUMN extensions TEXT;
ALTER TABLE billiard_sessions ADD COLUMN transfers TEXT;
ALTER TABLE billiard_sessions ADD COLUMN bill TEXT;
CREATE INDEX IF NOT EXISTS idx_billiard_sessions_finished ON billiard_sessions(business_id, ended_at, started_at);
`;

// The bar. A product's price is kept in the currency's minor units; its stock is
// not a column but the sum of its movements (received, a count's correction, sold),
// so sales and deliveries recorded on several terminals at once all count. A tab
// line belongs to a game (session_id) or to a walk-in tab (tab_id) and keeps the
// product's name and unit price as sold; each line is a row of its own, so lines
// added on two terminals at once are both kept. No foreign keys: a line or a
// movement may arrive from the cloud before the row it names.
const V5_BAR = `
CREATE TABLE IF NOT EXISTS bar_products (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  name TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT 'other',
  price_subunits INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  track_stock INTEGER NOT NULL DEFAULT 0,
  low_stock_threshold INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bar_products_biz ON bar_products(business_id, sort_order);

CREATE TABLE IF NOT EXISTS bar_tabs (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  name TEXT NOT NULL,
  opened_at TEXT NOT NULL,
  paid_at TEXT,
  payment_method TEXT,
  amount_subunits INTEGER,
  finance_transaction_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bar_tabs_biz ON bar_tabs(business_id, paid_at);

CREATE TABLE IF NOT EXISTS bar_tab_lines (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  session_id TEXT,
  tab_id TEXT,
  product_id TEXT,
  name TEXT NOT NULL,
  unit_price_subunits INTEGER NOT NULL,
  quantity INTEGER NOT NULL CHECK(quantity > 0),
  amount_subunits INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bar_tab_lines_session ON bar_tab_lines(session_id);
CREATE INDEX IF NOT EXISTS idx_bar_tab_lines_tab ON bar_tab_lines(tab_id);

CREATE TABLE IF NOT EXISTS bar_stock_movements (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('received','counted','sold')),
  quantity INTEGER NOT NULL,
  counted INTEGER,
  line_id TEXT,
  at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bar_stock_movements_product ON bar_stock_movements(product_id);
`;

// The ledger row that took a tab line's payment, set by the checkout that sold it.
// A line without it on a finished game was added on a terminal that had not yet
// heard of the payment: it is still owed, never counted as paid.
const V6_LINE_PAID_IN = `
ALTER TABLE bar_tab_lines ADD COLUMN paid_in TEXT;
`;

// The people and the till. Each game, ledger row and tab line keeps the member who
// made it (`operator_id`; a game also who ended it); a ledger row keeps its payment
// method, the shift of the terminal that took it, and, for a refund (an expense row),
// the income row it reverses: the income row itself is never changed or deleted. A
// shift is one terminal's till from its opening cash to its count; its close keeps the
// Z report's figures in minor units. The audit log is written once per entry and never
// changed.
const V7_STAFF_SHIFTS = `
ALTER TABLE billiard_sessions ADD COLUMN operator_id TEXT;
ALTER TABLE billiard_sessions ADD COLUMN ended_by TEXT;
ALTER TABLE finance_transactions ADD COLUMN operator_id TEXT;
ALTER TABLE finance_transactions ADD COLUMN shift_id TEXT;
ALTER TABLE finance_transactions ADD COLUMN payment_method TEXT;
ALTER TABLE finance_transactions ADD COLUMN reverses_id TEXT;
ALTER TABLE bar_tab_lines ADD COLUMN operator_id TEXT;
CREATE INDEX IF NOT EXISTS idx_finance_tx_shift ON finance_transactions(shift_id);
CREATE INDEX IF NOT EXISTS idx_finance_tx_reverses ON finance_transactions(reverses_id);

CREATE TABLE IF NOT EXISTS shifts (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  terminal_id TEXT NOT NULL DEFAULT '',
  opened_at TEXT NOT NULL,
  opened_by TEXT,
  opened_by_name TEXT,
  opening_cash INTEGER NOT NULL DEFAULT 0,
  closed_at TEXT,
  closed_by TEXT,
  closed_by_name TEXT,
  counted_cash INTEGER,
  expected_cash INTEGER,
  variance INTEGER,
  cash_sales INTEGER,
  cash_refunds INTEGER,
  card_sales INTEGER,
  account_sales INTEGER,
  refunds INTEGER,
  refunds_count INTEGER,
  games_count INTEGER,
  games_amount INTEGER,
  bar_count INTEGER,
  bar_amount INTEGER,
  currency TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_shifts_biz ON shifts(business_id, opened_at);
CREATE INDEX IF NOT EXISTS idx_shifts_open ON shifts(terminal_id, closed_at);

CREATE TABLE IF NOT EXISTS audit_log (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  at TEXT NOT NULL,
  operator_id TEXT,
  operator_name TEXT,
  action TEXT NOT NULL,
  entity TEXT,
  entity_id TEXT,
  before_value TEXT,
  after_value TEXT,
  note TEXT,
  approved_by TEXT,
  approver_name TEXT,
  terminal_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_biz ON audit_log(business_id, at);
`;

// A bar row keeps the ids of the tab lines its payment took (comma-joined, in id
// order). Two terminals paying one tab offline write one row, derived from the
// tab; the payment the cloud kept last tells which of the lines marked paid into
// that row it really took, and the others are still owed.
const V8_BAR_PAID_LINES = `
ALTER TABLE finance_transactions ADD COLUMN paid_lines TEXT;
`;

/** Every schema version in order. A new version is appended, never edited in place. */
export const MIGRATIONS: readonly Migration[] = [
  { version: 1, sql: V1_SCHEMA },
  { version: 2, sql: V2_SYNC_STATE },
  { version: 3, sql: V3_REPORT_DAYS },
  { version: 4, sql: V4_BILLING },
  { version: 5, sql: V5_BAR },
  { version: 6, sql: V6_LINE_PAID_IN },
  { version: 7, sql: V7_STAFF_SHIFTS },
  { version: 8, sql: V8_BAR_PAID_LINES },
];

export const SCHEMA_VERSION_DDL = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)";
export const CURRENT_VERSION_QUERY = "SELECT MAX(version) as version FROM schema_version";
const RECORD_VERSION = "INSERT OR REPLACE INTO schema_version (version) VALUES (?)";

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** A migration text's statements: split at every ";", trimmed, empty pieces dropped. */
function migrationPieces(sql: string): string[] {
  return sql
    .split(";")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

const isAlterTable = (statement: string) => statement.toLowerCase().includes("alter table");
const isDuplicateColumn = (error: unknown) => messageOf(error).toLowerCase().includes("duplicate column name");

/**
 * Runs one migration's statements in order, each on its own. An ALTER TABLE
 * that adds a column which already exists is skipped, so a text that adds
 * columns can run again after an interrupted start; any other failure stops
 * the migration.
 */
export async function applyMigrationSql(store: LocalStore, sql: string): Promise<void> {
  for (const statement of migrationPieces(sql)) {
    try {
      await store.execute(statement, []);
    } catch (error) {
      if (!(isAlterTable(statement) && isDuplicateColumn(error))) throw error;
      console.warn("[migrations] column already exists, skipping:", statement.slice(0, 80));
    }
  }
}

/** A migration's statements followed by its version record. */
function migrationBatch(migration: Migration): BatchStatement[] {
  return [
    ...migrationPieces(migration.sql).map((query) => ({ query, values: [] })),
    { query: RECORD_VERSION, values: [migration.version] },
  ];
}

/**
 * One migration and its version record in one batch. Only when the batch fails
 * on a column that is already there, and the text has an ALTER TABLE, does the
 * migration run again statement by statement, where that ALTER TABLE is skipped
 * alone.
 */
async function applyMigration(store: LocalStore, migration: Migration): Promise<void> {
  try {
    await store.batch(migrationBatch(migration));
  } catch (error) {
    if (!(isDuplicateColumn(error) && migrationPieces(migration.sql).some(isAlterTable))) throw error;
    await applyMigrationSql(store, migration.sql);
    await store.execute(RECORD_VERSION, [migration.version]);
  }
}

/** Brings the Local store's schema up to the newest version in `migrations`. */
export async function runMigrations(migrations: readonly Migration[] = MIGRATIONS): Promise<void> {
  const store = await openLocalStore();
  // The version table and the current version in one call.
  const [, read] = await store.batch([
    { query: SCHEMA_VERSION_DDL, values: [] },
    { query: CURRENT_VERSION_QUERY, values: [] },
  ]);
  const found = read?.ok ? read.rows[0]?.version : undefined;
  const current = typeof found === "number" ? found : 0;
  const pending = migrations.filter((migration) => migration.version > current);
  if (pending.length > 1) {
    // A new database takes every migration in one call and one transaction. Should any of it fail,
    // nothing of it is kept, and the migrations run once more one by one, so that those before the
    // failing one stay recorded and the failure is reported as that migration's.
    try {
      await store.batch(pending.flatMap(migrationBatch));
      return;
    } catch {
      // Run again below, one migration at a time.
    }
  }
  for (const migration of pending) await applyMigration(store, migration);
}
