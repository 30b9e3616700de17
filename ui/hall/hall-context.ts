import { fillPlaceholders, translateNow } from "../shell/i18n";
import { showToast } from "../shell/toasts";
import type { BilliardTable } from "../store/records";
import type { HallDialogs } from "./hall-dialogs";
import { runAction, type HallAction } from "./run-action";
import type { HallTable } from "./tables/table-games";
import { applyTableLight, lightFailureText } from "./tables/light-control";

// What every feature's actions are built from: the business, the tables as the hall
// last showed them, the reloads, the dialogs, and the one way to run a write.

export interface HallContext {
  businessId: string;
  /** The tables as the hall last showed them (read when an action runs, not when it was made). */
  tables(): readonly HallTable[];
  /** Reloads every hall view a game, a table or a booking touches. */
  reloadHall(): Promise<unknown>;
  reloadTariffs(): Promise<unknown>;
  reloadTables(): Promise<unknown>;
  dialogs: Pick<HallDialogs, "open" | "close" | "closeIf" | "whileBusy">;
}

export const say = (key: string, values: Record<string, string | number> = {}) =>
  fillPlaceholders(translateNow(key), values);

/** A table's name as the ledger and the toasts show it: its id when it has none. */
export function tableLabel(table: Pick<BilliardTable, "id" | "name"> | null | undefined, fallbackId = ""): string {
  return table?.name || table?.id || fallbackId;
}

export function findTable(ctx: HallContext, id: string | null | undefined): HallTable | undefined {
  return id ? ctx.tables().find((x) => x.id === id) : undefined;
}

/** A write of the hall that reloads the hall views. */
export function hallWrite(ctx: HallContext, work: HallAction["work"]): Promise<boolean> {
  return runAction({ work, reload: ctx.reloadHall });
}

/**
 * A write confirmed in dialog `dialogId`: that dialog's button is busy meanwhile; on
 * success that dialog closes (if it is still shown), on failure it stays open.
 */
export function dialogWrite(ctx: HallContext, dialogId: number, work: HallAction["work"]): Promise<boolean> {
  return ctx.dialogs.whileBusy(dialogId, () =>
    runAction({ work, reload: ctx.reloadHall, onSuccess: () => ctx.dialogs.closeIf(dialogId) }),
  );
}

/** Brings a game's light along after the game's own write; a light failure is reported, the game stands. */
export async function lightAfterGame(table: BilliardTable | undefined, on: boolean): Promise<void> {
  const failure = await applyTableLight(table, on);
  if (failure) showToast("error", lightFailureText(failure));
}
