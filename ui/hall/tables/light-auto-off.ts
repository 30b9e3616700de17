import type { BilliardSession } from "../../store/records";

// The optional automatic off: a fixed game's light goes dark a set number of minutes after
// its time is up. The game stays open; the operator ends it as usual.

type TimedGame = Pick<BilliardSession, "id" | "scheduledEndAt">;

/**
 * Whether the automatic off holds the table dark at `at`: it is on (minutes > 0), the table has
 * games, and every one of them is a fixed game whose time ran out at least `minutes` ago. An
 * open-ended game, or a fixed one with time left, keeps the light wanted.
 */
export function autoOffHolds(games: readonly TimedGame[], at: number, minutes: number): boolean {
  if (!(minutes > 0) || games.length === 0) return false;
  return games.every((game) => {
    if (!game.scheduledEndAt) return false;
    const end = Date.parse(game.scheduledEndAt);
    return Number.isFinite(end) && at >= end + minutes * 60_000;
  });
}

/**
 * Identifies one time-up of a table's games: an extension gives a new end and so a new key, so
 * the light goes off again only after the new time is up, and a light the operator switched
 * back on is left alone until then.
 */
export function autoOffKey(tableId: string, games: readonly TimedGame[]): string {
  return `${tableId}|${games.map((g) => `${g.id}@${g.scheduledEndAt ?? ""}`).join(",")}`;
}
