// Minor units of money: the ledger stores each amount as an integer count of the
// currency's smallest unit beside the major-unit double.

/** The currency preset for a newly registered business. */
export const defaultCurrency = "KZT";

const FACTOR_1 = new Set(["JPY", "KRW", "VND", "CLP", "UGX", "PYG"]);
const FACTOR_1000 = new Set(["KWD", "BHD", "OMR", "JOD", "TND"]);

/** Minor units per major unit of an ISO 4217 code; 100 for an empty or unlisted code. */
export function subunitFactor(currency: string | null | undefined): 1 | 100 | 1000 {
  const code = (currency ?? "").toUpperCase();
  if (FACTOR_1.has(code)) return 1;
  if (FACTOR_1000.has(code)) return 1000;
  return 100;
}

/**
 * Integer minor units of an amount. The nudge away from zero absorbs the error of
 * products such as 1.005 × 100, held as 100.49999999999999; an exact half then goes
 * toward positive infinity.
 */
export function toSubunits(amount: number, factor: number): number {
  const p = amount * factor;
  return Math.round(p >= 0 ? p + 1e-7 : p - 1e-7);
}
