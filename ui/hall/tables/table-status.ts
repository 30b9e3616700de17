import type { TableStatus } from "../../store/records";

export const TABLE_STATUSES: readonly TableStatus[] = ["idle", "playing", "reserved", "maintenance"];

/** A status outside the four is shown, filtered and counted as idle. */
export function tableStatus(status: string): TableStatus {
  return (TABLE_STATUSES as readonly string[]).includes(status) ? (status as TableStatus) : "idle";
}
