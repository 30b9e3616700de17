import { describe, expect, it } from "vitest";
import { ENGLISH, type Translate } from "../../shell/i18n";
import type { BilliardTariff } from "../../store/records";
import {
  CUSTOM_DURATION,
  DURATION_CHOICES,
  durationChoiceLabel,
  durationSelection,
  editFieldsOf,
  MAX_TARIFF_MINUTES,
  defaultTariffPrice,
  newTariff,
  refusedMinutes,
  sortTariffs,
  tariffFromEdit,
  tariffLabelParts,
} from "./tariff-rules";

const en: Translate = (key) => ENGLISH[key] ?? key;

const tariff = (over: Partial<BilliardTariff> = {}): BilliardTariff => ({
  id: "t-1",
  businessId: "biz-1",
  name: "1 h",
  durationMinutes: 60,
  price: 500,
  sortOrder: 2,
  createdAt: "2026-01-01T00:00:00.000Z",
  updatedAt: "2026-01-01T00:00:00.000Z",
  ...over,
});

describe("one-click add", () => {
  it("creates 30, 60, 90, 120 minutes, then another 60, each placed last and priced at the first one's rate", () => {
    const list: BilliardTariff[] = [];
    for (let i = 0; i < 5; i++) {
      const added = newTariff(list, "biz-1", en);
      list.push(tariff({ ...added }));
    }
    expect(list.map((t) => [t.durationMinutes, t.name, t.price, t.sortOrder])).toEqual([
      [30, "30 min", 500, 0],
      [60, "1 h", 1000, 1],
      [90, "1 h 30 m", 1500, 2],
      [120, "2 h", 2000, 3],
      [60, "1 h", 1000, 4],
    ]);
    expect(new Set(list.map((t) => t.id)).size).toBe(5);
    expect(list[0]!.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(list.every((t) => t.businessId === "biz-1")).toBe(true);
  });

  it("fills the first free length and counts the list for the sort order, even after a delete", () => {
    const remaining = [tariff({ durationMinutes: 60, sortOrder: 1 }), tariff({ durationMinutes: 90, sortOrder: 2 })];
    expect(newTariff(remaining, "biz-1", en)).toMatchObject({ durationMinutes: 30, sortOrder: 2 });
    // The new one shares sort order 2 with a remaining tariff: the shorter comes first.
    const next = tariff({ id: "new", durationMinutes: 30, sortOrder: 2 });
    expect(sortTariffs([...remaining, next]).map((t) => t.durationMinutes)).toEqual([60, 30, 90]);
  });
});

describe("a new tariff's price", () => {
  const of = (durationMinutes: number, price: number) => ({ durationMinutes, price });
  it.each<[string, { durationMinutes: number; price: number }[], number, number]>([
    ["no tariffs yet", [], 30, 500],
    ["an hour at the rate of 30 minutes", [of(30, 500)], 60, 1000],
    ["the closest length sets the rate, not the mean", [of(30, 600), of(60, 900)], 90, 1350],
    ["shorter than every tariff", [of(60, 900), of(120, 1600)], 30, 450],
    ["equally close: the longer one's rate", [of(60, 1200), of(120, 1800)], 90, 1350],
    ["rounded to whole units in minor-unit arithmetic", [of(60, 1000)], 20, 333],
    ["a half rounds up", [of(60, 1001)], 30, 501],
    ["fractional prices are read to the minor unit", [of(60, 19.99)], 90, 30],
    ["a rate too small for a whole unit keeps minor units", [of(120, 1)], 30, 0.25],
    [
      "tariffs without length or price give no rate",
      [of(0, 500), of(60, 0), of(45, -100), of(60, Number.NaN)],
      30,
      500,
    ],
  ])("%s", (_name, tariffs, minutes, price) => {
    expect(defaultTariffPrice(tariffs, minutes)).toBe(price);
  });
});

describe("save", () => {
  it.each([
    [
      "nothing typed keeps everything",
      { name: "", minutes: "", price: "" },
      { name: "1 h", durationMinutes: 60, price: 500 },
    ],
    ["a name is trimmed", { name: "  Evening ", minutes: "60", price: "500" }, { name: "Evening" }],
    [
      "blank name keeps the stored one",
      { name: "   ", minutes: "90", price: "500" },
      { name: "1 h", durationMinutes: 90 },
    ],
    ["leading integer of the minutes", { name: "x", minutes: "90.5", price: "1" }, { durationMinutes: 90 }],
    ["zero minutes keep the stored ones", { name: "x", minutes: "0", price: "1" }, { durationMinutes: 60 }],
    [
      "minutes without a number keep the stored ones",
      { name: "x", minutes: "abc", price: "1" },
      { durationMinutes: 60 },
    ],
    ["negative minutes are saved as typed", { name: "x", minutes: "-30", price: "1" }, { durationMinutes: -30 }],
    ["a price of 0 keeps the stored one", { name: "x", minutes: "60", price: "0" }, { price: 500 }],
    ["a price of 0.00 keeps the stored one", { name: "x", minutes: "60", price: "0.00" }, { price: 500 }],
    ["a price without a number keeps the stored one", { name: "x", minutes: "60", price: "free" }, { price: 500 }],
    ["a fractional price", { name: "x", minutes: "60", price: " 750.5" }, { price: 750.5 }],
    ["the leading number of a price", { name: "x", minutes: "60", price: "12abc" }, { price: 12 }],
    ["a negative price is saved as typed", { name: "x", minutes: "60", price: "-5" }, { price: -5 }],
  ])("%s", (_name, fields, expected) => {
    const input = tariffFromEdit(tariff(), fields, "biz-now");
    expect(input).toMatchObject({ id: "t-1", businessId: "biz-now", sortOrder: 2, ...expected });
  });

  it("edits start from the stored values", () => {
    expect(editFieldsOf(tariff({ price: 1499.5 }))).toEqual({ name: "1 h", minutes: "60", price: "1499.5" });
  });
});

describe("duration drop-down", () => {
  it("labels the presets", () => {
    expect(DURATION_CHOICES.map((c) => durationChoiceLabel(c, en))).toEqual([
      "15 min",
      "20 min",
      "30 min",
      "45 min",
      "1 h",
      "1.5 h",
      "2 h",
      "3 h",
    ]);
  });

  it.each([
    ["90", 90],
    ["90.5", 90],
    ["015", 15],
    ["91", CUSTOM_DURATION],
    ["", CUSTOM_DURATION],
    ["-60", CUSTOM_DURATION],
  ])("mirrors the minutes field %j", (text, shown) => {
    expect(durationSelection(text)).toBe(shown);
  });
});

describe("row label", () => {
  it("shows the name only when it says more than the duration", () => {
    expect(tariffLabelParts(tariff({ name: "1 h", durationMinutes: 60 }), en)).toEqual({ duration: "1 h", name: null });
    // A 1-hour tariff changed to 90 minutes keeps its old automatic name.
    expect(tariffLabelParts(tariff({ name: "1 h", durationMinutes: 90 }), en)).toEqual({
      duration: "1 h 30 m",
      name: "1 h",
    });
    expect(tariffLabelParts(tariff({ name: "Happy hour", durationMinutes: 45 }), en)).toEqual({
      duration: "45 min",
      name: "Happy hour",
    });
  });
});

describe("lengths the clock cannot time", () => {
  it.each([
    ["60", false],
    ["1", false],
    [String(MAX_TARIFF_MINUTES), false],
    // Empty or 0 keeps the stored length: nothing to refuse.
    ["", false],
    ["0", false],
    [String(MAX_TARIFF_MINUTES + 1), true],
    ["1e12", false],
    ["99999999999999", true],
    ["-30", true],
  ])("minutes field %j refused: %s", (text, refused) => {
    expect(refusedMinutes(text)).toBe(refused);
  });
});
