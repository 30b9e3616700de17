import { describe, expect, it } from "vitest";
import type { BilliardTariff } from "../../store/records";
import {
  NO_TARIFF,
  UNLIMITED,
  initialStartChoice,
  offersCalcTariff,
  startConfirmPrice,
  startInputFromChoice,
  untimeableChoice,
  type StartChoice,
} from "./start-dialog";

const tariff = (id: string, durationMinutes: number, price: number, sortOrder: number): BilliardTariff => ({
  id,
  businessId: "biz-1",
  name: id,
  durationMinutes,
  price,
  sortOrder,
  createdAt: "",
  updatedAt: "",
});

// Listed as the repository gives them (sort order, then name); the dialog sorts by duration on ties.
const TARIFFS = [tariff("b-hour", 60, 1500, 0), tariff("a-half", 30, 800, 0), tariff("c-two", 120, 2500, 1)];
const NOW = Date.parse("2026-03-01T18:00:00.000Z");

describe("start dialog on opening", () => {
  it.each([
    ["no tariffs: open-ended", [], undefined, { duration: UNLIMITED, calcTariff: NO_TARIFF, note: "" }],
    [
      "the shortest of the first sort order",
      TARIFFS,
      undefined,
      { duration: "a-half", calcTariff: NO_TARIFF, note: "" },
    ],
    [
      "a reservation's tariff and name",
      TARIFFS,
      { tariffId: "c-two", note: "Aibek" },
      { duration: "c-two", note: "Aibek" },
    ],
    ["a prefilled tariff that is gone", TARIFFS, { tariffId: "deleted", note: null }, { duration: "a-half", note: "" }],
    ["a prefill without tariff", TARIFFS, { tariffId: null, note: "walk-in" }, { duration: "a-half", note: "walk-in" }],
  ])("%s", (_name, tariffs, prefill, choice) => {
    expect(initialStartChoice(tariffs, prefill)).toMatchObject(choice);
  });
});

describe("start dialog confirm", () => {
  const choice = (over: Partial<StartChoice>): StartChoice => ({
    duration: UNLIMITED,
    calcTariff: NO_TARIFF,
    note: "",
    ...over,
  });

  it.each([
    [
      "a tariff: ends its minutes from now",
      choice({ duration: "b-hour", note: "  Aibek " }),
      {
        tariffId: "b-hour",
        scheduledEndAt: "2026-03-01T19:00:00.000Z",
        isUnlimited: false,
        note: "Aibek",
        plannedMinutes: 60,
      },
      1500,
    ],
    ["open-ended without tariff", choice({}), { tariffId: null, scheduledEndAt: null, isUnlimited: true }, null],
    [
      "open-ended priced by a tariff",
      choice({ calcTariff: "a-half" }),
      { tariffId: "a-half", scheduledEndAt: null, isUnlimited: true },
      null,
    ],
    [
      "open-ended whose calculation tariff is gone",
      choice({ calcTariff: "deleted" }),
      { tariffId: null, scheduledEndAt: null, isUnlimited: true },
      null,
    ],
    [
      "a tariff that vanished while the dialog was open",
      choice({ duration: "deleted" }),
      { tariffId: null, scheduledEndAt: null, isUnlimited: false },
      0,
    ],
  ])("%s", (_name, c, input, price) => {
    const made = startInputFromChoice("table-1", c, TARIFFS, NOW);
    expect(made).toEqual({ tableId: "table-1", ...input });
    expect(startConfirmPrice(c, TARIFFS)).toBe(price);
  });

  it("leaves out a blank note, and asks for a calculation tariff only for open-ended games when tariffs exist", () => {
    expect(startInputFromChoice("t", choice({ note: "   " }), TARIFFS, NOW)).not.toHaveProperty("note");
    expect(offersCalcTariff(choice({}), TARIFFS)).toBe(true);
    expect(offersCalcTariff(choice({}), [])).toBe(false);
    expect(offersCalcTariff(choice({ duration: "b-hour" }), TARIFFS)).toBe(false);
  });
});

describe("a tariff the clock cannot time", () => {
  const tariffs = [tariff("hour", 60, 1800, 0), tariff("huge", 10 ** 12, 500, 1), tariff("backwards", -30, 500, 2)];
  it.each([
    ["a fixed hour", "hour", false],
    ["a length beyond the clock", "huge", true],
    ["a negative length", "backwards", true],
    ["an open-ended game", UNLIMITED, false],
    ["a tariff gone from the list", "gone", false],
  ])("%s: refused %s", (_what, duration, refused) => {
    expect(untimeableChoice({ duration, calcTariff: NO_TARIFF, note: "" }, tariffs)).toBe(refused);
  });
});

describe("start dialog's price where the tariff has rate rules", () => {
  const ruled: BilliardTariff = {
    ...tariff("ruled", 60, 500, 0),
    // A window all day long, every day but Sunday (midday on 1 March 2026 is a Sunday in every zone the hall is in).
    rules: {
      typePrices: { snooker: 800 },
      windows: [{ name: "Weekdays", days: [1, 2, 3, 4, 5, 6], from: "00:00", to: "00:00", price: 300 }],
    },
  };
  const SUNDAY_NOON = Date.parse("2026-03-01T12:00:00.000Z");
  const place = (tableType: string, at: number) => ({ tableType, factor: 100, now: at });
  it.each([
    ["a pool table on Sunday: the tariff's price", "pool", SUNDAY_NOON, 500],
    ["a snooker table on Sunday: its type's price", "snooker", SUNDAY_NOON, 800],
    ["on Monday the window's price, whatever the table", "snooker", SUNDAY_NOON + 86_400_000, 300],
  ])("%s", (_name, type, at, price) => {
    expect(startConfirmPrice({ duration: "ruled", calcTariff: NO_TARIFF, note: "" }, [ruled], place(type, at))).toBe(
      price,
    );
  });
});
