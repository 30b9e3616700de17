import { applyLocaleToDocument, loadDictionary } from "./i18n";
import { applyTheme, effectiveThemeName, followSystemPreference, installBaseTokens } from "./theme";
import { useUiSettings } from "./ui-settings";

// What must be true before the first screen is drawn. The persisted records are
// restored synchronously when their stores are created (imported above); here the
// locale and the theme they name are applied to the document.

let prepared: Promise<void> | undefined;

/**
 * Applies the restored language tag and direction, then the base tokens and the
 * theme, and starts following the system's appearance. Resolves once the current
 * locale's dictionary is in memory, so the first screen draws in its language.
 */
export function prepareStartup(): Promise<void> {
  prepared ??= (async () => {
    const { locale } = useUiSettings.getState();
    applyLocaleToDocument(locale);
    installBaseTokens();
    // The font stylesheet may arrive later; the first screen does not wait for it.
    void applyTheme(effectiveThemeName());
    followSystemPreference();
    await loadDictionary(locale);
  })();
  return prepared;
}
