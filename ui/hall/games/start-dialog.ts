import type { BilliardTariff, NewSession } from "../../store/records";
import { sortTariffs, timeableMinutes } from "../tariffs/tariff-rules";
import { computeBill, billTariffOf } from "./pricing";

// The start-game dialog's rules: what it chooses when it opens, the price on its
// confirm button and the start input it hands to the controller.

/** The duration choice of an open-ended game. */
export const UNLIMITED = "__unlimited__";
/** The calculation choice "no tariff": the price is typed when the game ends. */
export const NO_TARIFF = "__no_tariff__";

export interface StartPrefill {
  tariffId?: string | null;
  note?: string | null;
  /** The booking whose customer arrived: starting for it is no clash with it. */
  arrivedFor?: string | null;
}

export interface StartChoice {
  /** A tariff id, or UNLIMITED. */
  duration: string;
  /** For an open-ended game: a tariff id, or NO_TARIFF. */
  calcTariff: string;
  note: string;
}

/**
 * The choices on opening (and whenever the table or the prefill changes): the
 * prefilled tariff when it exists, else the first tariff in sorted order, else
 * open-ended; no calculation tariff; the prefilled note or nothing.
 */
export function initialStartChoice(tariffs: readonly BilliardTariff[], prefill?: StartPrefill | null): StartChoice {
  const prefilled = prefill?.tariffId ? tariffs.find((t) => t.id === prefill.tariffId) : undefined;
  const first = sortTariffs(tariffs)[0];
  return {
    duration: (prefilled ?? first)?.id ?? UNLIMITED,
    calcTariff: NO_TARIFF,
    note: prefill?.note ?? "",
  };
}

/** Whether the "Tariff for price calculation" choice is shown. */
export function offersCalcTariff(choice: StartChoice, tariffs: readonly BilliardTariff[]): boolean {
  return choice.duration === UNLIMITED && tariffs.length > 0;
}

/**
 * The price on the confirm button: none for an open-ended game, else what the chosen
 * tariff's booked minutes cost started now on this table type (its rate windows and
 * type prices applied, as the card and the end will bill them), 0 when that tariff has
 * vanished from the list.
 */
export function startConfirmPrice(
  choice: StartChoice,
  tariffs: readonly BilliardTariff[],
  place?: { tableType: string; factor: number; now: number },
): number | null {
  if (choice.duration === UNLIMITED) return null;
  const tariff = tariffs.find((t) => t.id === choice.duration);
  if (!tariff) return 0;
  if (!place || !timeableMinutes(tariff.durationMinutes)) return tariff.price;
  const start = new Date(place.now).toISOString();
  const bill = computeBill(
    {
      startedAt: start,
      scheduledEndAt: null,
      plannedMinutes: tariff.durationMinutes,
      isUnlimited: false,
      pauses: [],
      pausedAt: null,
      extensions: [],
      transfers: [],
      tableType: place.tableType,
    },
    billTariffOf(tariff),
    place.now,
    place.factor,
  );
  return bill === null ? tariff.price : bill.total / place.factor;
}

/**
 * The start input (without the business id, which the page adds). A fixed game ends
 * its tariff's minutes from now; a tariff that vanished while the dialog was open
 * starts a game with neither tariff nor end, priced like an open-ended one without
 * tariff.
 */
export function startInputFromChoice(
  tableId: string,
  choice: StartChoice,
  tariffs: readonly BilliardTariff[],
  now: number,
): Omit<NewSession, "businessId"> {
  const note = choice.note.trim();
  const base = { tableId, ...(note === "" ? {} : { note }) };
  if (choice.duration === UNLIMITED) {
    const calc = tariffs.find((t) => t.id === choice.calcTariff);
    return { ...base, tariffId: calc?.id ?? null, scheduledEndAt: null, isUnlimited: true };
  }
  const tariff = tariffs.find((t) => t.id === choice.duration);
  if (!tariff) return { ...base, tariffId: null, scheduledEndAt: null, isUnlimited: false };
  return {
    ...base,
    tariffId: tariff.id,
    scheduledEndAt: new Date(now + tariff.durationMinutes * 60_000).toISOString(),
    isUnlimited: false,
    plannedMinutes: tariff.durationMinutes,
  };
}

/**
 * Whether the chosen fixed tariff is one the clock cannot time (stored before the
 * editor refused such lengths, or synced from elsewhere): Start says so instead of
 * starting a game whose end cannot be written.
 */
export function untimeableChoice(choice: StartChoice, tariffs: readonly BilliardTariff[]): boolean {
  if (choice.duration === UNLIMITED) return false;
  const tariff = tariffs.find((t) => t.id === choice.duration);
  return tariff !== undefined && !timeableMinutes(tariff.durationMinutes);
}
