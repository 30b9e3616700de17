import { describe, expect, it } from "vitest";
import { estimateSessionPrice, proportionalPrice } from "./pricing";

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
