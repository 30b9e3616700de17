// Whether the database's schema is current. Raised once by the database gate
// after the migrations; the record operations' views run only while it is set.
// A plain store without React, so the page's entry can raise it before the
// interface has loaded; the hook for views is `useDbReady` in DbGate.
import { createStore } from "zustand/vanilla";

interface DbReadyState {
  dbReady: boolean;
  setDbReady(ready: boolean): void;
}

export const dbReadyStore = createStore<DbReadyState>()((set) => ({
  dbReady: false,
  setDbReady: (ready) => set({ dbReady: ready }),
}));

/** The readiness outside React. */
export function isDbReady(): boolean {
  return dbReadyStore.getState().dbReady;
}

export function setDbReady(ready: boolean): void {
  dbReadyStore.getState().setDbReady(ready);
}
