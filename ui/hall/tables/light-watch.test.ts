import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fixedClock } from "../../shell/clock";
import { autoOffHolds, autoOffKey } from "./light-auto-off";
import type { LightReading } from "./light-read";
import { LightWatch, lightMismatch, type LightWatchOptions } from "./light-watch";

// The watch with a scripted reader: each read waits until the test answers it, so the test
// sees exactly which reads are in flight.

interface PendingRead {
  driver: string;
  config: string | null;
  answer(reading: LightReading): void;
  fail(error: Error): void;
}

let clock: ReturnType<typeof fixedClock>;
let pending: PendingRead[];
let rounds: (() => void)[];

function makeWatch(overrides: Partial<LightWatchOptions> = {}) {
  return new LightWatch({
    read: (driver, config) =>
      new Promise<LightReading>((resolve, reject) => {
        pending.push({ driver, config, answer: resolve, fail: reject });
      }),
    intervalMs: () => 30_000,
    maxConcurrent: 3,
    enabled: () => true,
    schedule: (round) => {
      rounds.push(round);
      return () => {
        rounds = rounds.filter((r) => r !== round);
      };
    },
    settleMs: 3000,
    ...overrides,
  });
}

const coil = (n: number) => JSON.stringify({ host: "10.0.0.9", coil: String(n) });
const table = (id: string, config = coil(1)) => ({ id, lightDriver: "modbus_tcp", lightConfig: config });
const settle = () => new Promise((r) => setTimeout(r, 0));

async function answerAll(reading: LightReading) {
  const now = pending.splice(0);
  for (const p of now) p.answer(reading);
  await settle();
}

beforeEach(() => {
  clock = fixedClock("2026-12-14T18:00:00.000Z");
  pending = [];
  rounds = [];
});

afterEach(() => {
  clock.restore();
  vi.useRealTimers();
});

describe("light watch", () => {
  it("reads each watched light at once, then every interval, never more than three at a time", async () => {
    const watch = makeWatch();
    const stops = Array.from({ length: 7 }, (_, i) => watch.watch(table(`t${i}`, coil(i))));
    expect(rounds).toHaveLength(1); // one schedule for the whole hall
    expect(pending).toHaveLength(3);
    await answerAll("off");
    expect(pending).toHaveLength(3);
    await answerAll("on");
    expect(pending).toHaveLength(1);
    await answerAll("off");
    expect(pending).toHaveLength(0);
    expect(watch.completed).toBe(7);
    expect(["t0", "t3", "t6"].map((id) => watch.reading(id))).toEqual(["off", "on", "off"]);

    // A tick before the interval reads nothing; once it has passed, every light once more.
    clock.advance(29_000);
    rounds[0]!();
    expect(pending).toHaveLength(0);
    clock.advance(1_000);
    rounds[0]!();
    expect(pending).toHaveLength(3);
    // A round while the last one is still queued adds nothing twice.
    clock.advance(30_000);
    rounds[0]!();
    await answerAll("on");
    await answerAll("on");
    await answerAll("on");
    expect(pending).toHaveLength(0);
    expect(watch.completed).toBe(14);

    for (const stop of stops) stop();
    expect(rounds).toHaveLength(0); // nothing watched: no timer
    expect(watch.reading("t0")).toBe("unknown");
  });

  it("answers unknown for failed reads and drops readings from before a switch or a settings change", async () => {
    const watch = makeWatch();
    watch.watch(table("t1"));
    pending.splice(0)[0]!.fail(new Error("TCP connect failed: Connection refused"));
    await settle();
    expect(watch.reading("t1")).toBe("unknown");

    // A read that was under way when this terminal switched the light says nothing.
    clock.advance(30_000);
    rounds[0]!();
    const before = pending.splice(0)[0]!;
    watch.beginSwitch("t1");
    before.answer("off");
    await settle();
    expect(watch.reading("t1")).toBe("unknown");
    expect(pending).toHaveLength(0); // no read while the switch runs
    watch.endSwitch("t1");
    expect(pending).toHaveLength(1); // one read after it
    await answerAll("on");
    expect(watch.reading("t1")).toBe("on");

    // New settings: the old reading goes, the light is read with the new ones.
    watch.update(table("t1", coil(5)));
    expect(watch.reading("t1")).toBe("unknown");
    expect(pending.map((p) => p.config)).toEqual([coil(5)]);
    await answerAll("off");
    expect(watch.reading("t1")).toBe("off");
  });

  it("waits for a games change to settle before reading again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const watch = makeWatch();
    watch.watch(table("t1"));
    pending.splice(0)[0]!.answer("off");
    await vi.advanceTimersByTimeAsync(0);
    expect(watch.reading("t1")).toBe("off");
    watch.gamesChanged("t1");
    expect(watch.reading("t1")).toBe("unknown");
    await vi.advanceTimersByTimeAsync(2_999);
    expect(pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(pending).toHaveLength(1);
  });

  it("reads only lights that can report, and nothing outside the desktop host", () => {
    const watch = makeWatch();
    watch.watch({
      id: "raw",
      lightDriver: "modbus_tcp",
      lightConfig: JSON.stringify({ protocol: "raw_ascii", host: "h", command: "X" }),
    });
    watch.watch({
      id: "sketch",
      lightDriver: "http_relay",
      lightConfig: JSON.stringify({ preset: "generic", url: "http://r" }),
    });
    watch.watch({
      id: "mqtt",
      lightDriver: "mqtt",
      lightConfig: JSON.stringify({ broker: "b", topic: "cmnd/t/POWER" }),
    });
    expect(pending).toHaveLength(0);
    watch.watch({
      id: "shelly",
      lightDriver: "http_relay",
      lightConfig: JSON.stringify({ preset: "shelly", url: "http://r" }),
    });
    expect(pending.map((p) => p.driver)).toEqual(["http_relay"]);

    const browser = makeWatch({ enabled: () => false });
    browser.watch(table("t1"));
    expect(pending).toHaveLength(1);
    expect(rounds).toHaveLength(1); // only the first watch schedules
  });
});

describe("light mismatch", () => {
  it.each([
    ["on", false, true, "lightWithoutGame"],
    ["off", true, true, "gameWithoutLight"],
    ["off", true, false, null], // the automatic off holds it dark
    ["on", true, true, null],
    ["off", false, false, null],
    ["unknown", false, false, null],
    ["unknown", true, true, null],
  ] as const)("reading %s, game %s, wanted lit %s: %s", (reading, hasGame, expectLit, expected) => {
    expect(lightMismatch(reading, hasGame, expectLit)).toBe(expected);
  });
});

describe("automatic off", () => {
  const end = "2026-12-14T18:00:00.000Z";
  const at = (iso: string) => Date.parse(iso);
  it.each([
    ["never set", [{ id: "g", scheduledEndAt: end }], "2026-12-14T19:00:00.000Z", 0, false],
    ["no games", [], "2026-12-14T19:00:00.000Z", 5, false],
    ["time not yet up", [{ id: "g", scheduledEndAt: end }], "2026-12-14T17:59:00.000Z", 5, false],
    ["up, minutes not passed", [{ id: "g", scheduledEndAt: end }], "2026-12-14T18:04:59.999Z", 5, false],
    ["up and passed", [{ id: "g", scheduledEndAt: end }], "2026-12-14T18:05:00.000Z", 5, true],
    ["an open-ended game", [{ id: "g", scheduledEndAt: null }], "2026-12-15T00:00:00.000Z", 5, false],
    [
      "one fixed game still running",
      [
        { id: "a", scheduledEndAt: end },
        { id: "b", scheduledEndAt: "2026-12-14T20:00:00.000Z" },
      ],
      "2026-12-14T18:30:00.000Z",
      5,
      false,
    ],
    ["an unreadable end", [{ id: "g", scheduledEndAt: "soon" }], "2026-12-14T19:00:00.000Z", 5, false],
  ] as const)("%s", (_label, games, now, minutes, expected) => {
    expect(autoOffHolds(games, at(now), minutes)).toBe(expected);
  });

  it("keys a time-up by the games and their end, so an extension is a new one", () => {
    const key = autoOffKey("t1", [{ id: "g", scheduledEndAt: end }]);
    expect(autoOffKey("t1", [{ id: "g", scheduledEndAt: end }])).toBe(key);
    expect(autoOffKey("t1", [{ id: "g", scheduledEndAt: "2026-12-14T18:30:00.000Z" }])).not.toBe(key);
  });
});
