import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { DEFAULT_UI_SETTINGS, mergeStoredSettings, UI_SETTINGS_KEY, type UiSettings } from "./ui-settings-record";

// The interface settings: theme, whether the theme follows the system's light or
// dark preference, and the locale. Restored synchronously when this module is
// first imported, so start-up can apply them before the first screen is drawn.

export { DEFAULT_UI_SETTINGS, mergeStoredSettings, UI_SETTINGS_KEY, type UiSettings } from "./ui-settings-record";

export const useUiSettings = create<UiSettings>()(
  persist(() => ({ ...DEFAULT_UI_SETTINGS }), {
    name: UI_SETTINGS_KEY,
    storage: createJSONStorage(() => localStorage),
    partialize: (s) => ({
      theme: s.theme,
      followSystemTheme: s.followSystemTheme,
      locale: s.locale,
      lightReadSeconds: s.lightReadSeconds,
      lightAutoOffMinutes: s.lightAutoOffMinutes,
    }),
    merge: (stored, current) => ({ ...current, ...mergeStoredSettings(stored, current) }),
    onRehydrateStorage: () => (_state, error) => {
      if (error) console.warn("[settings] stored interface settings could not be read:", error);
    },
  }),
);
