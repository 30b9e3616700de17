import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

// The interface settings: theme, whether the theme follows the system's light or
// dark preference, and the locale. Restored synchronously when this module is
// first imported, so start-up can apply them before the first screen is drawn.

export const UI_SETTINGS_KEY = "velmor-billiard-ui";

export interface UiSettings {
  theme: string;
  followSystemTheme: boolean;
  locale: string;
}

export const DEFAULT_UI_SETTINGS: Readonly<UiSettings> = Object.freeze({
  theme: "clean",
  followSystemTheme: false,
  locale: "ru",
});

/** Fields found in the store replace the defaults one by one; a field of the wrong type keeps its default. */
export function mergeStoredSettings(stored: unknown, current: UiSettings): UiSettings {
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return current;
  const s = stored as Record<string, unknown>;
  return {
    ...current,
    ...(typeof s.theme === "string" ? { theme: s.theme } : {}),
    ...(typeof s.followSystemTheme === "boolean" ? { followSystemTheme: s.followSystemTheme } : {}),
    ...(typeof s.locale === "string" ? { locale: s.locale } : {}),
  };
}

export const useUiSettings = create<UiSettings>()(
  persist(() => ({ ...DEFAULT_UI_SETTINGS }), {
    name: UI_SETTINGS_KEY,
    storage: createJSONStorage(() => localStorage),
    partialize: (s) => ({ theme: s.theme, followSystemTheme: s.followSystemTheme, locale: s.locale }),
    merge: (stored, current) => ({ ...current, ...mergeStoredSettings(stored, current) }),
    onRehydrateStorage: () => (_state, error) => {
      if (error) console.warn("[settings] stored interface settings could not be read:", error);
    },
  }),
);
