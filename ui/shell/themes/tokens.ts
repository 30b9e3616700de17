// The design tokens every theme sets, in the order they are applied.
export const TOKEN_NAMES = [
  "--font-sans", "--font-heading",
  "--primary", "--primary-hover", "--primary-active", "--primary-subtle", "--primary-text", "--primary-on",
  "--bg-page", "--bg-base", "--bg-elevated", "--bg-primary", "--bg-subtle", "--bg-inset",
  "--text-primary", "--text-secondary", "--text-tertiary", "--text-disabled",
  "--border-default", "--border-subtle", "--border-strong", "--border-focus",
  "--success", "--success-subtle", "--success-text",
  "--warning", "--warning-subtle", "--warning-text",
  "--error", "--error-subtle", "--error-text",
  "--radius-xs", "--radius-sm", "--radius-md", "--radius-lg", "--radius-xl", "--radius-full",
  "--shadow-sm", "--shadow-md", "--shadow-lg",
  "--card-bg", "--card-border", "--card-shadow", "--card-radius", "--card-padding",
  "--sidebar-bg", "--sidebar-border", "--sidebar-text", "--sidebar-text-active", "--sidebar-icon",
  "--sidebar-icon-active", "--sidebar-item-hover-bg", "--sidebar-item-active-bg", "--sidebar-item-radius",
  "--sidebar-logo-text",
  "--header-bg", "--header-border",
  "--btn-primary-bg", "--btn-primary-hover-bg", "--btn-primary-text", "--btn-primary-radius", "--btn-ghost-hover-bg",
  "--input-bg", "--input-border", "--input-hover-border", "--input-focus-border", "--input-focus-ring",
  "--input-radius", "--input-text", "--input-placeholder",
  "--table-header-bg", "--table-row-hover-bg", "--table-border",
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

// The system's own interface font. A long list of named fallbacks costs WebKitGTK a font lookup per
// name, size and weight before the first screen can be laid out; system-ui already is that font
// on every platform the interface runs on.
export const SYSTEM_SANS = "system-ui, sans-serif";
