import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useState } from "react";
import { hallKeys, VIEW_NAMES } from "../shell/query-keys";
import { DEFAULT_PERIOD } from "./analytics/analytics-rules";
import { reloadBarViews } from "./bar/bar-views";
import { gameActions } from "./games/game-actions";
import type { StartPrefill } from "./games/start-dialog";
import type { HallContext } from "./hall-context";
import { useHallDialogs } from "./hall-dialogs";
import { useHallViews, type HallTab } from "./hall-views";
import { NO_FILTERS, type HistoryFilters } from "./history/history-rules";
import { reservationActions } from "./reservations/reservation-actions";
import { tableActions } from "./tables/table-actions";
import { tariffActions } from "./tariffs/tariff-actions";

// The hall page put together: its views (reads), its dialog, and the actions of
// each feature. Every action that fails shows the failure's text and leaves the
// dialog it came from open.

export type { HallTab } from "./hall-views";
export { DASHBOARD_RELOAD_MS, RESERVATIONS_RELOAD_MS, TABLES_RELOAD_MS } from "./hall-views";
export type { StartPrefill };
export { tableLabel } from "./hall-context";

// The reports of the analytics tab follow every game, so they are reloaded with the hall views.
const HALL_VIEWS = [
  VIEW_NAMES.tables,
  VIEW_NAMES.sessions,
  VIEW_NAMES.dashboard,
  VIEW_NAMES.reservations,
  VIEW_NAMES.dailyRevenue,
  VIEW_NAMES.tableRevenue,
] as const;

export function useHallController(businessId: string) {
  const cache = useQueryClient();
  const [activeTab, setActiveTab] = useState<HallTab>("tables");
  const [analyticsDays, setAnalyticsDays] = useState<number>(DEFAULT_PERIOD);
  const [historyFilters, setHistoryFilters] = useState<HistoryFilters>(NO_FILTERS);
  /** The text read by screen readers when a game's time is up. */
  const [announcement, setAnnouncement] = useState("");
  const views = useHallViews(businessId, activeTab, analyticsDays);
  const dialogs = useHallDialogs();

  const reloadHall = useCallback(
    () =>
      Promise.all([
        ...HALL_VIEWS.map((name) => cache.invalidateQueries({ queryKey: hallKeys.all(name) })),
        reloadBarViews(cache),
      ]),
    [cache],
  );
  const reloadTariffs = useCallback(
    () => cache.invalidateQueries({ queryKey: hallKeys.all(VIEW_NAMES.tariffs) }),
    [cache],
  );
  const reloadTables = useCallback(
    () => cache.invalidateQueries({ queryKey: hallKeys.all(VIEW_NAMES.tables) }),
    [cache],
  );

  const { open, close, closeIf, whileBusy } = dialogs;
  // The actions are made again with every drawing, so they read the tables as the hall last showed them.
  const tables = views.tables;
  const actions = (() => {
    const ctx: HallContext = {
      businessId,
      tables: () => tables,
      reloadHall,
      reloadTariffs,
      reloadTables,
      dialogs: { open, close, closeIf, whileBusy },
    };
    const games = gameActions(ctx, setAnnouncement);
    return {
      setActiveTab,
      setAnalyticsDays,
      setHistoryFilters,
      closeDialog: close,
      ...games,
      ...tableActions(ctx),
      ...reservationActions(ctx, (table, prefill) => {
        setActiveTab("tables");
        games.openStartSession(table, prefill);
      }),
      ...tariffActions(ctx),
    };
  })();

  return {
    businessId,
    activeTab,
    analyticsDays,
    historyFilters,
    announcement,
    dialog: dialogs.dialog,
    isBusy: dialogs.isBusy,
    ...views,
    actions,
  };
}

export type HallController = ReturnType<typeof useHallController>;
export type HallActions = HallController["actions"];
