import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog } from "../../shell/primitives";
import { useUiSettings } from "../../shell/ui-settings";
import type { BilliardReservation } from "../../store/records";
import { formatReservationRange } from "./reservation-rules";

interface CancelReservationDialogProps {
  reservation: BilliardReservation;
  /** The booked table's name as the hall shows it; the booking's own when the table is not listed. */
  tableName: string;
  pending: boolean;
  onConfirm(): void;
  onClose(): void;
}

/**
 * Asks before a booking is cancelled: a cancelled booking never comes back. Keeping it
 * is the default answer (it takes the focus), so Enter or Escape lose nothing.
 */
export function CancelReservationDialog({
  reservation,
  tableName,
  pending,
  onConfirm,
  onClose,
}: CancelReservationDialogProps) {
  const t = useTranslate();
  const locale = useUiSettings((s) => s.locale);
  return (
    <Dialog
      title={t("billiard.res.cancelTitle")}
      onClose={onClose}
      size="sm"
      footer={
        <>
          <Button look="secondary" size="lg" data-autofocus onClick={onClose} data-testid="cancel-booking-keep">
            {t("billiard.res.keep")}
          </Button>
          <Button look="danger" size="lg" loading={pending} onClick={onConfirm} data-testid="cancel-booking-confirm">
            {t("billiard.res.cancelConfirm")}
          </Button>
        </>
      }
    >
      <p style={{ margin: 0 }} data-testid="cancel-booking-text">
        {fillPlaceholders(t("billiard.res.cancelBody"), {
          client: reservation.clientName,
          table: tableName,
          when: formatReservationRange(reservation.reservedFrom, reservation.reservedUntil, locale),
        })}
      </p>
    </Dialog>
  );
}
