import { ENTITIES } from "../store/entities";

// The hall view keys. The first element of the record lists is the SQL table name,
// so that applying incoming changes of an entity can reload every view of it by
// invalidating the one-element key of that name.

const [TABLES, TARIFFS, SESSIONS, RESERVATIONS] = ENTITIES;

export const VIEW_NAMES = {
  tables: TABLES,
  tariffs: TARIFFS,
  sessions: SESSIONS,
  reservations: RESERVATIONS,
  dashboard: "billiard_dashboard",
  dailyRevenue: "billiard_daily_revenue",
  tableRevenue: "billiard_table_revenue",
} as const;

export type ViewName = (typeof VIEW_NAMES)[keyof typeof VIEW_NAMES];

export const hallKeys = {
  tables: (businessId: string) => [VIEW_NAMES.tables, businessId] as const,
  tariffs: (businessId: string) => [VIEW_NAMES.tariffs, businessId] as const,
  sessions: (businessId: string) => [VIEW_NAMES.sessions, businessId] as const,
  reservations: (businessId: string) => [VIEW_NAMES.reservations, businessId] as const,
  dashboard: (businessId: string) => [VIEW_NAMES.dashboard, businessId] as const,
  dailyRevenue: (businessId: string, days: number) => [VIEW_NAMES.dailyRevenue, businessId, days] as const,
  tableRevenue: (businessId: string, days: number) => [VIEW_NAMES.tableRevenue, businessId, days] as const,
  /** The one-element prefix that covers every view of a synced entity or report. */
  all: (name: ViewName) => [name] as const,
};
