import type { BilliardSession, BilliardTariff } from "../../store/records";
import { formatMoney } from "../money";
import { sessionTariff } from "./end-dialog";
import { sessionBill } from "./pricing";
import { subunitFactor } from "../../store/money-units";
import { recordSyncHooks } from "../../store/sync-hooks";

// What a playing card's timer shows at a given instant. The card calls
// `sessionClock` on each tick of the shared clock and writes the texts; everything
// that depends on time is decided here.

/** Below this many seconds left, the countdown turns to the error colour. */
export const LAST_MINUTES_SECONDS = 300;

/** Which way the figures run: down to the end, up from the start (or past the end), or standing still. */
export type ClockDirection = "down" | "up" | "still";

export type SessionClock =
  | {
      kind: "countdown";
      /** What is left ("41:59", "1:59:59"); once the time is up, the overtime ("+12:40"). */
      time: string;
      direction: "down" | "up";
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
      /** How long the pause has lasted. */
      time: string;
      direction: "still";
      labelKey: "billiard.timer.paused";
      /** The bill so far, or null without a tariff to compute it. */
      priceText: string | null;
    }
  | {
      kind: "elapsed";
      /** The time played. */
      time: string;
      direction: "up";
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

/**
 * The one clock face of every game: mm:ss under an hour, h:mm:ss from an hour on, so
 * two hours read 1:59:59 and never 119:59. Negative or unreadable counts show 00:00.
 */
export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const rest = `${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return h > 0 ? `${h}:${rest}` : rest;
}

/** The time past a game's end, counted up: "+00:00" at the end, "+12:40", "+1:02:03". */
export function formatOvertime(secondsOver: number): string {
  return `+${formatClock(secondsOver)}`;
}

const secondsSince = (iso: string, now: number) => Math.floor((now - Date.parse(iso)) / 1000);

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
      time: formatClock(secondsSince(session.pausedAt, now)),
      direction: "still",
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
      time: expired ? formatOvertime(-seconds) : formatClock(seconds),
      direction: expired ? "up" : "down",
      remainingSeconds: seconds,
      warning: seconds < LAST_MINUTES_SECONDS,
      expired,
      labelKey: expired ? "billiard.timer.expired" : "billiard.timer.remaining",
      priceText: price === null ? null : formatMoney(price),
    };
  }
  return {
    kind: "elapsed",
    time: formatClock(secondsSince(session.startedAt, now)),
    direction: "up",
    labelKey: "billiard.timer.unlimited",
    // A no-break space: "≈" never ends a line apart from its amount.
    priceText: price === null ? null : `≈\u00a0${formatMoney(price)}`,
  };
}
