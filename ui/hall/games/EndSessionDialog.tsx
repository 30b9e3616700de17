import { useCallback, useRef, useState, useSyncExternalStore } from "react";
import { now, subscribeTick } from "../../shell/clock";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog, Input } from "../../shell/primitives";
import { subunitFactor } from "../../store/money-units";
import type { BilliardSession, BilliardTable, BilliardTariff, PaymentMethod, SessionEnd } from "../../store/records";
import { recordSyncHooks } from "../../store/sync-hooks";
import { formatMoney } from "../money";
import { requestApproval, type Approval } from "../permission/approval";
import { amountOverridden } from "../permission/overrides";
import { EndUnpaid } from "../permission/EndUnpaid";
import { elapsedMinutes, formatDuration } from "../time";
import { BillLines, billMoney } from "./BillLines";
import { checkoutTotalSubunits, EMPTY_TAB, EndDialogTab, type GameTabAtEnd } from "../bar/EndDialogTab";
import type { TabAsShown } from "../../store/records";
import {
  endBill,
  endConfirmAmount,
  endInputFromFields,
  initialEndFields,
  PAYMENT_METHODS,
  sessionTariff,
  type EndDialogFields,
} from "./end-dialog";
import "./billing.css";

/** The dialog's duration line moves on every five seconds, from the hall's one tick. */
const REDRAW_MS = 5000;

function useFiveSecondNow(): number {
  const at = useRef(now());
  const subscribe = useCallback(
    (changed: () => void) =>
      subscribeTick(() => {
        const next = now();
        if (next - at.current >= REDRAW_MS) {
          at.current = next;
          changed();
        }
      }),
    [],
  );
  return useSyncExternalStore(subscribe, () => at.current);
}

interface EndSessionDialogProps {
  table: BilliardTable;
  session: BilliardSession;
  tariffs: readonly BilliardTariff[];
  pending: boolean;
  /** Shows the message itself when the amount is missing; the dialog stays open. */
  /** `tab` is the game's tab as shown, which the payment sells with the time. */
  onEnd(end: Omit<SessionEnd, "businessId" | "tableName">, tab: TabAsShown, approval?: Approval): void;
  onAmountMissing(messageKey: string): void;
  onClose(): void;
  /** The game's tab as loaded; without one the game is paid as having none (a tab found then refuses it). */
  tab?: GameTabAtEnd;
  /** Ends the game without payment, for the reason given; offered only when given. */
  onEndUnpaid?(durationMinutes: number, reason: string, approval: Approval): void;
}

/**
 * The end-game dialog. The page mounts it afresh for each session start and tariff
 * (its key), which fills the amount once; time passing never refills it.
 */
export function EndSessionDialog({
  table,
  session,
  tariffs,
  pending,
  onEnd,
  onAmountMissing,
  onClose,
  tab = EMPTY_TAB,
  onEndUnpaid,
}: EndSessionDialogProps) {
  const t = useTranslate();
  const at = useFiveSecondNow();
  const tariff = sessionTariff(session, tariffs);
  // The bill as of opening: the amount is filled from it, it is shown, and the end keeps it.
  const [bill] = useState(() =>
    endBill(session, tariff, now(), { tableType: table.type, factor: subunitFactor(recordSyncHooks().currency()) }),
  );
  const [fields, setFields] = useState<EndDialogFields>(() =>
    initialEndFields(session, tariff, now(), { tableType: table.type, factor: bill?.factor ?? 100 }),
  );
  // What the bill suggested: taking another amount needs the right to override it.
  const [suggested] = useState(fields.amount);
  const [asking, setAsking] = useState(false);
  const set = (patch: Partial<EndDialogFields>) => setFields((f) => ({ ...f, ...patch }));
  const shownAmount = endConfirmAmount(fields.amount);
  const billFactor = subunitFactor(recordSyncHooks().currency());
  // With items on the tab, the one total of time and bar, to the minor unit.
  const payable =
    tab.barSubunits > 0
      ? billMoney(checkoutTotalSubunits(shownAmount, tab.barSubunits, billFactor), billFactor)
      : shownAmount === null
        ? null
        : formatMoney(shownAmount);
  const amountId = "vb-end-amount";

  const confirm = async () => {
    // Checked in the minor units the ledger will store, the business's currency's own.
    const factor = subunitFactor(recordSyncHooks().currency());
    const result = endInputFromFields(session.startedAt, fields, now(), factor, bill);
    // The tab is paid as it is shown; until it has loaded there is nothing to confirm.
    if (!tab.shown) return;
    const shownTab = tab.shown;
    if (!result.ok) {
      onAmountMissing(result.messageKey);
      document.getElementById(amountId)?.focus();
      return;
    }
    let approval: Approval | undefined;
    if (amountOverridden(suggested, result.end.amount, factor)) {
      setAsking(true);
      const given = await requestApproval("bills.override", {
        tableId: table.id,
        sessionId: session.id,
        before: suggested,
        after: fields.amount,
      }).finally(() => setAsking(false));
      // Refused: the game goes on and the amount stays as typed.
      if (!given) return;
      approval = given;
    }
    if (approval) onEnd(result.end, shownTab, approval);
    else onEnd(result.end, shownTab);
  };

  return (
    <Dialog
      title={fillPlaceholders(t("billiard.sessionEnd.title"), { tableName: table.name })}
      onClose={onClose}
      footer={
        <>
          <Button look="secondary" size="lg" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button
            look="primary"
            size="lg"
            loading={pending || asking}
            disabled={!tab.shown}
            onClick={() => void confirm()}
            data-testid="end-confirm"
          >
            {payable === null
              ? t("billiard.sessionEnd.acceptPayment")
              : `${t("billiard.sessionEnd.acceptPayment")} ${payable}`}
          </Button>
        </>
      }
    >
      <div className="vb-end-summary">
        <span className="vb-end-summary__label">{t("billiard.sessionEnd.duration")}</span>
        <span className="vb-end-summary__value" data-testid="end-duration">
          {formatDuration(Math.max(0, elapsedMinutes(session.startedAt, at)), t)}
        </span>
      </div>
      {session.isUnlimited && tariff && (
        <p className="vb-hint-line">
          {fillPlaceholders(t("billiard.sessionEnd.tariffHint"), {
            duration: formatDuration(tariff.durationMinutes, t),
            price: formatMoney(tariff.price),
          })}
        </p>
      )}
      {bill && bill.lines.length > 0 && <BillLines bill={bill} />}
      <Input
        id={amountId}
        label={t("billiard.sessionEnd.amountLabel")}
        type="number"
        inputMode="decimal"
        min={0}
        step="any"
        size="lg"
        value={fields.amount}
        onChange={(e) => set({ amount: e.target.value })}
        data-autofocus
        className="vb-amount-field"
      />
      <EndDialogTab tab={tab} timeAmount={shownAmount} />
      <fieldset className="vb-segmented" aria-label={t("billiard.sessionEnd.paymentMethodLabel")}>
        <legend className="vb-field__label">{t("billiard.sessionEnd.paymentMethodLabel")}</legend>
        <div className="vb-segmented__options">
          {PAYMENT_METHODS.map((method: PaymentMethod) => (
            <label
              key={method}
              className={`vb-segmented__option${fields.paymentMethod === method ? " vb-segmented__option--on" : ""}`}
            >
              <input
                type="radio"
                name="payment"
                value={method}
                checked={fields.paymentMethod === method}
                onChange={() => set({ paymentMethod: method })}
              />
              <span>{t(`billiard.payMethod.${method}`)}</span>
            </label>
          ))}
        </div>
      </fieldset>
      <Input
        label={t("billiard.sessionEnd.noteLabel")}
        value={fields.note}
        onChange={(e) => set({ note: e.target.value })}
        size="lg"
      />
      {onEndUnpaid && (
        <EndUnpaid
          sessionId={session.id}
          tableId={table.id}
          hasItems={tab.barSubunits > 0}
          pending={pending}
          onEndUnpaid={(reason, approval) =>
            onEndUnpaid(Math.max(0, Math.floor(elapsedMinutes(session.startedAt, now()))), reason, approval)
          }
        />
      )}
    </Dialog>
  );
}
