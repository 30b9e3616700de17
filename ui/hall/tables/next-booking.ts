import type { BilliardReservation } from "../../store/records";

// What a card says about a table's bookings: the next one of today, and whether a
// game started now would run into one within the hour.

/** How close a booking must be for a start on its table to warn first. */
export const BOOKING_WARNING_MS = 60 * 60_000;

type Booking = Pick<BilliardReservation, "id" | "tableId" | "status" | "reservedFrom" | "reservedUntil">;

const waiting = (r: Booking) => r.status === "pending" || r.status === "confirmed";

/** The first instant of the local day after `now`'s. */
function startOfTomorrow(now: number): number {
  const d = new Date(now);
  d.setHours(24, 0, 0, 0);
  return d.getTime();
}

/**
 * The table's next booking of today: pending or confirmed, not yet over, beginning
 * before local midnight; the earliest of those. A booking already under way counts.
 */
export function nextBookingToday<R extends Booking>(
  reservations: readonly R[],
  tableId: string,
  now: number,
): R | null {
  const midnight = startOfTomorrow(now);
  let next: R | null = null;
  for (const r of reservations) {
    if (r.tableId !== tableId || !waiting(r)) continue;
    const from = Date.parse(r.reservedFrom);
    const until = Date.parse(r.reservedUntil);
    if (!(until > now) || !(from < midnight)) continue;
    if (next === null || r.reservedFrom < next.reservedFrom) next = r;
  }
  return next;
}

/**
 * The booking a game started now on this table would run into within the hour (or
 * that is already under way), other than `except` (the booking the customer arrived for).
 */
export function bookingWithinHour<R extends Booking>(
  reservations: readonly R[],
  tableId: string,
  now: number,
  except?: string | null,
): R | null {
  const next = nextBookingToday(
    reservations.filter((r) => r.id !== except),
    tableId,
    now,
  );
  return next !== null && Date.parse(next.reservedFrom) - now <= BOOKING_WARNING_MS ? next : null;
}

/** A local clock time, two-digit hours and minutes, as the page's language writes it. */
export function clockTime(iso: string): string {
  const lang = typeof document === "undefined" ? "" : document.documentElement.lang;
  return new Date(iso).toLocaleTimeString(lang || [], { hour: "2-digit", minute: "2-digit" });
}

/** The same in the system's own locale (a reserved table's booked range). */
export function systemClockTime(iso: string): string {
  return new Date(iso).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}
