import type { BilliardReservation, BilliardTable, TablePatch, TableStatus } from "../../store/records";
import { shownStatus, type ShownTable } from "./table-games";
import { tableStatus } from "./table-status";
import { translateNow, type Translate } from "../../shell/i18n";
import {
  formFromLightConfig,
  isLightDriverId,
  lightConfigFromForm,
  parseLightConfig,
  type LightDriverId,
  type LightSettingsForm,
} from "./light-config";

// The tables grid's and the table dialogs' rules: status and type labels, the status
// filters, a card's next reservation, and what the settings dialog loads and saves.

export { TABLE_STATUSES, tableStatus } from "./table-status";

export function statusLabelKey(status: string): string {
  return `billiard.utils.status.${tableStatus(status)}`;
}

/** Table types offered by the dialogs, in order, with their choice labels. */
export const TABLE_TYPES: readonly { value: string; key: string }[] = [
  { value: "standard", key: "billiard.tableType.standard" },
  { value: "pool", key: "billiard.tableType.pool" },
  { value: "snooker", key: "billiard.tableType.snooker" },
  { value: "russian", key: "billiard.tableType.russian" },
  { value: "carom", key: "billiard.tableType.carom" },
  { value: "vip", key: "billiard.tableType.vip" },
];

const CARD_TYPE_KEYS: Record<string, string> = {
  standard: "billiard.utils.type.standard",
  pool: "billiard.utils.type.pool",
  snooker: "billiard.utils.type.snooker",
  russian: "billiard.utils.type.russian",
  american: "billiard.utils.type.american",
  carom: "billiard.utils.type.carom",
  vip: "billiard.tableType.vip",
};

/** A card's type label; a type this client does not know is shown as its raw text. */
export function tableTypeLabel(type: string, t: Translate = translateNow): string {
  const key = Object.prototype.hasOwnProperty.call(CARD_TYPE_KEYS, type) ? CARD_TYPE_KEYS[type] : undefined;
  return key === undefined ? type : t(key);
}

export type StatusFilter = "all" | TableStatus;

/**
 * The filter row with counts: All, Playing, Idle, then Reserved and Maintenance only
 * while some table has that status. The grid shows the row only for more than one table.
 * Counts follow what the cards show: a table with an open game counts as playing.
 */
export function statusFilters(tables: readonly ShownTable[]): { filter: StatusFilter; count: number }[] {
  const count = (s: TableStatus) => tables.filter((t) => shownStatus(t) === s).length;
  const rows: { filter: StatusFilter; count: number }[] = [
    { filter: "all", count: tables.length },
    { filter: "playing", count: count("playing") },
    { filter: "idle", count: count("idle") },
  ];
  for (const s of ["reserved", "maintenance"] as const) {
    const n = count(s);
    if (n > 0) rows.push({ filter: s, count: n });
  }
  return rows;
}

export function filterTables<T extends ShownTable>(tables: readonly T[], filter: StatusFilter): T[] {
  return filter === "all" ? [...tables] : tables.filter((t) => shownStatus(t) === filter);
}

/**
 * The filter the grid applies: the chosen one while the filter row is shown and some
 * table still has that status; otherwise All, so a filter whose tables all left
 * never hides the hall (a running game, its time-up alert).
 */
export function effectiveFilter(tables: readonly ShownTable[], chosen: StatusFilter): StatusFilter {
  if (chosen === "all" || tables.length <= 1) return "all";
  return tables.some((t) => shownStatus(t) === chosen) ? chosen : "all";
}

/** The number on the tables tab's badge and the active-tables figure: cards shown as playing. */
export function playingCount(tables: readonly ShownTable[]): number {
  return tables.filter((t) => shownStatus(t) === "playing").length;
}

/** A table's next booking: pending or confirmed, earliest start (text order). */
export function nextReservation<R extends Pick<BilliardReservation, "tableId" | "status" | "reservedFrom">>(
  reservations: readonly R[],
  tableId: string,
): R | undefined {
  let next: R | undefined;
  for (const r of reservations) {
    if (r.tableId !== tableId || (r.status !== "pending" && r.status !== "confirmed")) continue;
    if (next === undefined || r.reservedFrom < next.reservedFrom) next = r;
  }
  return next;
}

// ---------------------------------------------------------------------------
// Table settings dialog

export interface TableSettingsFields {
  name: string;
  type: string;
  sortOrder: string;
  maintenance: boolean;
  driver: LightDriverId | null;
  form: LightSettingsForm;
}

/** What the settings dialog loads when it opens. */
export function tableSettingsFields(
  table: Pick<BilliardTable, "name" | "type" | "sortOrder" | "status" | "lightDriver" | "lightConfig">,
): TableSettingsFields {
  return {
    name: table.name,
    type: table.type,
    sortOrder: String(Number.isFinite(table.sortOrder) ? table.sortOrder : 0),
    maintenance: table.status === "maintenance",
    driver: isLightDriverId(table.lightDriver) ? table.lightDriver : null,
    form: formFromLightConfig(parseLightConfig(table.lightConfig)),
  };
}

/**
 * The sort order a new table takes: one after the last listed table, so it joins the
 * end of the hall. Two terminals adding a table offline at once can both pick the same
 * number; the hall then orders those by name, which is stable on every terminal.
 */
export function nextSortOrder(tables: readonly Pick<BilliardTable, "sortOrder">[]): number {
  let last: number | null = null;
  for (const t of tables) {
    if (Number.isFinite(t.sortOrder) && (last === null || t.sortOrder > last)) last = Math.floor(t.sortOrder);
  }
  return last === null ? 0 : last + 1;
}

/** The sort order field as a base-10 integer from its leading digits; 0 when it has none. */
export function parseSortOrder(text: string): number {
  return Number.parseInt(text, 10) || 0;
}

/** Whether the maintenance tick and the delete button are offered: not while a game runs. */
export function statusEditable(table: Pick<BilliardTable, "status">): boolean {
  return table.status !== "playing";
}

/**
 * The patch Save writes. A blank name keeps the old one. The status never changes
 * while the table plays; otherwise the tick sets maintenance, clearing it makes a
 * table in maintenance idle and leaves any other status (reserved) alone.
 */
export function tableSettingsPatch(
  table: Pick<BilliardTable, "name" | "status">,
  fields: TableSettingsFields,
): Required<Pick<TablePatch, "name" | "type" | "status" | "sortOrder" | "lightDriver" | "lightConfig">> {
  const name = fields.name.trim();
  let status = table.status;
  if (table.status !== "playing") {
    if (fields.maintenance) status = "maintenance";
    else if (table.status === "maintenance") status = "idle";
  }
  return {
    name: name === "" ? table.name : name,
    type: fields.type,
    status,
    sortOrder: parseSortOrder(fields.sortOrder),
    lightDriver: fields.driver,
    lightConfig: fields.driver === null ? null : lightConfigFromForm(fields.driver, fields.form),
  };
}
