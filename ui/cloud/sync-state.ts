// The sync engine's state as the screens see it, and its timings and limits.
// Held in memory only: the durable state is in the local database.
import { create } from "zustand";
import { nowIso } from "../shell/clock";
import { ApiError } from "./http";

export type SyncStatus = "offline" | "syncing" | "online" | "error";

export interface SyncError {
  entity: string;
  entityId: string;
  error: string;
  at: string;
}

/** The last push or pull that failed: when, and why, as a text for the operator's details view. */
export interface SyncFailure {
  at: string;
  text: string;
}

/** A first sync under way: how far it came, against the business's version when it began. */
export interface SyncProgress {
  done: number;
  total: number;
}

export interface SyncState {
  status: SyncStatus;
  pendingCount: number;
  /** The last exchange with the cloud that succeeded. */
  lastSyncAt: string | null;
  lastSyncVersion: string;
  /** Operations the cloud refused, or that were refused here before sending (too large). */
  syncErrors: SyncError[];
  /** The last failed push or pull; kept after a later success, which `lastSyncAt` then postdates. */
  lastError: SyncFailure | null;
  /** Set while a first sync (from version 0) that has more to fetch runs; null otherwise. */
  firstSync: SyncProgress | null;
}

export const MAX_SYNC_ERRORS = 50;
export const FIRST_RETRY_MS = 1000;
export const MAX_RETRY_MS = 60_000;
export const POLL_MS = 60_000;
/** A pull batch this large is followed by another at once. */
export const FULL_PULL_BATCH = 500;
/** One push carries at most this many operations … */
export const PUSH_CHUNK_OPS = 500;
/** … and at most this many bytes of body (the cloud refuses bodies over 5 MiB). */
export const PUSH_CHUNK_BYTES = 1024 * 1024;
/** An operation larger than this is never sent: it is set aside and listed with the refused ones. */
export const MAX_OPERATION_BYTES = PUSH_CHUNK_BYTES - 1024;

export const initialState = (): SyncState => ({
  status: "offline",
  pendingCount: 0,
  lastSyncAt: null,
  lastSyncVersion: "0",
  syncErrors: [],
  lastError: null,
  firstSync: null,
});

export const useSyncState = create<SyncState>()(initialState);

export const setState = (patch: Partial<SyncState>) => useSyncState.setState(patch);

/**
 * Records a failed push or pull for the operator: the instant and the reason, and
 * the status "offline" when the cloud could not be reached (no connection, no
 * answer in time), else "error" (the cloud answered with a failure).
 */
export function noteFailure(what: string, reason: string, error?: unknown): void {
  const unreachable =
    error instanceof ApiError && (error.kind === "network" || error.kind === "timeout" || error.kind === "stall");
  setState({ status: unreachable ? "offline" : "error", lastError: { at: nowIso(), text: `${what}: ${reason}` } });
}

/**
 * A game this device had ended was ended differently by another terminal, and the
 * cloud kept the other terminal's end: the operator is told what was recorded.
 */
export interface EndedElsewhere {
  sessionId: string;
  tableId: string;
  amount: number;
  paymentMethod: string | null;
  endedAt: string;
}

export const GAME_ENDED_ELSEWHERE = "velmor:game-ended-elsewhere";

/** Notices of the sync engine for the screens (CustomEvent detail: EndedElsewhere). */
export const syncNotices = new EventTarget();
