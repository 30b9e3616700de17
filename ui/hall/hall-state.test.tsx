// @vitest-environment jsdom
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createReservation, createTable, startSession, updateTable, upsertTariff } from "../store/records";
import { BIZ, hallPageFixture } from "./testing/hall-page";

// What the hall page shows when the tables and their games disagree, when a read
// fails, and when several actions overlap: each case is one the operator could not
// get out of before.

const NOW = "2026-12-14T18:00:00.000Z";
const hall = hallPageFixture(NOW);

const stat = (id: string) => screen.getByTestId(`stat-${id}`).querySelector("dd")!.textContent;

describe("a table with two open games", () => {
  it("shows both, ends each through its own End with its own amount, and leaves the table idle", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    await createTable({ businessId: BIZ, name: "Table 2", type: "pool" });
    const id = await hall.tableId("Table 1");
    await upsertTariff({ businessId: BIZ, name: "1 h", durationMinutes: 60, price: 2000, sortOrder: 0 });
    // Two terminals each started a game on Table 1 while apart: the sync brought both here.
    await updateTable(id, { status: "playing" });
    hall.insertOpenGame({ id: "game-early", tableId: id, startedAt: "2026-12-14T17:00:00.000Z" });
    hall.insertOpenGame({
      id: "game-late",
      tableId: id,
      startedAt: "2026-12-14T17:40:00.000Z",
      scheduledEndAt: "2026-12-14T18:40:00.000Z",
    });
    hall.render();

    const card = await hall.findCard("Table 1", "Playing");
    expect(screen.getAllByRole("article")).toHaveLength(2);
    expect(within(card).getByTestId("games-mark").textContent).toBe("2 games open");
    const games = within(card).getAllByTestId("open-game");
    expect(games.map((g) => g.getAttribute("data-session-id"))).toEqual(["game-early", "game-late"]);
    expect(games.map((g) => within(g).getByTestId("session-clock").textContent)).toEqual(["1:00:00", "40:00"]);
    // Every count follows the cards: one table playing.
    expect(stat("active")).toBe("1");
    expect(screen.getByTestId("playing-badge").textContent).toBe("1");
    expect(screen.getByRole("button", { name: /^Playing/ }).textContent).toBe("Playing1");

    // End on the later game opens the later game's dialog.
    fireEvent.click(within(games[1]!).getByRole("button", { name: "End" }));
    let dialog = await screen.findByRole("dialog", { name: "End Session — Table 1" });
    expect(within(dialog).getByTestId("end-duration").textContent).toBe("20 min");
    fireEvent.change(within(dialog).getByLabelText("Amount (KZT)"), { target: { value: "700" } });
    fireEvent.click(within(dialog).getByTestId("end-confirm"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    // The early game is still shown and still open, whatever the status field now says.
    await waitFor(() => expect(within(hall.card("Table 1")).queryAllByTestId("open-game")).toHaveLength(0));
    const left = hall.card("Table 1");
    expect(left.getAttribute("aria-label")).toBe("Table 1 — Playing");
    expect(within(left).queryByTestId("games-mark")).toBeNull();
    expect(within(left).getByTestId("session-clock").textContent).toBe("1:00:00");

    fireEvent.click(within(left).getByRole("button", { name: "End" }));
    dialog = await screen.findByRole("dialog", { name: "End Session — Table 1" });
    expect(within(dialog).getByTestId("end-duration").textContent).toBe("1 h");
    fireEvent.change(within(dialog).getByLabelText("Amount (KZT)"), { target: { value: "2000" } });
    fireEvent.click(within(dialog).getByTestId("end-confirm"));
    await hall.findCard("Table 1", "Idle");

    expect(
      hall.all(
        "SELECT id, amount, finance_transaction_id IS NOT NULL AS booked FROM billiard_sessions ORDER BY started_at",
      ),
    ).toEqual([
      { id: "game-early", amount: 2000, booked: 1 },
      { id: "game-late", amount: 700, booked: 1 },
    ]);
    expect(hall.all("SELECT amount, description FROM finance_transactions ORDER BY amount")).toEqual([
      { amount: 700, description: "Billiard — Table 1 — 20 min" },
      { amount: 2000, description: "Billiard — Table 1 — 60 min" },
    ]);
    expect(hall.one("SELECT status FROM billiard_tables WHERE id=?", id)).toEqual({ status: "idle" });
    expect(stat("active")).toBe("0");
  });
});

describe("a table recorded as playing with no open game", () => {
  it("says so and offers to free it; freed, it can start a game again", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    const id = await hall.tableId("Table 1");
    // As a race between terminals leaves it: every local write would repair it.
    hall.store.db.prepare("UPDATE billiard_tables SET status = 'playing' WHERE id = ?").run(id);
    hall.render();

    const card = await hall.findCard("Table 1", "Playing");
    expect(within(card).getByTestId("no-open-game").textContent).toBe("Marked as playing, but no game is open");
    expect(within(card).queryByRole("button", { name: "End" })).toBeNull();
    fireEvent.click(within(card).getByRole("button", { name: "Free the table" }));

    const freed = await hall.findCard("Table 1", "Idle");
    expect(within(freed).getByRole("button", { name: "Start" })).toBeTruthy();
    expect(hall.one("SELECT status FROM billiard_tables WHERE id=?", id)).toEqual({ status: "idle" });
    expect(hall.toastsOf("error")).toEqual([]);
  });
});

describe("a failed read", () => {
  const openTab = async (name: string) =>
    fireEvent.click(await screen.findByRole("tab", { name: new RegExp(`^${name}`) }));

  it.each([
    ["tables", "Tables", /FROM billiard_tables t LEFT JOIN/, "The tables could not be loaded", "No tables."],
    [
      "reservations",
      "Reservations",
      /FROM billiard_reservations/,
      "The reservations could not be loaded",
      "No upcoming reservations",
    ],
    [
      "history",
      "History",
      /ended_at IS NOT NULL ORDER BY/,
      "The history could not be loaded",
      "Session history is empty",
    ],
    [
      "analytics",
      "Analytics",
      /date\(started_at\) AS date/,
      "The reports could not be loaded",
      "No completed sessions",
    ],
  ])(
    "of %s shows the error and Try again on its tab, never the empty state",
    async (testId, tab, pattern, title, empty) => {
      const failing = hall.failReads(pattern, "database is locked");
      hall.render();
      await openTab(tab);

      const failure = await screen.findByTestId(`${testId}-failure`);
      expect(within(failure).getByText(title)).toBeTruthy();
      expect(within(failure).getByText("database is locked")).toBeTruthy();
      expect(screen.queryByText(new RegExp(`^${empty}`))).toBeNull();
      if (testId === "tables") expect(stat("active")).toBe("—");

      failing.restore();
      fireEvent.click(within(failure).getByRole("button", { name: "Try again" }));
      await waitFor(() => expect(screen.queryByTestId(`${testId}-failure`)).toBeNull());
      // Loaded, the real (here empty) state shows.
      expect(screen.getByText(new RegExp(`^${empty}`))).toBeTruthy();
    },
  );

  it("of a reload keeps the last good bookings beside the error, and never counts them as none", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    await createReservation({
      businessId: BIZ,
      tableId: await hall.tableId("Table 1"),
      clientName: "Aida",
      clientPhone: null,
      reservedFrom: "2026-12-14T20:00:00.000Z",
      reservedUntil: "2026-12-14T21:00:00.000Z",
      tariffId: null,
      status: "pending",
      note: null,
    });
    const failing = hall.failReads(/FROM billiard_reservations/);
    hall.render();
    await hall.findCard("Table 1");
    await waitFor(() => expect(stat("upcoming")).toBe("—"));

    // Booking meanwhile, the dialog says the overlap check has nothing to go by.
    fireEvent.click(within(hall.card("Table 1")).getByRole("button", { name: "Reserve" }));
    const booking = await screen.findByRole("dialog", { name: "New reservation" });
    expect(within(booking).getByTestId("reservation-overlap-unchecked")).toBeTruthy();
    fireEvent.click(within(booking).getByRole("button", { name: "Cancel" }));

    failing.restore();
    await openTab("Reservations");
    fireEvent.click(await screen.findByRole("button", { name: "Try again" }));
    await screen.findByText("Aida");

    // A later reload fails: the list stays, with the error above it, and the figure keeps its count.
    hall.failReads(/FROM billiard_reservations/);
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    const failure = await screen.findByTestId("reservations-failure");
    expect(within(failure).getByText("Showing the last loaded data.")).toBeTruthy();
    expect(within(failure).getByText("disk I/O error")).toBeTruthy();
    expect(screen.getByText("Aida")).toBeTruthy();
    await openTab("Tables");
    expect(stat("upcoming")).toBe("1");
  });
});

describe("the status filter", () => {
  it("falls back to All when its last table leaves it, so a running game is never hidden", async () => {
    await createTable({ businessId: BIZ, name: "A", type: "pool" });
    await createTable({ businessId: BIZ, name: "B", type: "pool" });
    await startSession({
      businessId: BIZ,
      tableId: await hall.tableId("A"),
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    hall.render();
    await hall.findCard("A", "Playing");

    fireEvent.click(screen.getByRole("button", { name: /^Idle/ }));
    await waitFor(() => expect(screen.getAllByRole("article")).toHaveLength(1));
    fireEvent.click(within(hall.card("B")).getByRole("button", { name: "Start" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByTestId("start-confirm"));

    await hall.findCard("B", "Playing");
    expect(screen.getAllByRole("article").map((a) => a.getAttribute("aria-label"))).toEqual([
      "A — Playing",
      "B — Playing",
    ]);
    expect(screen.getByRole("button", { name: /^All/ }).getAttribute("aria-pressed")).toBe("true");
  });
});

describe("dialogs waiting on a slow light", () => {
  afterEach(() => {
    delete window.__VELMOR_HOST__;
  });

  it("each has its own busy state: a slow answer for one table neither greys out nor closes another table's dialog", async () => {
    let answer!: () => void;
    window.__VELMOR_HOST__ = {
      invoke: () =>
        new Promise((resolve) => {
          answer = () => resolve(null);
        }),
    };
    await createTable({ businessId: BIZ, name: "A", type: "pool" });
    await createTable({ businessId: BIZ, name: "C", type: "pool" });
    await updateTable(await hall.tableId("A"), {
      lightDriver: "mqtt",
      lightConfig: '{"broker":"127.0.0.1","topic":"a"}',
    });
    hall.render();

    fireEvent.click(within(await hall.findCard("A", "Idle")).getByRole("button", { name: "Start" }));
    const first = await screen.findByRole("dialog", { name: "Start Game — A" });
    fireEvent.click(within(first).getByTestId("start-confirm"));
    await waitFor(() => expect(within(first).getByTestId("start-confirm").getAttribute("aria-busy")).toBe("true"));
    await waitFor(() => expect(answer).toBeTypeOf("function"));

    // The operator gives up waiting and opens table C.
    fireEvent.click(within(first).getByRole("button", { name: "Cancel" }));
    fireEvent.click(within(hall.card("C")).getByRole("button", { name: "Start" }));
    const second = await screen.findByRole("dialog", { name: "Start Game — C" });
    expect(within(second).getByTestId("start-confirm").getAttribute("aria-busy")).toBeNull();

    await act(async () => answer());
    await waitFor(() => expect(hall.toastsOf("success")).toEqual(["Session started"]));
    expect(screen.getByRole("dialog", { name: "Start Game — C" })).toBe(second);
    expect(hall.one("SELECT light_is_on FROM billiard_tables WHERE name='A'")).toEqual({ light_is_on: 1 });
  });
});
