import { useCallback } from "react";
import { fillPlaceholders, languageTag, useTranslate, type Translate } from "./i18n";
import { useUiSettings } from "./ui-settings";

// Counted texts ("1 session", "2 sessions", "5 сеансов") follow the language's plural
// rules. A counted text is a family of dictionary keys, one per plural category,
// "base.zero" to "base.other"; every dictionary holds all six, so the dictionaries keep
// one key set, and a language fills the categories it does not use with its usual form.

export const PLURAL_CATEGORIES = ["zero", "one", "two", "few", "many", "other"] as const;
export type PluralCategory = (typeof PLURAL_CATEGORIES)[number];

const rules = new Map<string, Intl.PluralRules>();

/** The plural category of `count` in the language of a locale code. */
export function pluralCategory(locale: string, count: number): PluralCategory {
  const tag = languageTag(locale);
  let rule = rules.get(tag);
  if (rule === undefined) {
    try {
      rule = new Intl.PluralRules(tag);
    } catch {
      rule = new Intl.PluralRules("en");
    }
    rules.set(tag, rule);
  }
  return rule.select(count) as PluralCategory;
}

/** The key of a counted text for `count`: "base.one", "base.few" and so on. */
export function pluralKey(base: string, locale: string, count: number): string {
  return `${base}.${pluralCategory(locale, count)}`;
}

/** A counted text with its {count} filled in; a category missing from the dictionary falls back to "other". */
export function countText(t: Translate, locale: string, base: string, count: number): string {
  const other = t(`${base}.other`);
  return fillPlaceholders(t(pluralKey(base, locale, count), other), { count });
}

/** `countText` bound to the current language; a view using it is redrawn when the language changes. */
export function useCountText(): (base: string, count: number) => string {
  const t = useTranslate();
  const locale = useUiSettings((s) => s.locale);
  return useCallback((base: string, count: number) => countText(t, locale, base, count), [t, locale]);
}
