// The interface settings record: its storage key, defaults and how a stored copy is read.
// Kept free of React and of the store, so the page's entry can read the locale before the
// interface has loaded.

export const UI_SETTINGS_KEY = "velmor-billiard-ui";

export interface UiSettings {
  theme: string;
  followSystemTheme: boolean;
  locale: string;
  /** Seconds between two reads of every table light that can report its state. */
  lightReadSeconds: number;
  /** Minutes after a fixed game's time is up that its light goes off by itself; 0: never. */
  lightAutoOffMinutes: number;
}

export const DEFAULT_UI_SETTINGS: Readonly<UiSettings> = Object.freeze({
  theme: "clean",
  followSystemTheme: false,
  locale: "ru",
  lightReadSeconds: 30,
  lightAutoOffMinutes: 0,
});

const wholeNumberIn = (value: unknown, min: number, max: number): value is number =>
  typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;

/** Fields found in the store replace the defaults one by one; a field of the wrong type keeps its default. */
export function mergeStoredSettings(stored: unknown, current: UiSettings): UiSettings {
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return current;
  const s = stored as Record<string, unknown>;
  return {
    ...current,
    ...(typeof s.theme === "string" ? { theme: s.theme } : {}),
    ...(typeof s.followSystemTheme === "boolean" ? { followSystemTheme: s.followSystemTheme } : {}),
    ...(typeof s.locale === "string" ? { locale: s.locale } : {}),
    ...(wholeNumberIn(s.lightReadSeconds, 5, 3600) ? { lightReadSeconds: s.lightReadSeconds } : {}),
    ...(wholeNumberIn(s.lightAutoOffMinutes, 0, 24 * 60) ? { lightAutoOffMinutes: s.lightAutoOffMinutes } : {}),
  };
}

/** The locale the stored settings name, read straight from web storage; the default when none can be read. */
export function storedLocale(storage?: Pick<Storage, "getItem">): string {
  try {
    // Reading web storage itself can throw where the page may not use it.
    const raw = (storage ?? (globalThis.localStorage as Storage | undefined))?.getItem(UI_SETTINGS_KEY);
    if (!raw) return DEFAULT_UI_SETTINGS.locale;
    const parsed: unknown = JSON.parse(raw);
    const state = typeof parsed === "object" && parsed !== null ? (parsed as { state?: unknown }).state : undefined;
    return mergeStoredSettings(state, { ...DEFAULT_UI_SETTINGS }).locale;
  } catch {
    return DEFAULT_UI_SETTINGS.locale;
  }
}
