// What the record operations need from the account and the sync engine, handed
// in by them (the store never imports either): whether an account is signed in,
// the business's currency, and a call after every write that queued sync
// operations.

export interface RecordSyncHooks {
  /** Sync operations are written only while this is true. */
  signedIn(): boolean;
  /** The signed-in business's ISO 4217 currency, or "". */
  currency(): string;
  /** The signed-in business's id, or "". */
  businessId(): string;
  /** This terminal's device id, or "" before it has one. */
  deviceId(): string;
  /** A write committed with `queued` sync operations in the outbox (0 when signed out). */
  written(queued: number): void;
}

const idle: RecordSyncHooks = {
  signedIn: () => false,
  currency: () => "",
  businessId: () => "",
  deviceId: () => "",
  written: () => {},
};

let hooks: RecordSyncHooks = idle;
const hookListeners = new Set<() => void>();

export function setRecordSyncHooks(next: Partial<RecordSyncHooks> | undefined): void {
  hooks = next === undefined ? idle : { ...idle, ...next };
  for (const listener of [...hookListeners]) listener();
}

/** Calls `listener` whenever the hooks are handed in or taken back; returns the unsubscribe. */
export function onRecordSyncHooks(listener: () => void): () => void {
  hookListeners.add(listener);
  return () => void hookListeners.delete(listener);
}

export function recordSyncHooks(): RecordSyncHooks {
  return hooks;
}

// Rows written since a reconciliation asked the cloud for its ids must survive
// it: they may be newer than that answer. Writers mark rows before they write.
const recorders = new Set<Set<string>>();

const markKey = (entity: string, id: string) => `${entity}\u0000${id}`;

export function markWritten(entity: string, id: string): void {
  if (recorders.size === 0) return;
  const key = markKey(entity, id);
  for (const recorder of recorders) recorder.add(key);
}

/** Starts noting every row marked from now on; `stop` ends it. */
export function recordWrites(): { has(entity: string, id: string): boolean; stop(): void } {
  const seen = new Set<string>();
  recorders.add(seen);
  return {
    has: (entity, id) => seen.has(markKey(entity, id)),
    stop: () => void recorders.delete(seen),
  };
}
