// @vitest-environment jsdom
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useToasts } from "../../shell/toasts";
import {
  createReservation,
  createTable,
  listTables,
  startSession,
  updateTable,
  upsertTariff,
} from "../../store/records";
import { BIZ, hallPageFixture } from "../testing/hall-page";

// The bookings of the hall page on a real SQLite store, with the clock standing still.

const NOW = "2026-12-14T12:00:00.000Z";
const hall = hallPageFixture(NOW);
const renderHall = hall.render;

async function table(name: string) {
  const found = (await listTables(BIZ)).find((x) => x.name === name);
  if (!found) throw new Error(`no table ${name}`);
  return found;
}

const book = (
  tableId: string,
  clientName: string,
  over: { from?: string; until?: string; status?: string; note?: string; tariffId?: string } = {},
) =>
  createReservation({
    businessId: BIZ,
    tableId,
    clientName,
    clientPhone: null,
    reservedFrom: over.from ?? "2026-12-14T15:00:00.000Z",
    reservedUntil: over.until ?? "2026-12-14T17:00:00.000Z",
    tariffId: over.tariffId ?? null,
    status: over.status ?? "pending",
    note: over.note ?? null,
  });

const statusOf = (client: string) =>
  hall.store.db.prepare("SELECT status FROM billiard_reservations WHERE client_name=?").pluck().get(client);
const successes = () =>
  useToasts
    .getState()
    .toasts.filter((x) => x.type === "success")
    .map((x) => x.message);
const openTab = async (name: string) =>
  fireEvent.click(await screen.findByRole("tab", { name: new RegExp(`^${name}`) }));

describe("bookings on the hall page", () => {
  it("books a table in the dialog: range check, a warning naming the other client, and saving anyway", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    const t1 = await table("Table 1");
    await book(t1.id, "Aida");
    renderHall();
    await openTab("Reservations");
    await screen.findByText("Aida");
    fireEvent.click(screen.getByRole("button", { name: "+ Reservation" }));
    const dialog = await screen.findByRole("dialog", { name: "New reservation" });
    const field = (name: string) => dialog.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
    const save = within(dialog).getByTestId("reservation-save") as HTMLButtonElement;

    fireEvent.change(field("clientName"), { target: { value: "  Bolat " } });
    fireEvent.change(field("until"), { target: { value: field("from").value } });
    expect(within(dialog).getByTestId("reservation-range-error").textContent).toBe("End time must be after start time");
    expect(save.disabled).toBe(true);

    // The preset starts at 12:30 UTC in the test's zone; move onto Aida's 15:00–17:00.
    const local = (iso: string) => {
      const d = new Date(iso);
      const two = (n: number) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    };
    fireEvent.change(field("from"), { target: { value: local("2026-12-14T17:00:00.000Z") } });
    fireEvent.change(field("until"), { target: { value: local("2026-12-14T18:00:00.000Z") } });
    expect(within(dialog).queryByTestId("reservation-overlap")).toBeNull();
    fireEvent.change(field("from"), { target: { value: local("2026-12-14T16:30:00.000Z") } });
    expect(within(dialog).getByTestId("reservation-overlap").textContent).toBe(
      "This table already has an overlapping booking (Aida)",
    );
    expect(save.disabled).toBe(false);
    fireEvent.click(save);

    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(
      hall.store.db
        .prepare(
          "SELECT client_name, reserved_from, reserved_until, status FROM billiard_reservations WHERE client_name='Bolat'",
        )
        .get(),
    ).toEqual({
      client_name: "Bolat",
      reserved_from: "2026-12-14T16:30:00.000Z",
      reserved_until: "2026-12-14T18:00:00.000Z",
      status: "pending",
    });
    expect(successes()).toContain("Reservation saved");
    expect(await screen.findAllByTestId("reservation-row")).toHaveLength(2);
  });

  it("an arrival on a free table opens the prefilled start dialog, which the save leaves open; on a playing table it only saves", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    await createTable({ businessId: BIZ, name: "Table 2", type: "pool" });
    await upsertTariff({ businessId: BIZ, name: "30 min", durationMinutes: 30, price: 800, sortOrder: 0 });
    await upsertTariff({ businessId: BIZ, name: "Hour", durationMinutes: 60, price: 1500, sortOrder: 1 });
    const hour = hall.store.db.prepare("SELECT id FROM billiard_tariffs WHERE name='Hour'").pluck().get() as string;
    const [t1, t2] = [await table("Table 1"), await table("Table 2")];
    await startSession({ businessId: BIZ, tableId: t2.id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
    await book(t1.id, "Aida", { status: "confirmed", note: "by the window", tariffId: hour });
    await book(t2.id, "Bolat", {
      status: "confirmed",
      from: "2026-12-14T18:00:00.000Z",
      until: "2026-12-14T19:00:00.000Z",
    });
    renderHall();
    await openTab("Reservations");

    const rows = await screen.findAllByTestId("reservation-row");
    fireEvent.click(within(rows[1]!).getByRole("button", { name: "✓ Arrived" }));
    await waitFor(() => expect(statusOf("Bolat")).toBe("arrived"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("tab", { name: /^Reservations/ }).getAttribute("aria-selected")).toBe("true");

    fireEvent.click(within(rows[0]!).getByRole("button", { name: "✓ Arrived" }));
    const dialog = await screen.findByRole("dialog", { name: "Start Game — Table 1" });
    expect(screen.getByRole("tab", { name: /^Tables/ }).getAttribute("aria-selected")).toBe("true");
    expect(within(dialog).getByRole("radio", { name: /1 h/ })).toHaveProperty("checked", true);
    expect(within(dialog).getByRole<HTMLInputElement>("textbox").value).toBe("Aida — by the window");
    await waitFor(() => expect(statusOf("Aida")).toBe("arrived"));
    await waitFor(() => expect(successes().filter((m) => m === "Reservation saved")).toHaveLength(2));
    expect(screen.getByRole("dialog", { name: "Start Game — Table 1" })).toBe(dialog);
  });

  it("cancel on a reserved card cancels its next booking and frees the table in one write; with none left it only frees it", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    await createTable({ businessId: BIZ, name: "Table 2", type: "pool" });
    const [t1, t2] = [await table("Table 1"), await table("Table 2")];
    await updateTable(t1.id, { status: "reserved" });
    await updateTable(t2.id, { status: "reserved" });
    await book(t1.id, "Later", { from: "2026-12-14T16:00:00.000Z", until: "2026-12-14T18:00:00.000Z" });
    await book(t1.id, "Sooner", { status: "confirmed" });
    await book(t1.id, "Here", { status: "arrived", from: "2026-12-14T11:00:00.000Z" });
    const batches: number[] = [];
    const batch = hall.store.batch.bind(hall.store);
    hall.store.batch = (statements, mode) => {
      batches.push(statements.length);
      return batch(statements, mode);
    };
    renderHall();

    const card1 = await screen.findByRole("article", { name: /^Table 1 — Reserved/ });
    await within(card1).findByText("Sooner");
    // The card asks first; keeping the booking writes nothing.
    fireEvent.click(within(card1).getByRole("button", { name: "Cancel" }));
    let ask = await screen.findByRole("dialog", { name: "Cancel the booking?" });
    expect(within(ask).getByTestId("cancel-booking-text").textContent).toMatch(/^The booking of Sooner on Table 1, /);
    fireEvent.click(within(ask).getByRole("button", { name: "Keep booking" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect([batches.length, statusOf("Sooner")]).toEqual([0, "confirmed"]);
    fireEvent.click(within(card1).getByRole("button", { name: "Cancel" }));
    ask = await screen.findByRole("dialog", { name: "Cancel the booking?" });
    fireEvent.click(within(ask).getByRole("button", { name: "Cancel booking" }));
    await waitFor(() => expect(statusOf("Sooner")).toBe("cancelled"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(batches).toHaveLength(1);
    expect([statusOf("Later"), statusOf("Here")]).toEqual(["pending", "arrived"]);
    expect((await table("Table 1")).status).toBe("idle");

    fireEvent.click(
      within(await screen.findByRole("article", { name: /^Table 2 — Reserved/ })).getByRole("button", {
        name: "Cancel",
      }),
    );
    // No booking left to lose: the table is freed without a question.
    await waitFor(async () => expect((await table("Table 2")).status).toBe("idle"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(successes().filter((m) => m === "Reservation cancelled")).toHaveLength(2);
  });

  it("cancel in the list asks first and cancels only on the answer, leaving the table's status alone", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    const t1 = await table("Table 1");
    await book(t1.id, "Aida");
    renderHall();
    await openTab("Reservations");
    const row = await screen.findByTestId("reservation-row");
    fireEvent.click(within(row).getByRole("button", { name: "Cancel reservation" }));
    const ask = await screen.findByRole("dialog", { name: "Cancel the booking?" });
    // Keeping it is the answer that has the focus.
    expect(document.activeElement).toBe(within(ask).getByRole("button", { name: "Keep booking" }));
    expect(statusOf("Aida")).toBe("pending");
    fireEvent.click(within(ask).getByRole("button", { name: "Cancel booking" }));
    await waitFor(() => expect(statusOf("Aida")).toBe("cancelled"));
    await screen.findByText("No upcoming reservations");
    expect(successes()).toEqual(["Reservation cancelled"]);
    expect((await table("Table 1")).status).toBe("idle");
  });
});
