import { useState } from "react";
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { hallKeys } from "../../shell/query-keys";
import * as records from "../../store/records";
import { subunitFactor } from "../../store/money-units";
import { displayCurrency } from "../money";
import { showToast } from "../../shell/toasts";
import { failureText } from "../../invoke";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { useCountText } from "../../shell/plural";
import { Button, CentredSpinner, CloseIcon, Input, Select } from "../../shell/primitives";
import type { BilliardSession, BilliardTable } from "../../store/records";
import { formatMoney } from "../money";
import { formatDuration } from "../time";
import { historyCsv, historyCsvPieces, historyFileName, HISTORY_COLUMNS, saveCsv } from "./history-export";
import {
  filterHistory,
  filtersSet,
  historyDate,
  historyTotal,
  methodSubtotals,
  NO_FILTERS,
  paymentLabel,
  PAYMENT_METHODS,
  sessionTableName,
  type HistoryFilters,
} from "./history-rules";
import { BillLines } from "../games/BillLines";
import { HistoryItems } from "../bar/BarReports";
import "../tabs.css";
import "../games/billing.css";
import "./history.css";

/** Games shown at first, and added by each "Show more". */
export const HISTORY_PAGE = 100;

interface HistoryTabProps {
  /** With a business, the filters, the list, the count, the total and the file cover every finished game, read from the database. */
  businessId?: string;
  sessions: readonly BilliardSession[] | undefined;
  tables: readonly BilliardTable[];
  filters: HistoryFilters;
  onFilters(next: HistoryFilters): void;
}

/** The latest finished games with their filters, count, total and export. */
export function HistoryTab({ businessId, sessions, tables, filters, onFilters }: HistoryTabProps) {
  const t = useTranslate();
  const countText = useCountText();
  const [exporting, setExporting] = useState(false);
  const [opened, setOpened] = useState<string | null>(null);
  // "Show more" counts for the filters it was pressed under; other filters start on one page.
  const [more, setMore] = useState({ filters, pages: 1 });
  const pages = more.filters === filters ? more.pages : 1;
  const fromDb = businessId !== undefined;
  const factor = subunitFactor(displayCurrency);
  const key = hallKeys.sessions(businessId ?? "");
  const pageQuery = useQuery({
    queryKey: [...key, "page", filters, pages],
    queryFn: () => records.listHistoryPage(businessId!, filters, pages * HISTORY_PAGE),
    enabled: fromDb,
    placeholderData: keepPreviousData,
  });
  // The subtotals per payment method carry the count and the total too: one read of the filtered games.
  const methodsQuery = useQuery({
    queryKey: [...key, "methods", filters, factor],
    queryFn: () => records.historyMethodTotals(businessId!, filters, factor),
    enabled: fromDb,
    placeholderData: keepPreviousData,
  });

  if (sessions === undefined) return <CentredSpinner />;
  if (sessions.length === 0) {
    return (
      <div className="vb-hall-empty-state" data-testid="history-empty">
        <EmptyHistoryPicture />
        <p>{t("billiard.session.history.empty")}</p>
      </div>
    );
  }

  const failed = pageQuery.error ?? methodsQuery.error;
  if (fromDb && failed) {
    return (
      <div className="vb-hall-empty-state" role="alert" data-testid="history-page-failure">
        <p>{t("billiard.load.historyFailed")}</p>
        <p className="vb-rules__hint">{failureText(failed)}</p>
        <Button look="secondary" onClick={() => void Promise.all([pageQuery.refetch(), methodsQuery.refetch()])}>
          {t("billiard.load.retry")}
        </Button>
      </div>
    );
  }
  if (fromDb && (pageQuery.data === undefined || methodsQuery.data === undefined)) return <CentredSpinner />;
  const shown = fromDb ? pageQuery.data! : filterHistory(sessions, filters);
  const subtotals = fromDb ? methodsQuery.data! : methodSubtotals(shown);
  const count = fromDb ? subtotals.reduce((n, m) => n + m.count, 0) : shown.length;
  const total = fromDb ? subtotals.reduce((n, m) => n + m.totalSubunits, 0) / factor : historyTotal(shown);
  const set = (patch: Partial<HistoryFilters>) => onFilters({ ...filters, ...patch });
  const exportCsv = async () => {
    setExporting(true);
    try {
      const text = fromDb
        ? await historyCsvPieces(businessId, filters, tables, t)
        : historyCsv(shown, tables, t, await records.listSessionBarTotals(shown.map((s) => s.id)));
      const outcome = await saveCsv(text, historyFileName(), t("billiard.history.exportCsv"));
      if (outcome.status === "saved" && outcome.path) {
        showToast("success", fillPlaceholders(t("billiard.history.exportSaved"), { path: outcome.path }));
      }
    } catch (error) {
      showToast("error", failureText(error));
    } finally {
      setExporting(false);
    }
  };

  return (
    <div className="vb-history" data-testid="history">
      <div className="vb-history__filters" role="group">
        <Select
          aria-label={t("billiard.session.history.col.table")}
          className="vb-history__filter"
          value={filters.table}
          options={[
            { value: "all", label: t("billiard.history.allTables") },
            ...tables.map((x) => ({ value: x.id, label: x.name })),
          ]}
          onChange={(e) => set({ table: e.target.value })}
          data-testid="history-table-filter"
        />
        <Select
          aria-label={t("billiard.session.history.col.payment")}
          className="vb-history__filter"
          value={filters.payment}
          options={[
            { value: "all", label: t("billiard.history.allPayments") },
            ...PAYMENT_METHODS.map((m) => ({ value: m, label: t(`payment.${m}`) })),
          ]}
          onChange={(e) => set({ payment: e.target.value })}
          data-testid="history-payment-filter"
        />
        <div className="vb-history__dates">
          <DateFilter
            label={t("common.from")}
            value={filters.from}
            onChange={(from) => set({ from })}
            testId="history-from"
          />
          <span aria-hidden="true">–</span>
          <DateFilter label={t("common.to")} value={filters.to} onChange={(to) => set({ to })} testId="history-to" />
        </div>
        {filtersSet(filters) && (
          <Button look="ghost" onClick={() => onFilters(NO_FILTERS)} data-testid="history-reset">
            {t("billiard.history.resetFilters")}
          </Button>
        )}
        <Button
          look="outline"
          className="vb-history__export"
          disabled={count === 0}
          loading={exporting}
          onClick={() => void exportCsv()}
          data-testid="history-export"
        >
          {t("billiard.history.exportCsv")}
        </Button>
      </div>
      <div className="vb-history__summary">
        <span data-testid="history-count">{countText("billiard.session.history.count", count)}</span>
        {subtotals.length > 0 && (
          <ul
            className="vb-history__methods"
            aria-label={t("billiard.history.subtotals")}
            data-testid="history-subtotals"
          >
            {subtotals.map((m) => (
              <li key={m.method ?? ""} className="vb-history__method" data-testid="history-subtotal">
                <span className="vb-history__method-name">
                  {m.method === null ? t("billiard.history.noPayment") : paymentLabel(m.method, t)}
                </span>
                <span className="vb-history__method-count">{countText("billiard.session.history.count", m.count)}</span>
                <strong className="vb-history__method-total">{formatMoney(m.totalSubunits / factor)}</strong>
              </li>
            ))}
          </ul>
        )}
        <span className="vb-history__total" data-testid="history-total">
          {fillPlaceholders(t("billiard.session.history.total"), { total: formatMoney(total) })}
        </span>
      </div>
      <div className="vb-history__scroll">
        <table className="vb-history__table" data-testid="history-table">
          <thead>
            <tr>
              {HISTORY_COLUMNS.map((c) => (
                <th key={c} scope="col" className={`vb-history__col--${c}`}>
                  {t(`billiard.session.history.col.${c}`)}
                </th>
              ))}
              <th scope="col" className="vb-history__col--bill">
                <span className="vb-visually-hidden">{t("billiard.history.showBill")}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {shown.length === 0 ? (
              <tr>
                <td colSpan={HISTORY_COLUMNS.length + 1} className="vb-history__none">
                  {t("billiard.session.history.empty")}
                </td>
              </tr>
            ) : (
              shown.map((s) => [
                <tr key={s.id} data-testid="history-row">
                  <td className="vb-history__col--date">{historyDate(s.startedAt)}</td>
                  <td className="vb-history__col--table" title={sessionTableName(s, tables)}>
                    {sessionTableName(s, tables)}
                  </td>
                  <td className="vb-history__col--duration">
                    {s.durationMinutes === null ? "—" : formatDuration(s.durationMinutes, t)}
                  </td>
                  <td className="vb-history__col--amount">{s.amount === null ? "—" : formatMoney(s.amount)}</td>
                  <td>{paymentLabel(s.paymentMethod, t) || "—"}</td>
                  <td className="vb-history__col--note" title={s.note ?? undefined}>
                    {s.note || "—"}
                  </td>
                  <td className="vb-history__col--bill">
                    <Button
                      look="ghost"
                      size="sm"
                      aria-expanded={opened === s.id}
                      onClick={() => setOpened(opened === s.id ? null : s.id)}
                      data-testid="history-bill-toggle"
                    >
                      {t("billiard.history.showBill")}
                    </Button>
                  </td>
                </tr>,
                opened === s.id && (
                  <tr key={`${s.id}-bill`} className="vb-history__bill-row">
                    <td colSpan={HISTORY_COLUMNS.length + 1}>
                      <div
                        className="vb-history__bill"
                        aria-label={fillPlaceholders(t("billiard.history.billTitle"), {
                          table: sessionTableName(s, tables),
                          date: historyDate(s.startedAt),
                        })}
                      >
                        {s.bill ? (
                          <BillLines bill={s.bill} testId="history-bill" />
                        ) : (
                          <p className="vb-rules__hint">{t("billiard.history.noBill")}</p>
                        )}
                        <HistoryItems sessionId={s.id} />
                      </div>
                    </td>
                  </tr>
                ),
              ])
            )}
          </tbody>
        </table>
      </div>
      {shown.length < count && (
        <div className="vb-history__more">
          <span>{fillPlaceholders(t("billiard.history.shownOf"), { shown: shown.length, count })}</span>
          <Button
            look="secondary"
            onClick={() => setMore({ filters, pages: pages + 1 })}
            loading={pageQuery.isFetching}
            data-testid="history-more"
          >
            {t("billiard.history.loadMore")}
          </Button>
        </div>
      )}
    </div>
  );
}

/**
 * A date filter that looks empty while it is. WebKit draws today's date in an empty
 * date field, which reads as a filter to today: until the field is set or being
 * edited its date is hidden and "Any date" stands in its place. A set date has a
 * button that clears it.
 */
function DateFilter({
  label,
  value,
  onChange,
  testId,
}: {
  label: string;
  value: string;
  onChange(next: string): void;
  testId: string;
}) {
  const t = useTranslate();
  const [editing, setEditing] = useState(false);
  const blank = value === "" && !editing;
  const clearLabel = `${t("billiard.history.clearDate")}: ${label}`;
  return (
    <div className="vb-date-filter" data-blank={blank}>
      <Input
        type="date"
        aria-label={label}
        value={value}
        data-empty={value === ""}
        onFocus={() => setEditing(true)}
        onBlur={() => setEditing(false)}
        onChange={(e) => onChange(e.target.value)}
        data-testid={testId}
        rightAdornment={
          value === "" ? null : (
            <button
              type="button"
              className="vb-date-filter__clear"
              aria-label={clearLabel}
              title={clearLabel}
              onClick={() => onChange("")}
              data-testid={`${testId}-clear`}
            >
              <CloseIcon size={14} />
            </button>
          )
        }
      />
      {blank && (
        <span className="vb-date-filter__any" aria-hidden="true" data-testid={`${testId}-any`}>
          {t("billiard.history.anyDate")}
        </span>
      )}
    </div>
  );
}

/** A ledger page with a clock: nothing played yet. */
function EmptyHistoryPicture() {
  return (
    <svg width="72" height="72" viewBox="0 0 72 72" fill="none" aria-hidden="true" className="vb-empty-picture">
      <rect x="14" y="10" width="40" height="52" rx="5" stroke="currentColor" strokeWidth="3" />
      <path d="M22 24h24M22 33h24M22 42h12" stroke="currentColor" strokeWidth="3" strokeLinecap="round" />
      <circle cx="52" cy="50" r="12" fill="var(--bg-page)" stroke="currentColor" strokeWidth="3" />
      <path d="M52 44v6l4 3" stroke="currentColor" strokeWidth="3" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
