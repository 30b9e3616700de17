import { describe, expect, it } from "vitest";
import {
  billSplit,
  computeBill,
  estimateSessionPrice,
  proportionalPrice,
  type BillGame,
  type BillTariff,
  type LocalClock,
  type RateWindow,
} from "./pricing";

const START = "2026-03-01T18:00:00.000Z";
const after = (minutes: number, seconds = 0) => Date.parse(START) + minutes * 60_000 + seconds * 1000;
const tariff = (durationMinutes: number, price: number) => ({ durationMinutes, price });

describe("proportionalPrice", () => {
  it.each([
    // minutes, duration, price, whole units
    [33, 30, 100, 110], // exactly 110: the floating-point order of steps gave 111
    [31, 30, 100, 104], // 103.33… rounds up
    [30, 30, 100, 100],
    [0, 30, 100, 0],
    [1, 60, 1500, 25],
    [61, 60, 1500, 1525],
    [7, 60, 600, 70],
    [45, 60, 99.99, 75], // 74.9925
    [10, 30, 0.3, 1], // 0.1 is still a remainder
    [90, 60, 0.7, 2], // 1.05
    [3, 30, 1e21, 1e20],
    [31, 30, -100, -103], // negative prices are saved as typed; up is toward zero
    [1, 30, 0, 0],
  ])("%d min of %d min at %d → %d", (minutes, duration, price, units) => {
    expect(proportionalPrice(minutes, tariff(duration, price))).toBe(units);
  });

  it.each([
    ["a tariff of 0 minutes", 10, tariff(0, 100)],
    ["a tariff of negative minutes", 10, tariff(-30, 100)],
    ["a price that is not a number", 10, tariff(30, Number.NaN)],
    ["minutes that are not a number", Number.NaN, tariff(30, 100)],
  ])("has no price for %s", (_name, minutes, t) => {
    expect(proportionalPrice(minutes, t)).toBeNull();
  });

  it("agrees with integer arithmetic over every minute of a long evening", () => {
    const wrong: string[] = [];
    for (const duration of [15, 20, 30, 45, 60, 90, 120, 180]) {
      for (const price of [100, 250, 500, 1500, 2999]) {
        for (let m = 0; m <= 600; m++) {
          const product = m * price;
          const exact = Math.floor(product / duration) + (product % duration === 0 ? 0 : 1);
          const got = proportionalPrice(m, tariff(duration, price));
          if (got !== exact) wrong.push(`${m} min of ${duration} at ${price}: ${got}, not ${exact}`);
        }
      }
    }
    expect(wrong).toEqual([]);
  });
});

describe("estimateSessionPrice", () => {
  it.each([
    ["no tariff", null, true, after(45), null],
    ["a fixed game: the tariff's price", tariff(60, 1500), false, after(5), 1500],
    ["a fixed game long overrun: still the tariff's price", tariff(60, 1500), false, after(200), 1500],
    ["open-ended, first second: one minute's price", tariff(60, 1500), true, after(0), 25],
    ["open-ended, 59 s: still one minute", tariff(60, 1500), true, after(0, 59), 25],
    ["open-ended, 61 min", tariff(60, 1500), true, after(61, 30), 1525],
    ["open-ended, 33 min of 30 at 100", tariff(30, 100), true, after(33), 110],
    ["open-ended on a tariff of 0 minutes", tariff(0, 1500), true, after(10), null],
  ])("%s", (_name, t, unlimited, now, price) => {
    expect(estimateSessionPrice(START, t, unlimited, now)).toBe(price);
  });
});

// ---- The bill ----

const utc: LocalClock = (ms) => {
  const d = new Date(ms);
  return { weekday: d.getUTCDay(), minute: d.getUTCHours() * 60 + d.getUTCMinutes() };
};
const FRIDAY = "2026-03-06"; // a Friday
const at = (day: string, hhmm: string, plusMinutes = 0) => Date.parse(`${day}T${hhmm}:00.000Z`) + plusMinutes * 60_000;
const iso = (ms: number) => new Date(ms).toISOString();

const billTariff = (over: Partial<BillTariff> = {}): BillTariff => ({
  durationMinutes: 30,
  price: 500,
  graceMinutes: 2,
  billOvertime: true,
  minimumMinutes: 0,
  roundingMinutes: 1,
  rules: { typePrices: {}, windows: [] },
  ...over,
});

interface GameSketch {
  start: number;
  planned?: number; // booked minutes; 0 or absent: open-ended
  pauses?: [number, number][];
  pausedAt?: number;
  extensions?: [number, number][]; // [at, minutes]
  transfers?: [number, string, string][];
  type?: string;
}
const game = (g: GameSketch): BillGame => {
  const pauseMs = (g.pauses ?? []).reduce((s, [a, b]) => s + (b - a), 0);
  const extended = (g.extensions ?? []).reduce((s, [, m]) => s + m, 0);
  const planned = g.planned ?? 0;
  return {
    startedAt: iso(g.start),
    scheduledEndAt: planned > 0 || extended > 0 ? iso(g.start + (planned + extended) * 60_000 + pauseMs) : null,
    plannedMinutes: planned,
    isUnlimited: planned === 0 && extended === 0,
    pauses: (g.pauses ?? []).map(([a, b]) => ({ from: iso(a), to: iso(b) })),
    pausedAt: g.pausedAt === undefined ? null : iso(g.pausedAt),
    extensions: (g.extensions ?? []).map(([a, m]) => ({ at: iso(a), minutes: m })),
    transfers: (g.transfers ?? []).map(([a, fromType, toType]) => ({ at: iso(a), fromType, toType })),
    tableType: g.type ?? "pool",
  };
};
const S = at(FRIDAY, "12:00");
const min = (m: number) => S + m * 60_000;
const happyHour: RateWindow = { name: "Happy hour", days: [5], from: "17:00", to: "20:00", price: 300 };
const night: RateWindow = { name: "Night", days: [4], from: "22:00", to: "02:00", price: 200 };
const weekend: RateWindow = { name: "Weekend", days: [0, 6], from: "00:00", to: "00:00", price: 700 };

describe("computeBill", () => {
  it.each<[string, BillTariff, GameSketch, number, number, number]>([
    // name, tariff, game, end, factor, total in minor units
    [
      "40 min of a 30-min game at 500, overtime beyond 2 min grace",
      billTariff(),
      { start: S, planned: 30 },
      min(40),
      100,
      66667,
    ],
    ["the same in a currency without decimals", billTariff(), { start: S, planned: 30 }, min(40), 1, 667],
    ["the same in a currency of three decimals", billTariff(), { start: S, planned: 30 }, min(40), 1000, 666667],
    ["40 min 59 s still counts 40 minutes", billTariff(), { start: S, planned: 30 }, min(40) + 59_000, 100, 66667],
    ["ended early: the booked minutes are billed", billTariff(), { start: S, planned: 30 }, min(10), 100, 50000],
    ["overtime within the grace is free", billTariff(), { start: S, planned: 30 }, min(32), 100, 50000],
    ["one minute past the grace bills all overtime", billTariff(), { start: S, planned: 30 }, min(33), 100, 55000],
    [
      "a grace of 0 bills the first minute over",
      billTariff({ graceMinutes: 0 }),
      { start: S, planned: 30 },
      min(31),
      100,
      51667,
    ],
    ["overtime not billed", billTariff({ billOvertime: false }), { start: S, planned: 30 }, min(90), 100, 50000],
    ["open-ended 33 min of 30 at 100", billTariff({ price: 100 }), { start: S }, min(33), 100, 11000],
    [
      "open-ended 31 min of 30 at 100 rounds up to the minor unit",
      billTariff({ price: 100 }),
      { start: S },
      min(31),
      100,
      10334,
    ],
    ["open-ended 31 min of 30 at 100, no decimals", billTariff({ price: 100 }), { start: S }, min(31), 1, 104],
    ["open-ended first minute", billTariff(), { start: S }, min(0) + 30_000, 100, 0],
    [
      "extension before the end",
      billTariff(),
      { start: S, planned: 30, extensions: [[min(10), 15]] },
      min(45),
      100,
      75000,
    ],
    [
      "extension before the end, then overtime",
      billTariff(),
      { start: S, planned: 30, extensions: [[min(10), 15]] },
      min(50),
      100,
      83334,
    ],
    [
      "extension after the end: the overrun is overtime",
      billTariff(),
      { start: S, planned: 30, extensions: [[min(40), 15]] },
      min(55),
      100,
      91667,
    ],
    ["extension of an open-ended game", billTariff(), { start: S, extensions: [[min(20), 15]] }, min(35), 100, 58334],
    ["price with decimals", billTariff({ price: 99.99, durationMinutes: 60 }), { start: S }, min(45), 100, 7500],
    [
      "minimum charge tops up",
      billTariff({ durationMinutes: 60, price: 600, minimumMinutes: 30 }),
      { start: S },
      min(10),
      100,
      30000,
    ],
    [
      "minimum charge at its edge",
      billTariff({ durationMinutes: 60, price: 600, minimumMinutes: 30 }),
      { start: S },
      min(30),
      100,
      30000,
    ],
    [
      "minimum charge passed",
      billTariff({ durationMinutes: 60, price: 600, minimumMinutes: 30 }),
      { start: S },
      min(31),
      100,
      31000,
    ],
    [
      "rounding block: a started block is billed",
      billTariff({ durationMinutes: 60, price: 600, roundingMinutes: 15 }),
      { start: S },
      min(16),
      100,
      30000,
    ],
    [
      "rounding block: at its edge",
      billTariff({ durationMinutes: 60, price: 600, roundingMinutes: 15 }),
      { start: S },
      min(15),
      100,
      15000,
    ],
    [
      "rounding block: nothing played",
      billTariff({ durationMinutes: 60, price: 600, roundingMinutes: 15 }),
      { start: S },
      min(0),
      100,
      0,
    ],
    [
      "rounding applies to overtime",
      billTariff({ roundingMinutes: 15 }),
      { start: S, planned: 30 },
      min(40),
      100,
      75000,
    ],
    [
      "a game crossing 17:00 on Friday into a Happy hour",
      billTariff({ durationMinutes: 60 }),
      { start: at(FRIDAY, "16:30"), planned: 60 },
      at(FRIDAY, "17:30"),
      100,
      40000,
    ],
    [
      "a game started inside the Happy hour",
      billTariff({ durationMinutes: 60 }),
      { start: at(FRIDAY, "18:00"), planned: 60 },
      at(FRIDAY, "19:00"),
      100,
      30000,
    ],
    [
      "the Happy hour ends at 20:00",
      billTariff({ durationMinutes: 60 }),
      { start: at(FRIDAY, "19:30"), planned: 60 },
      at(FRIDAY, "20:30"),
      100,
      40000,
    ],
    [
      "no Happy hour on Thursday",
      billTariff({ durationMinutes: 60 }),
      { start: at("2026-03-05", "18:00"), planned: 60 },
      at("2026-03-05", "19:00"),
      100,
      50000,
    ],
    [
      "a night window across midnight, the morning after",
      billTariff({ durationMinutes: 60, price: 600 }),
      { start: at(FRIDAY, "01:30") },
      at(FRIDAY, "02:30"),
      100,
      40000,
    ],
    [
      "a night window across midnight, the evening",
      billTariff({ durationMinutes: 60, price: 600 }),
      { start: at("2026-03-05", "21:30") },
      at("2026-03-05", "22:30"),
      100,
      40000,
    ],
    [
      "a night window does not hold the morning of its own day",
      billTariff({ durationMinutes: 60, price: 600 }),
      { start: at("2026-03-05", "01:00") },
      at("2026-03-05", "02:00"),
      100,
      60000,
    ],
    [
      "weekend all day: Sunday",
      billTariff({ durationMinutes: 60 }),
      { start: at("2026-03-01", "10:00"), planned: 60 },
      at("2026-03-01", "11:00"),
      100,
      70000,
    ],
    [
      "weekend all day: Monday is not in it",
      billTariff({ durationMinutes: 60 }),
      { start: at("2026-03-02", "10:00"), planned: 60 },
      at("2026-03-02", "11:00"),
      100,
      50000,
    ],
    [
      "a table type's price",
      billTariff({ durationMinutes: 60 }),
      { start: S, planned: 60, type: "snooker" },
      min(60),
      100,
      70000,
    ],
    [
      "a type without a price pays the tariff's",
      billTariff({ durationMinutes: 60 }),
      { start: S, planned: 60, type: "russian" },
      min(60),
      100,
      50000,
    ],
    [
      "transfer to a snooker table halfway",
      billTariff({ durationMinutes: 60 }),
      { start: S, planned: 60, transfers: [[min(30), "pool", "snooker"]], type: "snooker" },
      min(60),
      100,
      60000,
    ],
    [
      "a window beats the table type",
      billTariff({ durationMinutes: 60 }),
      { start: at(FRIDAY, "18:00"), planned: 60, type: "snooker" },
      at(FRIDAY, "19:00"),
      100,
      30000,
    ],
    [
      "one pause of 10 min is not billed",
      billTariff(),
      { start: S, planned: 30, pauses: [[min(10), min(20)]] },
      min(40),
      100,
      50000,
    ],
    [
      "several pauses",
      billTariff(),
      {
        start: S,
        pauses: [
          [min(5), min(10)],
          [min(20), min(30)],
        ],
      },
      min(45),
      100,
      50000,
    ],
    ["a pause going on is not billed", billTariff(), { start: S, pausedAt: min(15) }, min(60), 100, 25000],
    [
      "a pause across the Happy hour's start",
      billTariff({ durationMinutes: 60, price: 600 }),
      { start: at(FRIDAY, "16:40"), pauses: [[at(FRIDAY, "16:50"), at(FRIDAY, "17:10")]] },
      at(FRIDAY, "17:20"),
      100,
      15000,
    ],
  ])("%s", (_name, t, g, end, factor, total) => {
    const tariff = { ...t, rules: { typePrices: { snooker: 700 }, windows: [happyHour, night, weekend] } };
    const bill = computeBill(game(g), tariff, end, factor, utc);
    expect(bill?.total).toBe(total);
    expect(bill?.lines.reduce((s, l) => s + l.amount, 0)).toBe(total);
    for (const l of bill?.lines ?? []) expect(Number.isInteger(l.amount)).toBe(true);
  });

  it("itemises a game line by line", () => {
    const tariff = billTariff({
      durationMinutes: 60,
      price: 600,
      roundingMinutes: 15,
      rules: { typePrices: {}, windows: [happyHour] },
    });
    const g = game({ start: at(FRIDAY, "16:40"), planned: 30, pauses: [[at(FRIDAY, "16:50"), at(FRIDAY, "17:00")]] });
    const bill = computeBill(g, tariff, at(FRIDAY, "17:24"), 100, utc);
    expect(bill?.lines.map((l) => [l.kind, l.minutes, l.window, l.amount])).toEqual([
      ["play", 10, null, 10000],
      ["pause", 10, null, 0],
      ["play", 20, "Happy hour", 10000],
      ["overtime", 4, "Happy hour", 2000],
      ["rounding", 11, "Happy hour", 5500],
    ]);
    expect(bill?.total).toBe(27500);
  });

  it("has no bill without a tariff that can be prorated", () => {
    expect(computeBill(game({ start: S }), null, min(10), 100)).toBeNull();
    expect(computeBill(game({ start: S }), billTariff({ durationMinutes: 0 }), min(10), 100)).toBeNull();
    expect(computeBill({ ...game({ start: S }), startedAt: "yesterday" }, billTariff(), min(10), 100)).toBeNull();
  });

  it("splits the total into play, extensions and overtime", () => {
    const bill = computeBill(
      game({ start: S, planned: 30, extensions: [[min(10), 15]] }),
      billTariff(),
      min(50),
      100,
      utc,
    )!;
    expect(billSplit(bill.lines)).toEqual({ play: 50000, extensions: 25000, overtime: 8334 });
  });

  it("sums its lines to its total and never falls as a game runs longer", () => {
    let seed = 7;
    const rand = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2 ** 31;
      return seed % n;
    };
    const faults: string[] = [];
    for (let run = 0; run < 150; run++) {
      const factor = [1, 100, 1000][rand(3)]!;
      const tariff = billTariff({
        durationMinutes: [15, 30, 45, 60, 90][rand(5)]!,
        price: [100, 333, 500, 1499.99, 0.7][rand(5)]!,
        graceMinutes: rand(4),
        billOvertime: rand(4) > 0,
        minimumMinutes: [0, 0, 20, 45][rand(4)]!,
        roundingMinutes: [1, 1, 5, 15][rand(4)]!,
        rules: { typePrices: { snooker: 800 }, windows: rand(2) ? [happyHour, night] : [weekend] },
      });
      const start = at(FRIDAY, "15:00", rand(600));
      let t = start;
      const sketch: GameSketch = {
        start,
        planned: [0, 30, 60][rand(3)]!,
        pauses: [],
        extensions: [],
        transfers: [],
        type: "pool",
      };
      for (let e = 0; e < 3; e++) {
        t += (1 + rand(40)) * 60_000 + rand(60) * 1000;
        const what = rand(3);
        if (what === 0) {
          const to = t + (1 + rand(20)) * 60_000;
          sketch.pauses!.push([t, to]);
          t = to;
        } else if (what === 1) sketch.extensions!.push([t, [15, 30][rand(2)]!]);
        else sketch.transfers!.push([t, "pool", "snooker"]);
      }
      const g = game(sketch);
      let last = -Infinity;
      for (let step = 0; step < 200; step += 1 + rand(7)) {
        const end = t + step * 60_000 + rand(60) * 1000;
        const bill = computeBill(g, tariff, end, factor, utc)!;
        const sum = bill.lines.reduce((s, l) => s + l.amount, 0);
        if (sum !== bill.total) faults.push(`run ${run}: lines ${sum} ≠ total ${bill.total}`);
        if (bill.total < last) faults.push(`run ${run}: ${bill.total} after ${last}`);
        last = bill.total;
      }
    }
    expect(faults).toEqual([]);
  });
});
