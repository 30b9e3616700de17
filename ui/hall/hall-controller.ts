import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useState } from "react";
import { fillPlaceholders, translateNow } from "../shell/i18n";
import { hallKeys, VIEW_NAMES } from "../shell/query-keys";
import { showToast } from "../shell/toasts";
import * as records from "../store/records";
import type {
  BilliardReservation,
  BilliardTable,
  BilliardTariff,
  NewReservation,
  NewSession,
  ReservationPatch,
  SessionEnd,
  TablePatch,
} from "../store/records";
import { failureText } from "../invoke";
import { notifySessionExpired } from "./games/expiry";
import { applyTableLight, lightFailureText, toggleLight as toggleTableLight } from "./tables/light-control";
import type { StartPrefill } from "./games/start-dialog";
import { DEFAULT_PERIOD } from "./analytics/analytics-rules";
import { HISTORY_LIMIT, NO_FILTERS, type HistoryFilters } from "./history/history-rules";
import { arrivalPrefill } from "./reservations/reservation-rules";

// The hall page's state, views and actions. Every action that fails shows the
// failure's text and leaves the open dialog open; the light of a game is switched
// after the game's own write, and a light failure never undoes that write.

export type HallTab = "tables" | "reservations" | "history" | "analytics" | "settings";
export type DialogMode = "none" | "start" | "end" | "transfer" | "tableSettings" | "reservation" | "createTable";

export type { StartPrefill };

/** How often the shown views reload on their own. */
export const TABLES_RELOAD_MS = 30_000;
export const DASHBOARD_RELOAD_MS = 30_000;
export const RESERVATIONS_RELOAD_MS = 60_000;

// The reports of the analytics tab follow every game, so they are reloaded with the hall views.
const HALL_VIEWS = [
  VIEW_NAMES.tables,
  VIEW_NAMES.sessions,
  VIEW_NAMES.dashboard,
  VIEW_NAMES.reservations,
  VIEW_NAMES.dailyRevenue,
  VIEW_NAMES.tableRevenue,
] as const;

const say = (key: string, values: Record<string, string | number> = {}) => fillPlaceholders(translateNow(key), values);

function showFailure(error: unknown) {
  showToast("error", failureText(error));
}

/** A table's name as the ledger and the toasts show it: its id when it has none. */
export function tableLabel(table: BilliardTable | null | undefined, fallbackId = ""): string {
  return table?.name || table?.id || fallbackId;
}

export function useHallController(businessId: string) {
  const cache = useQueryClient();
  const [activeTab, setActiveTab] = useState<HallTab>("tables");
  const [dialogMode, setDialogMode] = useState<DialogMode>("none");
  const [selectedTableId, setSelectedTableId] = useState<string | null>(null);
  const [configuredTableId, setConfiguredTableId] = useState<string | null>(null);
  const [startPrefill, setStartPrefill] = useState<StartPrefill | null>(null);
  const [editedReservation, setEditedReservation] = useState<BilliardReservation | null>(null);
  const [analyticsDays, setAnalyticsDays] = useState<number>(DEFAULT_PERIOD);
  const [historyFilters, setHistoryFilters] = useState<HistoryFilters>(NO_FILTERS);
  const [pending, setPending] = useState<DialogMode | null>(null);
  /** The text read by screen readers when a game's time is up. */
  const [announcement, setAnnouncement] = useState("");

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

  const tables = useMemo(() => tablesQuery.data ?? [], [tablesQuery.data]);
  const tariffs = useMemo(() => tariffsQuery.data ?? [], [tariffsQuery.data]);
  const reservations = useMemo(() => reservationsQuery.data ?? [], [reservationsQuery.data]);

  // The actions are made again with every drawing, so they read the tables as the hall last showed them.
  const findTable = (id: string | null) => (id === null ? undefined : tables.find((x) => x.id === id));

  const invalidateHall = useCallback(
    () => Promise.all(HALL_VIEWS.map((name) => cache.invalidateQueries({ queryKey: hallKeys.all(name) }))),
    [cache],
  );
  const invalidateTariffs = useCallback(
    () => cache.invalidateQueries({ queryKey: hallKeys.all(VIEW_NAMES.tariffs) }),
    [cache],
  );

  const closeDialog = useCallback(() => {
    setDialogMode("none");
    setSelectedTableId(null);
    setConfiguredTableId(null);
    setStartPrefill(null);
    setEditedReservation(null);
  }, []);

  /** Runs one dialog action: its confirm button is busy meanwhile, a failure leaves the dialog open. */
  const runDialogAction = useCallback(
    async (mode: DialogMode, work: () => Promise<string | null>) => {
      setPending(mode);
      try {
        const success = await work();
        await invalidateHall();
        closeDialog();
        if (success) showToast("success", success);
        return true;
      } catch (error) {
        showFailure(error);
        return false;
      } finally {
        setPending(null);
      }
    },
    [closeDialog, invalidateHall],
  );

  const lightAfterGame = async (table: BilliardTable | undefined, on: boolean) => {
    // A light that does not follow its game is reported; the game itself stands.
    const failure = await applyTableLight(table, on);
    if (failure) showToast("error", lightFailureText(failure));
  };

  /** A booking's change outside the dialog: reloads the hall and says "Reservation saved". */
  const changeReservation = async (id: string, patch: ReservationPatch, closeAfter: boolean) => {
    try {
      await records.updateReservation(id, patch);
      await invalidateHall();
      if (closeAfter) closeDialog();
      showToast("success", say("billiard.toast.reservationSaved"));
    } catch (error) {
      showFailure(error);
    }
  };

  const openStartSession = (table: BilliardTable, prefill?: StartPrefill) => {
    setSelectedTableId(table.id);
    setStartPrefill(prefill ?? null);
    setDialogMode("start");
  };

  const actions = {
    setActiveTab,
    setAnalyticsDays,
    setHistoryFilters,
    closeDialog,
    openStartSession,
    openEndSession(table: BilliardTable) {
      setSelectedTableId(table.id);
      setDialogMode("end");
    },
    openTransferDialog(table: BilliardTable) {
      setSelectedTableId(table.id);
      setDialogMode("transfer");
    },
    openCreateTable() {
      setDialogMode("createTable");
    },
    openTableSettings(table: BilliardTable) {
      setConfiguredTableId(table.id);
      setDialogMode("tableSettings");
    },

    startSession(input: Omit<NewSession, "businessId">) {
      return runDialogAction("start", async () => {
        const shown = findTable(input.tableId);
        await records.startSession({ ...input, businessId });
        await lightAfterGame(shown, true);
        return say("billiard.toast.sessionStarted");
      });
    },

    /**
     * Ends a game. The ledger refuses an income of nothing; rather than the
     * database's text the operator is asked for an amount, and the game goes on.
     */
    endSession(sessionId: string, tableId: string, end: Omit<SessionEnd, "businessId" | "tableName">) {
      if (!(end.amount > 0)) {
        showToast("error", say("billiard.sessionEnd.amountRequired"));
        return Promise.resolve(false);
      }
      return runDialogAction("end", async () => {
        const shown = findTable(tableId);
        await records.endSession(sessionId, tableId, { ...end, businessId, tableName: tableLabel(shown, tableId) });
        await lightAfterGame(shown, false);
        return say("billiard.toast.sessionEnded");
      });
    },

    async extendSession(table: BilliardTable, minutes: number) {
      const session = table.activeSession;
      if (!session) return;
      try {
        await records.extendSession(session.id, minutes);
        await invalidateHall();
        showToast("success", say("billiard.toast.sessionExtended", { minutes }));
      } catch (error) {
        showFailure(error);
      }
    },

    transferSession(source: BilliardTable, target: BilliardTable) {
      return runDialogAction("transfer", async () => {
        const session = source.activeSession;
        if (session) {
          await records.transferSession(session.id, source.id, target.id);
          // Off at the source strictly before on at the target.
          await lightAfterGame(source, false);
          await lightAfterGame(target, true);
        }
        return say("billiard.toast.sessionTransferred", { table: target.name });
      });
    },

    async toggleLight(table: BilliardTable) {
      try {
        await toggleTableLight(table);
      } catch (error) {
        showFailure(error);
      }
      await cache.invalidateQueries({ queryKey: hallKeys.all(VIEW_NAMES.tables) });
    },

    notifySessionExpired(table: BilliardTable) {
      notifySessionExpired(table.name);
      setAnnouncement(say("billiard.toast.sessionExpired", { table: table.name }));
    },

    markTableReady(table: BilliardTable) {
      return runDialogAction("none", async () => {
        await records.updateTable(table.id, { status: "idle" });
        return say("billiard.toast.tableUpdated");
      });
    },

    createTable(name: string, type: string) {
      return runDialogAction("createTable", async () => {
        await records.createTable({ businessId, name, type });
        return say("billiard.toast.tableCreated");
      });
    },

    updateTable(tableId: string, patch: TablePatch) {
      return runDialogAction("tableSettings", async () => {
        await records.updateTable(tableId, patch);
        return say("billiard.toast.tableUpdated");
      });
    },

    deleteTable(tableId: string) {
      return runDialogAction("tableSettings", async () => {
        await records.deleteTable(tableId);
        return say("billiard.toast.tableDeleted");
      });
    },

    /** Opens the booking dialog: for a new booking (on `table` when given) or to edit `reservation`. */
    openReservationDialog(table?: BilliardTable | null, reservation?: BilliardReservation) {
      if (table) setSelectedTableId(table.id);
      setEditedReservation(reservation ?? null);
      setDialogMode("reservation");
    },
    /** "Reserve" on an idle card. */
    openReservation(table: BilliardTable) {
      actions.openReservationDialog(table);
    },

    saveReservation(input: NewReservation, id?: string) {
      return runDialogAction("reservation", async () => {
        if (id === undefined) {
          await records.createReservation(input);
        } else {
          const { businessId: _business, ...patch } = input;
          await records.updateReservation(id, patch);
        }
        return say("billiard.toast.reservationSaved");
      });
    },

    confirmReservation(reservation: BilliardReservation) {
      return changeReservation(reservation.id, { status: "confirmed" }, true);
    },

    /**
     * The customer has come: the booking is marked arrived and, when its table is
     * listed and not playing, the start-game dialog opens on the tables tab with
     * the booking's tariff and "client — note" filled in. The dialog is opened
     * without waiting for the save, and the save's completion leaves it open.
     */
    arriveReservation(reservation: BilliardReservation) {
      const saved = changeReservation(reservation.id, { status: "arrived" }, false);
      const table = tables.find((x) => x.id === reservation.tableId);
      if (table && table.status !== "playing") {
        setActiveTab("tables");
        openStartSession(table, arrivalPrefill(reservation));
      }
      return saved;
    },

    async cancelReservation(reservation: BilliardReservation) {
      try {
        await records.cancelReservation(reservation.id);
        await invalidateHall();
        showToast("success", say("billiard.toast.reservationCancelled"));
      } catch (error) {
        showFailure(error);
      }
    },

    /** Cancel on a reserved card: its next booking, if any, is cancelled and a reserved table freed. */
    async cancelTableReservation(table: BilliardTable, reservation?: BilliardReservation | null) {
      try {
        await records.cancelTableReservation(table.id, reservation?.id ?? null, table.status === "reserved");
        await invalidateHall();
        showToast("success", say("billiard.toast.reservationCancelled"));
      } catch (error) {
        showFailure(error);
      }
    },

    async saveTariff(tariff: records.TariffInput) {
      try {
        await records.upsertTariff({ ...tariff, businessId });
      } catch (error) {
        console.error("[upsertTariff]", error);
        showToast("error", say("billiard.alert.tariffSaveError", { error: failureText(error) }));
      }
      await invalidateTariffs();
    },

    async deleteTariff(tariff: BilliardTariff) {
      try {
        await records.deleteTariff(tariff.id);
      } catch (error) {
        console.error("[deleteTariff]", error);
        showToast("error", say("billiard.alert.tariffDeleteError", { error: failureText(error) }));
      }
      await invalidateTariffs();
    },
  };

  const selectedTable = tables.find((x) => x.id === selectedTableId) ?? null;
  const configuredTable = tables.find((x) => x.id === configuredTableId) ?? null;

  return {
    businessId,
    activeTab,
    dialogMode,
    selectedTable,
    configuredTable,
    startPrefill,
    editedReservation,
    analyticsDays,
    historyFilters,
    pending,
    announcement,
    tables,
    tariffs,
    reservations,
    dashboard: dashboardQuery.data,
    tablesLoading: tablesQuery.isPending,
    history: historyQuery.data,
    dailyRevenue: dailyRevenueQuery.data,
    tableRevenue: tableRevenueQuery.data,
    analyticsLoading: dailyRevenueQuery.isPending || tableRevenueQuery.isPending,
    actions,
  };
}

export type HallController = ReturnType<typeof useHallController>;
