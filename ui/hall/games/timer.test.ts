import { describe, expect, it } from "vitest";
import type { BilliardTariff } from "../../store/records";
import { formatMoney } from "../money";
import { isOverdue, sessionClock } from "./timer";

const START = "2026-03-01T18:00:00.000Z";
const at = (minutes: number, seconds = 0) => Date.parse(START) + minutes * 60_000 + seconds * 1000;
const endAfter = (minutes: number) => new Date(at(minutes)).toISOString();
const TARIFFS: BilliardTariff[] = [
  { id: "hour", businessId: "b", name: "1 h", durationMinutes: 60, price: 1500, sortOrder: 0, createdAt: "", updatedAt: "" },
];

describe("countdown of a game with a scheduled end", () => {
  const fixed = (minutes: number, tariffId: string | null = "hour") => ({
    startedAt: START,
    scheduledEndAt: endAfter(minutes),
    isUnlimited: false,
    tariffId,
  });

  it.each([
    ["one second in", 60, at(0, 1), "59:59", false, false],
    ["exactly five minutes left", 60, at(55), "05:00", false, false],
    ["04:59 left turns to the error colour", 60, at(55, 1), "04:59", true, false],
    ["one second left", 60, at(59, 59), "00:01", true, false],
    ["at its end: time is up", 60, at(60), "00:00", true, true],
    ["ten minutes over", 60, at(70), "00:00", true, true],
    ["a 2-hour game one second in", 120, at(0, 1), "119:59", false, false],
  ])("%s", (_name, minutes, now, time, warning, expired) => {
    const clock = sessionClock(fixed(minutes), TARIFFS, now);
    expect(clock).toMatchObject({
      kind: "countdown",
      time,
      warning,
      expired,
      labelKey: expired ? "billiard.timer.expired" : "billiard.timer.remaining",
      // The price of a fixed game is its tariff's, before and after its time is up.
      priceText: formatMoney(1500),
    });
    expect(isOverdue(fixed(minutes), now)).toBe(expired);
  });

  it("shows no price when its tariff is gone, and treats an unreadable end as up", () => {
    expect(sessionClock(fixed(60, "gone"), TARIFFS, at(1)).priceText).toBeNull();
    const broken = { ...fixed(60), scheduledEndAt: "not a time" };
    expect(sessionClock(broken, TARIFFS, at(1))).toMatchObject({ time: "00:00", expired: true });
    expect(isOverdue(broken, at(1))).toBe(true);
  });

  it("counts a game whose time ran out 10 minutes ago and was extended by 15 from now", () => {
    const extended = { ...fixed(60), scheduledEndAt: new Date(at(70) + 15 * 60_000).toISOString() };
    expect(sessionClock(extended, TARIFFS, at(70))).toMatchObject({ time: "15:00", warning: false, expired: false });
  });
});

describe("clock of a game without a scheduled end", () => {
  const open = (tariffId: string | null, isUnlimited = true) => ({ startedAt: START, scheduledEndAt: null, isUnlimited, tariffId });

  it.each([
    ["open-ended with a tariff, first minute", open("hour"), at(0, 30), "00:00:30", `≈ ${formatMoney(25)}`],
    ["open-ended with a tariff, 61 minutes", open("hour"), at(61, 5), "01:01:05", `≈ ${formatMoney(1525)}`],
    ["open-ended without tariff", open(null), at(61), "01:01:00", null],
    ["a game whose tariff vanished at the start", open(null, false), at(5), "00:05:00", null],
    ["100 hours", open(null), at(6000), "100:00:00", null],
  ])("%s", (_name, session, now, time, priceText) => {
    expect(sessionClock(session, TARIFFS, now)).toEqual({ kind: "elapsed", time, labelKey: "billiard.timer.unlimited", priceText });
    expect(isOverdue(session, now)).toBe(false);
  });
});
