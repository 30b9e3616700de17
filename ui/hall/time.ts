import { now as clockNow } from "../shell/clock";
import { fillPlaceholders, translateNow, type Translate } from "../shell/i18n";

// Durations and clocks of games. `now` is a parameter so the hall's clock (and a
// test's) decides what "now" is.

/**
 * Whole minutes as the hall shows them: "45 min", "2 h", "1 h 35 m" in English.
 * A view passes its own `translate` so it redraws on a locale change.
 */
export function formatDuration(minutes: number, t: Translate = translateNow): string {
  const total = Number.isFinite(minutes) ? Math.max(0, Math.floor(minutes)) : 0;
  const h = Math.floor(total / 60);
  const m = total % 60;
  if (h === 0) return fillPlaceholders(t("billiard.utils.min"), { count: m });
  if (m === 0) return fillPlaceholders(t("billiard.utils.hour"), { count: h });
  return fillPlaceholders(t("billiard.utils.hourMin"), { h, m });
}

/** Whole minutes since an instant. */
export function elapsedMinutes(startIso: string, now: number = clockNow()): number {
  return Math.floor((now - Date.parse(startIso)) / 60_000);
}

const two = (n: number) => String(n).padStart(2, "0");

/** hh:mm:ss since an instant; hours are not capped (100 hours show as 100:00:00). */
export function formatElapsedClock(startIso: string, now: number = clockNow()): string {
  const elapsed = Math.floor((now - Date.parse(startIso)) / 1000);
  const s = Number.isFinite(elapsed) ? Math.max(0, elapsed) : 0;
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

/** mm:ss of the seconds left, never below 00:00; minutes are not folded into hours (125:03). */
export function formatRemainingClock(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}
