import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog } from "../../shell/primitives";
import type { Shift, ShiftFigures } from "../../store/records";
import { printPage } from "./print-page";
import { shortTime, subunitsMoney, useShiftFigures } from "./shift-views";
import "./shifts.css";

interface FigureLine {
  key: string;
  amount: number;
  count?: number;
  strong?: boolean;
  /** A shortfall: shown in the warning colour. */
  short?: boolean;
  testId?: string;
}

/** The lines of a Z report: the till's cash first, then the other payments and what was sold. */
export function reportLines(openingCash: number, f: ShiftFigures, counted: number | null): FigureLine[][] {
  const cash: FigureLine[] = [
    { key: "shift.report.openingCash", amount: openingCash },
    { key: "shift.report.cashSales", amount: f.cashSales },
    { key: "shift.report.cashRefunds", amount: -f.cashRefunds },
    { key: "shift.report.expectedCash", amount: f.expectedCash, strong: true, testId: "z-expected" },
  ];
  if (counted !== null) {
    cash.push(
      { key: "shift.report.countedCash", amount: counted, strong: true, testId: "z-counted" },
      {
        key: "shift.report.variance",
        amount: counted - f.expectedCash,
        strong: true,
        short: counted < f.expectedCash,
        testId: "z-variance",
      },
    );
  }
  const other: FigureLine[] = [
    { key: "shift.report.cardSales", amount: f.cardSales },
    { key: "shift.report.accountSales", amount: f.accountSales },
    { key: "shift.report.refunds", amount: f.refunds, count: f.refundsCount },
  ];
  const sold: FigureLine[] = [
    { key: "shift.report.games", amount: f.gamesAmount, count: f.gamesCount },
    { key: "shift.report.bar", amount: f.barAmount, count: f.barCount },
  ];
  return [cash, other, sold];
}

/** A report's figures as a list of labelled amounts, in minor units of `currency`. */
export function FigureList({
  lines,
  currency,
  varianceTestId = "z-variance",
}: {
  lines: FigureLine[][];
  currency: string;
  /** The close dialog's variance is the close's own (before the report exists). */
  varianceTestId?: string;
}) {
  const t = useTranslate();
  return (
    <div className="vb-zreport__figures">
      {lines.map((group, i) => (
        <dl key={i} className="vb-zreport__group">
          {group.map((line) => (
            <div
              key={line.key}
              className={`vb-zreport__line${line.strong ? " vb-zreport__line--strong" : ""}${line.short ? " vb-zreport__line--short" : ""}`}
            >
              <dt>{fillPlaceholders(t(line.key), { count: line.count ?? 0 })}</dt>
              <dd data-testid={line.testId === "z-variance" ? varianceTestId : line.testId}>
                {subunitsMoney(line.amount, currency)}
              </dd>
            </div>
          ))}
        </dl>
      ))}
    </div>
  );
}

/** A shift's report as it was kept at its close (or, while open, its opening alone). */
export function ZReport({ shift }: { shift: Shift }) {
  const t = useTranslate();
  const by = (name: string | null) => (name ? ` ${fillPlaceholders(t("shift.report.by"), { name })}` : "");
  return (
    <section className="vb-zreport" data-testid="z-report" aria-label={t("shift.report.title")}>
      <h3 className="vb-zreport__title">{t("shift.report.title")}</h3>
      <dl className="vb-zreport__meta">
        <div>
          <dt>{t("shift.report.opened")}</dt>
          <dd>
            {shortTime(shift.openedAt)}
            {by(shift.openedByName)}
          </dd>
        </div>
        <div>
          <dt>{t("shift.report.closed")}</dt>
          <dd>
            {shift.closedAt ? `${shortTime(shift.closedAt)}${by(shift.closedByName)}` : t("shift.report.stillOpen")}
          </dd>
        </div>
        <div>
          <dt>{t("shift.report.terminal")}</dt>
          <dd>{shift.terminalId.slice(0, 8) || "—"}</dd>
        </div>
      </dl>
      {shift.figures && (
        <FigureList
          lines={reportLines(shift.openingCash, shift.figures, shift.countedCash)}
          currency={shift.currency}
        />
      )}
    </section>
  );
}

/**
 * The report in a dialog with Print: the page prints the report alone (print CSS), through
 * the system's print dialog, which also saves it as a PDF.
 */
export function ZReportDialog({
  businessId,
  shift,
  onClose,
}: {
  businessId: string;
  shift: Shift;
  onClose: () => void;
}) {
  const t = useTranslate();
  // A terminal that was offline may hand in payments of the shift after another one closed it:
  // the report stays as closed, and says so.
  const live = useShiftFigures(businessId, shift.id);
  const late = shift.figures !== null && live.data !== undefined && !sameFigures(shift.figures, live.data);
  return (
    <Dialog
      title={t("shift.report.title")}
      onClose={onClose}
      className="vb-zreport-dialog"
      footer={
        <>
          <Button look="secondary" onClick={onClose}>
            {t("common.close")}
          </Button>
          <Button onClick={() => void printPage()} data-testid="z-print">
            {t("shift.report.print")}
          </Button>
        </>
      }
    >
      <ZReport shift={shift} />
      {late && (
        <p className="vb-zreport__late" role="note" data-testid="z-late">
          {t("shift.report.lateChanges")}
        </p>
      )}
    </Dialog>
  );
}

function sameFigures(a: ShiftFigures, b: ShiftFigures): boolean {
  return (Object.keys(a) as (keyof ShiftFigures)[]).every((k) => a[k] === b[k]);
}
