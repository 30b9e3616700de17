// The shift screens' data: this terminal's open shift, every shift of the business, a
// shift's figures as a close would take them, and how minor units are shown and read.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { subunitFactor, toSubunits } from "../../store/money-units";
import * as records from "../../store/records";
import { languageTag } from "../../shell/i18n";
import { useUiSettings } from "../../shell/ui-settings";
import { recordSyncHooks } from "../../store/sync-hooks";
import { formatMoney, parseAmount } from "../money";

/** Every view of shifts begins with the entity's name, so a pulled change reloads them. */
export const shiftsKey = (businessId: string) => ["shifts", businessId] as const;

export function useCurrentShift(businessId: string) {
  return useQuery({ queryKey: [...shiftsKey(businessId), "current"], queryFn: records.currentShift });
}

export function useShifts(businessId: string, enabled = true) {
  return useQuery({
    queryKey: [...shiftsKey(businessId), "list"],
    queryFn: () => records.listShifts(businessId),
    enabled,
  });
}

/** What a close would report now; read afresh each time it is shown (payments change it). */
export function useShiftFigures(businessId: string, shiftId: string) {
  return useQuery({
    queryKey: [...shiftsKey(businessId), "figures", shiftId],
    queryFn: () => records.shiftFigures(shiftId),
    staleTime: 0,
  });
}

export function useReloadShifts(businessId: string) {
  const cache = useQueryClient();
  return () => cache.invalidateQueries({ queryKey: shiftsKey(businessId) });
}

/**
 * Minor units of `currency` as the screens show money. A figure of nothing is shown as 0
 * even where it was negated on the way (no refunds shown as "-0").
 */
export function subunitsMoney(subunits: number, currency: string): string {
  const amount = subunits / subunitFactor(currency);
  return formatMoney(amount === 0 ? 0 : amount);
}

/** The signed-in business's currency, which new shifts count in. */
export const hallCurrency = () => recordSyncHooks().currency();

/** A typed cash amount in minor units of the hall's currency; null unless it is a number of 0 or more. */
export function cashSubunits(text: string): number | null {
  if (text.trim() === "") return null;
  const value = parseAmount(text);
  if (value === null || value < 0) return null;
  return toSubunits(value, subunitFactor(hallCurrency()));
}

/** A date and time in the interface's language, whatever language the system runs in. */
export function shortTime(iso: string | null, locale: string = useUiSettings.getState().locale): string {
  if (!iso) return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "—";
  try {
    return d.toLocaleString(languageTag(locale), { dateStyle: "short", timeStyle: "short" });
  } catch {
    return d.toLocaleString("en", { dateStyle: "short", timeStyle: "short" });
  }
}
