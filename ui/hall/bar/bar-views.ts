import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { VIEW_NAMES } from "../../shell/query-keys";
import * as records from "../../store/records";
import type { TabOwner } from "../../store/records";

// The bar's views. Every key begins with the name of the synced table it reads, so
// changes pulled from another terminal reload them like the hall's own views.

export const barKeys = {
  activeProducts: (businessId: string) => ["bar_products", businessId, "active"] as const,
  lines: (owner: TabOwner) =>
    ["bar_tab_lines", "sessionId" in owner ? `game:${owner.sessionId}` : `tab:${owner.tabId}`] as const,
  gameTabs: (businessId: string) => ["bar_tab_lines", businessId, "games"] as const,
  walkInTabs: (businessId: string) => ["bar_tabs", businessId, "open"] as const,
  paidWalkIns: (businessId: string) => ["bar_tabs", businessId, "paid"] as const,
  leftUnpaid: (businessId: string) => ["bar_tab_lines", businessId, "left-unpaid"] as const,
  paidGameLines: (sessionId: string) => ["bar_tab_lines", "paid", sessionId] as const,
  split: (businessId: string, days: number) => ["finance_transactions", businessId, "split", days] as const,
  bestSellers: (businessId: string, days: number) => ["bar_tab_lines", businessId, "best", days] as const,
  historyTotals: (businessId: string, ids: string) => ["bar_tab_lines", businessId, "history", ids] as const,
};

/**
 * The bar's tables: a write there reloads every view of them (the catalogue's stock
 * too), and the hall's strip, whose revenue of today counts the bar.
 */
const BAR_TABLES = [
  "bar_products",
  "bar_tabs",
  "bar_tab_lines",
  "bar_stock_movements",
  "finance_transactions",
  VIEW_NAMES.dashboard,
];

export function reloadBarViews(cache: QueryClient): Promise<unknown> {
  return Promise.all(BAR_TABLES.map((name) => cache.invalidateQueries({ queryKey: [name] })));
}

export function useReloadBar(): () => Promise<unknown> {
  const cache = useQueryClient();
  return () => reloadBarViews(cache);
}

export function useActiveProducts(businessId: string) {
  return useQuery({
    queryKey: barKeys.activeProducts(businessId),
    queryFn: () => records.listProducts(businessId),
  });
}

export function useTabLines(owner: TabOwner) {
  return useQuery({ queryKey: barKeys.lines(owner), queryFn: () => records.listTabLines(owner) });
}

export function useGameTabs(businessId: string) {
  return useQuery({ queryKey: barKeys.gameTabs(businessId), queryFn: () => records.listGameTabs(businessId) });
}

export function useOpenWalkInTabs(businessId: string) {
  return useQuery({
    queryKey: barKeys.walkInTabs(businessId),
    queryFn: () => records.listOpenWalkInTabs(businessId),
  });
}
