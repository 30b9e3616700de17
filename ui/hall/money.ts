// Amounts are doubles in major units. Every screen shows them in one fixed
// currency and regional format; the ledger's integer minor units are
// ui/store/money-units.ts. This module imports nothing: a test runs it alone in
// the web view.

/** Every amount on every screen is shown in this currency. */
export const displayCurrency = "KZT";

/** Shown without fraction digits; independent of the minor-unit factors (KZT has 100 but shows whole). */
const WHOLE_UNIT_DISPLAY = new Set(["JPY", "KRW", "VND", "IDR", "MNT", "UZS", "KZT", "KGS", "AMD"]);

const displayDigits = WHOLE_UNIT_DISPLAY.has(displayCurrency) ? 0 : 2;

function makeFormatter(currency: string, digits: number): Intl.NumberFormat {
  return new Intl.NumberFormat("ru-RU", {
    style: "currency",
    currency,
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  });
}

// Made on first use: the first Intl formatter of a run loads the locale data, which start-up
// need not wait for when the first screen shows no amount.
let moneyFormat: Intl.NumberFormat | undefined;
/** Negative amounts closer to zero than this (and -0 itself) round to zero and must not show a minus. */
const negativeZeroBound = -0.5 / 10 ** displayDigits;

/**
 * The display text of an amount: ru-RU currency format whatever the interface
 * language, whole tenge rounded half away from zero ("1 500 KZT" with no-break
 * spaces). An amount that rounds to zero shows as 0, never "-0"; an amount that is
 * not a number shows as a dash rather than "NaN".
 */
export function formatMoney(amount: number): string {
  if (!Number.isFinite(amount)) return "—";
  moneyFormat ??= makeFormatter(displayCurrency, displayDigits);
  return moneyFormat.format(amount <= 0 && amount > negativeZeroBound ? 0 : amount);
}

const LEADING_DECIMAL = /^\s*([+-]?(?:\d+(?:\.\d*)?|\.\d+))/;

/**
 * Reads a typed amount: its longest leading decimal number, a point as the decimal
 * separator, leading blanks skipped. Text that does not begin with a number gives
 * null; each caller decides what stands in its place.
 */
export function parseAmount(text: string): number | null {
  const m = LEADING_DECIMAL.exec(text);
  if (!m) return null;
  const value = Number(m[1]);
  return Number.isFinite(value) ? value : null;
}
