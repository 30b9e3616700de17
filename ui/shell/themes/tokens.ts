// The design tokens every theme sets, in the order they are applied.
export const TOKEN_NAMES = [
  "--font-sans",
  "--font-heading",
  "--primary",
  "--primary-hover",
  "--primary-active",
  "--primary-subtle",
  "--primary-text",
  "--primary-on",
  "--bg-page",
  "--bg-base",
  "--bg-elevated",
  "--bg-primary",
  "--bg-subtle",
  "--bg-inset",
  "--text-primary",
  "--text-secondary",
  "--text-tertiary",
  "--text-disabled",
  "--border-default",
  "--border-subtle",
  "--border-strong",
  "--border-focus",
  "--success",
  "--success-subtle",
  "--success-text",
  "--warning",
  "--warning-subtle",
  "--warning-text",
  "--error",
  "--error-subtle",
  "--error-text",
  "--radius-xs",
  "--radius-sm",
  "--radius-md",
  "--radius-lg",
  "--radius-xl",
  "--radius-full",
  "--shadow-sm",
  "--shadow-md",
  "--shadow-lg",
  "--card-bg",
  "--card-border",
  "--card-shadow",
  "--card-radius",
  "--card-padding",
  "--sidebar-bg",
  "--sidebar-border",
  "--sidebar-text",
  "--sidebar-text-active",
  "--sidebar-icon",
  "--sidebar-icon-active",
  "--sidebar-item-hover-bg",
  "--sidebar-item-active-bg",
  "--sidebar-item-radius",
  "--sidebar-logo-text",
  "--header-bg",
  "--header-border",
  "--btn-primary-bg",
  "--btn-primary-hover-bg",
  "--btn-primary-text",
  "--btn-primary-radius",
  "--btn-ghost-hover-bg",
  "--input-bg",
  "--input-border",
  "--input-hover-border",
  "--input-focus-border",
  "--input-focus-ring",
  "--input-radius",
  "--input-text",
  "--input-placeholder",
  "--table-header-bg",
  "--table-row-hover-bg",
  "--table-border",
  "--badge-radius",
] as const;

export type TokenName = (typeof TOKEN_NAMES)[number];
export type ThemeTokens = Readonly<Record<TokenName, string>>;

/** Web fonts shipped with the build, fetched only when a theme that uses one is applied. */
export type ThemeFont = "Nunito" | "Space Grotesk" | "Outfit";

export interface Theme {
  name: string;
  label: string;
  /** Three colours shown as swatches on the settings screen. */
  preview: readonly [string, string, string];
  font?: ThemeFont;
  tokens: ThemeTokens;
}

// The system's sans-serif font. WebKitGTK looks up every name of the list for each size and weight
// before the first screen can be laid out, and "system-ui" is the dearest of them (a few
// milliseconds per size on a slow machine); the generic family alone is the system's sans-serif.
export const SYSTEM_SANS = "sans-serif";
