import type { BilliardTariff, TariffInput } from "../../store/records";
import { newUuid } from "../../shell/ids";
import { fillPlaceholders, translateNow, type Translate } from "../../shell/i18n";
import { displayCurrency, parseAmount } from "../money";
import { subunitFactor, toSubunits } from "../../store/money-units";
import { formatDuration } from "../time";

// The tariff editor's rules: the order of the list, the duration presets and how the
// drop-down mirrors the minutes field, the one-click add, and what a save keeps when
// a field is left empty or at zero. No React here; the editor screen calls these.

/** Tariffs as the editor, the start dialog and the reservation dialog list them: sort order, then duration. */
export function sortTariffs<T extends Pick<BilliardTariff, "sortOrder" | "durationMinutes">>(
  tariffs: readonly T[],
): T[] {
  return [...tariffs].sort((a, b) => a.sortOrder - b.sortOrder || a.durationMinutes - b.durationMinutes);
}

export interface DurationChoice {
  minutes: number;
  key: "billiard.utils.min" | "billiard.utils.hour";
  count: number;
}

/** The preset lengths of the duration drop-down, before its last entry "Custom...". */
export const DURATION_CHOICES: readonly DurationChoice[] = [
  { minutes: 15, key: "billiard.utils.min", count: 15 },
  { minutes: 20, key: "billiard.utils.min", count: 20 },
  { minutes: 30, key: "billiard.utils.min", count: 30 },
  { minutes: 45, key: "billiard.utils.min", count: 45 },
  { minutes: 60, key: "billiard.utils.hour", count: 1 },
  { minutes: 90, key: "billiard.utils.hour", count: 1.5 },
  { minutes: 120, key: "billiard.utils.hour", count: 2 },
  { minutes: 180, key: "billiard.utils.hour", count: 3 },
];

/** The drop-down's value for the custom entry. */
export const CUSTOM_DURATION = "custom";

export function durationChoiceLabel(choice: DurationChoice, t: Translate = translateNow): string {
  return fillPlaceholders(t(choice.key), { count: choice.count });
}

/** Leading base-10 integer of a field ("90.5" gives 90, " -3" gives -3); null when it has none. */
export function leadingInteger(text: string): number | null {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? n : null;
}

/**
 * What the duration drop-down shows for the minutes field: the preset with those
 * minutes, or "custom" when none has them (the field holds the value, the drop-down
 * only mirrors it).
 */
export function durationSelection(minutesText: string): number | typeof CUSTOM_DURATION {
  const minutes = leadingInteger(minutesText);
  return DURATION_CHOICES.some((c) => c.minutes === minutes) && minutes !== null ? minutes : CUSTOM_DURATION;
}

/**
 * The longest tariff the game clock times: its countdown shows whole minutes, and five
 * figures of them (about 69 days) is as far as a card's clock is drawn.
 */
export const MAX_TARIFF_MINUTES = 99_999;

/** Whether a game of `minutes` can be timed: a whole number from 1 to MAX_TARIFF_MINUTES. */
export function timeableMinutes(minutes: number): boolean {
  return Number.isInteger(minutes) && minutes >= 1 && minutes <= MAX_TARIFF_MINUTES;
}

/**
 * Whether the minutes field holds a length the clock cannot time. An empty field or 0
 * keeps the stored length and is not refused.
 */
export function refusedMinutes(minutesText: string): boolean {
  const minutes = leadingInteger(minutesText);
  return minutes !== null && minutes !== 0 && !timeableMinutes(minutes);
}

/** The three text fields of a row in edit mode. */
export interface TariffEditFields {
  name: string;
  minutes: string;
  price: string;
}

export function editFieldsOf(tariff: Pick<BilliardTariff, "name" | "durationMinutes" | "price">): TariffEditFields {
  return { name: tariff.name, minutes: String(tariff.durationMinutes), price: String(tariff.price) };
}

/**
 * The upsert a save makes: an empty name, a minutes field without a leading integer
 * or at 0, and a price field without a leading number or at 0 keep the stored value.
 * Negative prices are saved as typed (a length the clock cannot time is refused before,
 * see `refusedMinutes`); the sort order never changes here.
 */
export function tariffFromEdit(tariff: BilliardTariff, fields: TariffEditFields, businessId: string): TariffInput {
  const minutes = leadingInteger(fields.minutes);
  const price = parseAmount(fields.price);
  const name = fields.name.trim();
  return {
    id: tariff.id,
    businessId,
    name: name === "" ? tariff.name : name,
    durationMinutes: minutes === null || minutes === 0 ? tariff.durationMinutes : minutes,
    price: price === null || price === 0 ? tariff.price : price,
    sortOrder: tariff.sortOrder,
  };
}

/** Minutes the one-click add offers first; when all four exist, another 60. */
const ADD_SEQUENCE = [30, 60, 90, 120] as const;

export function nextTariffMinutes(tariffs: readonly Pick<BilliardTariff, "durationMinutes">[]): number {
  const taken = new Set(tariffs.map((t) => t.durationMinutes));
  return ADD_SEQUENCE.find((m) => !taken.has(m)) ?? 60;
}

/** The price a new tariff starts from while the hall has no tariff to take a rate from. */
export const FIRST_TARIFF_PRICE = 500;

/**
 * The price a new tariff of `minutes` starts from: the price per minute of the existing
 * tariff closest in length (the longer one of two equally close), so a hall that sells
 * 30 minutes for 500 is offered 1000 for an hour. Worked out in minor units and rounded
 * to whole currency units, or to minor units for a rate so small that a whole unit
 * would round to nothing. Tariffs without a length or a positive price give no rate;
 * without any, FIRST_TARIFF_PRICE.
 */
export function defaultTariffPrice(
  tariffs: readonly Pick<BilliardTariff, "durationMinutes" | "price">[],
  minutes: number,
): number {
  let closest: Pick<BilliardTariff, "durationMinutes" | "price"> | undefined;
  for (const t of tariffs) {
    if (!(t.durationMinutes > 0) || !Number.isFinite(t.price) || !(t.price > 0)) continue;
    const gap = Math.abs(t.durationMinutes - minutes);
    const best = closest === undefined ? Infinity : Math.abs(closest.durationMinutes - minutes);
    if (gap < best || (gap === best && t.durationMinutes > closest!.durationMinutes)) closest = t;
  }
  if (closest === undefined) return FIRST_TARIFF_PRICE;
  const factor = subunitFactor(displayCurrency);
  const minor = toSubunits(closest.price, factor) * minutes;
  const whole = Math.round(minor / (closest.durationMinutes * factor));
  if (whole > 0) return whole;
  return Math.max(1, Math.round(minor / closest.durationMinutes)) / factor;
}

/**
 * The tariff "Add Tariff" creates: the next free length of 30, 60, 90, 120 (else 60),
 * priced at the rate of the tariffs there are, named by its duration in the current
 * language, placed after the list.
 */
export function newTariff(
  tariffs: readonly Pick<BilliardTariff, "durationMinutes" | "price">[],
  businessId: string,
  t: Translate = translateNow,
): TariffInput & { id: string } {
  const minutes = nextTariffMinutes(tariffs);
  return {
    id: newUuid(),
    businessId,
    name: formatDuration(minutes, t),
    durationMinutes: minutes,
    price: defaultTariffPrice(tariffs, minutes),
    sortOrder: tariffs.length,
  };
}

/**
 * A tariff's label in lists: its duration, and its name only when the name says
 * something else ("1 h 30 m · Evening", or "1 h" alone for a tariff named "1 h").
 */
export function tariffLabelParts(
  tariff: Pick<BilliardTariff, "name" | "durationMinutes">,
  t: Translate = translateNow,
): { duration: string; name: string | null } {
  const duration = formatDuration(tariff.durationMinutes, t);
  return { duration, name: tariff.name !== duration ? tariff.name : null };
}
