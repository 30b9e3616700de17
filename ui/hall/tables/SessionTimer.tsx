import { useCallback, useRef, useSyncExternalStore } from "react";
import { now, subscribeTick } from "../../shell/clock";
import { useTranslate } from "../../shell/i18n";
import type { SessionClock } from "../games/timer";

/**
 * The current instant, moved on by the hall's one shared per-second tick. Every
 * card that uses it is redrawn in the same pass, so forty running games cost one
 * render and one layout per second, not forty.
 */
export function useTickNow(): number {
  const at = useRef(now());
  const subscribe = useCallback(
    (changed: () => void) =>
      subscribeTick(() => {
        at.current = now();
        changed();
      }),
    [],
  );
  return useSyncExternalStore(subscribe, () => at.current);
}

/** The timer block of a playing card. */
export function SessionTimer({ clock }: { clock: SessionClock }) {
  const t = useTranslate();
  const urgent = clock.kind === "countdown" && clock.warning;
  const expired = clock.kind === "countdown" && clock.expired;
  const classes = ["vb-timer", urgent ? "vb-timer--urgent" : "", expired ? "vb-timer--expired" : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={classes}>
      <div className="vb-timer__clock" data-testid="session-clock">
        {clock.time}
      </div>
      <div className="vb-timer__meta">
        <span className="vb-timer__caption">{t(clock.labelKey)}</span>
        {clock.priceText && <span className="vb-timer__price">{clock.priceText}</span>}
      </div>
    </div>
  );
}
