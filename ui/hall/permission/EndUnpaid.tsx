// "End without payment" in the end dialog: a manager's decision (a complaint, a house game) with
// its reason; anyone else is asked for an approver's PIN first. A game with items on its tab is
// not offered it: the items would stay on a tab nobody could pay any more.
import { useState } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button, Input } from "../../shell/primitives";
import { requestApproval, type Approval } from "./approval";
import "./permission.css";

export function EndUnpaid({
  sessionId,
  tableId,
  hasItems,
  pending,
  onEndUnpaid,
}: {
  sessionId: string;
  tableId: string;
  hasItems: boolean;
  pending: boolean;
  onEndUnpaid(reason: string, approval: Approval): void;
}) {
  const t = useTranslate();
  const [open, setOpen] = useState(false);
  const [reason, setReason] = useState("");
  const [asking, setAsking] = useState(false);
  if (hasItems) return null;
  if (!open)
    return (
      <Button look="ghost" onClick={() => setOpen(true)} data-testid="end-unpaid-open">
        {t("staff.unpaid.open")}
      </Button>
    );
  const confirm = async () => {
    setAsking(true);
    const approval = await requestApproval("games.end_unpaid", { tableId, sessionId }).finally(() => setAsking(false));
    if (approval) onEndUnpaid(reason.trim(), approval);
  };
  return (
    <div className="vb-end-unpaid" data-testid="end-unpaid">
      <Input
        label={t("staff.unpaid.reason")}
        value={reason}
        maxLength={500}
        onChange={(e) => setReason(e.target.value)}
        data-testid="end-unpaid-reason"
      />
      <Button
        look="danger"
        loading={pending || asking}
        disabled={reason.trim() === ""}
        onClick={() => void confirm()}
        data-testid="end-unpaid-confirm"
      >
        {t("staff.unpaid.confirm")}
      </Button>
    </div>
  );
}
