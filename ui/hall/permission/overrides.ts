import { toSubunits } from "../../store/money-units";
import { parseAmount } from "../money";

/**
 * Whether the amount taken differs from the one the bill suggested, compared in the currency's
 * minor units (so that "12.5" for a suggested "12.50" is no change). An amount typed where the
 * bill suggested none is no override: there was nothing to change.
 */
export function amountOverridden(suggestedText: string, amount: number, factor: number): boolean {
  if (suggestedText.trim() === "") return false;
  const suggested = parseAmount(suggestedText);
  if (suggested === null) return false;
  return toSubunits(suggested, factor) !== toSubunits(amount, factor);
}
