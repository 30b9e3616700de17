import { elapsedMinutes } from "../time";

// What a game costs. A fixed game costs its tariff's price, whatever extensions or
// overrun happened; an open-ended game with a tariff costs the played minutes in
// proportion to it. The proportion is computed exactly: minutes × price ÷ duration as
// a ratio of integers, rounded up to the next whole unit only when something is left
// over, so 33 minutes of a 30-minute tariff at 100 is 110 and never 111.

/** The two fields of a tariff the price rules read. */
export interface PricedTariff {
  durationMinutes: number;
  price: number;
}

/** A non-negative (or negative) decimal as an exact ratio: value = n ÷ 10^scale. */
interface Decimal {
  n: bigint;
  scale: number;
}

/**
 * The decimal a double stands for, read from its shortest round-trip text ("0.1" is
 * one tenth, not 0.1000000000000000055…): that is the number the operator typed.
 */
function decimalOf(x: number): Decimal {
  const m = /^(-?)(\d+)(?:\.(\d+))?(?:e([+-]?\d+))?$/.exec(String(x));
  if (!m) return { n: 0n, scale: 0 };
  const digits = `${m[2]}${m[3] ?? ""}`;
  let scale = (m[3] ?? "").length - Number(m[4] ?? 0);
  let n = BigInt(digits);
  if (scale < 0) {
    n *= 10n ** BigInt(-scale);
    scale = 0;
  }
  return { n: m[1] === "-" ? -n : n, scale };
}

/** ⌈a ÷ b⌉ for b > 0. */
function ceilDiv(a: bigint, b: bigint): bigint {
  const q = a / b; // truncates toward zero
  return a % b > 0n ? q + 1n : q;
}

/**
 * The price of `minutes` whole minutes of a tariff: minutes × price ÷ duration in
 * whole currency units, rounded up only when the division leaves a remainder.
 * Null when the tariff lasts 0 minutes or less, or a figure is not a finite number.
 */
export function proportionalPrice(minutes: number, tariff: PricedTariff): number | null {
  const { durationMinutes, price } = tariff;
  if (!Number.isFinite(minutes) || !Number.isFinite(durationMinutes) || !Number.isFinite(price)) return null;
  if (durationMinutes <= 0) return null;
  const m = decimalOf(Math.trunc(minutes));
  const d = decimalOf(durationMinutes);
  const p = decimalOf(price);
  // minutes × (p.n / 10^p.scale) ÷ (d.n / 10^d.scale)
  const numerator = m.n * p.n * 10n ** BigInt(d.scale);
  const denominator = d.n * 10n ** BigInt(p.scale);
  const units = Number(ceilDiv(numerator, denominator));
  return units === 0 ? 0 : units; // never -0
}

/**
 * The running price of a game as the card shows it: none without a tariff; the
 * tariff's price for a game that is not open-ended; for an open-ended game the
 * proportional price of at least one minute (none for a tariff of 0 minutes or less).
 */
export function estimateSessionPrice(
  startedAt: string,
  tariff: PricedTariff | null | undefined,
  isUnlimited: boolean,
  now?: number,
): number | null {
  if (!tariff) return null;
  if (!isUnlimited) return tariff.price;
  if (!(tariff.durationMinutes > 0)) return null;
  const played = elapsedMinutes(startedAt, now);
  return proportionalPrice(Math.max(1, Number.isFinite(played) ? played : 0), tariff);
}
