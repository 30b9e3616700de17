import { describe, expect, it } from "vitest";
import type { BilliardTariff } from "../../store/records";
import { formatMoney } from "../money";
import { formatClock, formatOvertime, isOverdue, sessionClock } from "./timer";

const START = "2026-03-01T18:00:00.000Z";
const at = (minutes: number, seconds = 0) => Date.parse(START) + minutes * 60_000 + seconds * 1000;
const endAfter = (minutes: number) => new Date(at(minutes)).toISOString();
const TARIFFS: BilliardTariff[] = [
  {
    id: "hour",
    businessId: "b",
    name: "1 h",
    durationMinutes: 60,
    price: 1500,
    sortOrder: 0,
    createdAt: "",
    updatedAt: "",
  },
];

describe("countdown of a game with a scheduled end", () => {
  const fixed = (minutes: number, tariffId: string | null = "hour") => ({
    startedAt: START,
    scheduledEndAt: endAfter(minutes),
    isUnlimited: false,
    tariffId,
  });

  it.each([
    // The card's price is the bill so far: the booked minutes, then overtime once the grace is passed.
    ["one second in", 60, at(0, 1), "59:59", false, false, 1500],
    ["exactly five minutes left", 60, at(55), "05:00", false, false, 1500],
    ["04:59 left turns to the error colour", 60, at(55, 1), "04:59", true, false, 1500],
    ["one second left", 60, at(59, 59), "00:01", true, false, 1500],
    // Past the end the clock counts the overtime up.
    ["at its end: time is up", 60, at(60), "+00:00", true, true, 1500],
    ["two minutes over: within the grace", 60, at(62, 30), "+02:30", true, true, 1500],
    ["ten minutes over: the amount grows", 60, at(70), "+10:00", true, true, 1750],
    ["an hour and a bit over", 60, at(122, 3), "+1:02:03", true, true, 3050],
    ["a 2-hour game one second in: the hours fold", 120, at(0, 1), "1:59:59", false, false, 3000],
  ])("%s", (_name, minutes, now, time, warning, expired, price) => {
    const clock = sessionClock(fixed(minutes), TARIFFS, now);
    expect(clock).toMatchObject({
      kind: "countdown",
      time,
      direction: expired ? "up" : "down",
      warning,
      expired,
      labelKey: expired ? "billiard.timer.expired" : "billiard.timer.remaining",
      priceText: formatMoney(price),
    });
    expect(isOverdue(fixed(minutes), now)).toBe(expired);
  });

  it("shows no price when its tariff is gone, and treats an unreadable end as up", () => {
    expect(sessionClock(fixed(60, "gone"), TARIFFS, at(1)).priceText).toBeNull();
    const broken = { ...fixed(60), scheduledEndAt: "not a time" };
    expect(sessionClock(broken, TARIFFS, at(1))).toMatchObject({ time: "+00:00", expired: true });
    expect(isOverdue(broken, at(1))).toBe(true);
  });

  it("counts a game whose time ran out 10 minutes ago and was extended by 15 from now", () => {
    const extended = { ...fixed(60), scheduledEndAt: new Date(at(70) + 15 * 60_000).toISOString() };
    expect(sessionClock(extended, TARIFFS, at(70))).toMatchObject({ time: "15:00", warning: false, expired: false });
  });
});

describe("clock of a paused game", () => {
  it("shows how long the pause has lasted and the bill without it", () => {
    const paused = {
      startedAt: START,
      scheduledEndAt: endAfter(60),
      isUnlimited: false,
      tariffId: "hour",
      plannedMinutes: 60,
      pausedAt: endAfter(50),
    };
    expect(sessionClock(paused, TARIFFS, at(75, 9))).toEqual({
      kind: "paused",
      time: "25:09",
      direction: "still",
      labelKey: "billiard.timer.paused",
      priceText: formatMoney(1500),
    });
    expect(sessionClock(paused, TARIFFS, at(50 + 61, 2)).time).toBe("1:01:02");
    const open = {
      startedAt: START,
      scheduledEndAt: null,
      isUnlimited: true,
      tariffId: "hour",
      plannedMinutes: 0,
      pausedAt: endAfter(30),
    };
    expect(sessionClock(open, TARIFFS, at(90)).priceText).toBe(formatMoney(750));
  });
});

describe("clock of a game without a scheduled end", () => {
  const open = (tariffId: string | null, isUnlimited = true) => ({
    startedAt: START,
    scheduledEndAt: null,
    isUnlimited,
    tariffId,
  });

  it.each([
    [
      "open-ended with a tariff, first minute: what the end would take",
      open("hour"),
      at(0, 30),
      "00:30",
      `≈\u00a0${formatMoney(0)}`,
    ],
    ["open-ended with a tariff, 61 minutes", open("hour"), at(61, 5), "1:01:05", `≈\u00a0${formatMoney(1525)}`],
    ["open-ended without tariff", open(null), at(61), "1:01:00", null],
    ["a game whose tariff vanished at the start", open(null, false), at(5), "05:00", null],
    ["100 hours", open(null), at(6000), "100:00:00", null],
  ])("%s", (_name, session, now, time, priceText) => {
    expect(sessionClock(session, TARIFFS, now)).toEqual({
      kind: "elapsed",
      time,
      direction: "up",
      labelKey: "billiard.timer.unlimited",
      priceText,
    });
    expect(isOverdue(session, now)).toBe(false);
  });
});

describe("the clock face", () => {
  it.each([
    [0, "00:00", "+00:00"],
    [59.9, "00:59", "+00:59"],
    [12 * 60 + 40, "12:40", "+12:40"],
    [3599, "59:59", "+59:59"],
    [3600, "1:00:00", "+1:00:00"],
    [2 * 3600 - 1, "1:59:59", "+1:59:59"],
    [100 * 3600, "100:00:00", "+100:00:00"],
    [-5, "00:00", "+00:00"],
    [Number.NaN, "00:00", "+00:00"],
  ])("%s seconds read %s, as overtime %s", (seconds, clock, over) => {
    expect(formatClock(seconds)).toBe(clock);
    expect(formatOvertime(seconds)).toBe(over);
  });
});
