import { useQuery, type UseQueryResult } from "@tanstack/react-query";
import { useMemo } from "react";
import { hallKeys } from "../shell/query-keys";
import * as records from "../store/records";
import { groupTables, type HallTable } from "./tables/table-games";
import { HISTORY_LIMIT } from "./history/history-rules";

// The hall page's reads. Each view says whether it has data and whether its last
// load failed, so a screen can keep the last good data beside the error and never
// mistakes a failed read for an empty hall.

export type HallTab =
  "tables" | "reservations" | "history" | "payments" | "analytics" | "shifts" | "audit" | "settings";

/** How often the shown views reload on their own. */
export const TABLES_RELOAD_MS = 30_000;
export const DASHBOARD_RELOAD_MS = 30_000;
export const RESERVATIONS_RELOAD_MS = 60_000;

export interface ViewState<T> {
  /** The last good data; undefined until a load succeeded. */
  data: T | undefined;
  /** The last load failed (the data, if any, is from before). */
  failed: boolean;
  error: unknown;
  /** No load has finished yet, and none failed. */
  loading: boolean;
  retry(): void;
}

function viewState<T>(query: UseQueryResult<T>): ViewState<T> {
  return {
    data: query.data,
    failed: query.isError || (query.isRefetchError ?? false),
    error: query.error,
    loading: query.isPending && !query.isError,
    retry: () => void query.refetch(),
  };
}

/** Two reports read together: failed when either failed, loaded when both have data. */
function bothViews<A, B>(a: ViewState<A>, b: ViewState<B>): ViewState<[A, B]> {
  return {
    data: a.data !== undefined && b.data !== undefined ? [a.data, b.data] : undefined,
    failed: a.failed || b.failed,
    error: a.failed ? a.error : b.error,
    loading: (a.loading || b.loading) && !(a.failed || b.failed),
    retry: () => {
      if (a.failed || a.data === undefined) a.retry();
      if (b.failed || b.data === undefined) b.retry();
    },
  };
}

export function useHallViews(businessId: string, activeTab: HallTab, analyticsDays: number) {
  const tablesQuery = useQuery({
    queryKey: hallKeys.tables(businessId),
    queryFn: () => records.listTables(businessId),
    refetchInterval: TABLES_RELOAD_MS,
  });
  const tariffsQuery = useQuery({
    queryKey: hallKeys.tariffs(businessId),
    queryFn: () => records.listTariffs(businessId),
  });
  const reservationsQuery = useQuery({
    queryKey: hallKeys.reservations(businessId),
    queryFn: () => records.listUpcomingReservations(businessId),
    refetchInterval: RESERVATIONS_RELOAD_MS,
  });
  const dashboardQuery = useQuery({
    queryKey: hallKeys.dashboard(businessId),
    queryFn: () => records.getDashboard(businessId),
    refetchInterval: DASHBOARD_RELOAD_MS,
  });
  // The history and the reports load only while their tab is shown.
  const historyQuery = useQuery({
    queryKey: hallKeys.sessions(businessId),
    queryFn: () => records.listSessionHistory(businessId, HISTORY_LIMIT),
    enabled: activeTab === "history",
  });
  const dailyRevenueQuery = useQuery({
    queryKey: hallKeys.dailyRevenue(businessId, analyticsDays),
    queryFn: () => records.getDailyRevenue(businessId, analyticsDays),
    enabled: activeTab === "analytics",
  });
  const tableRevenueQuery = useQuery({
    queryKey: hallKeys.tableRevenue(businessId, analyticsDays),
    queryFn: () => records.getTableRevenue(businessId, analyticsDays),
    enabled: activeTab === "analytics",
  });

  const tables = useMemo<HallTable[]>(() => groupTables(tablesQuery.data ?? []), [tablesQuery.data]);
  const tariffs = useMemo(() => tariffsQuery.data ?? [], [tariffsQuery.data]);
  const reservations = useMemo(() => reservationsQuery.data ?? [], [reservationsQuery.data]);

  return {
    tables,
    tariffs,
    reservations,
    tablesView: viewState(tablesQuery),
    tariffsView: viewState(tariffsQuery),
    reservationsView: viewState(reservationsQuery),
    dashboardView: viewState(dashboardQuery),
    historyView: viewState(historyQuery),
    analyticsView: bothViews(viewState(dailyRevenueQuery), viewState(tableRevenueQuery)),
  };
}

export type HallViews = ReturnType<typeof useHallViews>;
