import { languageTag, useTranslate, type Translate } from "../../shell/i18n";
import { useUiSettings } from "../../shell/ui-settings";
import type { BillLine, StoredBill } from "../../store/records-billing";
import { displayCurrency } from "../money";
import { formatDuration } from "../time";
import { tableTypeLabel } from "../tables/table-rules";

// The itemised bill as the end dialog and History show it: a line per stretch, its
// start, minutes and amount, and the total. Amounts are shown to the minor unit (the
// card rounds to whole units), so the lines visibly add up to the total.

const formats = new Map<number, Intl.NumberFormat>();

/** An amount of minor units as text, with the currency's decimals where it has some. */
export function billMoney(minor: number, factor: number): string {
  const digits = factor === 1 ? 0 : factor === 1000 ? 3 : 2;
  let format = formats.get(digits);
  if (!format) {
    format = new Intl.NumberFormat("ru-RU", {
      style: "currency",
      currency: displayCurrency,
      minimumFractionDigits: 0,
      maximumFractionDigits: digits,
    });
    formats.set(digits, format);
  }
  return format.format(minor / factor || 0);
}

/** A line's start as the interface's language writes clock times, whatever language the system runs in. */
function clockTime(iso: string, locale: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "—";
  const options = { hour: "2-digit", minute: "2-digit" } as const;
  try {
    return d.toLocaleTimeString(languageTag(locale), options);
  } catch {
    return d.toLocaleTimeString("en", options);
  }
}

/** What a line is, in words: its kind, its rate window or table type, and when it starts. */
export function billLineText(
  line: BillLine,
  t: Translate,
  showType: boolean,
  locale: string = useUiSettings.getState().locale,
): string {
  const kind =
    line.kind === "overtime" && !line.billed ? t("billiard.bill.overtimeFree") : t(`billiard.bill.${line.kind}`);
  const parts = [kind];
  if (line.window) parts.push(line.window);
  else if (showType && line.tableType && line.kind !== "pause") parts.push(tableTypeLabel(line.tableType, t));
  return `${parts.join(" · ")} · ${clockTime(line.from, locale)}`;
}

export function BillLines({ bill, testId = "bill-lines" }: { bill: StoredBill; testId?: string }) {
  const t = useTranslate();
  const locale = useUiSettings((s) => s.locale);
  // The table type is named only when the game moved between types.
  const showType = new Set(bill.lines.filter((l) => l.kind !== "pause").map((l) => l.tableType)).size > 1;
  return (
    <div className="vb-bill" data-testid={testId} aria-label={t("billiard.bill.title")}>
      {bill.lines.map((line, i) => (
        <div
          key={i}
          className={`vb-bill__line${line.amount === 0 && !line.billed ? " vb-bill__line--free" : ""}`}
          data-kind={line.kind}
        >
          <span className="vb-bill__what">{billLineText(line, t, showType, locale)}</span>
          <span className="vb-bill__minutes">{formatDuration(line.minutes, t)}</span>
          <span className="vb-bill__amount">{billMoney(line.amount, bill.factor)}</span>
        </div>
      ))}
      <div className="vb-bill__total">
        <span>{t("billiard.bill.total")}</span>
        <span data-testid={`${testId}-total`}>{billMoney(bill.total, bill.factor)}</span>
      </div>
    </div>
  );
}
