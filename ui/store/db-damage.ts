// Damage to the hall's database file. The host marks every failure that means the file itself is
// broken (corruption, "not a database", an I/O error; never a full disk, a read-only file or a
// constraint) with its SQLite code; the first such failure, at start or while the hall runs, is
// recorded here, and the database gate then shows the damaged-database screen instead of the
// hall, so one broken file does not turn into an endless row of error notifications.
import { createStore } from "zustand/vanilla";

/** What the host appends to a failure text that means the database file is damaged. */
export const DAMAGE_MARKER = " (database damaged: SQLite code ";

const MARKED = /\s\(database damaged: SQLite code (\d+)\)/;

export interface DatabaseDamage {
  /** The failure as SQLite put it, without the marker. */
  message: string;
  /** SQLite's extended result code. */
  code: number;
}

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** The damage a failure reports, or undefined for any other failure. */
export function damageOf(error: unknown): DatabaseDamage | undefined {
  const text = messageOf(error);
  const match = MARKED.exec(text);
  if (!match) return undefined;
  return { message: text.replace(MARKED, "").trim(), code: Number(match[1]) };
}

interface DamageState {
  damage: DatabaseDamage | undefined;
  /** Counts the database's fresh starts within this run (a rebuilt or restored file). */
  generation: number;
}

export const dbDamageStore = createStore<DamageState>()(() => ({ damage: undefined, generation: 0 }));

/** Records the failure when it is damage (the first one is kept); says whether it was. */
export function noteDatabaseFailure(error: unknown): boolean {
  const damage = damageOf(error);
  if (damage === undefined) return false;
  if (dbDamageStore.getState().damage === undefined) dbDamageStore.setState({ damage });
  return true;
}

export function currentDamage(): DatabaseDamage | undefined {
  return dbDamageStore.getState().damage;
}

/** The damage is dealt with and the database starts afresh: the gate runs its start again. */
export function beginFreshStart(): void {
  dbDamageStore.setState((s) => ({ damage: undefined, generation: s.generation + 1 }));
}
