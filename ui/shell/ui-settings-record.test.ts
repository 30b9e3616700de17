import { describe, expect, it } from "vitest";
import { storedLocale, UI_SETTINGS_KEY } from "./ui-settings-record";

const storageWith = (raw: string | null) => ({ getItem: (key: string) => (key === UI_SETTINGS_KEY ? raw : null) });

describe("the locale read by the page's entry before the interface loads", () => {
  it.each([
    ["nothing stored", null, "ru"],
    ["a stored locale", JSON.stringify({ state: { theme: "glass", locale: "en" }, version: 0 }), "en"],
    ["a locale of the wrong type", JSON.stringify({ state: { locale: 7 } }), "ru"],
    ["a record without state", JSON.stringify({ locale: "en" }), "ru"],
    ["text that is not JSON", "{not json", "ru"],
    ["JSON null", "null", "ru"],
  ])("%s", (_case, raw, locale) => {
    expect(storedLocale(storageWith(raw))).toBe(locale);
  });

  it("falls back to the default when the storage cannot be read", () => {
    const denied = {
      getItem: () => {
        throw new Error("SecurityError");
      },
    };
    expect(storedLocale(denied)).toBe("ru");
  });
});
