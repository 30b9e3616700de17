import * as records from "../../store/records";
import type { BilliardTable, NewSession, SessionEnd, TabAsShown } from "../../store/records";
import { showToast } from "../../shell/toasts";
import { notifySessionExpired } from "./expiry";
import type { StartPrefill } from "./start-dialog";
import { dialogWrite, findTable, hallWrite, lightAfterGame, say, tableLabel, type HallContext } from "../hall-context";
import { gameOf, type HallTable } from "../tables/table-games";
import { underApproval, type Approval } from "../permission/approval";

// The games of the hall: start, end, extend and transfer. Each acts on the game it
// was opened for, by its id, never on "the table's game": a table may hold two.
// A light follows its game after the game's write, and is switched off only when
// no other game is left on that table.

export function gameActions(ctx: HallContext, announce: (text: string) => void) {
  const othersLeft = (table: HallTable | undefined, sessionId: string) =>
    (table?.games ?? []).some((g) => g.id !== sessionId);

  return {
    openStartSession(table: HallTable, prefill?: StartPrefill) {
      ctx.dialogs.open({ kind: "start", tableId: table.id, prefill: prefill ?? null });
    },
    openEndSession(table: HallTable, sessionId: string) {
      ctx.dialogs.open({ kind: "end", tableId: table.id, sessionId });
    },
    openTransferDialog(table: HallTable, sessionId: string) {
      ctx.dialogs.open({ kind: "transfer", tableId: table.id, sessionId });
    },

    startSession(dialogId: number, input: Omit<NewSession, "businessId">) {
      return dialogWrite(ctx, dialogId, async () => {
        const shown = findTable(ctx, input.tableId);
        await records.startSession({ ...input, businessId: ctx.businessId });
        await lightAfterGame(shown, true);
        return say("billiard.toast.sessionStarted");
      });
    },

    /**
     * Ends the game `sessionId`. The ledger refuses an income of nothing; rather than the
     * database's text the operator is asked for an amount, and the game goes on.
     * With the game's tab as it was shown, the payment sells it in the same write;
     * a tab changed meanwhile refuses it all, and the views reload to show it.
     */
    endSession(
      dialogId: number,
      tableId: string,
      sessionId: string,
      end: Omit<SessionEnd, "businessId" | "tableName">,
      tab?: TabAsShown,
      approval?: Approval,
    ) {
      if (!(end.amount > 0)) {
        showToast("error", say("billiard.sessionEnd.amountRequired"));
        return Promise.resolve(false);
      }
      // An amount another than the bill's was approved on the spot: its audit entry names the approver.
      return underApproval(approval, () =>
        dialogWrite(ctx, dialogId, async () => {
          const shown = findTable(ctx, tableId);
          const input = { ...end, businessId: ctx.businessId, tableName: tableLabel(shown, tableId) };
          if (tab) {
            try {
              await records.checkoutGame(sessionId, tableId, input, tab);
            } catch (error) {
              await ctx.reloadHall().catch(() => undefined);
              throw error;
            }
          } else await records.endSession(sessionId, tableId, input);
          if (!othersLeft(shown, sessionId)) await lightAfterGame(shown, false);
          return say("billiard.toast.sessionEnded");
        }),
      );
    },

    /** Ends the game `sessionId` with nothing taken, for `reason`, as approved (its audit entry names the approver). */
    endSessionUnpaid(
      dialogId: number,
      tableId: string,
      sessionId: string,
      durationMinutes: number,
      reason: string,
      approval: Approval,
    ) {
      return underApproval(approval, () =>
        dialogWrite(ctx, dialogId, async () => {
          const shown = findTable(ctx, tableId);
          await records.endSessionWithoutPayment(sessionId, durationMinutes, reason);
          if (!othersLeft(shown, sessionId)) await lightAfterGame(shown, false);
          return say("billiard.toast.sessionEnded");
        }),
      );
    },

    extendSession(table: HallTable, sessionId: string, minutes: number) {
      if (!gameOf(table, sessionId)) return Promise.resolve(false);
      return hallWrite(ctx, async () => {
        await records.extendSession(sessionId, minutes);
        return say("billiard.toast.sessionExtended", { minutes });
      });
    },

    /**
     * Pauses the game `sessionId`: its time stops counting, and the light goes off
     * unless another game on the table is still running.
     */
    pauseSession(table: HallTable, sessionId: string) {
      if (!gameOf(table, sessionId)) return Promise.resolve(false);
      return hallWrite(ctx, async () => {
        await records.pauseSession(sessionId);
        const running = table.games.some((g) => g.id !== sessionId && !g.pausedAt);
        if (!running) await lightAfterGame(findTable(ctx, table.id) ?? table, false);
        return say("billiard.toast.sessionPaused");
      });
    },

    resumeSession(table: HallTable, sessionId: string) {
      if (!gameOf(table, sessionId)) return Promise.resolve(false);
      return hallWrite(ctx, async () => {
        await records.resumeSession(sessionId);
        await lightAfterGame(findTable(ctx, table.id) ?? table, true);
        return say("billiard.toast.sessionResumed");
      });
    },

    transferSession(dialogId: number, sourceId: string, sessionId: string, target: BilliardTable) {
      return dialogWrite(ctx, dialogId, async () => {
        const source = findTable(ctx, sourceId);
        await records.transferSession(sessionId, sourceId, target.id);
        // Off at the source strictly before on at the target.
        if (!othersLeft(source, sessionId)) await lightAfterGame(source, false);
        await lightAfterGame(target, true);
        return say("billiard.toast.sessionTransferred", { table: target.name });
      });
    },

    notifySessionExpired(table: HallTable) {
      notifySessionExpired(table.name);
      announce(say("billiard.toast.sessionExpired", { table: table.name }));
    },
  };
}

export type GameActions = ReturnType<typeof gameActions>;
