import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button, Card, Dialog, Input, SectionHeader } from "../../shell/primitives";
import * as records from "../../store/records";
import type { LedgerPayment } from "../../store/records";
import { withApproval } from "../permission/approval";
import { runAction } from "../run-action";
import { hallCurrency, shortTime, subunitsMoney } from "./shift-views";
import "./shifts.css";

/** Every view of the ledger begins with the entity's name, so a pulled payment or refund reloads it. */
const paymentsKey = (businessId: string) => ["finance_transactions", businessId, "payments"] as const;

/**
 * The latest payments with Refund: the refund is a reversing expense row in this terminal's
 * shift; the payment stays as it was. Refunding is a manager's: anyone else is asked for a
 * manager's PIN on the spot, and the audit entry names both.
 */
export function PaymentsList({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const payments = useQuery({ queryKey: paymentsKey(businessId), queryFn: () => records.listPayments(businessId) });
  const [refunding, setRefunding] = useState<LedgerPayment | null>(null);
  const list = payments.data ?? [];
  const currency = hallCurrency();
  return (
    <Card className="vb-payments" data-testid="payments-list">
      <SectionHeader title={t("shift.payments.title")} description={t("shift.payments.desc")} />
      {list.length === 0 && <p className="vb-shifts__empty">{t("shift.payments.empty")}</p>}
      {list.length > 0 && (
        <table className="vb-shifts__table">
          <tbody>
            {list.map((p) => (
              <tr key={p.id} data-testid="payment-row">
                <td>{shortTime(p.createdAt)}</td>
                <td className="vb-payments__what">{p.description}</td>
                <td>{p.paymentMethod ? t(`payment.${p.paymentMethod}`) : "—"}</td>
                <td className="vb-num">{subunitsMoney(p.amountSubunits, currency)}</td>
                <td className="vb-shifts__actions">
                  {p.refundedBy ? (
                    <span className="vb-shifts__who" data-testid="payment-refunded">
                      {t("shift.payments.refunded")}
                    </span>
                  ) : (
                    <Button size="sm" look="ghost" onClick={() => setRefunding(p)} data-testid="payment-refund">
                      {t("shift.payments.refund")}
                    </Button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {refunding && <RefundDialog businessId={businessId} payment={refunding} onClose={() => setRefunding(null)} />}
    </Card>
  );
}

function RefundDialog({
  businessId,
  payment,
  onClose,
}: {
  businessId: string;
  payment: LedgerPayment;
  onClose: () => void;
}) {
  const t = useTranslate();
  const cache = useQueryClient();
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const reload = () =>
    Promise.all([
      cache.invalidateQueries({ queryKey: ["finance_transactions", businessId] }),
      cache.invalidateQueries({ queryKey: ["shifts", businessId] }),
      cache.invalidateQueries({ queryKey: ["audit_log", businessId] }),
    ]);
  const submit = async () => {
    setBusy(true);
    await runAction({
      work: async () => {
        const done = await withApproval("payments.refund", () => records.refundPayment(payment.id, reason), {
          payment: payment.id,
        });
        return done === undefined ? null : t("shift.refund.done");
      },
      reload,
      onSuccess: onClose,
    });
    setBusy(false);
  };
  return (
    <Dialog
      title={t("shift.refund.title")}
      onClose={onClose}
      size="sm"
      footer={
        <>
          <Button look="secondary" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button look="danger" onClick={() => void submit()} loading={busy} data-testid="refund-confirm">
            {t("shift.refund.confirm")}
          </Button>
        </>
      }
    >
      <p className="vb-payments__what">
        {payment.description} · {subunitsMoney(payment.amountSubunits, hallCurrency())}
      </p>
      <Input
        label={t("shift.refund.reason")}
        value={reason}
        maxLength={500}
        onChange={(e) => setReason(e.target.value)}
        data-autofocus
        data-testid="refund-reason"
      />
    </Dialog>
  );
}
