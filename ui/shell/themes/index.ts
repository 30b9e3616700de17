import { bold } from "./bold";
import { clean } from "./clean";
import { dark } from "./dark";
import { glass } from "./glass";
import { soft } from "./soft";
import type { Theme } from "./tokens";

export { GLASS_WINDOW_GRADIENT } from "./glass";
export { TOKEN_NAMES, type Theme, type ThemeFont, type ThemeTokens, type TokenName } from "./tokens";

/** The themes in the order the settings screen shows them. */
export const THEMES: readonly Theme[] = [clean, dark, soft, bold, glass];

/** Tokens that apply before any theme and that no theme overrides. */
export const BASE_TOKENS: Readonly<Record<string, string>> = {
  ...clean.tokens,
  "--info": "#3b82f6",
  "--info-subtle": "#eff6ff",
  "--info-text": "#1d4ed8",
};

/** The theme of that name, or clean for a name no theme has. */
export function themeByName(name: string): Theme {
  return THEMES.find((t) => t.name === name) ?? clean;
}
