import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { fixedClock } from "../shell/clock";
import {
  PIN_ITERATIONS,
  PIN_LOCK_MS,
  PinPad,
  type PinPadStorage,
  hashPin,
  isStoredPin,
  isValidPin,
  verifyPin,
} from "./staff-pin";

// Few iterations keep the suite fast; the count travels in the record, so checks use it.
const FAST = 1000;
let clock: ReturnType<typeof fixedClock> | undefined;
afterEach(() => clock?.restore());

function memoryStorage(): PinPadStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

describe("PIN digests", () => {
  it.each([
    ["1234", true],
    ["000000", true],
    ["123", false],
    ["1234567", false],
    ["12a4", false],
    [" 1234", false],
    ["١٢٣٤", false],
    [1234, false],
  ])("%j is a PIN: %s", (pin, valid) => {
    expect(isValidPin(pin)).toBe(valid);
  });

  it("stores a salted slow digest, never the PIN, and checks it", async () => {
    const a = await hashPin("4821");
    const b = await hashPin("4821");
    expect(a).toMatch(new RegExp(`^pbkdf2-sha256\\$${PIN_ITERATIONS}\\$[A-Za-z0-9+/]+=*\\$[A-Za-z0-9+/]{43}=$`));
    expect(a).not.toContain("4821");
    expect(a).not.toBe(b);
    expect(await verifyPin(a, "4821")).toBe(true);
    expect(await verifyPin(b, "4821")).toBe(true);
    expect(await verifyPin(a, "4822")).toBe(false);
    expect(await verifyPin(a, "04821")).toBe(false);
  });

  it("refuses to store a PIN that is not 4 to 6 digits", async () => {
    await expect(hashPin("12")).rejects.toThrow("A PIN is 4 to 6 digits");
    await expect(hashPin("12345a")).rejects.toThrow();
  });

  it("matches nothing against a damaged or hostile record", async () => {
    const good = await hashPin("1111", FAST);
    const [scheme, iterations, salt, digest] = good.split("$");
    for (const stored of [
      "",
      null,
      42,
      "1111",
      `sha1$${iterations}$${salt}$${digest}`,
      `${scheme}$0$${salt}$${digest}`,
      `${scheme}$999999999999$${salt}$${digest}`,
      `${scheme}$${iterations}$$${digest}`,
      `${scheme}$${iterations}$${salt}$AAAA`,
      `${scheme}$${iterations}$${salt}$${digest}$extra`,
      `${scheme}$${iterations}$%%%$${digest}`,
    ]) {
      expect(isStoredPin(stored)).toBe(false);
      expect(await verifyPin(stored, "1111")).toBe(false);
    }
    expect(isStoredPin(good)).toBe(true);
  });
});

describe("the PIN pad", () => {
  let stored: string;
  beforeAll(async () => {
    stored = await hashPin("2468", FAST);
  });

  it("locks for a minute after five wrong PINs, whoever they were for, then opens again", async () => {
    clock = fixedClock("2027-01-02T10:00:00.000Z");
    const other = await hashPin("1357", FAST);
    const pad = new PinPad();
    expect(await pad.check(stored, "0000")).toEqual({ ok: false, reason: "wrong", triesLeft: 4 });
    expect(await pad.check(other, "0000")).toEqual({ ok: false, reason: "wrong", triesLeft: 3 });
    expect(await pad.check(stored, "1")).toEqual({ ok: false, reason: "wrong", triesLeft: 2 });
    expect(await pad.check(stored, "0000")).toEqual({ ok: false, reason: "wrong", triesLeft: 1 });
    expect(await pad.check(other, "0000")).toEqual({ ok: false, reason: "locked", retryInMs: PIN_LOCK_MS });
    // While locked, even the right PIN is refused.
    clock.advance(PIN_LOCK_MS - 1);
    expect(await pad.check(stored, "2468")).toEqual({ ok: false, reason: "locked", retryInMs: 1 });
    clock.advance(1);
    expect(pad.lockedForMs()).toBe(0);
    expect(await pad.check(stored, "2468")).toEqual({ ok: true });
    // After the minute the count starts over.
    expect(await pad.check(stored, "9999")).toEqual({ ok: false, reason: "wrong", triesLeft: 4 });
  });

  it("starts the count over after a right PIN", async () => {
    clock = fixedClock("2027-01-02T10:00:00.000Z");
    const pad = new PinPad();
    for (let i = 0; i < 4; i++) await pad.check(stored, "0000");
    expect(await pad.check(stored, "2468")).toEqual({ ok: true });
    expect(await pad.check(stored, "0000")).toEqual({ ok: false, reason: "wrong", triesLeft: 4 });
  });

  it("keeps the lock across a reload, and never beyond a minute when the clock is set back", async () => {
    clock = fixedClock("2027-01-02T10:00:00.000Z");
    const storage = memoryStorage();
    const pad = new PinPad(storage);
    for (let i = 0; i < 5; i++) await pad.check(stored, "0000");
    clock.advance(10_000);
    const reloaded = new PinPad(storage);
    expect(await reloaded.check(stored, "2468")).toEqual({
      ok: false,
      reason: "locked",
      retryInMs: PIN_LOCK_MS - 10_000,
    });
    clock.advance(-3_600_000);
    expect(reloaded.lockedForMs()).toBe(PIN_LOCK_MS);
    clock.advance(PIN_LOCK_MS);
    expect(await new PinPad(storage).check(stored, "2468")).toEqual({ ok: true });
  });

  it("counts tries typed while another was being checked", async () => {
    clock = fixedClock("2027-01-02T10:00:00.000Z");
    const pad = new PinPad();
    const results = await Promise.all(Array.from({ length: 6 }, () => pad.check(stored, "0000")));
    expect(results.filter((r) => !r.ok && r.reason === "locked")).toHaveLength(2);
    expect(await pad.check(stored, "2468")).toMatchObject({ ok: false, reason: "locked" });
  });

  it("starts from an unreadable stored count instead of failing", async () => {
    clock = fixedClock("2027-01-02T10:00:00.000Z");
    for (const raw of ["{", "null", '{"failures":"x","lockedUntil":"soon"}', '{"failures":-3}']) {
      const storage = memoryStorage();
      storage.data.set("velmor-billiard-pin-pad", raw);
      expect(await new PinPad(storage).check(stored, "0000")).toEqual({ ok: false, reason: "wrong", triesLeft: 4 });
    }
    const broken: PinPadStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    const pad = new PinPad(broken);
    expect(await pad.check(stored, "2468")).toEqual({ ok: true });
  });
});
