import type { BilliardSession, BilliardTariff } from "../../store/records";
import { formatMoney } from "../money";
import { formatElapsedClock, formatRemainingClock } from "../time";
import { sessionTariff } from "./end-dialog";
import { sessionBill } from "./pricing";
import { subunitFactor } from "../../store/money-units";
import { recordSyncHooks } from "../../store/sync-hooks";

// What a playing card's timer shows at a given instant. The card calls
// `sessionClock` on each tick of the shared clock and writes the texts; everything
// that depends on time is decided here.

/** Below this many seconds left, the countdown turns to the error colour. */
export const LAST_MINUTES_SECONDS = 300;

export type SessionClock =
  | {
      kind: "countdown";
      /** mm:ss left, "00:00" once the time is up. */
      time: string;
      /** Whole seconds left (negative once overrun). */
      remainingSeconds: number;
      /** Error colour: below five minutes left, and after. */
      warning: boolean;
      /** The time is up: "time is up", pulse, overdue outline, the alert. */
      expired: boolean;
      /** "billiard.timer.remaining" or "billiard.timer.expired". */
      labelKey: "billiard.timer.remaining" | "billiard.timer.expired";
      /** The tariff's price as text, or null when the game has no tariff. */
      priceText: string | null;
    }
  | {
      kind: "paused";
      /** How long the pause has lasted, mm:ss (hh:mm:ss past an hour). */
      time: string;
      labelKey: "billiard.timer.paused";
      /** The bill so far, or null without a tariff to compute it. */
      priceText: string | null;
    }
  | {
      kind: "elapsed";
      /** hh:mm:ss played. */
      time: string;
      labelKey: "billiard.timer.unlimited";
      /** "≈ " and the running price, or null without a tariff to compute it. */
      priceText: string | null;
    };

type ClockSession = Pick<BilliardSession, "startedAt" | "scheduledEndAt" | "isUnlimited" | "tariffId"> &
  Partial<Pick<BilliardSession, "plannedMinutes" | "pausedAt" | "pauses" | "extensions" | "transfers">>;

/** Where the card stands: the table's type and the business currency's minor units per unit. */
export interface ClockPlace {
  tableType: string;
  factor: number;
}

/** The business's currency as the bill counts it. */
export function currentFactor(): number {
  return subunitFactor(recordSyncHooks().currency());
}

/** The running amount of a game in major units, as the end dialog would fill it; null without a tariff. */
export function runningAmount(
  session: ClockSession,
  tariffs: readonly BilliardTariff[],
  now: number,
  place: ClockPlace,
): number | null {
  const bill = sessionBill(session, sessionTariff(session, tariffs), place.tableType, now, place.factor);
  return bill === null ? null : bill.total / place.factor;
}

const two = (n: number) => String(n).padStart(2, "0");

/** mm:ss of a pause, hh:mm:ss once it passes an hour. */
function pauseClock(pausedAt: string, now: number): string {
  const seconds = Math.max(0, Math.floor((now - Date.parse(pausedAt)) / 1000)) || 0;
  const h = Math.floor(seconds / 3600);
  const rest = `${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
  return h > 0 ? `${two(h)}:${rest}` : rest;
}

/** Whole seconds until a scheduled end; NaN when the end cannot be read. */
export function remainingSeconds(scheduledEndAt: string, now: number): number {
  return Math.floor((Date.parse(scheduledEndAt) - now) / 1000);
}

/**
 * Whether a session's scheduled end has passed (the card's overdue outline and the
 * alert). An end that cannot be read counts as passed, as the countdown shows it.
 */
export function isOverdue(session: Pick<BilliardSession, "scheduledEndAt">, now: number): boolean {
  return session.scheduledEndAt !== null && !(remainingSeconds(session.scheduledEndAt, now) > 0);
}

/**
 * The timer of an open session at `now`: a countdown when it has a scheduled end,
 * else the time played; with the price the card shows under it.
 */
export function sessionClock(
  session: ClockSession,
  tariffs: readonly BilliardTariff[],
  now: number,
  place: ClockPlace = { tableType: "", factor: 100 },
): SessionClock {
  const price = runningAmount(session, tariffs, now, place);
  if (session.pausedAt) {
    return {
      kind: "paused",
      time: pauseClock(session.pausedAt, now),
      labelKey: "billiard.timer.paused",
      priceText: price === null ? null : formatMoney(price),
    };
  }
  if (session.scheduledEndAt !== null) {
    const left = remainingSeconds(session.scheduledEndAt, now);
    const seconds = Number.isFinite(left) ? left : 0;
    const expired = seconds <= 0;
    return {
      kind: "countdown",
      time: expired ? "00:00" : formatRemainingClock(seconds),
      remainingSeconds: seconds,
      warning: seconds < LAST_MINUTES_SECONDS,
      expired,
      labelKey: expired ? "billiard.timer.expired" : "billiard.timer.remaining",
      priceText: price === null ? null : formatMoney(price),
    };
  }
  return {
    kind: "elapsed",
    time: formatElapsedClock(session.startedAt, now),
    labelKey: "billiard.timer.unlimited",
    // A no-break space: "≈" never ends a line apart from its amount.
    priceText: price === null ? null : `≈\u00a0${formatMoney(price)}`,
  };
}
