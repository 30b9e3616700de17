// The dictionaries fetched on demand: every locale but English, which is part of the interface
// bundle. Shared by the lookup and by the page's entry, which starts fetching the current one
// before the interface itself has arrived.
export type Dictionary = Readonly<Record<string, string>>;
export type DictionaryModule = { default: Dictionary };

const loaders = import.meta.glob<DictionaryModule>(["./locales/*.ts", "!./locales/en.ts", "!./locales/*.test.ts"]);

/** Fetches the dictionary of `code`; undefined for English and for codes without one. */
export function fetchDictionary(code: string): Promise<DictionaryModule> | undefined {
  const load = loaders[`./locales/${code}.ts`] as (() => Promise<DictionaryModule>) | undefined;
  return load?.();
}
