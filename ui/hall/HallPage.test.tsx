// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { useToasts } from "../shell/toasts";
import { createTable, listTables, listTariffs, startSession, updateTable, upsertTariff } from "../store/records";
import { BIZ, hallPageFixture } from "./testing/hall-page";

// The hall page on a real SQLite store: the clock stands still until a test moves
// it and fires the shared tick.

const NOW = "2026-12-14T18:00:00.000Z";
const hall = hallPageFixture(NOW);
const renderHall = hall.render;
const tableId = hall.tableId;
const card = hall.card;
const toastsOf = hall.toastsOf;
const tick = hall.tick;

describe("hall page", () => {
  it("starts a fixed game from a card; the card counts down on the shared tick", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    await upsertTariff({ businessId: BIZ, name: "30 min", durationMinutes: 30, price: 1500, sortOrder: 0 });
    renderHall();

    fireEvent.click(
      await within(await screen.findByRole("article", { name: /^Table 1 — Idle/ })).findByRole("button", {
        name: "Start",
      }),
    );
    const dialog = await screen.findByRole("dialog", { name: "Start Game — Table 1" });
    expect(within(dialog).getByRole("radio", { name: /30 min/ })).toHaveProperty("checked", true);
    fireEvent.click(within(dialog).getByTestId("start-confirm"));

    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const clockText = await within(await screen.findByRole("article", { name: /^Table 1 — Playing/ })).findByTestId(
      "session-clock",
    );
    expect(clockText.textContent).toBe("30:00");
    tick(1000);
    expect(clockText.textContent).toBe("29:59");
    tick(25 * 60_000);
    expect(clockText.closest(".vb-timer")?.className).toContain("vb-timer--urgent");
    expect(toastsOf("success")).toContain("Session started");
    expect(screen.getByTestId("playing-badge").textContent).toBe("1");

    const session = hall.store.db.prepare("SELECT * FROM billiard_sessions").get() as Record<string, unknown>;
    expect(session).toMatchObject({ is_unlimited: 0, ended_at: null, scheduled_end_at: "2026-12-14T18:30:00.000Z" });
  });

  it("refuses to end a game with no amount: a clear message, the game stays open", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    const id = await tableId("Table 1");
    await startSession({ businessId: BIZ, tableId: id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
    renderHall();

    fireEvent.click(
      await within(await screen.findByRole("article", { name: /^Table 1 — Playing/ })).findByRole("button", {
        name: "End",
      }),
    );
    const dialog = await screen.findByRole("dialog", { name: "End Session — Table 1" });
    const amount = within(dialog).getByLabelText("Amount (KZT)") as HTMLInputElement;
    expect(amount.value).toBe("");
    fireEvent.click(within(dialog).getByTestId("end-confirm"));

    await waitFor(() => expect(toastsOf("error")).toHaveLength(1));
    const [message] = toastsOf("error");
    expect(message).not.toMatch(/CHECK|constraint|SQLITE/i);
    expect(screen.getByRole("dialog", { name: "End Session — Table 1" })).toBeTruthy();
    expect(hall.store.db.prepare("SELECT COUNT(*) AS n FROM billiard_sessions WHERE ended_at IS NULL").get()).toEqual({
      n: 1,
    });
    expect(hall.store.db.prepare("SELECT COUNT(*) AS n FROM finance_transactions").get()).toEqual({ n: 0 });

    // With an amount it ends: one income row, the table idle.
    fireEvent.change(amount, { target: { value: "700" } });
    fireEvent.click(within(dialog).getByRole("radio", { name: "Card" }));
    fireEvent.click(within(dialog).getByTestId("end-confirm"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(hall.store.db.prepare("SELECT amount, payment_method FROM billiard_sessions").get()).toEqual({
      amount: 700,
      payment_method: "card",
    });
    expect(hall.store.db.prepare("SELECT category, amount FROM finance_transactions").get()).toEqual({
      category: "service",
      amount: 700,
    });
    await screen.findByRole("article", { name: /^Table 1 — Idle/ });
  });

  it("offers a transfer only to idle tables, never the source, a free table of the same type first", async () => {
    const types: Record<string, string> = { A: "snooker", B: "standard", C: "standard", D: "standard", E: "snooker" };
    for (const [name, type] of Object.entries(types)) await createTable({ businessId: BIZ, name, type });
    await startSession({
      businessId: BIZ,
      tableId: await tableId("A"),
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    await startSession({
      businessId: BIZ,
      tableId: await tableId("D"),
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    await updateTable(await tableId("C"), { status: "maintenance" });
    renderHall();

    fireEvent.click(
      await within(await screen.findByRole("article", { name: /^A — Playing/ })).findByRole("button", {
        name: "Transfer to another table",
      }),
    );
    const dialog = await screen.findByRole("dialog", { name: "Transfer session — A" });
    const options = within(dialog)
      .getAllByRole("option")
      .map((o) => o.textContent);
    expect(options).toEqual(["E · Snooker", "B · Standard"]);
    expect((within(dialog).getByRole("combobox") as HTMLSelectElement).value).toBe(await tableId("E"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Transfer" }));
    await screen.findByRole("article", { name: /^E — Playing/ });
    expect(card("A").getAttribute("aria-label")).toBe("A — Idle");

    // With no idle table left, playing cards offer no transfer.
    await updateTable(await tableId("A"), { status: "maintenance" });
    await updateTable(await tableId("B"), { status: "maintenance" });
    cleanup();
    renderHall();
    const d = await screen.findByRole("article", { name: /^D — Playing/ });
    expect(within(d).queryByRole("button", { name: "Transfer to another table" })).toBeNull();
    expect(within(d).getByRole("button", { name: "End" })).toBeTruthy();
  });

  it("alerts once per expiry of a game, however often its card is drawn again, and again after an extension", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    await createTable({ businessId: BIZ, name: "Table 2", type: "pool" });
    const id = await tableId("Table 1");
    await startSession({
      businessId: BIZ,
      tableId: id,
      tariffId: null,
      scheduledEndAt: "2026-12-14T18:00:05.000Z",
      isUnlimited: false,
    });
    renderHall();
    const playing = await screen.findByRole("article", { name: /^Table 1 — Playing/ });
    expect(toastsOf("warning")).toEqual([]);

    tick(5000);
    await waitFor(() => expect(toastsOf("warning")).toEqual(["Table 1 — time is up!"]));
    expect(useToasts.getState().toasts.find((x) => x.type === "warning")?.duration).toBe(6000);
    expect(screen.getByTestId("hall-announcer").textContent).toBe("Table 1 — time is up!");
    expect(within(playing).getByTestId("session-clock").textContent).toBe("+00:00");
    tick(1000);
    tick(1000);
    expect(toastsOf("warning")).toHaveLength(1);

    // The card drawn again (status filter away and back) does not alert again for the same end.
    fireEvent.click(screen.getByRole("button", { name: /^Idle/ }));
    fireEvent.click(screen.getByRole("button", { name: /^All/ }));
    await screen.findByRole("article", { name: /^Table 1 — Playing/ });
    tick(1000);
    tick(1000);
    expect(toastsOf("warning")).toHaveLength(1);

    // +15m from now: a fresh 15:00, and the alert fires again when that runs out.
    fireEvent.click(within(card("Table 1")).getByRole("button", { name: "+15m" }));
    await waitFor(() => expect(within(card("Table 1")).getByTestId("session-clock").textContent).toBe("15:00"));
    tick(15 * 60_000);
    await waitFor(() => expect(toastsOf("warning")).toHaveLength(2));
  });
});

describe("lights of the games", () => {
  afterEach(() => {
    delete window.__VELMOR_HOST__;
  });

  it("keeps a game started when its light fails, and flips the flag of a table without light control", async () => {
    const calls: unknown[] = [];
    window.__VELMOR_HOST__ = {
      invoke: async (cmd, args) => {
        calls.push({ cmd, args });
        throw new Error("MQTT connect failed: Connection refused");
      },
    };
    await createTable({ businessId: BIZ, name: "Wired", type: "pool" });
    await createTable({ businessId: BIZ, name: "Plain", type: "pool" });
    await updateTable(await tableId("Wired"), {
      lightDriver: "mqtt",
      lightConfig: '{"broker":"127.0.0.1","topic":"t"}',
    });
    renderHall();

    fireEvent.click(
      await within(await screen.findByRole("article", { name: /^Wired — Idle/ })).findByRole("button", {
        name: "Start",
      }),
    );
    const dialog = await screen.findByRole("dialog", { name: "Start Game — Wired" });
    fireEvent.click(within(dialog).getByTestId("start-confirm"));
    await screen.findByRole("article", { name: /^Wired — Playing/ });
    await waitFor(() => expect(toastsOf("success")).toContain("Session started"));
    expect(toastsOf("error")).toEqual(["Could not switch light (Wired): MQTT connect failed: Connection refused"]);
    expect(calls).toEqual([
      {
        cmd: "billiard_toggle_light",
        args: { driver: "mqtt", config: '{"broker":"127.0.0.1","topic":"t"}', on: true },
      },
    ]);
    const wired = (await listTables(BIZ)).find((x) => x.name === "Wired")!;
    expect([wired.status, wired.lightIsOn]).toEqual(["playing", false]);

    // No driver: nothing to switch, so no button pretends to; the host is not asked.
    expect(within(card("Plain")).queryByRole("button", { name: "No light control" })).toBeNull();
    expect(within(card("Plain")).getByRole("img", { name: "No light control" })).toBeTruthy();
    expect(calls).toHaveLength(1);
  });
});

describe("new tables", () => {
  it("adds each new table at the end of the hall, not among the others by name", async () => {
    await createTable({ businessId: BIZ, name: "M", type: "pool" });
    renderHall();
    await screen.findByRole("article", { name: /^M — Idle/ });
    for (const name of ["Z", "A"]) {
      fireEvent.click(screen.getByRole("button", { name: "+ Table" }));
      const dialog = await screen.findByRole("dialog", { name: "New Table" });
      fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: name } });
      fireEvent.click(within(dialog).getByRole("button", { name: "Add" }));
      await screen.findByRole("article", { name: new RegExp(`^${name} — Idle`) });
    }
    expect((await listTables(BIZ)).map((x) => [x.name, x.sortOrder])).toEqual([
      ["M", 0],
      ["Z", 1],
      ["A", 2],
    ]);
    expect(screen.getAllByRole("article").map((a) => a.getAttribute("aria-label")!.split(" — ")[0])).toEqual([
      "M",
      "Z",
      "A",
    ]);
  });
});

describe("tariff editor", () => {
  it("adds 30, 60, 90, 120 and then 60 minutes at the first one's rate, each as a row", async () => {
    renderHall();
    fireEvent.click(await screen.findByRole("tab", { name: "Hall settings" }));
    expect(await screen.findByText("No tariffs. Add at least one.")).toBeTruthy();
    for (let i = 1; i <= 5; i++) {
      fireEvent.click(screen.getByRole("button", { name: "Add Tariff" }));
      await waitFor(() => expect(screen.getAllByTestId("tariff-row")).toHaveLength(i));
    }
    const stored = (await listTariffs(BIZ)).map((x) => [x.durationMinutes, x.price, x.sortOrder]);
    expect(stored.sort((a, b) => a[2]! - b[2]!)).toEqual([
      [30, 500, 0],
      [60, 1000, 1],
      [90, 1500, 2],
      [120, 2000, 3],
      [60, 1000, 4],
    ]);
  });
});

describe("tariff lengths", () => {
  it("refuses in the editor a length the clock cannot time, and saves once it can", async () => {
    await upsertTariff({ businessId: BIZ, name: "1 h", durationMinutes: 60, price: 1800, sortOrder: 0 });
    renderHall();
    fireEvent.click(await screen.findByRole("tab", { name: "Hall settings" }));
    fireEvent.click(await screen.findByRole("button", { name: "Edit" }));
    const minutes = screen.getByLabelText("Minutes (custom)");
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;

    fireEvent.change(minutes, { target: { value: "100000" } });
    expect(screen.getByText("A tariff lasts from 1 to 99999 minutes")).toBeTruthy();
    expect(save.disabled).toBe(true);
    fireEvent.click(save);
    expect((await listTariffs(BIZ))[0]!.durationMinutes).toBe(60);

    fireEvent.change(minutes, { target: { value: "90" } });
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    await waitFor(async () => expect((await listTariffs(BIZ))[0]!.durationMinutes).toBe(90));
  });
});
