import { describe, expect, it } from "vitest";
import { subunitFactor, toSubunits } from "../store/money-units";
import { defaultCurrency } from "../store/money-units";
import { formatMoney, parseAmount } from "./money";

const NBSP = "\u00a0";

describe("toSubunits", () => {
  it.each([
    [1.005, 100, 101], // held as 100.49999999999999
    [0.29, 100, 29], // held as 28.999999999999996
    [10, 100, 1000],
    [19.99, 100, 1999],
    [12.3456, 1000, 12346],
    [1500.4, 1, 1500],
    [2.5, 1, 3],
    [1.0049999, 100, 100],
    [0, 100, 0],
    [-2.5, 1, -3],
    [-19.99, 100, -1999],
  ])("%d × %d → %d", (amount, factor, expected) => {
    expect(toSubunits(amount, factor)).toBe(expected);
  });
});

describe("subunitFactor", () => {
  it.each([
    ["", 100],
    ["jpy", 1],
    ["KRW", 1],
    ["TND", 1000],
    ["kwd", 1000],
    ["KZT", 100],
    ["XYZ", 100],
  ])("%j → %d", (code, factor) => {
    expect(subunitFactor(code)).toBe(factor);
  });

  it("treats a missing code like an unlisted one", () => {
    expect(subunitFactor(null)).toBe(100);
    expect(subunitFactor(undefined)).toBe(100);
  });
});

describe("formatMoney", () => {
  it.each([
    [0, `0${NBSP}KZT`],
    [0.4, `0${NBSP}KZT`],
    [0.5, `1${NBSP}KZT`],
    [2.5, `3${NBSP}KZT`],
    [1500, `1${NBSP}500${NBSP}KZT`],
    [1234567.5, `1${NBSP}234${NBSP}568${NBSP}KZT`],
    [-2.5, `-3${NBSP}KZT`],
    [-0.4, `0${NBSP}KZT`],
    [-0, `0${NBSP}KZT`],
    [-0.5, `-1${NBSP}KZT`],
  ])("%d → %j", (amount, text) => {
    expect(formatMoney(amount)).toBe(text);
  });

  it("shows a dash for an amount that is not a number", () => {
    expect(formatMoney(Number.NaN)).toBe("—");
    expect(formatMoney(Number.POSITIVE_INFINITY)).toBe("—");
  });

  it("presets new businesses to tenge", () => {
    expect(defaultCurrency).toBe("KZT");
  });
});

describe("parseAmount", () => {
  it.each([
    ["1500", 1500],
    ["  12.5", 12.5],
    ["12.5 tg", 12.5],
    ["12.", 12],
    [".5", 0.5],
    ["7,5", 7], // a comma ends the number
    ["1.2.3", 1.2],
    ["1e5", 1], // no exponents: only the leading decimal digits count
    ["-3", -3],
    ["", null],
    ["abc", null],
    ["  ", null],
    [".", null],
    ["Infinity", null],
  ])("%j → %j", (text, value) => {
    expect(parseAmount(text)).toBe(value);
  });
});
