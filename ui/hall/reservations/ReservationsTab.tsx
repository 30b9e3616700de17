import { useTranslate } from "../../shell/i18n";
import { Button, CloseIcon } from "../../shell/primitives";
import { useUiSettings } from "../../shell/ui-settings";
import type { BilliardReservation } from "../../store/records";
import { CalendarIcon, PencilIcon, PlusIcon } from "../hall-icons";
import { formatReservationRange, reservationStatus, statusColour } from "./reservation-rules";
import "../tabs.css";

export interface ReservationListActions {
  openReservationDialog(table?: null, reservation?: BilliardReservation): void;
  confirmReservation(reservation: BilliardReservation): void;
  arriveReservation(reservation: BilliardReservation): void;
  cancelReservation(reservation: BilliardReservation): void;
}

/** The upcoming bookings, in the view's order (earliest start first). */
export function ReservationsTab({
  reservations,
  actions,
}: {
  reservations: readonly BilliardReservation[];
  actions: ReservationListActions;
}) {
  const t = useTranslate();
  const locale = useUiSettings((s) => s.locale);

  if (reservations.length === 0) {
    return (
      <div className="vb-hall-empty-state" data-testid="reservations-empty">
        <CalendarIcon size={36} />
        <p>{t("billiard.reservations.emptyTitle")}</p>
        <Button size="lg" leftIcon={<PlusIcon />} onClick={() => actions.openReservationDialog()}>
          {t("billiard.reservations.addBtn")}
        </Button>
      </div>
    );
  }

  const editLabel = t("billiard.res.editTitle");
  const cancelLabel = t("billiard.reservations.cancelBtn");
  return (
    <ul className="vb-res-list" data-testid="reservation-list">
      {reservations.map((r) => {
        const status = reservationStatus(r.status);
        return (
          <li key={r.id} className="vb-res-row" data-testid="reservation-row" data-reservation-id={r.id}>
            <div className="vb-res-row__main">
              <div className="vb-res-row__line">
                <span className="vb-res-row__client">{r.clientName}</span>
                {r.clientPhone && (
                  <span className="vb-res-row__phone" dir="ltr">
                    {r.clientPhone}
                  </span>
                )}
                <span
                  className="vb-res-badge"
                  data-testid="reservation-status"
                  style={{ "--badge": statusColour(status) } as React.CSSProperties}
                >
                  {t(`billiard.reservationStatus.${status}`)}
                </span>
              </div>
              <div className="vb-res-row__when">
                {r.tableName || r.tableId} ·{" "}
                <bdi>{formatReservationRange(r.reservedFrom, r.reservedUntil, locale)}</bdi>
              </div>
              {r.note && <div className="vb-res-row__note">{r.note}</div>}
            </div>
            <div className="vb-res-row__actions">
              {status === "pending" && (
                <Button look="secondary" onClick={() => actions.confirmReservation(r)}>
                  {t("billiard.reservations.confirmBtn")}
                </Button>
              )}
              {status === "confirmed" && (
                <Button onClick={() => actions.arriveReservation(r)}>{t("billiard.reservations.arrivedBtn")}</Button>
              )}
              <button
                type="button"
                className="vb-card-icon-btn"
                aria-label={editLabel}
                title={editLabel}
                onClick={() => actions.openReservationDialog(null, r)}
              >
                <PencilIcon size={18} />
              </button>
              <button
                type="button"
                className="vb-card-icon-btn vb-card-icon-btn--danger"
                aria-label={cancelLabel}
                title={cancelLabel}
                onClick={() => actions.cancelReservation(r)}
              >
                <CloseIcon size={18} />
              </button>
            </div>
          </li>
        );
      })}
    </ul>
  );
}
