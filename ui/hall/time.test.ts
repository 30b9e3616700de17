// @vitest-environment jsdom
import { beforeAll, describe, expect, it } from "vitest";
import { setLocale } from "../shell/i18n";
import { elapsedMinutes, formatDuration, formatElapsedClock, formatRemainingClock } from "./time";

beforeAll(async () => {
  await setLocale("en");
});

describe("formatDuration", () => {
  it.each([
    [45, "45 min"],
    [90, "1 h 30 m"],
    [120, "2 h"],
    [95, "1 h 35 m"],
    [0, "0 min"],
    [60, "1 h"],
  ])("%d minutes → %j", (minutes, text) => {
    expect(formatDuration(minutes)).toBe(text);
  });

  it("uses the lookup it is given (a view's own translate)", () => {
    const t = (key: string) => ({ "billiard.utils.hourMin": "{h}ч {m}м" })[key] ?? key;
    expect(formatDuration(95, t)).toBe("1ч 35м");
  });

  it("follows the current locale when no lookup is given", async () => {
    await setLocale("ru");
    try {
      expect(formatDuration(45)).not.toBe("45 min");
      expect(formatDuration(45)).toContain("45");
    } finally {
      await setLocale("en");
    }
  });
});

describe("clocks", () => {
  const start = "2026-01-01T10:00:00.000Z";
  const at = (iso: string) => Date.parse(iso);

  it.each([
    ["at the start", "2026-01-01T10:00:00.000Z", 0],
    ["a breath before a minute", "2026-01-01T10:00:59.999Z", 0],
    ["one minute", "2026-01-01T10:01:00.000Z", 1],
    ["59:59.999", "2026-01-01T10:59:59.999Z", 59],
    ["100 hours", "2026-01-05T14:00:00.000Z", 6000],
    ["a start one second ahead of this clock", "2026-01-01T09:59:59.000Z", -1],
  ])("elapsedMinutes %s", (_name, nowIso, minutes) => {
    expect(elapsedMinutes(start, at(nowIso))).toBe(minutes);
  });

  it("counts hours without a cap", () => {
    expect(formatElapsedClock(start, at("2026-01-01T11:02:03.900Z"))).toBe("01:02:03");
    expect(formatElapsedClock(start, at("2026-01-05T14:00:00.000Z"))).toBe("100:00:00");
  });

  it("shows remaining time in minutes and seconds, never below zero", () => {
    expect(formatRemainingClock(2 * 3600 + 5 * 60 + 3)).toBe("125:03");
    expect(formatRemainingClock(59.9)).toBe("00:59");
    expect(formatRemainingClock(-5)).toBe("00:00");
  });
});
