import { useState } from "react";
import { now } from "../../shell/clock";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog, Input } from "../../shell/primitives";
import type { BilliardReservation, BilliardTable, BilliardTariff, NewSession } from "../../store/records";
import { clockTime } from "../tables/next-booking";
import { formatMoney } from "../money";
import { MAX_TARIFF_MINUTES, sortTariffs, tariffLabelParts } from "../tariffs/tariff-rules";
import { showToast } from "../../shell/toasts";
import { currentFactor } from "./timer";
import {
  initialStartChoice,
  NO_TARIFF,
  offersCalcTariff,
  startConfirmPrice,
  startInputFromChoice,
  UNLIMITED,
  untimeableChoice,
  type StartChoice,
  type StartPrefill,
} from "./start-dialog";

interface StartSessionDialogProps {
  table: BilliardTable;
  tariffs: readonly BilliardTariff[];
  prefill: StartPrefill | null;
  /** A booking of this table that a game started now would run into within the hour. */
  booking?: Pick<BilliardReservation, "clientName" | "reservedFrom"> | null;
  pending: boolean;
  onStart(input: Omit<NewSession, "businessId">): void;
  onClose(): void;
}

/** One choice of a radio list drawn as a large tappable row. */
function ChoiceRow({
  name,
  value,
  checked,
  onChange,
  title,
  detail,
  aside,
}: {
  name: string;
  value: string;
  checked: boolean;
  onChange(value: string): void;
  title: string;
  detail?: string | null;
  aside?: string | null;
}) {
  return (
    <label className={`vb-choice${checked ? " vb-choice--checked" : ""}`}>
      <input type="radio" name={name} value={value} checked={checked} onChange={() => onChange(value)} />
      <span className="vb-choice__text">
        <span className="vb-choice__title">{title}</span>
        {detail && <span className="vb-choice__detail">{detail}</span>}
      </span>
      {aside && <span className="vb-choice__aside">{aside}</span>}
    </label>
  );
}

/**
 * The start-game dialog. The page mounts it afresh (keyed by table and prefill)
 * each time it opens, which sets the initial choices.
 */
export function StartSessionDialog({
  table,
  tariffs,
  prefill,
  booking = null,
  pending,
  onStart,
  onClose,
}: StartSessionDialogProps) {
  const t = useTranslate();
  const sorted = sortTariffs(tariffs);
  const [choice, setChoice] = useState<StartChoice>(() => initialStartChoice(tariffs, prefill));
  const set = (patch: Partial<StartChoice>) => setChoice((c) => ({ ...c, ...patch }));
  const price = startConfirmPrice(choice, tariffs, { tableType: table.type, factor: currentFactor(), now: now() });
  // Beside a booking due within the hour the button says that the start goes ahead all the same.
  const startText = t(booking ? "billiard.sessionStart.startAnyway" : "billiard.sessionStart.startBtn");
  const confirmText = price === null ? startText : `${startText} — ${formatMoney(price)}`;

  const confirm = () => {
    if (untimeableChoice(choice, tariffs)) {
      showToast("error", fillPlaceholders(t("billiard.tariff.minutesRange"), { max: MAX_TARIFF_MINUTES }));
      return;
    }
    onStart(startInputFromChoice(table.id, choice, tariffs, now()));
  };

  return (
    <Dialog
      title={fillPlaceholders(t("billiard.sessionStart.title"), { tableName: table.name })}
      onClose={onClose}
      footer={
        <>
          <Button look="secondary" size="lg" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button size="lg" loading={pending} onClick={confirm} data-testid="start-confirm">
            {confirmText}
          </Button>
        </>
      }
    >
      {booking && (
        <p className="vb-notice vb-notice--warning vb-booking-clash" role="alert" data-testid="start-booking-clash">
          {fillPlaceholders(t("billiard.sessionStart.bookedSoon"), {
            name: booking.clientName,
            time: clockTime(booking.reservedFrom),
          })}
        </p>
      )}
      <fieldset className="vb-choices">
        <legend className="vb-field__label">{t("billiard.sessionStart.selectDuration")}</legend>
        {sorted.map((tariff) => {
          const { duration, name } = tariffLabelParts(tariff, t);
          return (
            <ChoiceRow
              key={tariff.id}
              name="duration"
              value={tariff.id}
              checked={choice.duration === tariff.id}
              onChange={(duration) => set({ duration })}
              title={duration}
              detail={name}
              aside={formatMoney(tariff.price)}
            />
          );
        })}
        <ChoiceRow
          name="duration"
          value={UNLIMITED}
          checked={choice.duration === UNLIMITED}
          onChange={(duration) => set({ duration })}
          title={t("billiard.sessionStart.unlimited")}
          detail={t("billiard.sessionStart.manualEnd")}
        />
      </fieldset>
      {offersCalcTariff(choice, tariffs) && (
        <fieldset className="vb-choices vb-choices--compact">
          <legend className="vb-field__label">{t("billiard.sessionStart.tariffForCalc")}</legend>
          <ChoiceRow
            name="calc"
            value={NO_TARIFF}
            checked={choice.calcTariff === NO_TARIFF}
            onChange={(calcTariff) => set({ calcTariff })}
            title={t("billiard.sessionStart.noTariff")}
            detail={t("billiard.sessionStart.manualPrice")}
          />
          {sorted.map((tariff) => (
            <ChoiceRow
              key={tariff.id}
              name="calc"
              value={tariff.id}
              checked={choice.calcTariff === tariff.id}
              onChange={(calcTariff) => set({ calcTariff })}
              title={tariffLabelParts(tariff, t).duration}
              detail={tariffLabelParts(tariff, t).name}
              aside={formatMoney(tariff.price)}
            />
          ))}
        </fieldset>
      )}
      <Input
        label={t("billiard.sessionStart.noteLabel")}
        placeholder={t("billiard.sessionStart.notePlaceholder")}
        value={choice.note}
        onChange={(e) => set({ note: e.target.value })}
        size="lg"
      />
    </Dialog>
  );
}
