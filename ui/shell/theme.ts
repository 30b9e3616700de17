import { BASE_TOKENS, GLASS_WINDOW_GRADIENT, themeByName, TOKEN_NAMES, type Theme, type ThemeFont } from "./themes";
import { useUiSettings } from "./ui-settings";

// Applying a theme writes its tokens on the document root; the web fonts of three
// themes are separate stylesheets that are fetched only when such a theme is applied.

const FONT_LINK_ID = "velmor-theme-font";
const BASE_STYLE_ID = "velmor-base-tokens";
/** Not a theme token: what the window itself is painted with (the glass gradient). */
export const WINDOW_BACKGROUND_PROPERTY = "--window-background";

export type FontStylesheetLoader = (font: ThemeFont) => Promise<string>;

const FONT_STYLESHEETS: Record<ThemeFont, () => Promise<{ default: string }>> = {
  Nunito: () => import("./fonts/nunito.css?url"),
  "Space Grotesk": () => import("./fonts/space-grotesk.css?url"),
  Outfit: () => import("./fonts/outfit.css?url"),
};

const defaultFontLoader: FontStylesheetLoader = async (font) => (await FONT_STYLESHEETS[font]()).default;

let fontLoader: FontStylesheetLoader = defaultFontLoader;

/** Tests replace the stylesheet source; the application never does. */
export function setFontStylesheetLoader(loader: FontStylesheetLoader | null): void {
  fontLoader = loader ?? defaultFontLoader;
}

/** Puts the base token set (the clean values plus the info colours) under every theme. */
export function installBaseTokens(doc: Document = document): void {
  if (doc.getElementById(BASE_STYLE_ID)) return;
  const style = doc.createElement("style");
  style.id = BASE_STYLE_ID;
  style.textContent = `:root{${Object.entries(BASE_TOKENS)
    .map(([k, v]) => `${k}:${v};`)
    .join("")}}`;
  doc.head.prepend(style);
}

/** The web font whose stylesheet is currently in the page, if any. */
export function loadedFont(doc: Document = document): string | null {
  return doc.getElementById(FONT_LINK_ID)?.getAttribute("data-font") ?? null;
}

async function attachFont(font: ThemeFont, doc: Document): Promise<void> {
  if (loadedFont(doc) === font) return;
  let href: string;
  try {
    href = await fontLoader(font);
  } catch {
    // Without the font the system sans-serif in the token's stack is used.
    return;
  }
  // Another theme may have been applied while the stylesheet was being fetched.
  if (doc.documentElement.dataset.theme === undefined || themeByName(doc.documentElement.dataset.theme).font !== font) {
    return;
  }
  const link = doc.createElement("link");
  link.id = FONT_LINK_ID;
  link.rel = "stylesheet";
  link.href = href;
  link.setAttribute("data-font", font);
  doc.getElementById(FONT_LINK_ID)?.remove();
  doc.head.append(link);
}

/**
 * Applies the theme of that name (clean for an unknown name): its 74 tokens on the
 * root, the root marked with its name, and its web font in place of the loaded one.
 * A theme without a font leaves an already loaded font in place. Resolves once the
 * font stylesheet has been attached (or skipped).
 */
export function applyTheme(name: string, doc: Document = document): Promise<void> {
  const theme: Theme = themeByName(name);
  const root = doc.documentElement;
  for (const token of TOKEN_NAMES) root.style.setProperty(token, theme.tokens[token]);
  root.dataset.theme = theme.name;
  if (theme.name === "glass") root.style.setProperty(WINDOW_BACKGROUND_PROPERTY, GLASS_WINDOW_GRADIENT);
  else root.style.removeProperty(WINDOW_BACKGROUND_PROPERTY);
  return theme.font ? attachFont(theme.font, doc) : Promise.resolve();
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

/** The theme that should be on screen for the current settings and system preference. */
export function effectiveThemeName(): string {
  const s = useUiSettings.getState();
  if (s.followSystemTheme) return systemPrefersDark() ? "dark" : "clean";
  return s.theme;
}

/** Applies the theme and stores it; choosing a theme stops following the system. */
export function setTheme(name: string): Promise<void> {
  useUiSettings.setState({ theme: name, followSystemTheme: false });
  return applyTheme(name);
}

/** Stores the flag and applies what it now means: the system's choice, or the stored theme. */
export function setFollowSystemTheme(on: boolean): Promise<void> {
  useUiSettings.setState({ followSystemTheme: on });
  return applyTheme(effectiveThemeName());
}

/**
 * Re-applies dark or clean whenever the system preference changes while the
 * settings say to follow it. Returns the function that stops listening.
 */
export function followSystemPreference(): () => void {
  if (typeof matchMedia !== "function") return () => {};
  const query = matchMedia(DARK_QUERY);
  const onChange = () => {
    if (useUiSettings.getState().followSystemTheme) void applyTheme(effectiveThemeName());
  };
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
