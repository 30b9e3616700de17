// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ENGLISH, fillPlaceholders, LOCALES, lookup, setLocale, translateNow, useTranslate } from "./i18n";
import { useUiSettings } from "./ui-settings";

afterEach(async () => {
  cleanup();
  await setLocale("ru");
});

describe("lookup", () => {
  const dictionaries = {
    en: { "only.english": "English text", "both.places": "In English" },
    kk: { "both.places": "Қазақша мәтін" },
  };
  // English backs every missing key whatever the loaded set holds.
  const englishKey = Object.keys(ENGLISH)[0]!;

  it.each([
    ["the current dictionary's text", "kk", "both.places", undefined, "Қазақша мәтін"],
    ["English for a key only English has", "kk", englishKey, undefined, ENGLISH[englishKey]],
    ["English for an unknown locale code", "xx", englishKey, undefined, ENGLISH[englishKey]],
    ["the fallback for a key no dictionary has", "kk", "no.such.key", "Fallback", "Fallback"],
    ["the key itself without a fallback", "kk", "no.such.key", undefined, "no.such.key"],
    ["the key for an unknown locale and unknown key", "xx", "no.such.key", undefined, "no.such.key"],
  ])("returns %s", (_what, locale, key, fallback, expected) => {
    expect(lookup(dictionaries, locale, key, fallback)).toBe(expected);
  });

  it("does not mistake object built-ins for texts", () => {
    expect(lookup(dictionaries, "kk", "toString")).toBe("toString");
    expect(lookup(dictionaries, "kk", "constructor", "fb")).toBe("fb");
  });

  it("serves English for a stored code outside the list", async () => {
    await setLocale("xx");
    expect(translateNow("app.name")).toBe(ENGLISH["app.name"]);
    expect(document.documentElement.lang).toBe("xx");
    expect(document.documentElement.dir).toBe("ltr");
  });
});

describe("fillPlaceholders", () => {
  it.each([
    ["{table} — time is up!", { table: "VIP 1" }, "VIP 1 — time is up!"],
    ["{a} and {a}", { a: "x" }, "x and {a}"],
    ["{h} h {m} m", { h: 1, m: 30 }, "1 h 30 m"],
    ["URL template ({pin}, {state}, {on_off})", {}, "URL template ({pin}, {state}, {on_off})"],
    ["{name} — settings", { name: "{name}" }, "{name} — settings"],
    ["Error: {error}", { error: "$& $1 {error}" }, "Error: $& $1 {error}"],
  ])("%j with %j → %j", (text, values, expected) => {
    expect(fillPlaceholders(text, values)).toBe(expected);
  });
});

describe("setLocale", () => {
  it.each([
    ["ar", "ar", "rtl"],
    ["pt_BR", "pt-BR", "ltr"],
    ["en", "en", "ltr"],
  ])("%s sets lang %s and direction %s, and persists the code", async (code, lang, dir) => {
    await setLocale(code);
    expect(document.documentElement.lang).toBe(lang);
    expect(document.documentElement.dir).toBe(dir);
    expect(useUiSettings.getState().locale).toBe(code);
    expect(JSON.parse(localStorage.getItem("velmor-billiard-ui")!).state.locale).toBe(code);
  });

  it("turns right-to-left off again when leaving Arabic", async () => {
    await setLocale("ar");
    await setLocale("de");
    expect(document.documentElement.dir).toBe("ltr");
    expect(document.documentElement.lang).toBe("de");
  });

  it("lists thirteen locales, Russian first", () => {
    expect(LOCALES.map((l) => l.code)).toEqual([
      "ru",
      "en",
      "kk",
      "uz",
      "tr",
      "es",
      "pt_BR",
      "de",
      "fr",
      "ar",
      "zh",
      "ja",
      "ko",
    ]);
  });
});

function Title() {
  const t = useTranslate();
  return <h1>{t("settings.title")}</h1>;
}

describe("useTranslate", () => {
  it("redraws a view when the locale changes", async () => {
    await setLocale("en");
    render(<Title />);
    expect(screen.getByRole("heading").textContent).toBe("Program settings");
    await act(() => setLocale("de"));
    const german = screen.getByRole("heading").textContent;
    expect(german).not.toBe("Program settings");
    expect(german).toBe(translateNow("settings.title"));
  });
});

describe("switching language", () => {
  it("goes from the old language straight to the new one, never through English", async () => {
    await setLocale("ru");
    render(<Title />);
    const russian = screen.getByRole("heading").textContent;
    expect(russian).not.toBe("Program settings");

    // Korean is not in memory yet: until its dictionary arrives, the old language stays.
    let switched!: Promise<void>;
    act(() => {
      switched = setLocale("ko");
    });
    expect(screen.getByRole("heading").textContent).toBe(russian);
    expect(useUiSettings.getState().locale).toBe("ru");
    await act(() => switched);
    expect(screen.getByRole("heading").textContent).toBe("프로그램 설정");
    expect(document.documentElement.lang).toBe("ko");
  });

  it("keeps the later of two quick choices", async () => {
    await setLocale("ru");
    const first = setLocale("zh");
    const second = setLocale("en");
    await Promise.all([first, second]);
    expect(useUiSettings.getState().locale).toBe("en");
    expect(translateNow("settings.title")).toBe("Program settings");
  });
});
