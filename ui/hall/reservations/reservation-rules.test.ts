import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { BilliardReservation, BilliardTable } from "../../store/records";
import {
  arrivalPrefill,
  canSave,
  findOverlap,
  formatReservationRange,
  fromFormTime,
  initialForm,
  invalidRange,
  reservationInput,
  tableChoices,
  toFormTime,
  type ReservationForm,
} from "./reservation-rules";

// Five hours east of UTC, with no clock changes: local evenings and early mornings
// fall on other UTC dates, which is where conversions go wrong.
beforeAll(() => {
  process.env.TZ = "Asia/Tashkent";
});

const booking = (over: Partial<BilliardReservation>): BilliardReservation => ({
  id: "r1",
  businessId: "b",
  tableId: "t1",
  clientName: "Aida",
  clientPhone: null,
  reservedFrom: "2026-01-05T13:00:00.000Z", // 18:00 local
  reservedUntil: "2026-01-05T14:00:00.000Z", // 19:00 local
  tariffId: null,
  status: "pending",
  note: null,
  createdAt: "",
  updatedAt: "",
  ...over,
});

describe("reservation rules five hours east of UTC", () => {
  it("runs in the zone it says", () => {
    expect(new Date(2026, 0, 5, 12).getTimezoneOffset()).toBe(-300);
  });

  it("converts between stored instants and local form times", () => {
    const cases: [string, string][] = [
      ["2026-01-05T13:30:00.000Z", "2026-01-05T18:30"],
      // 01:30 local is still the previous day in UTC.
      ["2026-01-04T20:30:00.000Z", "2026-01-05T01:30"],
      ["2026-12-31T19:05:00.000Z", "2027-01-01T00:05"],
    ];
    for (const [iso, form] of cases) {
      expect(toFormTime(iso)).toBe(form);
      expect(fromFormTime(form)).toBe(iso);
    }
    // Seconds are dropped on the way to the form.
    expect(toFormTime("2026-01-05T13:07:42.123Z")).toBe("2026-01-05T18:07");
    expect(toFormTime("not a time")).toBe("");
    expect(toFormTime(null)).toBe("");
    for (const bad of ["", "2026-02-31T10:00", "2026-01-05 18:00", "18:00"]) expect(fromFormTime(bad)).toBeNull();
  });

  it("presets a new booking from now + 30 min to now + 2 h on the default or first table", () => {
    const tables = [{ id: "t1" }, { id: "t2" }] as BilliardTable[];
    const at = Date.parse("2026-01-05T13:07:42.000Z"); // 18:07:42 local
    expect(initialForm(null, "t2", tables, at)).toEqual({
      tableId: "t2",
      clientName: "",
      clientPhone: "",
      from: "2026-01-05T18:37",
      until: "2026-01-05T20:07",
      tariffId: "",
      status: "pending",
      note: "",
    });
    expect(initialForm(null, null, tables, at).tableId).toBe("t1");
    expect(initialForm(null, null, [], at).tableId).toBe("");
    const edited = initialForm(
      booking({ clientPhone: "+7 700", tariffId: "f", status: "confirmed", note: "n" }),
      "t2",
      tables,
      at,
    );
    expect(edited).toMatchObject({
      tableId: "t1",
      from: "2026-01-05T18:00",
      until: "2026-01-05T19:00",
      clientPhone: "+7 700",
      tariffId: "f",
      status: "confirmed",
      note: "n",
    });
  });

  it("refuses an end that is not after the start, and only when both are filled", () => {
    const cases: [string, string, boolean][] = [
      ["2026-01-05T18:00", "2026-01-05T18:00", true],
      ["2026-01-05T18:00", "2026-01-05T17:59", true],
      ["2026-01-05T18:00", "2026-01-05T18:01", false],
      ["2026-01-05T23:00", "2026-01-06T01:00", false],
      ["", "2026-01-05T18:00", false],
      ["2026-01-05T18:00", "", false],
    ];
    for (const [from, until, bad] of cases) expect(invalidRange({ from, until }), `${from}..${until}`).toBe(bad);
    const form: ReservationForm = {
      tableId: "t1",
      clientName: " Aida ",
      clientPhone: "",
      from: "2026-01-05T18:00",
      until: "2026-01-05T18:00",
      tariffId: "",
      status: "pending",
      note: "",
    };
    expect(canSave(form)).toBe(false);
    expect(canSave({ ...form, until: "2026-01-05T19:00" })).toBe(true);
    expect(canSave({ ...form, until: "2026-01-05T19:00", clientName: "   " })).toBe(false);
    expect(canSave({ ...form, until: "2026-01-05T19:00", tableId: "" })).toBe(false);
  });

  it("warns of the first overlapping booking on the same table, never of touching, cancelled or the edited one", () => {
    const existing = booking({ id: "a", clientName: "Aida" }); // 18:00–19:00 on t1
    const list = [
      existing,
      booking({
        id: "b",
        clientName: "Bolat",
        reservedFrom: "2026-01-05T13:45:00.000Z",
        reservedUntil: "2026-01-05T15:00:00.000Z",
      }),
    ];
    const cases: {
      name: string;
      form: Pick<ReservationForm, "tableId" | "from" | "until">;
      editing?: string;
      list?: BilliardReservation[];
      client: string | null;
    }[] = [
      {
        name: "right after",
        form: { tableId: "t1", from: "2026-01-05T19:00", until: "2026-01-05T20:00" },
        list: [existing],
        client: null,
      },
      {
        name: "right before",
        form: { tableId: "t1", from: "2026-01-05T17:00", until: "2026-01-05T18:00" },
        client: null,
      },
      {
        name: "half inside",
        form: { tableId: "t1", from: "2026-01-05T18:30", until: "2026-01-05T20:00" },
        client: "Aida",
      },
      {
        name: "second one only",
        form: { tableId: "t1", from: "2026-01-05T19:30", until: "2026-01-05T20:00" },
        client: "Bolat",
      },
      {
        name: "around it",
        form: { tableId: "t1", from: "2026-01-05T17:00", until: "2026-01-05T21:00" },
        client: "Aida",
      },
      {
        name: "another table",
        form: { tableId: "t2", from: "2026-01-05T18:30", until: "2026-01-05T20:00" },
        client: null,
      },
      {
        name: "the edited one itself",
        form: { tableId: "t1", from: "2026-01-05T18:30", until: "2026-01-05T18:40" },
        editing: "a",
        client: null,
      },
      {
        name: "cancelled",
        form: { tableId: "t1", from: "2026-01-05T18:30", until: "2026-01-05T18:40" },
        list: [booking({ status: "cancelled" })],
        client: null,
      },
      {
        name: "invalid range",
        form: { tableId: "t1", from: "2026-01-05T18:30", until: "2026-01-05T18:30" },
        client: null,
      },
    ];
    for (const c of cases) {
      expect(findOverlap(c.list ?? list, c.form, c.editing ?? null)?.clientName ?? null, c.name).toBe(c.client);
    }
  });

  it("saves trimmed texts, empty optional fields as null and UTC instants", () => {
    const form: ReservationForm = {
      tableId: "t1",
      clientName: " Aida ",
      clientPhone: "  ",
      from: "2026-01-05T01:30",
      until: "2026-01-05T03:00",
      tariffId: "",
      status: "confirmed",
      note: " window ",
    };
    expect(reservationInput("b", form)).toEqual({
      businessId: "b",
      tableId: "t1",
      clientName: "Aida",
      clientPhone: null,
      reservedFrom: "2026-01-04T20:30:00.000Z",
      reservedUntil: "2026-01-04T22:00:00.000Z",
      tariffId: null,
      status: "confirmed",
      note: "window",
    });
  });

  it("fills the start-game dialog of an arrival with the tariff and 'client — note'", () => {
    expect(arrivalPrefill({ tariffId: "f", clientName: "Aida", note: "by the window" })).toEqual({
      tariffId: "f",
      note: "Aida — by the window",
    });
    expect(arrivalPrefill({ tariffId: null, clientName: "Aida", note: null })).toEqual({
      tariffId: null,
      note: "Aida",
    });
    expect(arrivalPrefill({ tariffId: null, clientName: "Aida", note: "" })).toEqual({ tariffId: null, note: "Aida" });
    expect(arrivalPrefill({ tariffId: null, clientName: "", note: "VIP" })).toEqual({ tariffId: null, note: "VIP" });
  });

  it("writes list dates the American way in English and the Russian way in every other language", () => {
    const from = "2026-01-05T13:30:00.000Z";
    const until = "2026-01-05T15:00:00.000Z";
    expect(formatReservationRange(from, until, "en")).toBe("Jan 05, 06:30 PM – 08:00 PM");
    for (const locale of ["ru", "de", "ar", "ja"])
      expect(formatReservationRange(from, until, locale)).toBe("05 янв., 18:30 – 20:00");
  });
});

describe("hours a clock change skips", () => {
  afterAll(() => {
    process.env.TZ = "Asia/Tashkent";
  });

  it("refuses the skipped hour of spring and keeps the hours around it", () => {
    process.env.TZ = "Europe/Berlin";
    // On 2026-03-29 the clocks go from 02:00 straight to 03:00.
    expect(fromFormTime("2026-03-29T02:30")).toBeNull();
    expect(invalidRange({ from: "2026-03-29T02:30", until: "2026-03-29T04:00" })).toBe(true);
    expect(fromFormTime("2026-03-29T01:59")).toBe("2026-03-29T00:59:00.000Z");
    expect(fromFormTime("2026-03-29T03:00")).toBe("2026-03-29T01:00:00.000Z");
  });
});

describe("table choices of the dialog", () => {
  const tables = [
    { id: "t1", name: "Table 1" },
    { id: "t2", name: "Table 2" },
  ];
  it.each([
    ["a new booking", null, ["t1", "t2"]],
    ["a booking on a listed table", { tableId: "t2", tableName: "Table 2" }, ["t1", "t2"]],
    ["a booking on a table the hall no longer lists", { tableId: "gone", tableName: "Old VIP" }, ["gone", "t1", "t2"]],
  ])("for %s", (_what, editing, values) => {
    const choices = tableChoices(tables, editing);
    expect(choices.map((c) => c.value)).toEqual(values);
    if (editing?.tableId === "gone") expect(choices[0]!.label).toBe("Old VIP");
  });
});
