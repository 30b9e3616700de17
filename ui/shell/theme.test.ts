// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  applyTheme,
  followSystemPreference,
  installBaseTokens,
  loadedFont,
  setFollowSystemTheme,
  setFontStylesheetLoader,
  setTheme,
  WINDOW_BACKGROUND_PROPERTY,
} from "./theme";
import { THEMES, TOKEN_NAMES } from "./themes";
import { DEFAULT_UI_SETTINGS, useUiSettings } from "./ui-settings";

const root = () => document.documentElement;
const token = (name: string) => root().style.getPropertyValue(name);

let fontRequests: string[];

beforeEach(() => {
  fontRequests = [];
  setFontStylesheetLoader(async (font) => {
    fontRequests.push(font);
    return `/fonts/${font.replace(" ", "-")}.css`;
  });
  useUiSettings.setState({ ...DEFAULT_UI_SETTINGS });
});

afterEach(() => {
  setFontStylesheetLoader(null);
  document.getElementById("velmor-theme-font")?.remove();
  root().removeAttribute("style");
  delete root().dataset.theme;
  vi.unstubAllGlobals();
});

describe("theme set", () => {
  it("has five themes, each with all 74 tokens and nothing else", () => {
    expect(THEMES.map((t) => t.name)).toEqual(["clean", "dark", "soft", "bold", "glass"]);
    expect(new Set(TOKEN_NAMES).size).toBe(74);
    for (const theme of THEMES) {
      expect(Object.keys(theme.tokens).sort(), theme.name).toEqual([...TOKEN_NAMES].sort());
      for (const value of Object.values(theme.tokens)) expect(value.trim(), theme.name).not.toBe("");
    }
  });

  it.each([
    ["--primary", ["#3b82f6", "#60a5fa", "#f472b6", "#fbbf24", "#818cf8"]],
    ["--bg-page", ["#f1f5f9", "#0a0a0a", "#fef6f0", "#f5f5f5", "transparent"]],
    ["--bg-base", ["#ffffff", "#141414", "#fffbf7", "#ffffff", "rgba(255,255,255,0.06)"]],
    ["--text-primary", ["#0f172a", "#f1f5f9", "#3d1c28", "#000000", "rgba(255,255,255,0.95)"]],
    ["--border-default", ["#e2e8f0", "#2a2a2a", "#f9cdd8", "#000000", "rgba(255,255,255,0.12)"]],
    ["--error", ["#ef4444", "#f87171", "#f87171", "#dc2626", "#f87171"]],
    ["--radius-md", ["8px", "8px", "16px", "2px", "12px"]],
    ["--card-radius", ["12px", "12px", "20px", "2px", "16px"]],
    [
      "--shadow-md",
      [
        "0 4px 6px rgba(15,23,42,0.06),0 2px 4px rgba(15,23,42,0.04)",
        "0 4px 6px rgba(0,0,0,0.4)",
        "0 8px 24px rgba(244,114,182,0.16)",
        "4px 4px 0px #000000",
        "0 8px 32px rgba(0,0,0,0.3)",
      ],
    ],
  ])("%s has the defining value in each theme", (name, values) => {
    expect(THEMES.map((t) => t.tokens[name as (typeof TOKEN_NAMES)[number]])).toEqual(values);
  });

  it("puts the base set with the info colours under every theme", () => {
    installBaseTokens();
    installBaseTokens();
    const styles = document.querySelectorAll("#velmor-base-tokens");
    expect(styles).toHaveLength(1);
    const css = styles[0]!.textContent!;
    expect(css).toContain("--info:#3b82f6;");
    expect(css).toContain("--info-subtle:#eff6ff;");
    expect(css).toContain("--info-text:#1d4ed8;");
    expect(css).toContain("--primary:#3b82f6;");
  });
});

// WCAG 2.1 contrast of two opaque sRGB colours written #rrggbb.
function luminance(hex: string): number {
  const n = parseInt(hex.slice(1), 16);
  const [r, g, b] = [n >> 16, (n >> 8) & 255, n & 255].map((c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}
function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}
// CSS brightness() scales the sRGB channels, label and fill alike.
function brightness(hex: string, factor: number): string {
  const n = parseInt(hex.slice(1), 16);
  const channels = [n >> 16, (n >> 8) & 255, n & 255].map((c) => Math.min(255, Math.round(c * factor)));
  return `#${channels.map((c) => c.toString(16).padStart(2, "0")).join("")}`;
}

describe("danger button", () => {
  const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "shell.css"), "utf8");
  // The label colour and hover brightness of the button's rules, a theme's own rule first.
  function rule(theme: string, hover: boolean, property: RegExp): string | undefined {
    const selector = `.vb-btn--danger${hover ? ":not(:disabled):hover" : ""} {`;
    for (const prefix of [`[data-theme="${theme}"] `, ""]) {
      const start = css.indexOf(`\n${prefix}${selector}`);
      if (start < 0) continue;
      const body = css.slice(start, css.indexOf("}", start));
      const found = property.exec(body)?.[1];
      if (found) return found;
    }
    return undefined;
  }

  it("measures contrast as WCAG does", () => {
    expect(contrast("#ffffff", "#000000")).toBeCloseTo(21, 5);
    expect(contrast("#ffffff", "#f87171")).toBeCloseTo(2.77, 2);
  });

  it.each(THEMES.map((t) => [t.name, t.tokens["--error"]] as const))(
    "%s: the label on %s reads at 4.5:1 or more, at rest and hovered",
    (name, fill) => {
      const label = rule(name, false, /[^-]color:\s*(#[0-9a-f]{6})/i);
      const factor = Number(rule(name, true, /filter:\s*brightness\(([\d.]+)\)/) ?? "1");
      expect(label, "label colour").toMatch(/^#[0-9a-f]{6}$/i);
      expect(contrast(label!, fill)).toBeGreaterThanOrEqual(4.5);
      expect(contrast(brightness(label!, factor), brightness(fill, factor))).toBeGreaterThanOrEqual(4.5);
    },
  );
});

describe("applyTheme", () => {
  it("sets every token on the root and marks it with the theme's name", async () => {
    await applyTheme("soft");
    expect(root().dataset.theme).toBe("soft");
    const soft = THEMES.find((t) => t.name === "soft")!;
    for (const name of TOKEN_NAMES) expect(token(name), name).toBe(soft.tokens[name]);
  });

  it("shows clean for a name no theme has", async () => {
    await applyTheme("dark");
    await applyTheme("neon");
    expect(root().dataset.theme).toBe("clean");
    expect(token("--primary")).toBe("#3b82f6");
  });

  it("paints the glass gradient and removes it for the next theme", async () => {
    await applyTheme("glass");
    expect(token(WINDOW_BACKGROUND_PROPERTY)).toContain("#1e1b4b 0%, #312e81 40%, #1e3a5f 100%");
    expect(token("--bg-page")).toBe("transparent");
    await applyTheme("clean");
    expect(token(WINDOW_BACKGROUND_PROPERTY)).toBe("");
    expect(token("--bg-page")).toBe("#f1f5f9");
  });

  it("replaces the loaded font only when the new theme has one", async () => {
    await applyTheme("glass");
    expect(loadedFont()).toBe("Outfit");
    await applyTheme("clean");
    expect(loadedFont()).toBe("Outfit"); // clean brings no web font: Outfit stays
    await applyTheme("soft");
    expect(loadedFont()).toBe("Nunito");
    expect(document.querySelectorAll("#velmor-theme-font")).toHaveLength(1);
    await applyTheme("bold");
    await applyTheme("bold");
    expect(loadedFont()).toBe("Space Grotesk");
    expect(fontRequests).toEqual(["Outfit", "Nunito", "Space Grotesk"]);
  });

  it("keeps the system font when a stylesheet cannot be loaded, reporting nothing", async () => {
    setFontStylesheetLoader(() => Promise.reject(new Error("offline")));
    await expect(applyTheme("soft")).resolves.toBeUndefined();
    expect(loadedFont()).toBeNull();
    expect(root().dataset.theme).toBe("soft");
  });

  it("drops a font that arrives after another theme was chosen", async () => {
    let release!: () => void;
    setFontStylesheetLoader((font) => new Promise((resolve) => (release = () => resolve(`/${font}.css`))));
    const slow = applyTheme("glass");
    await applyTheme("dark");
    release();
    await slow;
    expect(loadedFont()).toBeNull();
  });
});

function fakeSystemPreference(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, cb: () => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: () => void) => listeners.delete(cb),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    set(next: boolean) {
      dark = next;
      for (const cb of listeners) cb();
    },
  };
}

describe("following the system", () => {
  it("applies dark or clean with the system while on, and the stored theme once off", async () => {
    const system = fakeSystemPreference(false);
    const stop = followSystemPreference();
    await setTheme("soft");
    await setFollowSystemTheme(true);
    expect(root().dataset.theme).toBe("clean");
    system.set(true);
    expect(root().dataset.theme).toBe("dark");
    expect(useUiSettings.getState().theme).toBe("soft");
    await setFollowSystemTheme(false);
    expect(root().dataset.theme).toBe("soft");
    system.set(false);
    expect(root().dataset.theme).toBe("soft");
    stop();
  });

  it("stops following when a theme is chosen", async () => {
    fakeSystemPreference(true);
    await setFollowSystemTheme(true);
    await setTheme("glass");
    expect(useUiSettings.getState()).toMatchObject({ theme: "glass", followSystemTheme: false });
    expect(JSON.parse(localStorage.getItem("velmor-billiard-ui")!).state).toMatchObject({
      theme: "glass",
      followSystemTheme: false,
    });
  });
});
