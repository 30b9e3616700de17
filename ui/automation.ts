// Under WebDriver automation (the end-to-end tests and benchmarks) the page
// offers its record operations and sync engine to the driving script, so a test
// can write rows exactly as the screens do. Nothing is exposed otherwise.
export interface AutomationHooks {
  records: typeof import("./store/records");
  sync: typeof import("./cloud/sync-engine");
  store: typeof import("./store/local-store");
  auth: typeof import("./cloud/auth-state");
}

declare global {
  interface Window {
    __velmorAutomation?: Promise<AutomationHooks>;
  }
}

export function exposeForAutomation(): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return;
  window.__velmorAutomation = Promise.all([
    import("./store/records"),
    import("./cloud/sync-engine"),
    import("./store/local-store"),
    import("./cloud/auth-state"),
  ]).then(([records, sync, store, auth]) => ({ records, sync, store, auth }));
}
