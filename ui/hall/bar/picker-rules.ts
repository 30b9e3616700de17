import type { BarProduct, TabLine } from "../../store/records";

// The quick picker's rules: which products a category tab and the search field
// show, the quantity a tap adds, and the tab's summary for the card.

/** The category tab that shows every product. */
export const ALL_CATEGORIES = "__all__";

export const MIN_QUANTITY = 1;
export const MAX_QUANTITY = 99;

/** Text folded for matching: lower case, without accents, spaces squeezed ("Café  Latte" matches "cafe latte"). */
export function foldForSearch(value: string): string {
  return value
    .normalize("NFD")
    .replace(/\p{M}+/gu, "")
    .toLocaleLowerCase()
    .replace(/\s+/g, " ")
    .trim();
}

/**
 * The products the picker shows, in catalogue order. A search looks through every
 * category (each word must appear in the name, in any order); without one, the
 * chosen category tab filters.
 */
export function pickerProducts(products: readonly BarProduct[], category: string, search: string): BarProduct[] {
  const words = foldForSearch(search).split(" ").filter(Boolean);
  const active = products.filter((p) => p.isActive);
  if (words.length > 0) {
    return active.filter((p) => {
      const name = foldForSearch(p.name);
      return words.every((w) => name.includes(w));
    });
  }
  return category === ALL_CATEGORIES ? active : active.filter((p) => p.category === category);
}

/** The category tabs: "all", then each category that has an active product, in the order given. */
export function pickerCategories(products: readonly BarProduct[], categories: readonly string[]): string[] {
  const used = new Set(products.filter((p) => p.isActive).map((p) => p.category));
  return [ALL_CATEGORIES, ...categories.filter((c) => used.has(c))];
}

/** A quantity stepped by `by` and kept within 1..99; anything unreadable becomes 1. */
export function stepQuantity(quantity: number, by: number): number {
  const q = Number.isFinite(quantity) ? Math.trunc(quantity) : MIN_QUANTITY;
  return Math.min(MAX_QUANTITY, Math.max(MIN_QUANTITY, q + Math.trunc(by)));
}

/** A typed quantity, or null when it is not a whole number in 1..99. */
export function parseQuantity(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const q = Number(text);
  return q >= MIN_QUANTITY && q <= MAX_QUANTITY ? q : null;
}

/** A product out of stock (it keeps stock and has none left); it can still be sold, the count then goes below 0. */
export const outOfStock = (p: BarProduct) => p.trackStock && p.stock <= 0;
export const lowOnStock = (p: BarProduct) => p.trackStock && p.stock > 0 && p.stock <= p.lowStockThreshold;

export interface TabSummary {
  items: number;
  amountSubunits: number;
}

/** The number of items and the amount of a tab's lines. */
export function summarise(lines: readonly Pick<TabLine, "quantity" | "amountSubunits">[]): TabSummary {
  return lines.reduce(
    (s, l) => ({ items: s.items + l.quantity, amountSubunits: s.amountSubunits + l.amountSubunits }),
    {
      items: 0,
      amountSubunits: 0,
    },
  );
}
