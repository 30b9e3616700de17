import { useState } from "react";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog, Input } from "../../shell/primitives";
import * as records from "../../store/records";
import type { Shift } from "../../store/records";
import { runAction } from "../run-action";
import { FigureList, reportLines, ZReportDialog } from "./ZReport";
import {
  cashSubunits,
  hallCurrency,
  shortTime,
  useCurrentShift,
  useReloadShifts,
  useShiftFigures,
} from "./shift-views";
import "./shifts.css";

type Open = { kind: "none" } | { kind: "open" } | { kind: "close"; shift: Shift } | { kind: "report"; shift: Shift };

/**
 * This terminal's till on the tables tab: the open shift with Close shift, or Open
 * shift; closing shows the expected and counted cash before it is confirmed, then the
 * Z report.
 */
export function ShiftControl({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const current = useCurrentShift(businessId);
  const [open, setOpen] = useState<Open>({ kind: "none" });
  const close = () => setOpen({ kind: "none" });
  const shift = current.data ?? null;
  return (
    <div className="vb-shift-control" data-testid="shift-control">
      <span className="vb-shift-control__state" data-testid="shift-state">
        {shift
          ? fillPlaceholders(t("shift.control.open"), {
              time: shortTime(shift.openedAt),
              name: shift.openedByName ?? "—",
            })
          : t("shift.control.none")}
      </span>
      {shift ? (
        <Button size="md" look="secondary" onClick={() => setOpen({ kind: "close", shift })} data-testid="shift-close">
          {t("shift.control.closeButton")}
        </Button>
      ) : (
        <Button size="md" look="secondary" onClick={() => setOpen({ kind: "open" })} data-testid="shift-open">
          {t("shift.control.openButton")}
        </Button>
      )}
      {open.kind === "open" && <OpenShiftDialog businessId={businessId} onClose={close} />}
      {open.kind === "close" && (
        <CloseShiftDialog
          businessId={businessId}
          shift={open.shift}
          onClose={close}
          onClosed={(closed) => setOpen({ kind: "report", shift: closed })}
        />
      )}
      {open.kind === "report" && <ZReportDialog businessId={businessId} shift={open.shift} onClose={close} />}
    </div>
  );
}

export function OpenShiftDialog({ businessId, onClose }: { businessId: string; onClose: () => void }) {
  const t = useTranslate();
  const reload = useReloadShifts(businessId);
  const [cash, setCash] = useState("");
  const [busy, setBusy] = useState(false);
  const amount = cashSubunits(cash === "" ? "0" : cash);
  const submit = async () => {
    if (amount === null) return;
    setBusy(true);
    await runAction({
      work: async () => {
        await records.openShift(amount, businessId);
        return t("shift.open.done");
      },
      reload,
      onSuccess: onClose,
    });
    setBusy(false);
  };
  return (
    <Dialog
      title={t("shift.open.title")}
      onClose={onClose}
      size="sm"
      footer={
        <>
          <Button look="secondary" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button
            onClick={() => void submit()}
            loading={busy}
            disabled={amount === null}
            data-testid="shift-open-confirm"
          >
            {t("shift.open.confirm")}
          </Button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Input
          label={t("shift.open.cash")}
          hint={t("shift.open.cashHint")}
          error={amount === null ? t("shift.cashInvalid") : null}
          inputMode="decimal"
          value={cash}
          placeholder="0"
          onChange={(e) => setCash(e.target.value)}
          data-autofocus
          data-testid="shift-opening-cash"
        />
      </form>
    </Dialog>
  );
}

/**
 * Closing a shift: the counted cash typed in, with the expected cash, the variance and
 * the totals shown before the close is confirmed. Any terminal may close any open shift
 * (one whose terminal is gone), so a shift never stays open for want of a button.
 */
export function CloseShiftDialog({
  businessId,
  shift,
  onClose,
  onClosed,
}: {
  businessId: string;
  shift: Shift;
  onClose: () => void;
  onClosed: (closed: Shift) => void;
}) {
  const t = useTranslate();
  const reload = useReloadShifts(businessId);
  const figures = useShiftFigures(businessId, shift.id);
  const [cash, setCash] = useState("");
  const [busy, setBusy] = useState(false);
  const counted = cashSubunits(cash);
  const currency = shift.currency || hallCurrency();
  const submit = async () => {
    if (counted === null) return;
    setBusy(true);
    let closed: Shift | null = null;
    await runAction({
      work: async () => {
        closed = await records.closeShift(counted, shift.id);
        return t("shift.close.done");
      },
      reload,
      onSuccess: () => {
        if (closed) onClosed(closed);
      },
    });
    setBusy(false);
  };
  return (
    <Dialog
      title={t("shift.close.title")}
      onClose={onClose}
      footer={
        <>
          <Button look="secondary" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button
            onClick={() => void submit()}
            loading={busy}
            disabled={counted === null || figures.data === undefined}
            data-testid="shift-close-confirm"
          >
            {t("shift.close.confirm")}
          </Button>
        </>
      }
    >
      <form
        className="vb-shift-close"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Input
          label={t("shift.close.counted")}
          hint={t("shift.close.countedHint")}
          error={cash !== "" && counted === null ? t("shift.cashInvalid") : null}
          inputMode="decimal"
          value={cash}
          onChange={(e) => setCash(e.target.value)}
          data-autofocus
          data-testid="shift-counted-cash"
        />
        {figures.data && (
          <FigureList
            lines={reportLines(shift.openingCash, figures.data, counted)}
            currency={currency}
            varianceTestId="shift-variance"
          />
        )}
      </form>
    </Dialog>
  );
}
