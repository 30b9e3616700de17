// The sync engine's state as the screens see it, and its timings and limits.
// Held in memory only: the durable state is in the local database.
import { create } from "zustand";

export type SyncStatus = "offline" | "syncing" | "online" | "error";

export interface SyncError {
  entity: string;
  entityId: string;
  error: string;
  at: string;
}

export interface SyncState {
  status: SyncStatus;
  pendingCount: number;
  lastSyncAt: string | null;
  lastSyncVersion: string;
  syncErrors: SyncError[];
}

export const MAX_SYNC_ERRORS = 50;
export const FIRST_RETRY_MS = 1000;
export const MAX_RETRY_MS = 60_000;
export const POLL_MS = 60_000;
/** A pull batch this large is followed by another during a catch-up. */
export const FULL_PULL_BATCH = 500;

export const initialState = (): SyncState => ({
  status: "offline",
  pendingCount: 0,
  lastSyncAt: null,
  lastSyncVersion: "0",
  syncErrors: [],
});

export const useSyncState = create<SyncState>()(initialState);

export const setState = (patch: Partial<SyncState>) => useSyncState.setState(patch);
