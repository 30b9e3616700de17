import type { ReactNode } from "react";
import { useTranslate } from "../../shell/i18n";
import { fillPlaceholders } from "../../shell/i18n";
import { Card, Spinner } from "../../shell/primitives";
import type { DailyRevenue, TableRevenue } from "../../store/records";
import { formatMoney } from "../money";
import { formatDuration } from "../time";
import {
  barValueText,
  chartDays,
  dailyBarHeights,
  monthDay,
  PERIODS,
  quietDay,
  summarise,
  tableBarWidths,
} from "./analytics-rules";
import { useCountText } from "../../shell/plural";
import "../tabs.css";
import "./analytics.css";

interface AnalyticsTabProps {
  days: number;
  onDays(days: number): void;
  daily: readonly DailyRevenue[] | undefined;
  tables: readonly TableRevenue[] | undefined;
  loading: boolean;
  /** A failed load: shown in place of the reports while none has loaded, else above the last good ones. */
  failure?: ReactNode;
}

/** Revenue and games over the last 7, 30 or 90 days, per day and per table. */
export function AnalyticsTab({ days, onDays, daily, tables, loading, failure }: AnalyticsTabProps) {
  const t = useTranslate();
  return (
    <div className="vb-analytics" data-testid="analytics">
      <div className="vb-analytics__periods" role="group" aria-label={t("billiard.tabs.analytics")}>
        {PERIODS.map((p) => (
          <button
            key={p}
            type="button"
            className="vb-filter"
            aria-pressed={p === days}
            onClick={() => onDays(p)}
            data-testid={`analytics-period-${p}`}
          >
            {fillPlaceholders(t("billiard.analytics.days"), { days: p })}
          </button>
        ))}
      </div>
      {failure}
      {failure && (daily === undefined || tables === undefined) ? null : loading ||
        daily === undefined ||
        tables === undefined ? (
        <div className="vb-analytics__loading" role="status" aria-busy="true" data-testid="analytics-loading">
          <Spinner size={32} decorative />
        </div>
      ) : daily.length === 0 && tables.length === 0 ? (
        <Card className="vb-analytics__empty" data-testid="analytics-empty">
          {t("billiard.analytics.empty")}
        </Card>
      ) : (
        <AnalyticsBody days={days} daily={daily} tables={tables} />
      )}
    </div>
  );
}

function AnalyticsBody({
  days,
  daily,
  tables,
}: {
  days: number;
  daily: readonly DailyRevenue[];
  tables: readonly TableRevenue[];
}) {
  const t = useTranslate();
  const countText = useCountText();
  const summary = summarise(daily);
  const cards = [
    { key: "billiard.analytics.totalRevenue", value: formatMoney(summary.revenue), id: "revenue" },
    { key: "billiard.analytics.totalSessions", value: String(summary.sessions), id: "sessions" },
    { key: "billiard.analytics.avgCheck", value: formatMoney(summary.average), id: "average" },
  ];
  const chart = chartDays(daily, days);
  const heights = dailyBarHeights(chart);
  const widths = tableBarWidths(tables);
  // A few wide slots take the amount across; many narrow ones write it upwards.
  const upright = chart.length > 10;
  return (
    <>
      <div className="vb-analytics__cards">
        {cards.map((c) => (
          <Card key={c.id} className="vb-analytics__card" data-testid={`analytics-${c.id}`}>
            <div className="vb-analytics__card-label">{t(c.key)}</div>
            <div className="vb-analytics__card-value">{c.value}</div>
          </Card>
        ))}
      </div>
      {daily.length > 0 && (
        <Card className="vb-analytics__section">
          <h3 className="vb-analytics__title">{t("billiard.analytics.dailyTitle")}</h3>
          <div className={`vb-chart${upright ? " vb-chart--upright" : ""}`} data-testid="daily-chart">
            <ol className="vb-chart__bars">
              {chart.map((d, i) => {
                const quiet = quietDay(d);
                const hint = `${d.date}: ${formatMoney(d.revenue)} (${countText("billiard.session.history.count", d.sessions)})`;
                return (
                  <li
                    key={d.date}
                    className={`vb-chart__slot${quiet ? " vb-chart__slot--quiet" : ""}`}
                    data-testid={quiet ? "daily-empty" : "daily-bar"}
                    data-date={d.date}
                    title={quiet ? hint : undefined}
                  >
                    <div className="vb-chart__track">
                      {quiet ? (
                        <div className="vb-chart__none" aria-hidden="true" />
                      ) : (
                        <div
                          className="vb-chart__bar"
                          style={{ height: `${heights[i]}%` }}
                          role="img"
                          tabIndex={0}
                          aria-label={hint}
                          data-height={heights[i]}
                        >
                          <span className="vb-chart__value" aria-hidden="true" data-testid="daily-value">
                            {upright ? barValueText(d.revenue) : formatMoney(d.revenue)}
                          </span>
                          <span className="vb-chart__tip" role="tooltip">
                            {hint}
                          </span>
                        </div>
                      )}
                    </div>
                    <span className="vb-chart__label">{monthDay(d.date)}</span>
                  </li>
                );
              })}
            </ol>
          </div>
        </Card>
      )}
      {tables.length > 0 && (
        <Card className="vb-analytics__section">
          <h3 className="vb-analytics__title">{t("billiard.analytics.tablesTitle")}</h3>
          <ul className="vb-table-revenue" data-testid="table-revenue">
            {tables.map((r, i) => (
              <li key={`${r.tableName}-${i}`} className="vb-table-revenue__row" data-testid="table-revenue-row">
                <div className="vb-table-revenue__line">
                  <span className="vb-table-revenue__name">{r.tableName}</span>
                  <span className="vb-table-revenue__meta">
                    {countText("billiard.session.history.count", r.sessions)} · {t("billiard.analytics.avgDuration")}:{" "}
                    {formatDuration(r.avgMinutes, t)}
                  </span>
                  <span className="vb-table-revenue__money">{formatMoney(r.revenue)}</span>
                </div>
                <div className="vb-table-revenue__track">
                  <div className="vb-table-revenue__bar" style={{ width: `${widths[i]}%` }} />
                </div>
              </li>
            ))}
          </ul>
        </Card>
      )}
    </>
  );
}
