import type { BilliardReservation, BilliardTable, NewReservation } from "../../store/records";
import type { StartPrefill } from "../games/start-dialog";

// The reservation dialog's and list's rules: local form times and stored
// instants, the preset range of a new booking, the range and overlap checks and
// the start-game prefill of an arrival.

export type ReservationStatusValue = "pending" | "confirmed" | "arrived" | "cancelled";

/** The statuses the dialog offers; a booking is cancelled from the list only. */
export const DIALOG_STATUSES = ["pending", "confirmed", "arrived"] as const;

const STATUS_COLOURS: Record<ReservationStatusValue, string> = {
  pending: "#f59e0b",
  confirmed: "#2563eb",
  arrived: "#16a34a",
  cancelled: "#9ca3af",
};

/** A status as the list draws it: any unknown status looks like pending. */
export function reservationStatus(status: string): ReservationStatusValue {
  return status in STATUS_COLOURS ? (status as ReservationStatusValue) : "pending";
}

export function statusColour(status: string): string {
  return STATUS_COLOURS[reservationStatus(status)];
}

const two = (n: number) => String(n).padStart(2, "0");

/** An instant as the local date-time field shows it (YYYY-MM-DDTHH:MM); "" when unreadable. */
export function toFormTime(iso: string | null | undefined): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

const FORM_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/;

/** Milliseconds of a local date-time field's text, or null when it is not one. */
function formMillis(text: string): number | null {
  const m = FORM_TIME.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1, 6).map(Number) as [number, number, number, number, number];
  const at = new Date(y, mo - 1, d, h, mi, m[6] === undefined ? 0 : Number(m[6]), 0);
  // 2026-02-31 and hours that a clock change skips do not read back as typed.
  if (at.getFullYear() !== y || at.getMonth() !== mo - 1 || at.getDate() !== d) return null;
  if (at.getHours() !== h || at.getMinutes() !== mi) return null;
  return at.getTime();
}

/** A local date-time field's text as a stored instant (UTC with milliseconds); null when unreadable. */
export function fromFormTime(text: string): string | null {
  const at = formMillis(text);
  return at === null ? null : new Date(at).toISOString();
}

/**
 * The dialog's table choices: the hall's tables, and the edited booking's own table
 * when the hall no longer lists it (deleted, or not yet synced here), so the field
 * shows the booking's table rather than the first one.
 */
export function tableChoices(
  tables: readonly Pick<BilliardTable, "id" | "name">[],
  editing: Pick<BilliardReservation, "tableId" | "tableName"> | null,
): { value: string; label: string }[] {
  const choices = tables.map((x) => ({ value: x.id, label: x.name }));
  if (editing && editing.tableId !== "" && !tables.some((x) => x.id === editing.tableId)) {
    choices.unshift({ value: editing.tableId, label: editing.tableName || editing.tableId });
  }
  return choices;
}

export interface ReservationForm {
  tableId: string;
  clientName: string;
  clientPhone: string;
  from: string;
  until: string;
  tariffId: string;
  status: string;
  note: string;
}

/**
 * The dialog's fields on opening: those of the booking being edited, or for a
 * new one the default table (else the first listed one), from now + 30 min until
 * now + 2 h, pending.
 */
export function initialForm(
  editing: BilliardReservation | null,
  defaultTableId: string | null,
  tables: readonly BilliardTable[],
  now: number,
): ReservationForm {
  if (editing) {
    return {
      tableId: editing.tableId,
      clientName: editing.clientName,
      clientPhone: editing.clientPhone ?? "",
      from: toFormTime(editing.reservedFrom),
      until: toFormTime(editing.reservedUntil),
      tariffId: editing.tariffId ?? "",
      status: editing.status,
      note: editing.note ?? "",
    };
  }
  return {
    // Booking ahead is for a free table: the first one not in play, before any playing one.
    tableId: defaultTableId ?? (tables.find((x) => x.status !== "playing" && !x.activeSession) ?? tables[0])?.id ?? "",
    clientName: "",
    clientPhone: "",
    from: toFormTime(new Date(now + 1_800_000).toISOString()),
    until: toFormTime(new Date(now + 7_200_000).toISOString()),
    tariffId: "",
    status: "pending",
    note: "",
  };
}

/** True when both times are filled and the end is not after the start (an unreadable time counts as wrong too). */
export function invalidRange(form: Pick<ReservationForm, "from" | "until">): boolean {
  if (form.from === "" || form.until === "") return false;
  const from = formMillis(form.from);
  const until = formMillis(form.until);
  return from === null || until === null || until <= from;
}

/**
 * The first booking of the list, in its order, that the form's range overlaps on
 * the same table, leaving out the booking being edited and cancelled ones. Ranges
 * that only touch do not overlap.
 */
export function findOverlap(
  reservations: readonly BilliardReservation[],
  form: Pick<ReservationForm, "tableId" | "from" | "until">,
  editingId: string | null,
): BilliardReservation | null {
  if (form.tableId === "" || form.from === "" || form.until === "" || invalidRange(form)) return null;
  const from = formMillis(form.from)!;
  const until = formMillis(form.until)!;
  for (const r of reservations) {
    if (r.id === editingId || r.tableId !== form.tableId || r.status === "cancelled") continue;
    const start = Date.parse(r.reservedFrom);
    const end = Date.parse(r.reservedUntil);
    if (start < until && end > from) return r;
  }
  return null;
}

export function canSave(form: ReservationForm): boolean {
  return (
    form.clientName.trim() !== "" && form.tableId !== "" && form.from !== "" && form.until !== "" && !invalidRange(form)
  );
}

/** What the dialog saves: trimmed texts, empty optional ones as null, times as stored instants. */
export function reservationInput(businessId: string, form: ReservationForm): NewReservation {
  const orNull = (s: string) => (s.trim() === "" ? null : s.trim());
  return {
    businessId,
    tableId: form.tableId,
    clientName: form.clientName.trim(),
    clientPhone: orNull(form.clientPhone),
    reservedFrom: fromFormTime(form.from) ?? "",
    reservedUntil: fromFormTime(form.until) ?? "",
    tariffId: form.tariffId === "" ? null : form.tariffId,
    status: form.status,
    note: orNull(form.note),
  };
}

/** The start-game prefill of an arrival: its tariff, and the client and note joined by " — ". */
export function arrivalPrefill(
  reservation: Pick<BilliardReservation, "tariffId" | "clientName" | "note">,
): StartPrefill {
  const note = [reservation.clientName, reservation.note ?? ""].filter((part) => part !== "").join(" — ");
  return { tariffId: reservation.tariffId, note };
}

/** The list's date locale: en-US conventions for English, Russian ones for every other language. */
export function listDateLocale(interfaceLocale: string): string {
  return interfaceLocale === "en" ? "en-US" : "ru-RU";
}

/** "Jan 05, 06:30 PM – 08:00 PM" in English, "05 янв., 18:30 – 20:00" otherwise. */
export function formatReservationRange(from: string, until: string, interfaceLocale: string): string {
  const locale = listDateLocale(interfaceLocale);
  const start = new Date(from).toLocaleString(locale, {
    day: "2-digit",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
  });
  const end = new Date(until).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  return `${start} – ${end}`;
}
