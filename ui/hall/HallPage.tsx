import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { useTranslate, type Translate } from "../shell/i18n";
import { CentredSpinner, PageFrame, type PageAction } from "../shell/primitives";
import { showToast } from "../shell/toasts";
import { AnalyticsTab } from "./analytics/AnalyticsTab";
import { EndSessionDialog } from "./games/EndSessionDialog";
import { endAmountFillKey } from "./games/end-dialog";
import { StartSessionDialog } from "./games/StartSessionDialog";
import { TransferDialog } from "./games/TransferDialog";
import { useHallController, type HallController, type HallTab } from "./hall-controller";
import type { ViewState } from "./hall-views";
import { HistoryTab } from "./history/HistoryTab";
import { LoadFailure } from "./LoadFailure";
import { formatMoney } from "./money";
import { CancelReservationDialog } from "./reservations/CancelReservationDialog";
import { ReservationDialog } from "./reservations/ReservationDialog";
import { ReservationsTab } from "./reservations/ReservationsTab";
import { CreateTableDialog } from "./tables/CreateTableDialog";
import { gameOf } from "./tables/table-games";
import { playingCount } from "./tables/table-rules";
import { TableSettingsDialog } from "./tables/TableSettingsDialog";
import { TablesGrid } from "./tables/TablesGrid";
import { bookingWithinHour } from "./tables/next-booking";
import { now } from "../shell/clock";
import { TariffEditor } from "./tariffs/TariffEditor";
import { ProductCatalogue } from "./products/ProductCatalogue";
import { WalkInTabs } from "./bar/WalkInTabs";
import { BarAnalytics, PaidWalkInTabs } from "./bar/BarReports";
import { WithGameTab } from "./bar/EndDialogTab";
import { ShiftControl } from "./shifts/ShiftControl";
import { ShiftsTab } from "./shifts/ShiftsTab";
import { AuditTab } from "./audit/AuditTab";
import { useShownTabs } from "./permission/tab-access";
import { PaymentsTab } from "./refunds/PaymentsTab";
import "./hall.css";

const TABS: readonly { tab: HallTab; key: string }[] = [
  { tab: "tables", key: "billiard.tabs.tables" },
  { tab: "reservations", key: "billiard.tabs.reservations" },
  { tab: "history", key: "billiard.tabs.history" },
  { tab: "payments", key: "billiard.tabs.payments" },
  { tab: "analytics", key: "billiard.tabs.analytics" },
  { tab: "shifts", key: "billiard.tabs.shifts" },
  { tab: "audit", key: "billiard.tabs.audit" },
  { tab: "settings", key: "billiard.tabs.settings" },
];

/** The hall: tables with their games, and the tabs beside them. */
export function HallPage({ businessId }: { businessId: string }) {
  const hall = useHallController(businessId);
  const t = useTranslate();
  const { actions } = hall;

  const pageActions: PageAction[] = [];
  if (hall.activeTab === "tables")
    pageActions.push({ label: t("billiard.page.addTable"), onClick: actions.openCreateTable });
  if (hall.activeTab === "reservations") {
    pageActions.push({ label: t("billiard.page.addReservation"), onClick: () => actions.openReservationDialog() });
  }

  return (
    <div className="vb-hall" data-testid="hall-page">
      <PageFrame
        title={t("billiard.page.title")}
        description={t("billiard.page.description")}
        actions={pageActions}
        nav={<HallTabs hall={hall} t={t} />}
      >
        <div
          className="vb-hall__panel"
          role="tabpanel"
          id={`vb-hall-panel-${hall.activeTab}`}
          aria-labelledby={`vb-hall-tab-${hall.activeTab}`}
        >
          {hall.activeTab === "tables" && <TablesPanel hall={hall} t={t} />}
          {hall.activeTab === "settings" && (
            <ViewWithFailure view={hall.tariffsView} titleKey="billiard.load.tariffsFailed" testId="tariffs-failure">
              <TariffEditor
                businessId={businessId}
                tariffs={hall.tariffs}
                onSave={(tariff) => void actions.saveTariff(tariff)}
                onDelete={(tariff) => void actions.deleteTariff(tariff)}
              />
            </ViewWithFailure>
          )}
          {hall.activeTab === "settings" && <ProductCatalogue businessId={businessId} />}
          {hall.activeTab === "reservations" && (
            <ViewWithFailure
              view={hall.reservationsView}
              titleKey="billiard.load.reservationsFailed"
              testId="reservations-failure"
            >
              <ReservationsTab reservations={hall.reservations} actions={actions} />
            </ViewWithFailure>
          )}
          {hall.activeTab === "history" && (
            <ViewWithFailure view={hall.historyView} titleKey="billiard.load.historyFailed" testId="history-failure">
              <HistoryTab
                businessId={businessId}
                sessions={hall.historyView.data}
                tables={hall.tables}
                filters={hall.historyFilters}
                onFilters={actions.setHistoryFilters}
              />
            </ViewWithFailure>
          )}
          {hall.activeTab === "analytics" && (
            <AnalyticsTab
              days={hall.analyticsDays}
              onDays={actions.setAnalyticsDays}
              daily={hall.analyticsView.data?.[0]}
              tables={hall.analyticsView.data?.[1]}
              loading={hall.analyticsView.loading}
              failure={
                hall.analyticsView.failed ? (
                  <LoadFailure
                    view={hall.analyticsView}
                    titleKey="billiard.load.analyticsFailed"
                    block={hall.analyticsView.data === undefined}
                    testId="analytics-failure"
                  />
                ) : null
              }
            />
          )}
          {hall.activeTab === "history" && <PaidWalkInTabs businessId={businessId} />}
          {hall.activeTab === "analytics" && <BarAnalytics businessId={businessId} days={hall.analyticsDays} />}
          {hall.activeTab === "payments" && <PaymentsTab businessId={businessId} />}
          {hall.activeTab === "shifts" && <ShiftsTab businessId={businessId} />}
          {hall.activeTab === "audit" && <AuditTab businessId={businessId} />}
        </div>
      </PageFrame>
      <HallDialogs hall={hall} />
      <div className="vb-sr-only" aria-live="assertive" aria-atomic="true" data-testid="hall-announcer">
        {hall.announcement}
      </div>
    </div>
  );
}

/**
 * A tab's view and its failed load: the error alone while nothing has loaded (never
 * the view's empty state), else the error above the last good data.
 */
function ViewWithFailure({
  view,
  titleKey,
  testId,
  children,
}: {
  view: ViewState<unknown>;
  titleKey: string;
  testId: string;
  children: ReactNode;
}) {
  if (view.failed && view.data === undefined)
    return <LoadFailure view={view} titleKey={titleKey} block testId={testId} />;
  if (view.loading) return <CentredSpinner />;
  return (
    <>
      {view.failed && <LoadFailure view={view} titleKey={titleKey} block={false} testId={testId} />}
      {children}
    </>
  );
}

function TablesPanel({ hall, t }: { hall: HallController; t: Translate }) {
  const view = hall.tablesView;
  const stats = <StatsStrip hall={hall} t={t} />;
  if (view.failed && view.data === undefined) {
    return (
      <div className="vb-tables">
        <div className="vb-tables__toolbar">{stats}</div>
        <LoadFailure view={view} titleKey="billiard.load.tablesFailed" block testId="tables-failure" />
      </div>
    );
  }
  if (view.loading) return <CentredSpinner />;
  return (
    <TablesGrid
      tables={hall.tables}
      tariffs={hall.tariffs}
      reservations={hall.reservations}
      actions={hall.actions}
      aside={stats}
      notice={
        <>
          {view.failed && (
            <LoadFailure view={view} titleKey="billiard.load.tablesFailed" block={false} testId="tables-failure" />
          )}
          <ShiftControl businessId={hall.businessId} />
          <WalkInTabs businessId={hall.businessId} />
        </>
      }
    />
  );
}

function HallTabs({ hall, t }: { hall: HallController; t: Translate }) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const { setActiveTab } = hall.actions;
  const tabs = useShownTabs(TABS, hall.activeTab, () => setActiveTab("tables"));
  const playing = hall.tablesView.data === undefined ? 0 : playingCount(hall.tables);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = tabs.findIndex((x) => x.tab === hall.activeTab);
    const rtl = document.documentElement.dir === "rtl";
    let next = -1;
    if (e.key === (rtl ? "ArrowLeft" : "ArrowRight")) next = (at + 1) % tabs.length;
    else if (e.key === (rtl ? "ArrowRight" : "ArrowLeft")) next = (at + tabs.length - 1) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    hall.actions.setActiveTab(tabs[next]!.tab);
    refs.current[next]?.focus();
  };
  return (
    <div className="vb-tabs" role="tablist" aria-label={t("billiard.page.title")} onKeyDown={onKeyDown}>
      {tabs.map(({ tab, key }, i) => {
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
 * The hall's figures above the grid: tables shown as playing, today's takings and
 * every booking of the list, begun or arrived ones too. A figure whose data has not
 * loaded shows a dash, never a zero.
 */
function StatsStrip({ hall, t }: { hall: HallController; t: Translate }) {
  const dash = "—";
  const figures = [
    {
      key: "billiard.page.stats.activeTables",
      value: hall.tablesView.data === undefined ? dash : String(playingCount(hall.tables)),
      id: "active",
    },
    {
      key: "billiard.page.stats.todayRevenue",
      value: hall.dashboardView.data === undefined ? dash : formatMoney(hall.dashboardView.data.todayRevenue),
      id: "revenue",
    },
    {
      key: "billiard.page.stats.upcomingReservations",
      value: hall.reservationsView.data === undefined ? dash : String(hall.reservations.length),
      id: "upcoming",
    },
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
  const { actions, dialog } = hall;
  const table =
    "tableId" in dialog && dialog.tableId !== null ? hall.tables.find((x) => x.id === dialog.tableId) : undefined;
  const busy = hall.isBusy(dialog.id);
  switch (dialog.kind) {
    case "start":
      return table ? (
        <StartSessionDialog
          key={`${dialog.id}|${table.id}`}
          table={table}
          tariffs={hall.tariffs}
          prefill={dialog.prefill}
          booking={bookingWithinHour(hall.reservations, table.id, now(), dialog.prefill?.arrivedFor)}
          pending={busy}
          onStart={(input) => void actions.startSession(dialog.id, input)}
          onClose={actions.closeDialog}
        />
      ) : null;
    case "end": {
      // The game this dialog was opened for; once it is no longer open there, the dialog goes.
      const session = gameOf(table, dialog.sessionId);
      return table && session ? (
        <WithGameTab sessionId={session.id}>
          {(tab) => (
            <EndSessionDialog
              key={`${dialog.id}|${endAmountFillKey(session)}`}
              table={table}
              session={session}
              tariffs={hall.tariffs}
              pending={busy}
              tab={tab}
              onEnd={(end, shown, approval) =>
                void actions.endSession(dialog.id, table.id, session.id, end, shown, approval)
              }
              onEndUnpaid={(minutes, reason, approval) =>
                void actions.endSessionUnpaid(dialog.id, table.id, session.id, minutes, reason, approval)
              }
              onAmountMissing={(key) => showToast("error", t(key))}
              onClose={actions.closeDialog}
            />
          )}
        </WithGameTab>
      ) : null;
    }
    case "transfer": {
      const session = gameOf(table, dialog.sessionId);
      return table && session ? (
        <TransferDialog
          source={table}
          tables={hall.tables}
          pending={busy}
          onTransfer={(target) => void actions.transferSession(dialog.id, table.id, session.id, target)}
          onClose={actions.closeDialog}
        />
      ) : null;
    }
    case "reservation":
      return (
        <ReservationDialog
          key={dialog.id}
          businessId={hall.businessId}
          tables={hall.tables}
          tariffs={hall.tariffs}
          reservations={hall.reservations}
          editing={dialog.editing}
          defaultTableId={dialog.tableId}
          bookingsUnknown={hall.reservationsView.failed || hall.reservationsView.data === undefined}
          pending={busy}
          onSave={(input, id) => void actions.saveReservation(dialog.id, input, id)}
          onClose={actions.closeDialog}
        />
      );
    case "cancelReservation":
      return (
        <CancelReservationDialog
          reservation={dialog.reservation}
          tableName={table?.name || dialog.reservation.tableName || dialog.reservation.tableId}
          pending={busy}
          onConfirm={() => void actions.confirmCancelReservation(dialog.id, dialog.reservation, dialog.tableId)}
          onClose={actions.closeDialog}
        />
      );
    case "createTable":
      return (
        <CreateTableDialog
          pending={busy}
          onCreate={(name, type) => void actions.createTable(dialog.id, name, type)}
          onClose={actions.closeDialog}
        />
      );
    case "tableSettings":
      return table ? (
        <TableSettingsDialog
          key={`${dialog.id}|${table.id}`}
          table={table}
          pending={busy}
          onSave={(patch) => void actions.updateTable(dialog.id, table.id, patch)}
          onDelete={() => void actions.deleteTable(dialog.id, table.id)}
          onClose={actions.closeDialog}
        />
      ) : null;
    default:
      return null;
  }
}
