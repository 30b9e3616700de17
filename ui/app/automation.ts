// Under WebDriver automation (the end-to-end tests and benchmarks) the page
// offers its record operations and sync engine to the driving script, so a test
// can write rows exactly as the screens do. Nothing is exposed otherwise.
import * as auth from "../cloud/auth-state";
import * as sync from "../cloud/sync-engine";
import * as store from "../store/local-store";
import * as operator from "../store/operator";
import * as records from "../store/records";
import * as history from "../hall/history/history-export";

export interface AutomationHooks {
  records: typeof records;
  sync: typeof sync;
  store: typeof store;
  auth: typeof auth;
  /** The person at the terminal, as a PIN switch sets it. */
  operator: Pick<typeof operator, "setOperator" | "currentOperator">;
  /** History's file, written as the export button writes it (without the save dialog). */
  history: Pick<typeof history, "historyCsvPieces">;
}

declare global {
  interface Window {
    __velmorAutomation?: Promise<AutomationHooks>;
  }
}

export function exposeForAutomation(): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return;
  window.__velmorAutomation = Promise.resolve({
    records,
    sync,
    store,
    auth,
    operator: { setOperator: operator.setOperator, currentOperator: operator.currentOperator },
    history: { historyCsvPieces: history.historyCsvPieces },
  });
}
