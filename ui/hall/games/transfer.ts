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

/**
 * The transfer dialog's choices: the free tables of the source's type first, then the
 * others, each group in listing order, so a game moves to a like table unless the
 * operator picks another.
 */
export function transferChoices<T extends Pick<BilliardTable, "id" | "type"> & ShownTable>(
  tables: readonly T[],
  source: Pick<BilliardTable, "id" | "type">,
): { choices: T[]; sameType: boolean } {
  const targets = transferTargets(tables, source.id);
  const like = targets.filter((t) => t.type === source.type);
  return { choices: [...like, ...targets.filter((t) => t.type !== source.type)], sameType: like.length > 0 };
}
