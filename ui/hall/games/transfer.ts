import type { BilliardTable } from "../../store/records";

// Where a game may move: only to a free table, never to its own.

/** The tables a transfer from `sourceId` may target, in listing order: idle ones except the source. */
export function transferTargets<T extends Pick<BilliardTable, "id" | "status">>(tables: readonly T[], sourceId: string): T[] {
  return tables.filter((t) => t.status === "idle" && t.id !== sourceId);
}

/** Whether playing cards offer "Transfer to another table": some table of the hall is idle. */
export function transferOffered(tables: readonly Pick<BilliardTable, "status">[]): boolean {
  return tables.some((t) => t.status === "idle");
}
