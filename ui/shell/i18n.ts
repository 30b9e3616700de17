import { useCallback } from "react";
import { create } from "zustand";
import { fetchDictionary, type Dictionary } from "./dictionary-loaders";
import en from "./locales/en";
import { useUiSettings } from "./ui-settings";

// Texts come from one dictionary per locale, looked up by dotted key. English is
// compiled into the start bundle because it backs every missing key; the others are
// separate chunks, and only the current one is fetched at start.

export type { Dictionary } from "./dictionary-loaders";

/** The language selector's order; labels are shown as they stand, in the language itself. */
export const LOCALES = [
  { code: "ru", label: "Русский" },
  { code: "en", label: "English" },
  { code: "kk", label: "Қазақша" },
  { code: "uz", label: "O'zbekcha" },
  { code: "tr", label: "Türkçe" },
  { code: "es", label: "Español" },
  { code: "pt_BR", label: "Português (Brasil)" },
  { code: "de", label: "Deutsch" },
  { code: "fr", label: "Français" },
  { code: "ar", label: "العربية" },
  { code: "zh", label: "中文" },
  { code: "ja", label: "日本語" },
  { code: "ko", label: "한국어" },
] as const;

export type LocaleCode = (typeof LOCALES)[number]["code"];

export function isLocaleCode(code: string): code is LocaleCode {
  return LOCALES.some((l) => l.code === code);
}

export type { LocaleKey } from "./locales/en";

/** The reference dictionary, always in memory: it backs every missing key. */
export const ENGLISH: Dictionary = en;

interface LoadedDictionaries {
  /** Dictionaries present in memory, by locale code; English always. */
  byCode: Readonly<Record<string, Dictionary>>;
}

const useDictionaries = create<LoadedDictionaries>()(() => ({ byCode: { en: ENGLISH } }));

const inFlight = new Map<string, Promise<void>>();

/**
 * Makes the dictionary of `code` available; resolves once it is (or once it is
 * known that there is none, in which case lookups use English).
 */
export function loadDictionary(code: string): Promise<void> {
  if (useDictionaries.getState().byCode[code]) return Promise.resolve();
  if (!isLocaleCode(code)) return Promise.resolve();
  let pending = inFlight.get(code);
  if (!pending) {
    const fetching = fetchDictionary(code);
    if (!fetching) return Promise.resolve();
    pending = fetching
      .then((mod) => {
        useDictionaries.setState((s) => ({ byCode: { ...s.byCode, [code]: mod.default } }));
      })
      .catch((err: unknown) => {
        // A dictionary that cannot be fetched leaves English on screen.
        console.warn(`[i18n] dictionary ${code} could not be loaded:`, err);
      })
      .finally(() => inFlight.delete(code));
    inFlight.set(code, pending);
  }
  return pending;
}

/**
 * The lookup: the current locale's dictionary (English when the code has none),
 * then English, then the caller's fallback, then the key itself.
 */
export function lookup(
  dictionaries: Readonly<Record<string, Dictionary>>,
  locale: string,
  key: string,
  fallback?: string,
): string {
  const dict = dictionaries[locale] ?? ENGLISH;
  const own = Object.hasOwn(dict, key) ? dict[key] : undefined;
  if (own !== undefined) return own;
  const english = Object.hasOwn(ENGLISH, key) ? ENGLISH[key] : undefined;
  if (english !== undefined) return english;
  return fallback ?? key;
}

export type Translate = (key: string, fallback?: string) => string;

/** The lookup for the locale current at the moment of the call (texts built outside a view). */
export const translateNow: Translate = (key, fallback) =>
  lookup(useDictionaries.getState().byCode, useUiSettings.getState().locale, key, fallback);

/**
 * The lookup bound to the current locale. A view that draws with it is drawn again
 * when the locale changes or its dictionary arrives.
 */
export function useTranslate(): Translate {
  const locale = useUiSettings((s) => s.locale);
  const byCode = useDictionaries((s) => s.byCode);
  return useCallback<Translate>((key, fallback) => lookup(byCode, locale, key, fallback), [byCode, locale]);
}

/**
 * Replaces the first occurrence of each `{name}` given, one after another, by plain
 * text substitution; placeholders not given keep their braces.
 */
export function fillPlaceholders(text: string, values: Readonly<Record<string, string | number>>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    const mark = `{${name}}`;
    const at = out.indexOf(mark);
    if (at >= 0) out = out.slice(0, at) + String(value) + out.slice(at + mark.length);
  }
  return out;
}

/** The language tag of a locale code: "pt-BR" for pt_BR, every other code unchanged. */
export function languageTag(code: string): string {
  return code === "pt_BR" ? "pt-BR" : code;
}

/** Sets the document's language tag and layout direction for a locale code. */
export function applyLocaleToDocument(code: string, root: HTMLElement = document.documentElement): void {
  root.lang = languageTag(code);
  root.dir = code === "ar" ? "rtl" : "ltr";
}

let localeChoice = 0;

/**
 * Switches the interface to a locale: its dictionary is fetched first, and only then
 * are the locale stored and its language tag and direction applied, so the screen
 * goes from the old language straight to the new one, never through English. When
 * the choice changes again meanwhile, the later choice wins.
 */
export function setLocale(code: string): Promise<void> {
  localeChoice += 1;
  const choice = localeChoice;
  const apply = () => {
    if (choice !== localeChoice) return;
    useUiSettings.setState({ locale: code });
    applyLocaleToDocument(code);
  };
  // A dictionary already in memory (or none to fetch) switches within this call.
  if (useDictionaries.getState().byCode[code] || !isLocaleCode(code)) {
    apply();
    return Promise.resolve();
  }
  return loadDictionary(code).then(apply);
}
