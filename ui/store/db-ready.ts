// Whether the database's schema is current. Raised once by the database gate
// after the migrations; the record operations' views run only while it is set.
import { create } from "zustand";

interface DbReadyState {
  dbReady: boolean;
  setDbReady(ready: boolean): void;
}

export const useDbReadyStore = create<DbReadyState>()((set) => ({
  dbReady: false,
  setDbReady: (ready) => set({ dbReady: ready }),
}));

/** React hook: the current readiness, re-rendering when it is raised. */
export function useDbReady(): boolean {
  return useDbReadyStore((state) => state.dbReady);
}

/** The readiness outside React. */
export function isDbReady(): boolean {
  return useDbReadyStore.getState().dbReady;
}

export function setDbReady(ready: boolean): void {
  useDbReadyStore.getState().setDbReady(ready);
}
