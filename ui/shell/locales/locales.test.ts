import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import en from "./en";
import ru from "./ru";
import kk from "./kk";
import uz from "./uz";
import tr from "./tr";
import es from "./es";
import pt_BR from "./pt_BR";
import de from "./de";
import fr from "./fr";
import ar from "./ar";
import zh from "./zh";
import ja from "./ja";
import ko from "./ko";

const others: Record<string, Record<string, string>> = { ru, kk, uz, tr, es, pt_BR, de, fr, ar, zh, ja, ko };

// Placeholder names in order of appearance, sorted so that a translation may move them around.
function placeholders(text: string): string[] {
  return (text.match(/\{[A-Za-z_]+\}/g) ?? []).sort();
}

const englishKeys = Object.keys(en).sort();

describe("dictionaries", () => {
  // A floor rather than an exact count, so that two changes adding keys at once do not clash
  // over one number; losing keys still fails.
  it("English holds at least the 403 keys it had, each a non-empty text", () => {
    expect(englishKeys.length).toBeGreaterThanOrEqual(403);
    for (const key of englishKeys) expect(en[key as keyof typeof en].length, key).toBeGreaterThan(0);
  });

  it.each(Object.entries(others))("%s holds exactly the English keys with the same placeholders", (_code, dict) => {
    expect(Object.keys(dict).sort()).toEqual(englishKeys);
    for (const key of englishKeys) {
      const text = dict[key] ?? "";
      expect(text.trim().length, `${key} is empty`).toBeGreaterThan(0);
      expect(placeholders(text), key).toEqual(placeholders(en[key as keyof typeof en]));
    }
  });

  it.each(Object.entries(others))("%s names the product Velmor and translates the other texts", (_code, dict) => {
    expect(dict["app.name"]).toMatch(/^Velmor \S/);
    expect(dict["app.name"]).not.toBe(en["app.name"]);
    // A dictionary that is mostly English copied over is not a translation.
    const same = englishKeys.filter((k) => dict[k] === en[k as keyof typeof en]).length;
    expect(same).toBeLessThan(englishKeys.length / 4);
  });

  it("holds every key that the interface's code names", () => {
    // A literal key passed to a lookup must exist: a missing one shows English (or the key) in
    // every language, as the toasts' close button once did.
    const root = fileURLToPath(new URL("../..", import.meta.url));
    const files = readdirSync(root, { recursive: true, encoding: "utf8" }).filter(
      (f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f) && !f.includes("testing"),
    );
    const named = new Set<string>();
    for (const file of files) {
      const text = readFileSync(join(root, file), "utf8");
      for (const m of text.matchAll(/\b(?:t|translate|translateNow)\(\s*"([a-z]\w*(?:\.\w+)+)"/g)) named.add(m[1]!);
    }
    expect(named.size).toBeGreaterThan(10);
    expect([...named].filter((k) => !(k in en)).sort()).toEqual([]);
  });
});
