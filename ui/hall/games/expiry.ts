import type { BilliardSession } from "../../store/records";
import { fillPlaceholders, translateNow, type Translate } from "../../shell/i18n";
import { showToast } from "../../shell/toasts";
import { isOverdue } from "./timer";

// The time-up alert: a two-tone beep and a six-second warning, raised once per expiry
// of a game (its id and scheduled end), and again after an extension gives it a new end.

/** How long the "time is up" warning stays. */
export const EXPIRY_TOAST_MS = 6000;

/** The parts of the Web Audio API the beep uses, so tests can hand in a fake. */
export interface BeepAudioContext {
  readonly currentTime: number;
  readonly destination: unknown;
  createOscillator(): {
    type: string;
    frequency: { value: number };
    connect(node: unknown): unknown;
    start(when: number): void;
    stop(when: number): void;
  };
  createGain(): {
    gain: {
      setValueAtTime(v: number, t: number): unknown;
      exponentialRampToValueAtTime(v: number, t: number): unknown;
    };
    connect(node: unknown): unknown;
  };
  close(): Promise<void>;
  readonly state?: string;
  resume?(): Promise<void>;
}

type AudioWindow = { AudioContext?: new () => BeepAudioContext; webkitAudioContext?: new () => BeepAudioContext };

function defaultAudioContext(): BeepAudioContext | null {
  const w = globalThis as unknown as AudioWindow;
  const Ctor = w.AudioContext ?? w.webkitAudioContext;
  return Ctor ? new Ctor() : null;
}

/**
 * Two sine tones, 880 Hz at once and 1046.5 Hz 0.28 s later, each starting at gain
 * 0.12 and falling exponentially to 0.001 within 0.22 s, stopped at 0.24 s; the
 * context is closed 800 ms after the call. Without audio, or when audio fails,
 * nothing is played and nothing is reported.
 */
export function playExpiryBeep(
  createContext: () => BeepAudioContext | null = defaultAudioContext,
  schedule: (run: () => void, ms: number) => unknown = setTimeout,
): void {
  let ctx: BeepAudioContext | null = null;
  try {
    ctx = createContext();
    if (!ctx) return;
    const audio = ctx;
    const tone = (frequency: number, at: number) => {
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.type = "sine";
      osc.frequency.value = frequency;
      gain.gain.setValueAtTime(0.12, at);
      gain.gain.exponentialRampToValueAtTime(0.001, at + 0.22);
      osc.connect(gain);
      gain.connect(audio.destination);
      osc.start(at);
      osc.stop(at + 0.24);
    };
    // A context made outside a click may start suspended under the autoplay policy.
    if (audio.state === "suspended") audio.resume?.().catch(() => undefined);
    const t0 = audio.currentTime;
    tone(880, t0);
    tone(1046.5, t0 + 0.28);
  } catch {
    // no sound is better than a broken alert
  }
  if (ctx) {
    const audio = ctx;
    schedule(() => {
      try {
        audio.close().catch(() => undefined);
      } catch {
        // already closed or never opened
      }
    }, 800);
  }
}

/**
 * The alert itself: the beep, then the warning "{table} — time is up!" for six
 * seconds. Nothing else: the game, the table and its light stay as they are.
 */
export function notifySessionExpired(
  tableName: string,
  t: Translate = translateNow,
  beep: () => void = playExpiryBeep,
): void {
  beep();
  showToast("warning", fillPlaceholders(t("billiard.toast.sessionExpired"), { table: tableName }), EXPIRY_TOAST_MS);
}

/**
 * The expiries that have alerted in this run of the page, by game and scheduled end.
 * It outlives the cards: a card drawn again (the hall opened again after the settings
 * screen, a tab or a filter switched back) does not alert again for the same end, and
 * an extension, which gives the game a new end, can alert once more.
 */
const firedExpiries = new Set<string>();

/** Forgets every fired expiry (tests; a new page starts with none). */
export function forgetFiredExpiries(): void {
  firedExpiries.clear();
}

type WatchedGame = Pick<BilliardSession, "id" | "scheduledEndAt">;

/**
 * One per card's game. After each draw the card calls `observe`; it fires `alert` the
 * first time in this run that the game is seen past this scheduled end, whichever
 * card instance sees it, and never again for that end.
 */
export class ExpiryWatch {
  constructor(
    private readonly alert: () => void,
    private readonly fired: Set<string> = firedExpiries,
  ) {}

  /** Returns true when this call raised the alert. */
  observe(session: WatchedGame | null | undefined, now: number): boolean {
    if (!session || session.scheduledEndAt === null) return false;
    if (!isOverdue(session, now)) return false;
    const key = `${session.id}|${session.scheduledEndAt}`;
    if (this.fired.has(key)) return false;
    this.fired.add(key);
    this.alert();
    return true;
  }
}
