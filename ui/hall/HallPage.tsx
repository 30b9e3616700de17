import { useRef, type KeyboardEvent } from "react";
import { useTranslate, type Translate } from "../shell/i18n";
import { CentredSpinner, PageFrame, type PageAction } from "../shell/primitives";
import { showToast } from "../shell/toasts";
import type { BilliardReservation, BilliardTable, HallDashboard } from "../store/records";
import { AnalyticsTab } from "./analytics/AnalyticsTab";
import { EndSessionDialog } from "./games/EndSessionDialog";
import { endAmountFillKey } from "./games/end-dialog";
import { StartSessionDialog } from "./games/StartSessionDialog";
import { TransferDialog } from "./games/TransferDialog";
import { useHallController, type HallController, type HallTab } from "./hall-controller";
import { HistoryTab } from "./history/HistoryTab";
import { formatMoney } from "./money";
import { ReservationDialog } from "./reservations/ReservationDialog";
import { ReservationsTab } from "./reservations/ReservationsTab";
import { CreateTableDialog } from "./tables/CreateTableDialog";
import { playingCount } from "./tables/table-rules";
import { TableSettingsDialog } from "./tables/TableSettingsDialog";
import { TablesGrid } from "./tables/TablesGrid";
import { TariffEditor } from "./tariffs/TariffEditor";
import "./hall.css";

const TABS: readonly { tab: HallTab; key: string }[] = [
  { tab: "tables", key: "billiard.tabs.tables" },
  { tab: "reservations", key: "billiard.tabs.reservations" },
  { tab: "history", key: "billiard.tabs.history" },
  { tab: "analytics", key: "billiard.tabs.analytics" },
  { tab: "settings", key: "billiard.tabs.settings" },
];

/** The hall: tables with their games, and the tabs beside them. */
export function HallPage({ businessId }: { businessId: string }) {
  const hall = useHallController(businessId);
  const t = useTranslate();
  const { actions } = hall;

  const pageActions: PageAction[] = [];
  if (hall.activeTab === "tables") pageActions.push({ label: t("billiard.page.addTable"), onClick: actions.openCreateTable });
  if (hall.activeTab === "reservations") {
    pageActions.push({ label: t("billiard.page.addReservation"), onClick: () => actions.openReservationDialog() });
  }

  return (
    <div className="vb-hall" data-testid="hall-page">
      <PageFrame title={t("billiard.page.title")} description={t("billiard.page.description")} actions={pageActions}>
        <HallTabs hall={hall} t={t} />
        <div
          className="vb-hall__panel"
          role="tabpanel"
          id={`vb-hall-panel-${hall.activeTab}`}
          aria-labelledby={`vb-hall-tab-${hall.activeTab}`}
        >
          {hall.activeTab === "tables" && (
            hall.tablesLoading ? (
              <CentredSpinner />
            ) : (
              <TablesGrid
                tables={hall.tables}
                tariffs={hall.tariffs}
                reservations={hall.reservations}
                actions={actions}
                aside={<StatsStrip tables={hall.tables} reservations={hall.reservations} dashboard={hall.dashboard} t={t} />}
              />
            )
          )}
          {hall.activeTab === "settings" && (
            <TariffEditor
              businessId={businessId}
              tariffs={hall.tariffs}
              onSave={(tariff) => void actions.saveTariff(tariff)}
              onDelete={(tariff) => void actions.deleteTariff(tariff)}
            />
          )}
          {hall.activeTab === "reservations" && <ReservationsTab reservations={hall.reservations} actions={actions} />}
          {hall.activeTab === "history" && (
            <HistoryTab
              sessions={hall.history}
              tables={hall.tables}
              filters={hall.historyFilters}
              onFilters={actions.setHistoryFilters}
            />
          )}
          {hall.activeTab === "analytics" && (
            <AnalyticsTab
              days={hall.analyticsDays}
              onDays={actions.setAnalyticsDays}
              daily={hall.dailyRevenue}
              tables={hall.tableRevenue}
              loading={hall.analyticsLoading}
            />
          )}
        </div>
      </PageFrame>
      <HallDialogs hall={hall} />
      <div className="vb-sr-only" aria-live="assertive" aria-atomic="true" data-testid="hall-announcer">
        {hall.announcement}
      </div>
    </div>
  );
}

function HallTabs({ hall, t }: { hall: HallController; t: Translate }) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const playing = playingCount(hall.tables);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = TABS.findIndex((x) => x.tab === hall.activeTab);
    const rtl = document.documentElement.dir === "rtl";
    let next = -1;
    if (e.key === (rtl ? "ArrowLeft" : "ArrowRight")) next = (at + 1) % TABS.length;
    else if (e.key === (rtl ? "ArrowRight" : "ArrowLeft")) next = (at + TABS.length - 1) % TABS.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = TABS.length - 1;
    if (next < 0) return;
    e.preventDefault();
    hall.actions.setActiveTab(TABS[next]!.tab);
    refs.current[next]?.focus();
  };
  return (
    <div className="vb-tabs" role="tablist" aria-label={t("billiard.page.title")} onKeyDown={onKeyDown}>
      {TABS.map(({ tab, key }, i) => {
        const selected = hall.activeTab === tab;
        return (
          <button
            key={tab}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`vb-hall-tab-${tab}`}
            aria-selected={selected}
            aria-controls={`vb-hall-panel-${tab}`}
            tabIndex={selected ? 0 : -1}
            className="vb-tab"
            onClick={() => hall.actions.setActiveTab(tab)}
          >
            {t(key)}
            {tab === "tables" && playing > 0 && (
              <span className="vb-tab__badge" data-testid="playing-badge">
                {playing}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}

/**
 * The hall's figures above the grid: tables marked playing, today's takings (0 until
 * the dashboard has loaded) and every booking of the list, begun or arrived ones too.
 */
function StatsStrip({
  tables,
  reservations,
  dashboard,
  t,
}: {
  tables: readonly BilliardTable[];
  reservations: readonly BilliardReservation[];
  dashboard: HallDashboard | undefined;
  t: Translate;
}) {
  const figures = [
    { key: "billiard.page.stats.activeTables", value: String(playingCount(tables)), id: "active" },
    { key: "billiard.page.stats.todayRevenue", value: formatMoney(dashboard?.todayRevenue ?? 0), id: "revenue" },
    { key: "billiard.page.stats.upcomingReservations", value: String(reservations.length), id: "upcoming" },
  ];
  return (
    <dl className="vb-stats">
      {figures.map((f) => (
        <div key={f.key} className="vb-stats__item" data-testid={`stat-${f.id}`}>
          <dt>{t(f.key)}</dt>
          <dd>{f.value}</dd>
        </div>
      ))}
    </dl>
  );
}

function HallDialogs({ hall }: { hall: HallController }) {
  const t = useTranslate();
  const { actions, selectedTable: table, dialogMode } = hall;
  switch (dialogMode) {
    case "start":
      return table ? (
        <StartSessionDialog
          key={`${table.id}|${hall.startPrefill?.tariffId ?? ""}|${hall.startPrefill?.note ?? ""}`}
          table={table}
          tariffs={hall.tariffs}
          prefill={hall.startPrefill}
          pending={hall.pending === "start"}
          onStart={(input) => void actions.startSession(input)}
          onClose={actions.closeDialog}
        />
      ) : null;
    case "end": {
      const session = table?.activeSession;
      return table && session ? (
        <EndSessionDialog
          key={endAmountFillKey(session)}
          table={table}
          session={session}
          tariffs={hall.tariffs}
          pending={hall.pending === "end"}
          onEnd={(end) => void actions.endSession(session.id, table.id, end)}
          onAmountMissing={(key) => showToast("error", t(key))}
          onClose={actions.closeDialog}
        />
      ) : null;
    }
    case "transfer":
      return table ? (
        <TransferDialog
          source={table}
          tables={hall.tables}
          pending={hall.pending === "transfer"}
          onTransfer={(target) => void actions.transferSession(table, target)}
          onClose={actions.closeDialog}
        />
      ) : null;
    case "reservation":
      return (
        <ReservationDialog
          businessId={hall.businessId}
          tables={hall.tables}
          tariffs={hall.tariffs}
          reservations={hall.reservations}
          editing={hall.editedReservation}
          defaultTableId={table?.id ?? null}
          pending={hall.pending === "reservation"}
          onSave={(input, id) => void actions.saveReservation(input, id)}
          onClose={actions.closeDialog}
        />
      );
    case "createTable":
      return (
        <CreateTableDialog
          pending={hall.pending === "createTable"}
          onCreate={(name, type) => void actions.createTable(name, type)}
          onClose={actions.closeDialog}
        />
      );
    case "tableSettings": {
      const configured = hall.configuredTable;
      return configured ? (
        <TableSettingsDialog
          key={configured.id}
          table={configured}
          pending={hall.pending === "tableSettings"}
          onSave={(patch) => void actions.updateTable(configured.id, patch)}
          onDelete={() => void actions.deleteTable(configured.id)}
          onClose={actions.closeDialog}
        />
      ) : null;
    }
    default:
      return null;
  }
}
