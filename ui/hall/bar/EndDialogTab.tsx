import type { ReactNode } from "react";
import { useTranslate } from "../../shell/i18n";
import { toSubunits } from "../../store/money-units";
import type { TabAsShown, TabLine } from "../../store/records";
import { billMoney } from "../games/BillLines";
import { currentFactor } from "../games/timer";
import { useTabLines } from "./bar-views";
import { summarise } from "./picker-rules";
import { TabLinesView } from "./TabLinesView";
import "./bar.css";

export interface GameTabAtEnd {
  /** The lines as the dialog shows them; undefined until they have loaded. */
  lines: readonly TabLine[] | undefined;
  /** What the checkout was shown, for its check that nothing changed since; undefined until loaded. */
  shown: TabAsShown | undefined;
  barSubunits: number;
}

/** A game with nothing on its tab. */
export const EMPTY_TAB: GameTabAtEnd = { lines: [], shown: { lines: [] }, barSubunits: 0 };

/** The open game's tab as the end dialog shows it and pays it. */
export function useGameTabAtEnd(sessionId: string): GameTabAtEnd & { pending: boolean } {
  const lines = useTabLines({ sessionId });
  const data = lines.data;
  return {
    lines: data,
    shown: data ? { lines: data } : undefined,
    barSubunits: data ? summarise(data).amountSubunits : 0,
    pending: lines.isPending && !lines.isError,
  };
}

/**
 * Loads the game's tab for the end dialog it draws, which appears once the tab has
 * loaded (a local read), so that its first drawing already holds the one total.
 */
export function WithGameTab({ sessionId, children }: { sessionId: string; children(tab: GameTabAtEnd): ReactNode }) {
  const tab = useGameTabAtEnd(sessionId);
  return tab.pending ? null : children(tab);
}

/** Time plus bar in minor units, for the one total; a time amount not yet typed counts as 0. */
export function checkoutTotalSubunits(timeAmount: number | null, barSubunits: number, factor: number): number {
  const time = timeAmount === null || !Number.isFinite(timeAmount) ? 0 : toSubunits(timeAmount, factor);
  return time + barSubunits;
}

/**
 * The end dialog's tab: its lines (still changeable until the game is paid) and,
 * when it holds anything, the time, the bar and their one total.
 */
export function EndDialogTab({ tab, timeAmount }: { tab: GameTabAtEnd; timeAmount: number | null }) {
  const t = useTranslate();
  const factor = currentFactor();
  if (!tab.lines || tab.lines.length === 0) return null;
  const time = checkoutTotalSubunits(timeAmount, 0, factor);
  return (
    <div className="vb-end-tab" data-testid="end-tab">
      <div className="vb-end-tab__head">
        <h3 className="vb-end-tab__title">{t("billiard.bar.tab")}</h3>
      </div>
      <TabLinesView lines={tab.lines} editable testId="end-tab-lines" showTotal={false} />
      <dl className="vb-end-total" data-testid="end-total">
        <dt>{t("billiard.bar.timeAmount")}</dt>
        <dd>{billMoney(time, factor)}</dd>
        <dt>{t("billiard.bar.barAmount")}</dt>
        <dd>{billMoney(tab.barSubunits, factor)}</dd>
        <dt className="vb-end-total__grand">{t("billiard.bill.total")}</dt>
        <dd className="vb-end-total__grand" data-testid="end-total-amount">
          {billMoney(time + tab.barSubunits, factor)}
        </dd>
      </dl>
    </div>
  );
}
