import { describe, expect, it } from "vitest";
import { bookingWithinHour, nextBookingToday } from "./next-booking";

// Local times: the card's "today" is the operator's day, not the UTC one.
const day = (h: number, m = 0, dayOffset = 0) => new Date(2027, 0, 2 + dayOffset, h, m).toISOString();
const NOW = new Date(2027, 0, 2, 18, 0).getTime();

const booking = (id: string, from: string, until: string, status = "pending", tableId = "t1") => ({
  id,
  tableId,
  status,
  reservedFrom: from,
  reservedUntil: until,
});

describe("a card's next booking of today", () => {
  it.each([
    [
      "the earliest waiting one",
      [booking("late", day(21), day(22)), booking("soon", day(19, 30), day(20, 30))],
      "soon",
    ],
    ["one under way counts", [booking("now", day(17, 30), day(18, 30), "confirmed")], "now"],
    ["a finished one does not", [booking("over", day(16), day(18))], null],
    [
      "arrived and cancelled ones do not",
      [booking("a", day(19), day(20), "arrived"), booking("c", day(19), day(20), "cancelled")],
      null,
    ],
    ["tomorrow's does not", [booking("tomorrow", day(0, 30, 1), day(1, 30, 1))], null],
    ["another table's does not", [booking("other", day(19), day(20), "pending", "t2")], null],
    ["an unreadable one is left out", [booking("bad", "not a time", day(20)), booking("ok", day(20), day(21))], "ok"],
  ])("%s", (_name, list, expected) => {
    expect(nextBookingToday(list, "t1", NOW)?.id ?? null).toBe(expected);
  });
});

describe("the warning before a start on a booked table", () => {
  it.each([
    ["booked in 40 minutes", booking("b", day(18, 40), day(19, 40)), null, "b"],
    ["booked in exactly an hour", booking("b", day(19), day(20)), null, "b"],
    ["booked in an hour and a minute", booking("b", day(19, 1), day(20)), null, null],
    ["a booking under way", booking("b", day(17, 50), day(19)), null, "b"],
    ["the booking the customer arrived for", booking("b", day(18, 10), day(19)), "b", null],
  ])("%s", (_name, b, arrivedFor, expected) => {
    expect(bookingWithinHour([b], "t1", NOW, arrivedFor)?.id ?? null).toBe(expected);
  });

  it("looks past the booking the customer arrived for to the next one", () => {
    const list = [booking("mine", day(18), day(18, 50)), booking("next", day(18, 50), day(20))];
    expect(bookingWithinHour(list, "t1", NOW, "mine")?.id).toBe("next");
  });
});
