import * as records from "../../store/records";
import type { TablePatch } from "../../store/records";
import { runAction } from "../run-action";
import { dialogWrite, hallWrite, say, type HallContext } from "../hall-context";
import { withApproval } from "../permission/approval";
import { toggleLight } from "./light-control";
import type { HallTable } from "./table-games";
import { nextSortOrder } from "./table-rules";

// The tables themselves: add, settings, delete, back from maintenance, the light
// button, and freeing a table that is recorded as playing with no game open.

export function tableActions(ctx: HallContext) {
  return {
    openCreateTable() {
      ctx.dialogs.open({ kind: "createTable" });
    },
    openTableSettings(table: HallTable) {
      ctx.dialogs.open({ kind: "tableSettings", tableId: table.id });
    },

    toggleLight(table: HallTable) {
      // The button shows the stored flag again whether or not the switch worked.
      return runAction({
        work: async () => {
          await toggleLight(table);
          return null;
        },
        reload: ctx.reloadTables,
        reloadOnFailure: true,
      });
    },

    markTableReady(table: HallTable) {
      return hallWrite(ctx, async () => {
        await records.updateTable(table.id, { status: "idle" });
        return say("billiard.toast.tableUpdated");
      });
    },

    freeTable(table: HallTable) {
      return hallWrite(ctx, async () => {
        await records.freeTable(table.id);
        return say("billiard.toast.tableUpdated");
      });
    },

    createTable(dialogId: number, name: string, type: string) {
      return withApproval("tables.edit", () =>
        dialogWrite(ctx, dialogId, async () => {
          await records.createTable({ businessId: ctx.businessId, name, type, sortOrder: nextSortOrder(ctx.tables()) });
          return say("billiard.toast.tableCreated");
        }),
      );
    },

    updateTable(dialogId: number, tableId: string, patch: TablePatch) {
      return withApproval(
        "tables.edit",
        () =>
          dialogWrite(ctx, dialogId, async () => {
            await records.updateTable(tableId, patch);
            return say("billiard.toast.tableUpdated");
          }),
        { tableId },
      );
    },

    deleteTable(dialogId: number, tableId: string) {
      return withApproval(
        "tables.delete",
        () =>
          dialogWrite(ctx, dialogId, async () => {
            await records.deleteTable(tableId);
            return say("billiard.toast.tableDeleted");
          }),
        { tableId },
      );
    },
  };
}

export type TableActions = ReturnType<typeof tableActions>;
