import { describe, expect, it } from "vitest";
import { lookup, type Dictionary, type Translate } from "./i18n";
import ar from "./locales/ar";
import en from "./locales/en";
import fr from "./locales/fr";
import ja from "./locales/ja";
import pt_BR from "./locales/pt_BR";
import ru from "./locales/ru";
import { countText, PLURAL_CATEGORIES } from "./plural";

const dictionaries: Record<string, Dictionary> = { ar, en, fr, ja, pt_BR, ru };
const translate =
  (locale: string): Translate =>
  (key, fallback) =>
    lookup(dictionaries, locale, key, fallback);
const sessions = (locale: string, count: number) =>
  countText(translate(locale), locale, "billiard.session.history.count", count);

describe("counted texts", () => {
  it.each<[string, number, string]>([
    ["en", 1, "1 session"],
    ["en", 0, "0 sessions"],
    ["en", 2, "2 sessions"],
    ["ru", 1, "1 сеанс"],
    ["ru", 3, "3 сеанса"],
    ["ru", 5, "5 сеансов"],
    ["ru", 11, "11 сеансов"],
    ["ru", 21, "21 сеанс"],
    ["ru", 22, "22 сеанса"],
    ["ru", 0, "0 сеансов"],
    ["ar", 2, "2 جلستان"],
    ["ar", 3, "3 جلسات"],
    ["ar", 11, "11 جلسة"],
    ["fr", 0, "0 partie"],
    ["fr", 2, "2 parties"],
    ["pt_BR", 1, "1 jogo"],
    ["pt_BR", 7, "7 jogos"],
    ["ja", 1, "1 件"],
  ])("%s, %d: %s", (locale, count, text) => {
    expect(sessions(locale, count)).toBe(text);
  });

  it("keeps every plural category in every dictionary, so each language picks its own form", () => {
    for (const dict of Object.values(dictionaries)) {
      for (const category of PLURAL_CATEGORIES) {
        expect(dict[`billiard.session.history.count.${category}`]).toContain("{count}");
      }
    }
  });

  it("falls back to the language's other form for a category its dictionary lacks", () => {
    const partial: Dictionary = { "n.other": "{count} things" };
    const t: Translate = (key, fallback) => partial[key] ?? fallback ?? key;
    expect(countText(t, "en", "n", 1)).toBe("1 things");
  });
});
