// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fireTick, fixedClock } from "../../shell/clock";
import { setLocale } from "../../shell/i18n";
import en from "../../shell/locales/en";
import { formatMoney } from "../money";
import type { BilliardSession, BilliardTariff } from "../../store/records";
import { SessionTimer, useLiveSessionClock } from "./SessionTimer";

// The clock's figures are written by the shared tick without drawing the card
// again; the card is drawn again only when its look changes.

const START = "2026-12-14T18:00:00.000Z";
const at = (minutes: number) => new Date(Date.parse(START) + minutes * 60_000).toISOString();

const hour: BilliardTariff = {
  id: "t60",
  businessId: "b",
  name: "1 h",
  durationMinutes: 60,
  price: 1800,
  sortOrder: 0,
  createdAt: START,
  updatedAt: START,
};

type Game = Pick<BilliardSession, "startedAt" | "scheduledEndAt" | "isUnlimited" | "tariffId">;

let clock: ReturnType<typeof fixedClock>;
let draws = 0;
let ticks: number[] = [];

function Card({ game }: { game: Game }) {
  draws++;
  const live = useLiveSessionClock(game, [hour], (instant) => ticks.push(instant));
  return <SessionTimer live={live} />;
}

const figures = () => screen.getByTestId("session-clock").textContent;
const price = () => document.querySelector(".vb-timer__price")?.textContent ?? null;
const caption = () => document.querySelector(".vb-timer__caption")?.textContent;
const classes = () => document.querySelector(".vb-timer")?.className;
const tick = (ms: number) =>
  act(() => {
    clock.advance(ms);
    fireTick();
  });

beforeEach(async () => {
  clock = fixedClock(START);
  await setLocale("en");
  draws = 0;
  ticks = [];
});

afterEach(() => {
  cleanup();
  clock.restore();
});

describe("a playing card's live clock", () => {
  it("counts down without drawing the card again until its look changes", () => {
    render(<Card game={{ startedAt: START, scheduledEndAt: at(6), isUnlimited: false, tariffId: hour.id }} />);
    const drawn = draws;
    // Six booked minutes of an hour at 1800.
    expect([figures(), price(), classes()]).toEqual(["06:00", formatMoney(180), "vb-timer vb-timer--down"]);
    tick(1000);
    tick(1000);
    expect(figures()).toBe("05:58");
    expect(draws).toBe(drawn);
    expect(ticks).toEqual([Date.parse(START) + 1000, Date.parse(START) + 2000]);

    // Into the last five minutes: one drawing, in the warning colour.
    tick(59_000);
    expect([figures(), classes()]).toEqual(["04:59", "vb-timer vb-timer--down vb-timer--urgent"]);
    expect(draws).toBe(drawn + 1);
    tick(60_000);
    expect(draws).toBe(drawn + 1);

    // Time up: one more drawing, "time is up", the pulse, and the overtime counting up.
    tick(4 * 60_000);
    expect([figures(), caption(), classes()]).toEqual([
      "+00:01",
      en["billiard.timer.expired"],
      "vb-timer vb-timer--up vb-timer--expired",
    ]);
    expect(draws).toBe(drawn + 2);
    tick(10_000);
    expect(figures()).toBe("+00:11");
    expect(draws).toBe(drawn + 2);
  });

  it("shows a new end at once when the game is extended", () => {
    const game = { startedAt: START, scheduledEndAt: at(1), isUnlimited: false, tariffId: hour.id };
    const { rerender } = render(<Card game={game} />);
    tick(61_000);
    expect([figures(), caption()]).toEqual(["+00:01", en["billiard.timer.expired"]]);
    rerender(<Card game={{ ...game, scheduledEndAt: at(16) }} />);
    expect([figures(), caption(), classes()]).toEqual([
      "14:59",
      en["billiard.timer.remaining"],
      "vb-timer vb-timer--down",
    ]);
    tick(1000);
    expect(figures()).toBe("14:58");
  });

  it("counts an open game up with its running price", () => {
    render(<Card game={{ startedAt: START, scheduledEndAt: null, isUnlimited: true, tariffId: hour.id }} />);
    const drawn = draws;
    expect([figures(), caption(), classes()]).toEqual([
      "00:00",
      en["billiard.timer.unlimited"],
      "vb-timer vb-timer--up",
    ]);
    tick(61 * 60_000 + 5000);
    expect(figures()).toBe("1:01:05");
    expect(price()).toBe(`≈\u00a0${formatMoney(1830)}`);
    expect(draws).toBe(drawn);
  });
});
