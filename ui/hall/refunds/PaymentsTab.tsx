// The latest payments with their refunds: cancelling a paid game adds a reversing expense in this
// terminal's open shift and leaves the payment as it was. A refund is a manager's; anyone else is
// asked for an approver's PIN first. A payment refunded on another terminal a second ago is
// refused by the write itself, never reversed twice.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { failureText } from "../../invoke";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Card, Dialog, Input, SectionHeader } from "../../shell/primitives";
import * as records from "../../store/records";
import type { LedgerPayment } from "../../store/records";
import { withApproval } from "../permission/approval";
import { runAction } from "../run-action";
import { hallCurrency, shiftsKey, shortTime, subunitsMoney } from "../shifts/shift-views";
import "../permission/permission.css";

const paymentsKey = (businessId: string) => ["finance_transactions", businessId, "payments"] as const;

export function PaymentsTab({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const cache = useQueryClient();
  const payments = useQuery({ queryKey: paymentsKey(businessId), queryFn: () => records.listPayments(businessId) });
  const [refunding, setRefunding] = useState<LedgerPayment | null>(null);
  const currency = hallCurrency();
  const list = payments.data ?? [];
  const reload = () =>
    Promise.all([
      cache.invalidateQueries({ queryKey: ["finance_transactions"] }),
      cache.invalidateQueries({ queryKey: shiftsKey(businessId) }),
    ]);
  return (
    <Card className="vb-payments" data-testid="payments-tab">
      <SectionHeader title={t("staff.refund.title")} description={t("staff.refund.description")} />
      {list.length === 0 ? (
        <p className="vb-payments__empty">{payments.isLoading ? "…" : t("staff.refund.empty")}</p>
      ) : (
        <ul className="vb-payments__list">
          {list.map((p) => (
            <li key={p.id} className="vb-payments__row" data-testid="payment-row" data-payment={p.id}>
              <span className="vb-payments__when">{shortTime(p.createdAt)}</span>
              <span className="vb-payments__what" title={p.description}>
                {p.description || p.category}
              </span>
              <span className="vb-payments__method">
                {p.paymentMethod ? t(`billiard.payMethod.${p.paymentMethod}`) : "—"}
              </span>
              <span className="vb-payments__amount">{subunitsMoney(p.amountSubunits, currency)}</span>
              {p.refundedBy ? (
                <span className="vb-payments__refunded" data-testid="payment-refunded">
                  {t("staff.refund.done")}
                </span>
              ) : (
                <Button look="secondary" size="sm" onClick={() => setRefunding(p)} data-testid="payment-refund">
                  {t("staff.refund.button")}
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
      {/* A payment refunded meanwhile (here or on another terminal) closes its dialog. */}
      {refunding && !list.find((p) => p.id === refunding.id)?.refundedBy && (
        <RefundDialog payment={refunding} currency={currency} reload={reload} onClose={() => setRefunding(null)} />
      )}
    </Card>
  );
}

function RefundDialog({
  payment,
  currency,
  reload,
  onClose,
}: {
  payment: LedgerPayment;
  currency: string;
  reload: () => Promise<unknown>;
  onClose: () => void;
}) {
  const t = useTranslate();
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const amount = subunitsMoney(payment.amountSubunits, currency);
  const refund = async () => {
    setBusy(true);
    try {
      await withApproval(
        "payments.refund",
        () =>
          runAction({
            work: async () => {
              await records.refundPayment(payment.id, reason);
              return t("staff.refund.saved");
            },
            reload,
            reloadOnFailure: true,
            onSuccess: onClose,
            failure: (error) => fillPlaceholders(t("staff.refund.failed"), { error: failureText(error) }),
          }),
        { incomeId: payment.id, amountSubunits: payment.amountSubunits },
      );
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t("staff.refund.title")}
      size="sm"
      onClose={onClose}
      footer={
        <>
          <Button look="secondary" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button
            look="danger"
            loading={busy}
            disabled={reason.trim() === ""}
            onClick={() => void refund()}
            data-testid="refund-confirm"
          >
            {fillPlaceholders(t("staff.refund.confirm"), { amount })}
          </Button>
        </>
      }
    >
      <p className="vb-payments__what">{payment.description || payment.category}</p>
      <Input
        label={t("staff.refund.reason")}
        value={reason}
        maxLength={500}
        onChange={(e) => setReason(e.target.value)}
        data-autofocus
        data-testid="refund-reason"
      />
    </Dialog>
  );
}
