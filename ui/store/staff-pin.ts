// Members' PINs at a hall terminal: 4 to 6 digits, kept only as a salted PBKDF2-SHA-256
// digest, checked offline. Five wrong PINs in a row lock the pad for a minute, whoever they were
// typed for, so that nobody tries the 10,000 four-digit PINs at the counter; the lock survives
// a reload when the pad is given a storage.
import { now } from "../shell/clock";

export const PIN_MIN_DIGITS = 4;
export const PIN_MAX_DIGITS = 6;
export const PIN_TRIES = 5;
export const PIN_LOCK_MS = 60_000;
/** The work of one check: about a tenth of a second on a counter PC. */
export const PIN_ITERATIONS = 210_000;

const SCHEME = "pbkdf2-sha256";
const SALT_BYTES = 16;
const KEY_BITS = 256;
// Iterations a stored digest may ask for: a damaged or hostile record must not hang the pad.
const MAX_ITERATIONS = 10_000_000;

/** Whether `pin` is 4 to 6 ASCII digits. */
export function isValidPin(pin: unknown): pin is string {
  return typeof pin === "string" && /^[0-9]{4,6}$/.test(pin);
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

function fromBase64(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  try {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

async function derive(pin: string, salt: Uint8Array, iterations: number): Promise<Uint8Array> {
  const key = await crypto.subtle.importKey("raw", new TextEncoder().encode(pin), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits(
    { name: "PBKDF2", hash: "SHA-256", salt: new Uint8Array(salt), iterations },
    key,
    KEY_BITS,
  );
  return new Uint8Array(bits);
}

/**
 * The record to store for `pin`: "pbkdf2-sha256$ITERATIONS$SALT$DIGEST" (base64). Throws on a PIN
 * that is not 4 to 6 digits, so that a bad one is never stored.
 */
export async function hashPin(pin: string, iterations = PIN_ITERATIONS): Promise<string> {
  if (!isValidPin(pin)) throw new Error(`A PIN is ${PIN_MIN_DIGITS} to ${PIN_MAX_DIGITS} digits`);
  if (!Number.isInteger(iterations) || iterations < 1 || iterations > MAX_ITERATIONS)
    throw new Error("unusable iteration count");
  const salt = crypto.getRandomValues(new Uint8Array(SALT_BYTES));
  const digest = await derive(pin, salt, iterations);
  return `${SCHEME}$${iterations}$${toBase64(salt)}$${toBase64(digest)}`;
}

interface StoredPin {
  iterations: number;
  salt: Uint8Array;
  digest: Uint8Array;
}

function parseStored(stored: unknown): StoredPin | null {
  if (typeof stored !== "string") return null;
  const parts = stored.split("$");
  if (parts.length !== 4 || parts[0] !== SCHEME) return null;
  const iterations = /^[1-9][0-9]{0,7}$/.test(parts[1]!) ? Number(parts[1]) : NaN;
  if (!Number.isInteger(iterations) || iterations > MAX_ITERATIONS) return null;
  const salt = fromBase64(parts[2]!);
  const digest = fromBase64(parts[3]!);
  if (!salt || salt.length < 8 || !digest || digest.length !== KEY_BITS / 8) return null;
  return { iterations, salt, digest };
}

/** Whether a stored record is one this module can check. */
export function isStoredPin(stored: unknown): boolean {
  return parseStored(stored) !== null;
}

/** Whether `pin` matches the stored record. A malformed record or PIN matches nothing; never throws. */
export async function verifyPin(stored: unknown, pin: unknown): Promise<boolean> {
  const record = parseStored(stored);
  if (!record || !isValidPin(pin)) return false;
  const digest = await derive(pin, record.salt, record.iterations);
  let diff = 0;
  for (let i = 0; i < digest.length; i++) diff |= digest[i]! ^ record.digest[i]!;
  return diff === 0;
}

export type PinCheck =
  { ok: true } | { ok: false; reason: "wrong"; triesLeft: number } | { ok: false; reason: "locked"; retryInMs: number };

/** Where a pad keeps its count across reloads (localStorage fits). */
export interface PinPadStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

interface PadState {
  failures: number;
  lockedUntil: number;
}

export const PIN_PAD_STORAGE_KEY = "velmor-billiard-pin-pad";

/** The terminal's PIN pad: checks PINs and keeps the count of wrong ones. */
export class PinPad {
  private state: PadState = { failures: 0, lockedUntil: 0 };

  constructor(
    private readonly storage?: PinPadStorage,
    private readonly key = PIN_PAD_STORAGE_KEY,
  ) {
    this.state = this.load();
  }

  /** Milliseconds until the pad opens again; 0 when it is open. */
  lockedForMs(): number {
    const at = now();
    // A clock set back never stretches a lock beyond its minute.
    if (this.state.lockedUntil - at > PIN_LOCK_MS) this.save({ ...this.state, lockedUntil: at + PIN_LOCK_MS });
    if (this.state.lockedUntil > at) return this.state.lockedUntil - at;
    if (this.state.lockedUntil !== 0) this.save({ failures: 0, lockedUntil: 0 });
    return 0;
  }

  /** Checks `pin` against a member's stored record; a locked pad checks nothing. */
  async check(stored: unknown, pin: unknown): Promise<PinCheck> {
    const before = this.lockedForMs();
    if (before > 0) return { ok: false, reason: "locked", retryInMs: before };
    const matches = await verifyPin(stored, pin);
    // Other tries may have locked the pad while this one was hashing.
    const after = this.lockedForMs();
    if (after > 0) return { ok: false, reason: "locked", retryInMs: after };
    if (matches) {
      this.save({ failures: 0, lockedUntil: 0 });
      return { ok: true };
    }
    const failures = this.state.failures + 1;
    if (failures >= PIN_TRIES) {
      this.save({ failures: 0, lockedUntil: now() + PIN_LOCK_MS });
      return { ok: false, reason: "locked", retryInMs: PIN_LOCK_MS };
    }
    this.save({ failures, lockedUntil: 0 });
    return { ok: false, reason: "wrong", triesLeft: PIN_TRIES - failures };
  }

  private load(): PadState {
    try {
      const raw = this.storage?.getItem(this.key);
      if (!raw) return { failures: 0, lockedUntil: 0 };
      const parsed = JSON.parse(raw) as Partial<PadState> | null;
      const failures = Number(parsed?.failures);
      const lockedUntil = Number(parsed?.lockedUntil);
      return {
        failures: Number.isInteger(failures) && failures >= 0 && failures < PIN_TRIES ? failures : 0,
        lockedUntil: Number.isFinite(lockedUntil) && lockedUntil > 0 ? lockedUntil : 0,
      };
    } catch {
      // An unreadable record starts the count again rather than breaking the pad.
      return { failures: 0, lockedUntil: 0 };
    }
  }

  private save(next: PadState): void {
    this.state = next;
    try {
      this.storage?.setItem(this.key, JSON.stringify(next));
    } catch {
      // A full storage keeps the count in memory for this run.
    }
  }
}
