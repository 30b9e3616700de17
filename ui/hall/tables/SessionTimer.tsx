import { useEffect, useLayoutEffect, useReducer, useRef, type ReactNode, type RefObject } from "react";
import { now, subscribeTick } from "../../shell/clock";
import { useTranslate } from "../../shell/i18n";
import type { BilliardSession, BilliardTariff } from "../../store/records";
import { sessionClock, type ClockDirection, type ClockPlace, type SessionClock } from "../games/timer";

type ClockSession = Pick<BilliardSession, "startedAt" | "scheduledEndAt" | "isUnlimited" | "tariffId"> &
  Partial<Pick<BilliardSession, "plannedMinutes" | "pausedAt" | "pauses" | "extensions" | "transfers">>;

/**
 * What of a clock decides how the card looks rather than what its figures say:
 * the kind, the last-minutes colour, "time is up" and whether a price is shown.
 */
function clockLook(clock: SessionClock): string {
  return clock.kind === "countdown"
    ? `countdown|${clock.direction}|${clock.warning}|${clock.expired}|${clock.priceText === null}`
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

/**
 * The clock's or the price's figures, and their count for its width: the box is sized,
 * not by its text (it is contained, so a tick lays out only its glyphs, never the card
 * or the grid), but by the number of characters, so a neighbour gives way first.
 */
function writeSized(node: HTMLElement | null, text: string): void {
  if (!node) return;
  const count = String(text.length);
  if (node.style.getPropertyValue("--vb-chars") !== count) node.style.setProperty("--vb-chars", count);
  writeText(node, text);
}

export interface LiveSessionClock {
  /** The clock as of this drawing: its look, and the figures it starts with. */
  clock: SessionClock;
  clockRef: RefObject<HTMLDivElement | null>;
  priceRef: RefObject<HTMLDivElement | null>;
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
  const priceRef = useRef<HTMLDivElement | null>(null);
  const latest = useRef({ session, tariffs, look, onTick, place });

  useLayoutEffect(() => {
    latest.current = { session, tariffs, look, onTick, place };
    writeSized(clockRef.current, clock.time);
    writeSized(priceRef.current, clock.priceText ?? "");
  });

  useEffect(
    () =>
      subscribeTick(() => {
        const at = now();
        const current = latest.current;
        const next = sessionClock(current.session, current.tariffs, at, current.place);
        if (clockLook(next) !== current.look) redraw();
        else {
          writeSized(clockRef.current, next.time);
          writeSized(priceRef.current, next.priceText ?? "");
        }
        current.onTick?.(at);
      }),
    [],
  );

  return { clock, clockRef, priceRef };
}

/** Which way the figures run, drawn beside them: an hourglass down, an arrow up, two bars still. */
function DirectionIcon({ direction }: { direction: ClockDirection }) {
  return (
    <svg
      className={`vb-timer__dir vb-timer__dir--${direction}`}
      viewBox="0 0 24 24"
      width="1em"
      height="1em"
      fill="none"
      stroke="currentColor"
      strokeWidth={2.4}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {direction === "down" ? (
        // an hourglass running out
        <>
          <path d="M6 3h12M6 21h12" />
          <path d="M7 3c0 5 10 6 10 9s-10 4-10 9M17 3c0 5-10 6-10 9s10 4 10 9" />
        </>
      ) : direction === "up" ? (
        <path d="M12 20V5M6 11l6-6 6 6" />
      ) : (
        <path d="M9 5v14M15 5v14" />
      )}
    </svg>
  );
}

/**
 * The timer block of a playing card; its figures are written by `useLiveSessionClock`.
 * The clock carries its direction (counting down to the end, or up: open-ended and
 * overtime), the price stands under it in type readable from across the table, and
 * the caption says in words what the icon shows, followed by `detail` (who plays and
 * when). `side` stands at the right of the clock and price (the game's buttons).
 * `compact`: clock and price on one line, for a table holding several games.
 */
export function SessionTimer({
  live,
  compact = false,
  side,
  detail,
}: {
  live: LiveSessionClock;
  compact?: boolean;
  side?: ReactNode;
  detail?: ReactNode;
}) {
  const t = useTranslate();
  const { clock, clockRef, priceRef } = live;
  const urgent = clock.kind === "countdown" && clock.warning && !clock.expired;
  const expired = clock.kind === "countdown" && clock.expired;
  const paused = clock.kind === "paused";
  const classes = [
    "vb-timer",
    `vb-timer--${clock.direction}`,
    compact ? "vb-timer--compact" : "",
    urgent ? "vb-timer--urgent" : "",
    expired ? "vb-timer--expired" : "",
    paused ? "vb-timer--paused" : "",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={classes} data-direction={clock.direction}>
      <div className="vb-timer__face">
        <DirectionIcon direction={clock.direction} />
        <div className="vb-timer__clock" data-testid="session-clock" ref={clockRef} />
      </div>
      {clock.priceText !== null && <div className="vb-timer__price" data-testid="session-price" ref={priceRef} />}
      {side && <div className="vb-timer__side">{side}</div>}
      <div className="vb-timer__meta">
        <span className="vb-timer__caption">{t(clock.labelKey)}</span>
        {detail}
      </div>
    </div>
  );
}
