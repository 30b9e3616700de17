import * as records from "../../store/records";
import type { BilliardReservation, NewReservation, ReservationPatch } from "../../store/records";
import type { StartPrefill } from "../games/start-dialog";
import { dialogWrite, findTable, hallWrite, say, type HallContext } from "../hall-context";
import { shownStatus, type HallTable } from "../tables/table-games";
import { arrivalPrefill } from "./reservation-rules";

// The bookings: add and edit in the dialog, confirm, arrive and cancel from the list
// or a reserved card.

export function reservationActions(
  ctx: HallContext,
  showTablesWithStart: (table: HallTable, prefill: StartPrefill) => void,
) {
  const change = (id: string, patch: ReservationPatch) =>
    hallWrite(ctx, async () => {
      await records.updateReservation(id, patch);
      return say("billiard.toast.reservationSaved");
    });

  const actions = {
    /** Opens the booking dialog: for a new booking (on `table` when given) or to edit `reservation`. */
    openReservationDialog(table?: HallTable | null, reservation?: BilliardReservation) {
      ctx.dialogs.open({ kind: "reservation", tableId: table?.id ?? null, editing: reservation ?? null });
    },
    /** "Reserve" on an idle card. */
    openReservation(table: HallTable) {
      actions.openReservationDialog(table);
    },

    saveReservation(dialogId: number, input: NewReservation, id?: string) {
      return dialogWrite(ctx, dialogId, async () => {
        if (id === undefined) {
          await records.createReservation(input);
        } else {
          const { businessId: _business, ...patch } = input;
          await records.updateReservation(id, patch);
        }
        return say("billiard.toast.reservationSaved");
      });
    },

    confirmReservation(reservation: BilliardReservation) {
      return change(reservation.id, { status: "confirmed" });
    },

    /**
     * The customer has come: the booking is marked arrived and, when its table is
     * listed and free of games, the start-game dialog opens on the tables tab with
     * the booking's tariff and "client — note" filled in. The dialog is opened
     * without waiting for the save, and the save's completion leaves it open.
     */
    arriveReservation(reservation: BilliardReservation) {
      const saved = change(reservation.id, { status: "arrived" });
      const table = findTable(ctx, reservation.tableId);
      if (table && shownStatus(table) !== "playing") showTablesWithStart(table, arrivalPrefill(reservation));
      return saved;
    },

    /** Cancel in the list: asks first, since a cancelled booking is gone for good. */
    cancelReservation(reservation: BilliardReservation) {
      ctx.dialogs.open({ kind: "cancelReservation", tableId: null, reservation });
    },

    /**
     * Cancel on a reserved card: asks first when a booking would be cancelled; a card
     * with no booking left is only freed, at once.
     */
    cancelTableReservation(table: HallTable, reservation?: BilliardReservation | null) {
      if (reservation) {
        ctx.dialogs.open({ kind: "cancelReservation", tableId: table.id, reservation });
        return Promise.resolve(true);
      }
      return hallWrite(ctx, async () => {
        await records.cancelTableReservation(table.id, null, table.status === "reserved");
        return say("billiard.toast.reservationCancelled");
      });
    },

    /**
     * The answer "Cancel booking": the booking is cancelled and, asked from a card whose
     * table is still reserved (as the hall shows it now), that table is freed in the
     * same write.
     */
    confirmCancelReservation(dialogId: number, reservation: BilliardReservation, tableId: string | null) {
      return dialogWrite(ctx, dialogId, async () => {
        const table = tableId === null ? undefined : findTable(ctx, tableId);
        if (table) await records.cancelTableReservation(table.id, reservation.id, table.status === "reserved");
        else await records.cancelReservation(reservation.id);
        return say("billiard.toast.reservationCancelled");
      });
    },
  };
  return actions;
}

export type ReservationActions = ReturnType<typeof reservationActions>;
