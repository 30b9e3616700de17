import { afterEach, describe, expect, it, vi } from "vitest";
import { clearToasts, useToasts } from "../../shell/toasts";
import {
  EXPIRY_TOAST_MS,
  ExpiryWatch,
  forgetFiredExpiries,
  notifySessionExpired,
  playExpiryBeep,
  type BeepAudioContext,
} from "./expiry";

const START = Date.parse("2026-03-01T18:00:00.000Z");
const END = "2026-03-01T19:00:00.000Z";
const at = (minutes: number, seconds = 0) => START + minutes * 60_000 + seconds * 1000;

afterEach(() => clearToasts());

describe("time-up alert, once per expiry", () => {
  const game = (scheduledEndAt: string | null, id = "g1") => ({ id, scheduledEndAt });
  afterEach(() => forgetFiredExpiries());

  it("fires once when a game's time runs out, not on the ticks after", () => {
    const alert = vi.fn();
    const card = new ExpiryWatch(alert);
    const fired = [at(59, 58), at(59, 59), at(60), at(60, 1), at(75)].map((now) => card.observe(game(END), now));
    expect(fired).toEqual([false, false, true, false, false]);
    expect(alert).toHaveBeenCalledTimes(1);
  });

  it("does not fire again when the card is drawn again (settings screen and back, tab or filter switched)", () => {
    const alert = vi.fn();
    for (const appearance of [1, 2, 3]) {
      const card = new ExpiryWatch(alert);
      card.observe(game(END), at(80 + appearance));
      card.observe(game(END), at(80 + appearance, 1));
    }
    expect(alert).toHaveBeenCalledTimes(1);
  });

  it("is armed again by an extension, and keeps each game's expiries apart", () => {
    const alert = vi.fn();
    const card = new ExpiryWatch(alert);
    expect(card.observe(game(END), at(70))).toBe(true);
    const extended = new Date(at(70) + 15 * 60_000).toISOString();
    expect(card.observe(game(extended), at(70, 1))).toBe(false);
    expect(new ExpiryWatch(alert).observe(game(extended), at(85))).toBe(true);
    expect(card.observe(game(extended), at(86))).toBe(false);
    // Another game with the same end (two started together) alerts for itself.
    expect(new ExpiryWatch(alert).observe(game(END, "g2"), at(86))).toBe(true);
    expect(alert).toHaveBeenCalledTimes(3);
  });

  it("never fires for a game without a scheduled end or without a session", () => {
    const alert = vi.fn();
    const card = new ExpiryWatch(alert);
    card.observe(game(null), at(500));
    card.observe(null, at(500));
    card.observe(undefined, at(500));
    expect(alert).not.toHaveBeenCalled();
  });
});

describe("notifySessionExpired", () => {
  it("beeps, then warns with the table's name for six seconds", () => {
    const order: string[] = [];
    const t = (key: string) => (key === "billiard.toast.sessionExpired" ? "{table} — time is up!" : key);
    const unsubscribe = useToasts.subscribe(() => order.push("toast"));
    notifySessionExpired("Table 3", t, () => order.push("beep"));
    unsubscribe();
    expect(order).toEqual(["beep", "toast"]);
    expect(useToasts.getState().toasts).toMatchObject([
      { type: "warning", message: "Table 3 — time is up!", duration: EXPIRY_TOAST_MS },
    ]);
    expect(EXPIRY_TOAST_MS).toBe(6000);
  });
});

/** A Web Audio stand-in that records what the beep schedules. */
function fakeAudio(opts: { failOn?: "oscillator" } = {}) {
  const log: string[] = [];
  const ctx: BeepAudioContext = {
    currentTime: 10,
    destination: "speakers",
    createOscillator() {
      if (opts.failOn === "oscillator") throw new Error("audio device lost");
      const osc = {
        type: "",
        frequency: { value: 0 },
        connect: () => undefined,
        start: (when: number) => log.push(`${osc.type} ${osc.frequency.value} Hz from ${when.toFixed(2)}`),
        stop: (when: number) => log.push(`stop ${when.toFixed(2)}`),
      };
      return osc;
    },
    createGain() {
      return {
        gain: {
          setValueAtTime: (v: number, t: number) => log.push(`gain ${v} at ${t.toFixed(2)}`),
          exponentialRampToValueAtTime: (v: number, t: number) => log.push(`ramp ${v} by ${t.toFixed(2)}`),
        },
        connect: (node: unknown) => log.push(`to ${String(node)}`),
      };
    },
    close: () => {
      log.push("close");
      return Promise.resolve();
    },
  };
  return { ctx, log };
}

describe("playExpiryBeep", () => {
  it("plays 880 Hz at once and 1046.5 Hz 0.28 s later, each fading within 0.22 s and stopped at 0.24 s, and closes after 800 ms", () => {
    const { ctx, log } = fakeAudio();
    const timers: [() => void, number][] = [];
    playExpiryBeep(
      () => ctx,
      (run, ms) => timers.push([run, ms]),
    );
    expect(log).toEqual([
      "gain 0.12 at 10.00",
      "ramp 0.001 by 10.22",
      "to speakers",
      "sine 880 Hz from 10.00",
      "stop 10.24",
      "gain 0.12 at 10.28",
      "ramp 0.001 by 10.50",
      "to speakers",
      "sine 1046.5 Hz from 10.28",
      "stop 10.52",
    ]);
    expect(timers.map(([, ms]) => ms)).toEqual([800]);
    timers[0]![0]();
    expect(log.at(-1)).toBe("close");
  });

  it("stays silent and quiet without audio or when audio fails", () => {
    const schedule = vi.fn();
    expect(() => playExpiryBeep(() => null, schedule)).not.toThrow();
    expect(schedule).not.toHaveBeenCalled();
    expect(() =>
      playExpiryBeep(() => {
        throw new Error("no audio device");
      }, schedule),
    ).not.toThrow();
    const { ctx, log } = fakeAudio({ failOn: "oscillator" });
    expect(() =>
      playExpiryBeep(
        () => ctx,
        (run) => run(),
      ),
    ).not.toThrow();
    expect(log).toEqual(["close"]);
    // Node has no AudioContext at all: the default path must not throw either.
    expect(() => playExpiryBeep()).not.toThrow();
  });
});
