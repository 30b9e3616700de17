import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import * as records from "../../store/records";
import type { TabLine } from "../../store/records";
import { billMoney } from "../games/BillLines";
import { currentFactor } from "../games/timer";
import { runAction } from "../run-action";
import { MAX_QUANTITY, MIN_QUANTITY, summarise } from "./picker-rules";
import { useReloadBar } from "./bar-views";

/** A tab's lines: name, quantity, amount, and (while the tab is open) the steps and the remove button. */
export function TabLinesView({
  lines,
  editable,
  testId = "tab-lines",
  showTotal = true,
}: {
  lines: readonly TabLine[];
  editable: boolean;
  testId?: string;
  /** The tab's own total line (the end dialog shows it in its one total instead). */
  showTotal?: boolean;
}) {
  const t = useTranslate();
  const reload = useReloadBar();
  const factor = currentFactor();
  const act = (work: () => Promise<unknown>) =>
    void runAction({ work: async () => void (await work()), reload, reloadOnFailure: true });
  const total = summarise(lines).amountSubunits;
  if (lines.length === 0) {
    return (
      <p className="vb-bar-lines__empty" data-testid={`${testId}-empty`}>
        {t("billiard.bar.tabEmpty")}
      </p>
    );
  }
  return (
    <div className={`vb-bar-lines${editable ? "" : " vb-bar-lines--readonly"}`} data-testid={testId}>
      <ul className="vb-bar-lines__list">
        {lines.map((line) => (
          <li key={line.id} className="vb-bar-line" data-testid="tab-line">
            <span className="vb-bar-line__name">{line.name}</span>
            {editable ? (
              <span className="vb-bar-line__qty">
                <button
                  type="button"
                  className="vb-qty-btn"
                  aria-label={fillPlaceholders(t("billiard.bar.less"), { name: line.name })}
                  disabled={line.quantity <= MIN_QUANTITY}
                  onClick={() => act(() => records.setTabLineQuantity(line.id, line.quantity - 1))}
                >
                  −
                </button>
                <span className="vb-bar-line__count" data-testid="tab-line-qty">
                  {line.quantity}
                </span>
                <button
                  type="button"
                  className="vb-qty-btn"
                  aria-label={fillPlaceholders(t("billiard.bar.more"), { name: line.name })}
                  disabled={line.quantity >= MAX_QUANTITY}
                  onClick={() => act(() => records.setTabLineQuantity(line.id, line.quantity + 1))}
                >
                  +
                </button>
              </span>
            ) : (
              <span className="vb-bar-line__count">×{line.quantity}</span>
            )}
            <span className="vb-bar-line__amount">{billMoney(line.amountSubunits, factor)}</span>
            {editable && (
              <button
                type="button"
                className="vb-bar-line__remove"
                aria-label={fillPlaceholders(t("billiard.bar.removeLine"), { name: line.name })}
                title={fillPlaceholders(t("billiard.bar.removeLine"), { name: line.name })}
                onClick={() => act(() => records.removeTabLine(line.id))}
                data-testid="tab-line-remove"
              >
                ×
              </button>
            )}
          </li>
        ))}
      </ul>
      {showTotal && (
        <div className="vb-bar-lines__total">
          <span>{t("billiard.bar.tabTotal")}</span>
          <span data-testid={`${testId}-total`}>{billMoney(total, factor)}</span>
        </div>
      )}
    </div>
  );
}
