import { useState } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button, Card, CentredSpinner, SectionHeader } from "../../shell/primitives";
import { useOperator } from "../../store/operator";
import type { Shift } from "../../store/records";
import { roleMay } from "../../store/staff-permissions";
import { CloseShiftDialog } from "./ShiftControl";
import { ZReportDialog } from "./ZReport";
import { shortTime, subunitsMoney, useShifts } from "./shift-views";
import "./shifts.css";

type Open = { kind: "none" } | { kind: "report"; shift: Shift } | { kind: "close"; shift: Shift };

/** The owner's list of shifts, each with its kept Z report; an open one can be closed from here. */
export function ShiftsTab({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const operator = useOperator();
  // Before anyone switched by PIN the terminal is the signed-in account's, which the shell allows in.
  const allowed = roleMay(operator?.role, "shifts.reports");
  const shifts = useShifts(businessId, allowed);
  const [open, setOpen] = useState<Open>({ kind: "none" });
  const close = () => setOpen({ kind: "none" });
  if (!allowed) {
    return (
      <Card>
        <p className="vb-shifts__empty" data-testid="shifts-forbidden">
          {t("shift.list.forbidden")}
        </p>
      </Card>
    );
  }
  const list = shifts.data ?? [];
  return (
    <Card className="vb-shifts" data-testid="shifts-tab">
      <SectionHeader title={t("shift.list.title")} description={t("shift.list.desc")} />
      {shifts.isLoading && <CentredSpinner />}
      {shifts.isError && (
        <p className="vb-shifts__empty" role="alert">
          {t("shift.list.loadFailed")}
        </p>
      )}
      {!shifts.isLoading && list.length === 0 && !shifts.isError && (
        <p className="vb-shifts__empty">{t("shift.list.empty")}</p>
      )}
      {list.length > 0 && (
        <table className="vb-shifts__table">
          <thead>
            <tr>
              <th>{t("shift.report.opened")}</th>
              <th>{t("shift.report.closed")}</th>
              <th>{t("shift.report.terminal")}</th>
              <th className="vb-num">{t("shift.report.expectedCash")}</th>
              <th className="vb-num">{t("shift.report.countedCash")}</th>
              <th className="vb-num">{t("shift.report.variance")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((s) => (
              <tr key={s.id} data-testid="shift-row">
                <td>
                  {shortTime(s.openedAt)}
                  {s.openedByName && <span className="vb-shifts__who"> · {s.openedByName}</span>}
                </td>
                <td>
                  {s.closedAt ? shortTime(s.closedAt) : t("shift.report.stillOpen")}
                  {s.closedByName && <span className="vb-shifts__who"> · {s.closedByName}</span>}
                </td>
                <td>{s.terminalId.slice(0, 8) || "—"}</td>
                <td className="vb-num">{s.figures ? subunitsMoney(s.figures.expectedCash, s.currency) : "—"}</td>
                <td className="vb-num">{s.countedCash === null ? "—" : subunitsMoney(s.countedCash, s.currency)}</td>
                <td
                  className={`vb-num${s.variance !== null && s.variance < 0 ? " vb-shifts__short" : ""}`}
                  data-testid="shift-row-variance"
                >
                  {s.variance === null ? "—" : subunitsMoney(s.variance, s.currency)}
                </td>
                <td className="vb-shifts__actions">
                  {s.closedAt ? (
                    <Button size="sm" look="ghost" onClick={() => setOpen({ kind: "report", shift: s })}>
                      {t("shift.list.report")}
                    </Button>
                  ) : (
                    <Button size="sm" look="ghost" onClick={() => setOpen({ kind: "close", shift: s })}>
                      {t("shift.list.close")}
                    </Button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {open.kind === "report" && <ZReportDialog businessId={businessId} shift={open.shift} onClose={close} />}
      {open.kind === "close" && (
        <CloseShiftDialog
          businessId={businessId}
          shift={open.shift}
          onClose={close}
          onClosed={(closed) => setOpen({ kind: "report", shift: closed })}
        />
      )}
    </Card>
  );
}
