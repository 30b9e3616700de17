import { describe, expect, it } from "vitest";
import type { BarProduct } from "../../store/records";
import {
  ALL_CATEGORIES,
  parseQuantity,
  pickerCategories,
  pickerProducts,
  stepQuantity,
  summarise,
} from "./picker-rules";

const product = (name: string, category: string, over: Partial<BarProduct> = {}): BarProduct => ({
  id: name,
  businessId: "b",
  name,
  category,
  priceSubunits: 100,
  isActive: true,
  sortOrder: 0,
  trackStock: false,
  lowStockThreshold: 0,
  stock: 0,
  createdAt: "",
  updatedAt: "",
  ...over,
});

const CATALOGUE = [
  product("Coca-Cola 0.5", "drinks"),
  product("Café Latte", "drinks"),
  product("Nachos", "food"),
  product("Chalk", "accessories"),
  product("Old Cola", "drinks", { isActive: false }),
  product("Кола", "drinks"),
];

const names = (list: BarProduct[]) => list.map((p) => p.name);

describe("the picker's products", () => {
  it.each([
    ["", ALL_CATEGORIES, ["Coca-Cola 0.5", "Café Latte", "Nachos", "Chalk", "Кола"]],
    ["", "drinks", ["Coca-Cola 0.5", "Café Latte", "Кола"]],
    ["", "food", ["Nachos"]],
    // A search looks through every category, whatever tab is chosen.
    ["cola", "food", ["Coca-Cola 0.5"]],
    ["  COLA  ", ALL_CATEGORIES, ["Coca-Cola 0.5"]],
    // Accents and case are folded; every word must appear, in any order.
    ["cafe", "drinks", ["Café Latte"]],
    ["latte CAFÉ", "drinks", ["Café Latte"]],
    ["latte tea", "drinks", []],
    ["кол", ALL_CATEGORIES, ["Кола"]],
    ["0.5", ALL_CATEGORIES, ["Coca-Cola 0.5"]],
    // A deactivated product is never offered, not even by search.
    ["old", ALL_CATEGORIES, []],
    ["", "other", []],
  ])("search %j on tab %s", (search, category, expected) => {
    expect(names(pickerProducts(CATALOGUE, category, search))).toEqual(expected);
  });

  it("offers a tab for each category with an active product, in the given order, after All", () => {
    const withInactiveOnly = [...CATALOGUE, product("Retired", "merch", { isActive: false })];
    expect(pickerCategories(withInactiveOnly, ["drinks", "food", "accessories", "other", "merch"])).toEqual([
      ALL_CATEGORIES,
      "drinks",
      "food",
      "accessories",
    ]);
  });
});

describe("quantities", () => {
  it.each([
    [1, 1, 2],
    [1, -1, 1],
    [99, 1, 99],
    [98, 5, 99],
    [5, -10, 1],
    [Number.NaN, 1, 2],
    [2.7, 1, 3],
  ])("%d stepped by %d is %d", (from, by, expected) => {
    expect(stepQuantity(from, by)).toBe(expected);
  });

  it.each([
    ["3", 3],
    [" 12 ", 12],
    ["0", null],
    ["100", null],
    ["1.5", null],
    ["-2", null],
    ["", null],
    ["2x", null],
  ])("typed %j reads as %j", (text, expected) => {
    expect(parseQuantity(text)).toBe(expected);
  });

  it("sums a tab's items and amount", () => {
    expect(summarise([])).toEqual({ items: 0, amountSubunits: 0 });
    expect(
      summarise([
        { quantity: 2, amountSubunits: 1000 },
        { quantity: 1, amountSubunits: 35050 },
      ]),
    ).toEqual({ items: 3, amountSubunits: 36050 });
  });
});
