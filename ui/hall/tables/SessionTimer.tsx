import { useEffect, useLayoutEffect, useReducer, useRef, type RefObject } from "react";
import { now, subscribeTick } from "../../shell/clock";
import { useTranslate } from "../../shell/i18n";
import type { BilliardSession, BilliardTariff } from "../../store/records";
import { sessionClock, type ClockPlace, type SessionClock } from "../games/timer";

type ClockSession = Pick<BilliardSession, "startedAt" | "scheduledEndAt" | "isUnlimited" | "tariffId"> &
  Partial<Pick<BilliardSession, "plannedMinutes" | "pausedAt" | "pauses" | "extensions" | "transfers">>;

/**
 * What of a clock decides how the card looks rather than what its figures say:
 * the kind, the last-minutes colour, "time is up" and whether a price is shown.
 */
function clockLook(clock: SessionClock): string {
  return clock.kind === "countdown"
    ? `countdown|${clock.warning}|${clock.expired}|${clock.priceText === null}`
    : `${clock.kind}|${clock.priceText === null}`;
}

/** Changes the element's one text node in place: no node is replaced, so only its glyphs are laid out again. */
function writeText(node: HTMLElement | null, text: string): void {
  if (!node) return;
  const only = node.firstChild;
  if (only && only === node.lastChild && only.nodeType === Node.TEXT_NODE) {
    if (only.nodeValue !== text) only.nodeValue = text;
  } else node.textContent = text;
}

export interface LiveSessionClock {
  /** The clock as of this drawing: its look, and the figures it starts with. */
  clock: SessionClock;
  clockRef: RefObject<HTMLDivElement | null>;
  priceRef: RefObject<HTMLSpanElement | null>;
}

/**
 * A playing card's clock. Each tick of the hall's one shared timer writes the new
 * figures straight into the clock's and the price's text nodes, so forty running
 * games cost forty small text changes and one layout per second, without drawing
 * any card again. Only a change of look (the last five minutes, time up) redraws
 * the card. `onTick` runs on every tick with its instant.
 */
export function useLiveSessionClock(
  session: ClockSession,
  tariffs: readonly BilliardTariff[],
  onTick?: (at: number) => void,
  place?: ClockPlace,
): LiveSessionClock {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const clock = sessionClock(session, tariffs, now(), place);
  const look = clockLook(clock);
  const clockRef = useRef<HTMLDivElement | null>(null);
  const priceRef = useRef<HTMLSpanElement | null>(null);
  const latest = useRef({ session, tariffs, look, onTick, place });

  useLayoutEffect(() => {
    latest.current = { session, tariffs, look, onTick, place };
    writeText(clockRef.current, clock.time);
    writeText(priceRef.current, clock.priceText ?? "");
  });

  useEffect(
    () =>
      subscribeTick(() => {
        const at = now();
        const current = latest.current;
        const next = sessionClock(current.session, current.tariffs, at, current.place);
        if (clockLook(next) !== current.look) redraw();
        else {
          writeText(clockRef.current, next.time);
          writeText(priceRef.current, next.priceText ?? "");
        }
        current.onTick?.(at);
      }),
    [],
  );

  return { clock, clockRef, priceRef };
}

/** The timer block of a playing card; its figures are written by `useLiveSessionClock`. */
export function SessionTimer({ live }: { live: LiveSessionClock }) {
  const t = useTranslate();
  const { clock, clockRef, priceRef } = live;
  const urgent = clock.kind === "countdown" && clock.warning;
  const expired = clock.kind === "countdown" && clock.expired;
  const paused = clock.kind === "paused";
  const classes = [
    "vb-timer",
    urgent ? "vb-timer--urgent" : "",
    expired ? "vb-timer--expired" : "",
    paused ? "vb-timer--paused" : "",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={classes}>
      <div className="vb-timer__clock" data-testid="session-clock" ref={clockRef} />
      <div className="vb-timer__meta">
        <span className="vb-timer__caption">{t(clock.labelKey)}</span>
        {clock.priceText !== null && <span className="vb-timer__price" data-testid="session-price" ref={priceRef} />}
      </div>
    </div>
  );
}
