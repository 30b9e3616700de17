import type { BilliardTable } from "../../store/records";
import type { ShownTable } from "../tables/table-games";

/** Free to take a game: recorded as idle (not merely shown so) and with no game open. */
const free = (t: ShownTable) => t.status === "idle" && (t.games?.length ?? 0) === 0;

// Where a game may move: only to a free table (idle, with no open game), never to its own.

/** The tables a transfer from `sourceId` may target, in listing order: idle ones except the source. */
export function transferTargets<T extends Pick<BilliardTable, "id"> & ShownTable>(
  tables: readonly T[],
  sourceId: string,
): T[] {
  return tables.filter((t) => free(t) && t.id !== sourceId);
}

/** Whether playing cards offer "Transfer to another table": some table of the hall is idle. */
export function transferOffered(tables: readonly ShownTable[]): boolean {
  return tables.some(free);
}
