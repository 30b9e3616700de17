// The synced entities, listed once. The wipe order, the hall view keys, the
// applicator and reconciliation all derive from this list.

/** In this order: a table comes before the rows that refer to it. */
export const ENTITIES = [
  "billiard_tables",
  "billiard_tariffs",
  "billiard_sessions",
  "billiard_reservations",
  "bar_products",
  "bar_tabs",
  "bar_tab_lines",
  "bar_stock_movements",
  "shifts",
  "audit_log",
  "finance_transactions",
] as const;

export type Entity = (typeof ENTITIES)[number];

/** Every column of each entity in declaration order: a row read back for the cloud holds all of them. */
export const ENTITY_COLUMNS: Readonly<Record<Entity, readonly string[]>> = {
  billiard_tables: [
    "id",
    "business_id",
    "name",
    "type",
    "status",
    "light_is_on",
    "light_driver",
    "light_config",
    "sort_order",
    "is_active",
    "created_at",
    "updated_at",
  ],
  billiard_tariffs: [
    "id",
    "business_id",
    "name",
    "duration_minutes",
    "price",
    "sort_order",
    "created_at",
    "updated_at",
    "grace_minutes",
    "bill_overtime",
    "minimum_minutes",
    "rounding_minutes",
    "rate_rules",
  ],
  billiard_sessions: [
    "id",
    "business_id",
    "table_id",
    "tariff_id",
    "started_at",
    "ended_at",
    "duration_minutes",
    "rate_per_hour",
    "amount",
    "payment_method",
    "counterparty_id",
    "note",
    "finance_transaction_id",
    "scheduled_end_at",
    "is_unlimited",
    "created_at",
    "updated_at",
    "planned_minutes",
    "paused_at",
    "pauses",
    "extensions",
    "transfers",
    "bill",
    "operator_id",
    "ended_by",
  ],
  billiard_reservations: [
    "id",
    "business_id",
    "table_id",
    "client_name",
    "client_phone",
    "reserved_from",
    "reserved_until",
    "tariff_id",
    "status",
    "note",
    "created_at",
    "updated_at",
  ],
  bar_products: [
    "id",
    "business_id",
    "name",
    "category",
    "price_subunits",
    "is_active",
    "sort_order",
    "track_stock",
    "low_stock_threshold",
    "created_at",
    "updated_at",
  ],
  bar_tabs: [
    "id",
    "business_id",
    "name",
    "opened_at",
    "paid_at",
    "payment_method",
    "amount_subunits",
    "finance_transaction_id",
    "created_at",
    "updated_at",
  ],
  bar_tab_lines: [
    "id",
    "business_id",
    "session_id",
    "tab_id",
    "product_id",
    "name",
    "unit_price_subunits",
    "quantity",
    "amount_subunits",
    "created_at",
    "updated_at",
    "paid_in",
    "operator_id",
  ],
  bar_stock_movements: [
    "id",
    "business_id",
    "product_id",
    "kind",
    "quantity",
    "counted",
    "line_id",
    "at",
    "created_at",
    "updated_at",
  ],
  shifts: [
    "id",
    "business_id",
    "terminal_id",
    "opened_at",
    "opened_by",
    "opened_by_name",
    "opening_cash",
    "closed_at",
    "closed_by",
    "closed_by_name",
    "counted_cash",
    "expected_cash",
    "variance",
    "cash_sales",
    "cash_refunds",
    "card_sales",
    "account_sales",
    "refunds",
    "refunds_count",
    "games_count",
    "games_amount",
    "bar_count",
    "bar_amount",
    "currency",
    "created_at",
    "updated_at",
  ],
  audit_log: [
    "id",
    "business_id",
    "at",
    "operator_id",
    "operator_name",
    "action",
    "entity",
    "entity_id",
    "before_value",
    "after_value",
    "note",
    "approved_by",
    "approver_name",
    "terminal_id",
    "created_at",
    "updated_at",
  ],
  finance_transactions: [
    "id",
    "business_id",
    "type",
    "category",
    "amount",
    "amount_subunits",
    "date",
    "description",
    "created_at",
    "updated_at",
    "operator_id",
    "shift_id",
    "payment_method",
    "reverses_id",
    "paid_lines",
  ],
};

/** Entities whose rows name a table in `table_id` (a foreign key on the desktop). */
export const TABLE_CHILDREN: readonly Entity[] = ["billiard_sessions", "billiard_reservations"];

export function isEntity(name: unknown): name is Entity {
  return typeof name === "string" && (ENTITIES as readonly string[]).includes(name);
}

/** The hall's own entities, without the ledger. */
const HALL_ENTITIES: readonly Entity[] = ENTITIES.filter((e) => e !== "finance_transactions");

/**
 * Emptying every entity: the hall's rows that refer to a table go before the
 * tables, newest kind first, then the ledger.
 */
export const WIPE_ORDER: readonly Entity[] = [...[...HALL_ENTITIES].reverse(), "finance_transactions"];

/**
 * Entities written once per row and never changed or deleted: an incoming change
 * of a row that is here is ignored, and reconciliation never removes one.
 */
export const APPEND_ONLY: readonly Entity[] = ["audit_log"];

export const isAppendOnly = (entity: string) => (APPEND_ONLY as readonly string[]).includes(entity);

/**
 * Deleting rows the cloud no longer holds: the list backwards, so children go
 * before their tables. An append-only entry is never deleted: one the cloud has
 * not taken yet stays here for the next push.
 */
export const RECONCILE_ORDER: readonly Entity[] = [...ENTITIES].reverse().filter((e) => !isAppendOnly(e));

/** Rank of an entity in the list; upserts of a pulled batch are applied parents first. */
export function entityRank(entity: Entity): number {
  return ENTITIES.indexOf(entity);
}
