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

/** Deleting rows the cloud no longer holds: the list backwards, so children go before their tables. */
export const RECONCILE_ORDER: readonly Entity[] = [...ENTITIES].reverse();

/** Rank of an entity in the list; upserts of a pulled batch are applied parents first. */
export function entityRank(entity: Entity): number {
  return ENTITIES.indexOf(entity);
}
