import type { BilliardTariff } from "../../store/records";
import type { TariffBilling } from "../../store/records-tariffs";
import type { RateWindow } from "../../store/records-billing";
import { parseAmount } from "../money";
import { computeBill, DEFAULT_GRACE_MINUTES, minuteOfDay, type BillTariff, type LocalClock } from "../games/pricing";
import { leadingInteger } from "./tariff-rules";

// The billing rules of a tariff as its editor holds them: text fields the owner
// types, read back into rules when saved, and the preview of what a game costs.

export interface WindowFields {
  name: string;
  /** 0 = Sunday … 6 = Saturday. */
  days: number[];
  from: string;
  to: string;
  price: string;
}

export interface BillingFields {
  grace: string;
  billOvertime: boolean;
  minimum: string;
  rounding: string;
  /** Table type to price text; empty: the tariff's own price. */
  typePrices: Record<string, string>;
  windows: WindowFields[];
}

export function billingFieldsOf(
  tariff: Partial<
    Pick<BilliardTariff, "graceMinutes" | "billOvertime" | "minimumMinutes" | "roundingMinutes" | "rules">
  >,
): BillingFields {
  const rules = tariff.rules;
  return {
    grace: String(tariff.graceMinutes ?? DEFAULT_GRACE_MINUTES),
    billOvertime: tariff.billOvertime ?? true,
    minimum: String(tariff.minimumMinutes ?? 0),
    rounding: String(tariff.roundingMinutes ?? 1),
    typePrices: Object.fromEntries(
      Object.entries(rules?.typePrices ?? {}).map(([type, price]) => [type, String(price)]),
    ),
    windows: (rules?.windows ?? []).map((w) => ({
      name: w.name,
      days: [...w.days],
      from: w.from,
      to: w.to,
      price: String(w.price),
    })),
  };
}

/** A new window: the evening of every weekday, at the tariff's price until the owner changes it. */
export function newWindow(name: string, price: number): WindowFields {
  return { name, days: [1, 2, 3, 4, 5], from: "17:00", to: "20:00", price: String(price) };
}

/** Whole minutes of a field: its leading integer, clamped to the least allowed; empty gives `empty`. */
function minutesField(text: string, least: number, empty: number): number {
  if (text.trim() === "") return empty;
  const n = leadingInteger(text);
  return n === null ? empty : Math.min(99_999, Math.max(least, n));
}

export type BillingResult =
  { ok: true; billing: TariffBilling } | { ok: false; messageKey: "billiard.tariffRules.windowIncomplete" };

/**
 * The rules a save writes. A grace or minimum left empty is 0 (the grace: its default),
 * a rounding block under 1 is 1; a type price left empty is no type price. A window
 * needs a weekday, a start, an end and a price, else the save is refused with a
 * message (nothing the owner typed is dropped silently).
 */
export function billingFromFields(fields: BillingFields): BillingResult {
  const typePrices: Record<string, number> = {};
  for (const [type, text] of Object.entries(fields.typePrices)) {
    const price = text.trim() === "" ? null : parseAmount(text);
    if (price !== null) typePrices[type] = price;
  }
  const windows: RateWindow[] = [];
  for (const w of fields.windows) {
    const price = parseAmount(w.price);
    if (w.days.length === 0 || minuteOfDay(w.from) === null || minuteOfDay(w.to) === null || price === null) {
      return { ok: false, messageKey: "billiard.tariffRules.windowIncomplete" };
    }
    windows.push({
      name: w.name.trim() || `${w.from}–${w.to}`,
      days: [...new Set(w.days)].sort(),
      from: w.from,
      to: w.to,
      price,
    });
  }
  return {
    ok: true,
    billing: {
      graceMinutes: minutesField(fields.grace, 0, DEFAULT_GRACE_MINUTES),
      billOvertime: fields.billOvertime,
      minimumMinutes: minutesField(fields.minimum, 0, 0),
      roundingMinutes: minutesField(fields.rounding, 1, 1),
      rules: { typePrices, windows },
    },
  };
}

export interface PreviewInput {
  minutes: number;
  /** 0 = Sunday … 6 = Saturday. */
  weekday: number;
  /** "HH:MM" local time. */
  time: string;
  /** A table type, or "" for the tariff's own price. */
  tableType: string;
}

/** A Sunday to count preview days from: 4 January 2026. */
const PREVIEW_SUNDAY = { year: 2026, month: 0, day: 4 };

/**
 * What an open game of `minutes` starting on that weekday and local time costs under
 * the tariff and rules being edited, in minor units; null when it cannot be priced.
 */
export function previewCost(
  tariff: Pick<BilliardTariff, "durationMinutes" | "price">,
  billing: TariffBilling,
  input: PreviewInput,
  factor: number,
  clock?: LocalClock,
): number | null {
  const at = minuteOfDay(input.time);
  if (at === null || !(input.minutes > 0)) return null;
  const { year, month, day } = PREVIEW_SUNDAY;
  const start = new Date(year, month, day + input.weekday, Math.floor(at / 60), at % 60).getTime();
  const bt: BillTariff = { durationMinutes: tariff.durationMinutes, price: tariff.price, ...billing };
  const bill = computeBill(
    {
      startedAt: new Date(start).toISOString(),
      scheduledEndAt: null,
      plannedMinutes: 0,
      isUnlimited: true,
      pauses: [],
      pausedAt: null,
      extensions: [],
      transfers: [],
      tableType: input.tableType,
    },
    bt,
    start + Math.floor(input.minutes) * 60_000,
    factor,
    clock,
  );
  return bill?.total ?? null;
}
