import { isDesktopHost } from "../../invoke";
import { now, subscribeTick } from "../../shell/clock";
import { useUiSettings } from "../../shell/ui-settings";
import { lightCanReport } from "./light-config";
import { readTableLight, type LightReading } from "./light-read";

// The hall's watch over its lights: every light that can report is read every few seconds
// (a setting) and once after each switch, never more than a few at once, each read a host
// command that runs off the page's thread. A light that cannot be read counts as unknown and
// shows nothing. The card compares the reading with its games (see `lightMismatch`).

export interface WatchedLight {
  id: string;
  lightDriver: string | null;
  lightConfig: string | null;
}

export interface LightWatchOptions {
  read(driver: string, config: string | null): Promise<LightReading>;
  /** Time between two rounds of reads. */
  intervalMs(): number;
  /** Reads in flight at most. */
  maxConcurrent: number;
  /** Whether lights are read at all (only inside the desktop host). */
  enabled(): boolean;
  /** Calls `round` regularly (the shared clock tick); returns how to stop. */
  schedule(round: () => void): () => void;
  /** How long a games change settles before the light is read (another terminal may still be switching it). */
  settleMs: number;
}

export class LightWatch {
  private readonly lights = new Map<string, { light: WatchedLight; refs: number }>();
  private readonly readings = new Map<string, LightReading>();
  private readonly generations = new Map<string, number>();
  private readonly switching = new Set<string>();
  private readonly queue: string[] = [];
  private readonly waiting = new Set<string>();
  private readonly inFlight = new Set<string>();
  /** Asked for again while a read was under way: read once more when it ends. */
  private readonly again = new Set<string>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly listeners = new Set<() => void>();
  private running = 0;
  private lastRound = Number.NEGATIVE_INFINITY;
  private stopSchedule: (() => void) | null = null;
  /** Reads finished since the watch was made: for the benchmark and for tests. */
  completed = 0;

  constructor(private readonly options: LightWatchOptions) {}

  /**
   * Watches a table's light while the returned function is not called. Watching the same
   * table again with other settings drops its reading and reads it anew.
   */
  watch(light: WatchedLight): () => void {
    const known = this.lights.get(light.id);
    if (known) {
      known.refs += 1;
      this.update(light);
    } else {
      this.lights.set(light.id, { light: { ...light }, refs: 1 });
      this.readSoon(light.id);
    }
    this.startOrStop();
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const entry = this.lights.get(light.id);
      if (!entry) return;
      entry.refs -= 1;
      if (entry.refs > 0) return;
      this.lights.delete(light.id);
      this.forget(light.id);
      this.startOrStop();
    };
  }

  /** New settings for a watched table: a different driver or configuration is read again. */
  update(light: WatchedLight): void {
    const entry = this.lights.get(light.id);
    if (!entry) return;
    const changed = entry.light.lightDriver !== light.lightDriver || entry.light.lightConfig !== light.lightConfig;
    entry.light = { ...light };
    if (changed) {
      this.forget(light.id);
      this.readSoon(light.id);
    }
  }

  /** The last reading of a table's light; "unknown" before the first and when it cannot be read. */
  reading(id: string): LightReading {
    return this.readings.get(id) ?? "unknown";
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** This terminal is about to switch the light: a reading from before the switch means nothing. */
  beginSwitch(id: string): void {
    this.switching.add(id);
    this.forget(id);
  }

  /** The switch is over (whatever its outcome): read the light once now. */
  endSwitch(id: string): void {
    this.switching.delete(id);
    this.forget(id);
    this.readSoon(id);
  }

  /**
   * The table's games changed (here or on another terminal): the reading is dropped at once and
   * taken again once the other terminal's switch has had time to happen.
   */
  gamesChanged(id: string): void {
    this.forget(id);
    this.readSoon(id, this.options.settleMs);
  }

  /** Starts a round when the interval has passed since the last one. */
  round(at: number = now()): void {
    if (!this.options.enabled()) return;
    if (at - this.lastRound < this.options.intervalMs()) return;
    this.lastRound = at;
    // A light still being read from the last round counts as read for this one.
    for (const id of this.lights.keys()) if (!this.inFlight.has(id)) this.readSoon(id);
  }

  /** Drops every table (tests, and the page leaving the hall). */
  reset(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    this.lights.clear();
    this.readings.clear();
    this.queue.length = 0;
    this.waiting.clear();
    this.again.clear();
    this.switching.clear();
    this.lastRound = Number.NEGATIVE_INFINITY;
    this.startOrStop();
    this.notify();
  }

  private forget(id: string): void {
    this.generations.set(id, (this.generations.get(id) ?? 0) + 1);
    if (this.readings.delete(id)) this.notify();
  }

  private readSoon(id: string, delayMs = 0): void {
    if (!this.options.enabled()) return;
    if (delayMs > 0) {
      const pending = this.timers.get(id);
      if (pending !== undefined) clearTimeout(pending);
      this.timers.set(
        id,
        setTimeout(() => {
          this.timers.delete(id);
          this.readSoon(id);
        }, delayMs),
      );
      return;
    }
    if (this.waiting.has(id)) return;
    if (this.inFlight.has(id)) {
      this.again.add(id);
      return;
    }
    this.waiting.add(id);
    this.queue.push(id);
    this.pump();
  }

  private pump(): void {
    while (this.running < this.options.maxConcurrent && this.queue.length > 0) {
      const id = this.queue.shift()!;
      this.waiting.delete(id);
      const entry = this.lights.get(id);
      if (!entry || this.switching.has(id) || !entry.light.lightDriver) continue;
      if (!lightCanReport(entry.light.lightDriver, entry.light.lightConfig)) continue;
      this.running += 1;
      this.inFlight.add(id);
      void this.readOne(id, entry.light.lightDriver, entry.light.lightConfig);
    }
  }

  private async readOne(id: string, driver: string, config: string | null): Promise<void> {
    const generation = this.generations.get(id) ?? 0;
    let state: LightReading;
    try {
      state = await this.options.read(driver, config);
    } catch {
      state = "unknown"; // an unreachable relay shows nothing extra
    }
    this.running -= 1;
    this.completed += 1;
    this.inFlight.delete(id);
    // A switch, a games change or new settings since the read began make it worthless.
    if (this.lights.has(id) && (this.generations.get(id) ?? 0) === generation && !this.switching.has(id)) {
      if (this.readings.get(id) !== state) {
        this.readings.set(id, state);
        this.notify();
      }
    }
    if (this.again.delete(id)) this.readSoon(id);
    this.pump();
  }

  private startOrStop(): void {
    const wanted = this.lights.size > 0 && this.options.enabled();
    if (wanted && !this.stopSchedule) {
      this.lastRound = now(); // the tables just watched are being read already
      this.stopSchedule = this.options.schedule(() => this.round());
    } else if (!wanted && this.stopSchedule) {
      this.stopSchedule();
      this.stopSchedule = null;
    }
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

/** What a card says about its light: nothing, or one of the two mismatches. */
export type LightMismatch = "lightWithoutGame" | "gameWithoutLight" | null;

/**
 * A light on with no game open is a game played off the books; a game whose light is off is
 * a relay fault. `expectLit` is whether the table's games want the light on now (false while
 * every game is paused, or the automatic off holds it dark). Unknown readings never make a
 * mismatch.
 */
export function lightMismatch(reading: LightReading, hasGame: boolean, expectLit: boolean = hasGame): LightMismatch {
  if (!hasGame && reading === "on") return "lightWithoutGame";
  if (hasGame && expectLit && reading === "off") return "gameWithoutLight";
  return null;
}

export const LIGHT_READ_CONCURRENCY = 3;

/** The hall's one watch: reads through the host, at the interval the settings say. */
export const hallLightWatch = new LightWatch({
  read: readTableLight,
  intervalMs: () => Math.max(1, useUiSettings.getState().lightReadSeconds) * 1000,
  maxConcurrent: LIGHT_READ_CONCURRENCY,
  enabled: isDesktopHost,
  schedule: (round) => subscribeTick(round),
  settleMs: 3000,
});
