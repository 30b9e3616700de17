// A part of a screen that only some roles may use: drawn as it is for them, and behind a button
// asking for an approver's PIN for anyone else; an approval holds while the part stays on screen.
import { useState, type ReactNode } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button, Card, SectionHeader } from "../../shell/primitives";
import { useOperator } from "../../store/operator";
import { roleMay, type Permission } from "../../store/staff-permissions";
import { requestApproval } from "./approval";

export function RequirePermission({
  permission,
  title,
  children,
}: {
  permission: Permission;
  title: string;
  children: ReactNode;
}) {
  const t = useTranslate();
  const operator = useOperator();
  const [approvedFor, setApprovedFor] = useState<string | null>(null);
  // A person switching in at the terminal starts without the approval given to the one before.
  if (roleMay(operator?.role, permission) || (approvedFor !== null && approvedFor === operator?.userId))
    return <>{children}</>;
  return (
    <Card data-testid={`locked-${permission}`}>
      <SectionHeader title={title} description={t(`staff.action.${permission}`)} />
      <Button
        look="secondary"
        fullWidth
        onClick={() =>
          void requestApproval(permission).then((a) => {
            if (a) setApprovedFor(a.operator?.userId ?? null);
          })
        }
      >
        {t("staff.approve.unlock")}
      </Button>
    </Card>
  );
}
