// Which of the hall's tabs the person at the terminal sees: the till's reports and the audit
// trail only to those whose role may read them. Nobody known (before the staff list is read)
// sees neither.
import { useEffect } from "react";
import { useOperator } from "../../store/operator";
import { roleMay, type Permission } from "../../store/staff-permissions";
import type { HallTab } from "../hall-controller";

const TAB_PERMISSION: Partial<Record<HallTab, Permission>> = {
  shifts: "shifts.reports",
  audit: "audit.view",
};

/** Whether a person of `role` sees `tab`. */
export function tabShown(tab: HallTab, role: string | null | undefined): boolean {
  const needed = TAB_PERMISSION[tab];
  return needed === undefined || roleMay(role, needed);
}

/**
 * The tabs of `tabs` the person at the terminal sees; when the one open is not among them (the
 * person changed while it was open), `leave` is called to go back to the tables.
 */
export function useShownTabs<T extends { tab: HallTab }>(tabs: readonly T[], active: HallTab, leave: () => void): T[] {
  const role = useOperator()?.role ?? null;
  const activeShown = tabShown(active, role);
  useEffect(() => {
    if (!activeShown) leave();
  }, [activeShown, leave]);
  return tabs.filter((x) => tabShown(x.tab, role));
}
