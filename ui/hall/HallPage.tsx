import { useRef, type KeyboardEvent } from "react";
import { useTranslate, type Translate } from "../shell/i18n";
import { Card, CentredSpinner, PageFrame, type PageAction } from "../shell/primitives";
import { showToast } from "../shell/toasts";
import type { HallDashboard } from "../store/records";
import { EndSessionDialog } from "./games/EndSessionDialog";
import { endAmountFillKey } from "./games/end-dialog";
import { StartSessionDialog } from "./games/StartSessionDialog";
import { TransferDialog } from "./games/TransferDialog";
import { useHallController, type HallController, type HallTab } from "./hall-controller";
import { formatMoney } from "./money";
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
                aside={<StatsStrip dashboard={hall.dashboard} t={t} />}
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
          {(hall.activeTab === "reservations" || hall.activeTab === "history" || hall.activeTab === "analytics") && (
            <Card className="vb-hall__later">{t("billiard.page.comingSoon", "This section is coming in the next update.")}</Card>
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

function StatsStrip({ dashboard, t }: { dashboard: HallDashboard | undefined; t: Translate }) {
  const figures = [
    { key: "billiard.page.stats.activeTables", value: dashboard ? String(dashboard.activeTables) : "—" },
    { key: "billiard.page.stats.todayRevenue", value: dashboard ? formatMoney(dashboard.todayRevenue) : "—" },
    { key: "billiard.page.stats.upcomingReservations", value: dashboard ? String(dashboard.upcomingReservations) : "—" },
  ];
  return (
    <dl className="vb-stats">
      {figures.map((f) => (
        <div key={f.key} className="vb-stats__item">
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
