import type { BilliardSession, BilliardTable, TableStatus } from "../../store/records";
import { tableStatus } from "./table-status";

// What a card stands for: one table with every game open on it. The store lists a
// table once per open game (two terminals may each have started one offline), so
// the rows are gathered here, by table, before anything is drawn or counted.

/** A table of the hall with its open games, earliest start first. */
export interface HallTable extends BilliardTable {
  games: readonly BilliardSession[];
}

/** Gathers the listed rows by table, in listing order; each table once, with all its open games. */
export function groupTables(rows: readonly BilliardTable[]): HallTable[] {
  const byId = new Map<string, { table: BilliardTable; games: BilliardSession[] }>();
  for (const row of rows) {
    let entry = byId.get(row.id);
    if (!entry) {
      entry = { table: row, games: [] };
      byId.set(row.id, entry);
    }
    const game = row.activeSession;
    if (game && !entry.games.some((g) => g.id === game.id)) entry.games.push(game);
  }
  return [...byId.values()].map(({ table, games }) => {
    games.sort((a, b) => (a.startedAt < b.startedAt ? -1 : a.startedAt > b.startedAt ? 1 : a.id < b.id ? -1 : 1));
    const { activeSession: _first, ...rest } = table;
    return games.length > 0 ? { ...rest, activeSession: games[0], games } : { ...rest, games };
  });
}

/** What the shown status reads: the status field and, once gathered, the open games. */
export type ShownTable = Pick<BilliardTable, "status"> & { games?: readonly unknown[] };

/**
 * The status a card shows, and every count and filter with it: playing while a game
 * is open, whatever the status field says; otherwise the recorded status.
 */
export function shownStatus(table: ShownTable): TableStatus {
  return (table.games?.length ?? 0) > 0 ? "playing" : tableStatus(table.status);
}

/** A table recorded as playing with no open game: the card offers to free it. */
export function needsFreeing(table: Pick<HallTable, "status" | "games">): boolean {
  return table.games.length === 0 && table.status === "playing";
}

/** The open game `sessionId` of a table, if it is still open there. */
export function gameOf(table: HallTable | undefined, sessionId: string): BilliardSession | undefined {
  return table?.games.find((g) => g.id === sessionId);
}
