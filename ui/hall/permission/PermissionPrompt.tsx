// The prompt for an approver's PIN, drawn over whatever asked for it; mounted once per page.
import { useStore } from "zustand";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { PinPad } from "../../shell/PinPad";
import { Dialog } from "../../shell/primitives";
import { useOperator } from "../../store/operator";
import { useRoster } from "../../store/staff-roster";
import { approvalStore, approversAmong, settleApproval } from "./approval";

export function PermissionPrompt() {
  const t = useTranslate();
  const pending = useStore(approvalStore, (s) => s.pending);
  const operator = useOperator();
  const roster = useRoster();
  if (!pending) return null;
  const approvers = approversAmong(roster, pending.permission);
  const hint = fillPlaceholders(t("staff.approve.hint"), {
    name: operator?.name ?? "—",
    action: t(`staff.action.${pending.permission}`),
  });
  return (
    <Dialog title={t("staff.approve.title")} size="sm" onClose={() => settleApproval(null)}>
      <div data-testid="approval-prompt" data-permission={pending.permission}>
        {approvers.length === 0 ? (
          <p className="vb-pinpad__hint" data-testid="approval-nobody">
            {hint} {t("staff.approve.nobody")}
          </p>
        ) : (
          <PinPad members={approvers} hint={hint} onMatched={(m) => settleApproval(m)} />
        )}
      </div>
    </Dialog>
  );
}
