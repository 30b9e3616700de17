import type { BilliardSession, BilliardTariff } from "../../store/records";
import { formatMoney } from "../money";
import { formatElapsedClock, formatRemainingClock } from "../time";
import { sessionTariff } from "./end-dialog";
import { estimateSessionPrice } from "./pricing";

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
      kind: "elapsed";
      /** hh:mm:ss played. */
      time: string;
      labelKey: "billiard.timer.unlimited";
      /** "≈ " and the running price, or null without a tariff to compute it. */
      priceText: string | null;
    };

type ClockSession = Pick<BilliardSession, "startedAt" | "scheduledEndAt" | "isUnlimited" | "tariffId">;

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
export function sessionClock(session: ClockSession, tariffs: readonly BilliardTariff[], now: number): SessionClock {
  const tariff = sessionTariff(session, tariffs);
  const price = estimateSessionPrice(session.startedAt, tariff, session.isUnlimited, now);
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
    priceText: price === null ? null : `≈ ${formatMoney(price)}`,
  };
}
