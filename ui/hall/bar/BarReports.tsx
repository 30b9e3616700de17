import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Card, SectionHeader } from "../../shell/primitives";
import * as records from "../../store/records";
import { billMoney } from "../games/BillLines";
import { currentFactor } from "../games/timer";
import { historyDate } from "../history/history-rules";
import { barKeys, useTabLines } from "./bar-views";
import { TabLinesView } from "./TabLinesView";
import "./bar.css";

/** A finished game's items in its bill view in History; nothing for a game without any. */
export function HistoryItems({ sessionId }: { sessionId: string }) {
  const t = useTranslate();
  const lines = useQuery({
    queryKey: barKeys.paidGameLines(sessionId),
    queryFn: () => records.listPaidGameLines(sessionId),
  });
  if (!lines.data || lines.data.length === 0) return null;
  return (
    <div className="vb-history-items" data-testid="history-items">
      <h4 className="vb-end-tab__title">{t("billiard.bar.tab")}</h4>
      <TabLinesView lines={lines.data} editable={false} testId="history-items-lines" />
    </div>
  );
}

/**
 * The analytics period's takings from the ledger, split into table time and bar
 * (their sum is the ledger's total to the minor unit), and the best-selling products.
 */
export function BarAnalytics({ businessId, days }: { businessId: string; days: number }) {
  const t = useTranslate();
  const factor = currentFactor();
  const split = useQuery({
    queryKey: barKeys.split(businessId, days),
    queryFn: () => records.getRevenueSplit(businessId, days),
  });
  const best = useQuery({
    queryKey: barKeys.bestSellers(businessId, days),
    queryFn: () => records.getBestSellers(businessId, days),
  });
  if (!split.data) return null;
  const s = split.data;
  const figures = [
    { key: "billiard.bar.report.time", value: s.timeSubunits, id: "time" },
    { key: "billiard.bar.report.bar", value: s.barSubunits, id: "bar" },
    { key: "billiard.bar.report.total", value: s.totalSubunits, id: "total" },
  ];
  return (
    <Card className="vb-bar-report" data-testid="bar-analytics">
      <SectionHeader title={t("billiard.bar.report.title")} />
      <dl className="vb-bar-split">
        {figures.map((f) => (
          <div key={f.id} className="vb-bar-split__item" data-testid={`bar-split-${f.id}`}>
            <dt>{t(f.key)}</dt>
            <dd>{billMoney(f.value, factor)}</dd>
          </div>
        ))}
      </dl>
      <h4 className="vb-end-tab__title">{t("billiard.bar.report.bestTitle")}</h4>
      {best.data && best.data.length > 0 ? (
        <ol className="vb-best" data-testid="best-sellers">
          {best.data.map((b) => (
            <li key={b.productId ?? b.name} className="vb-best__row">
              <span>{b.name}</span>
              <span className="vb-best__qty">
                {fillPlaceholders(t("billiard.bar.report.sold"), { count: b.quantity })}
              </span>
              <span>{billMoney(b.amountSubunits, factor)}</span>
            </li>
          ))}
        </ol>
      ) : (
        <p className="vb-bar-lines__empty">{t("billiard.bar.report.noSales")}</p>
      )}
    </Card>
  );
}

/** The latest paid walk-in tabs under History's games: when, whose, how paid, how much, and their lines on demand. */
export function PaidWalkInTabs({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const factor = currentFactor();
  const tabs = useQuery({
    queryKey: barKeys.paidWalkIns(businessId),
    queryFn: () => records.listPaidWalkInTabs(businessId),
  });
  const [opened, setOpened] = useState<string | null>(null);
  if (!tabs.data || tabs.data.length === 0) return null;
  return (
    <Card className="vb-bar-report" data-testid="paid-walk-ins">
      <SectionHeader title={t("billiard.bar.paidTabsTitle")} />
      <ul className="vb-best">
        {tabs.data.map((tab) => (
          <li key={tab.id} className="vb-paid-tab">
            <div className="vb-best__row vb-paid-tab__row">
              <span>
                {historyDate(tab.paidAt ?? tab.openedAt)} · {tab.name || t("billiard.bar.walkInUnnamed")}
              </span>
              <span className="vb-best__qty">
                {tab.paymentMethod ? t(`billiard.payMethod.${tab.paymentMethod}`) : "—"}
              </span>
              <span>{billMoney(tab.amountSubunits ?? 0, factor)}</span>
            </div>
            <Button
              look="ghost"
              size="sm"
              aria-expanded={opened === tab.id}
              onClick={() => setOpened(opened === tab.id ? null : tab.id)}
              data-testid="paid-walk-in-toggle"
            >
              {t("billiard.history.showBill")}
            </Button>
            {opened === tab.id && <PaidTabLines tabId={tab.id} />}
          </li>
        ))}
      </ul>
    </Card>
  );
}

function PaidTabLines({ tabId }: { tabId: string }) {
  const lines = useTabLines({ tabId });
  return <TabLinesView lines={lines.data ?? []} editable={false} testId="paid-walk-in-lines" />;
}
