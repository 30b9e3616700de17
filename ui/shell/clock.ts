// The interface's one clock: every "now" of the hall, the records and the sync
// engine comes from here, and so does the per-second tick that redraws timers.
// Tests move it with `setClockSource` and fire the tick with `fireTick`.

let source: () => number = () => Date.now();

/** Milliseconds since the Unix epoch. */
export function now(): number {
  return source();
}

/** The current instant as stored: ISO 8601 UTC with milliseconds and a trailing Z (24 characters). */
export function nowIso(): string {
  return new Date(now()).toISOString();
}

/** Test hook: read the time from `next`, or from the system again when omitted. */
export function setClockSource(next?: () => number): void {
  source = next ?? (() => Date.now());
}

/** A clock that stands still until moved: for tests. */
export function fixedClock(startIso: string) {
  let at = Date.parse(startIso);
  if (!Number.isFinite(at)) throw new Error(`not an instant: ${startIso}`);
  setClockSource(() => at);
  return {
    set(iso: string) {
      at = Date.parse(iso);
    },
    advance(ms: number) {
      at += ms;
    },
    restore() {
      setClockSource();
    },
  };
}

const tickListeners = new Set<() => void>();
let tickTimer: ReturnType<typeof setInterval> | undefined;

/** Runs every listener once; a listener that throws does not stop the others. */
export function fireTick(): void {
  for (const listener of [...tickListeners]) {
    try {
      listener();
    } catch (error) {
      console.error("[clock] tick listener failed:", error);
    }
  }
}

/**
 * Calls `listener` once a second, all listeners from one shared timer, so every
 * timer of the hall redraws in the same frame. Returns the unsubscribe function.
 */
export function subscribeTick(listener: () => void): () => void {
  tickListeners.add(listener);
  tickTimer ??= setInterval(fireTick, 1000);
  return () => {
    tickListeners.delete(listener);
    if (tickListeners.size === 0 && tickTimer !== undefined) {
      clearInterval(tickTimer);
      tickTimer = undefined;
    }
  };
}
