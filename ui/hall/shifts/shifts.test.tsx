// @vitest-environment jsdom
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setOperator } from "../../store/operator";
import { rosterStore } from "../../store/staff-roster";
import { createTable, endSession, listTables, startSession, withApproval } from "../../store/records";
import { storedBillText } from "../../store/records-billing";
import { setLocale } from "../../shell/i18n";
import { formatMoney } from "../money";
import { shortTime } from "./shift-views";
import { BIZ, hallPageFixture } from "../testing/hall-page";

// The till and the trail on the hall page, on a real SQLite store: a shift opened with its
// cash, a game paid into it, the close showing expected, counted and variance before it is
// confirmed, the Z report printed, and the owner's lists of shifts and audit entries.

const hall = hallPageFixture("2027-01-02T18:00:00.000Z");
const ANN = { userId: "u-ann", name: "Ann", role: "owner" as const };

beforeEach(() => setOperator(ANN));
afterEach(() => {
  setOperator(null);
  rosterStore.setState({ businessId: null, members: [], refreshedAt: 0 });
});

async function paidGame(amount: number, suggested: number) {
  await createTable({ businessId: BIZ, name: "T1", type: "pool" });
  const [table] = await listTables(BIZ);
  const sessionId = await startSession({
    businessId: BIZ,
    tableId: table!.id,
    tariffId: null,
    scheduledEndAt: null,
    isUnlimited: true,
  });
  // The bill suggested more; a manager allowed the lower amount with their PIN.
  await withApproval({ userId: "u-max", name: "Max" }, () =>
    endSession(sessionId, table!.id, {
      businessId: BIZ,
      tableName: "T1",
      durationMinutes: 60,
      amount,
      paymentMethod: "cash",
      bill: storedBillText({ lines: [], total: suggested * 100, factor: 100 }),
    }),
  );
}

describe("the shift on the hall page", () => {
  it("opens with its cash, closes with a count that shows the variance first, and keeps the Z report", async () => {
    const print = vi.spyOn(window, "print").mockImplementation(() => {});
    hall.render();
    const control = await screen.findByTestId("shift-control");
    expect(within(control).getByTestId("shift-state").textContent).toBe("No shift open on this terminal");
    fireEvent.click(within(control).getByRole("button", { name: "Open shift" }));
    const opening = await screen.findByTestId("shift-opening-cash");
    fireEvent.change(opening, { target: { value: "-5" } });
    expect(screen.getByText("Enter an amount of 0 or more")).toBeTruthy();
    expect(screen.getByTestId("shift-open-confirm")).toHaveProperty("disabled", true);
    fireEvent.change(opening, { target: { value: "1000" } });
    fireEvent.click(screen.getByTestId("shift-open-confirm"));
    await waitFor(() =>
      expect(within(control).getByTestId("shift-state").textContent).toMatch(/^Shift open since .* · Ann$/),
    );

    await paidGame(2000, 2500);
    fireEvent.click(within(control).getByRole("button", { name: "Close shift" }));
    const counted = await screen.findByTestId("shift-counted-cash");
    await waitFor(() => expect(screen.getByTestId("z-expected").textContent).toBe(formatMoney(3000)));
    fireEvent.change(counted, { target: { value: "2900" } });
    expect(screen.getByTestId("shift-variance").textContent).toBe(formatMoney(-100));
    expect(hall.one("SELECT closed_at FROM shifts").closed_at).toBeNull();
    fireEvent.click(screen.getByTestId("shift-close-confirm"));

    const report = await screen.findByTestId("z-report");
    // No refunds were made: their figures read 0, never "-0".
    const figure = (label: string) => within(report).getByText(label).nextElementSibling!.textContent;
    expect(figure("Cash refunds")).toBe(formatMoney(0));
    expect(figure("Refunds (0)")).toBe(formatMoney(0));
    expect(within(report).getByTestId("z-counted").textContent).toBe(formatMoney(2900));
    expect(within(report).getByTestId("z-variance").textContent).toBe(formatMoney(-100));
    expect(within(report).getByText("Games (1)")).toBeTruthy();
    fireEvent.click(screen.getByTestId("z-print"));
    expect(print).toHaveBeenCalledOnce();
    expect(hall.one("SELECT counted_cash, expected_cash, variance FROM shifts")).toEqual({
      counted_cash: 290000,
      expected_cash: 300000,
      variance: -10000,
    });
    fireEvent.click(screen.getAllByRole("button", { name: "Close" }).find((b) => b.textContent === "Close")!);

    // Kept and listed for the owner, with the report again.
    fireEvent.click(screen.getByRole("tab", { name: "Shifts" }));
    const row = await screen.findByTestId("shift-row");
    expect(within(row).getByTestId("shift-row-variance").textContent).toBe(formatMoney(-100));
    fireEvent.click(within(row).getByRole("button", { name: "Report" }));
    expect(within(await screen.findByTestId("z-report")).getByTestId("z-variance").textContent).toBe(formatMoney(-100));
    expect(screen.queryByTestId("z-late")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "Close" }).find((b) => b.textContent === "Close")!);

    // A payment of the shift handed in by a terminal that was offline at the close: the report
    // stays as closed and says that something came after.
    const { id } = hall.one<{ id: string }>("SELECT id FROM shifts");
    hall.store.db
      .prepare(
        "INSERT INTO finance_transactions (id, business_id, type, category, amount, amount_subunits, date, created_at, updated_at, shift_id, payment_method) " +
          "VALUES ('late', ?, 'income', 'service', 5, 500, '2027-01-02', ?, ?, ?, 'cash')",
      )
      .run(BIZ, "2027-01-02T18:30:00.000Z", "2027-01-02T18:30:00.000Z", id);
    fireEvent.click(within(await screen.findByTestId("shift-row")).getByRole("button", { name: "Report" }));
    expect(await screen.findByTestId("z-late")).toBeTruthy();
    expect(within(screen.getByTestId("z-report")).getByTestId("z-variance").textContent).toBe(formatMoney(-100));
  });

  it("lists the audit trail with both people, filtered by person and action, and hides it from others", async () => {
    await paidGame(20, 25);
    hall.render();
    fireEvent.click(await screen.findByRole("tab", { name: "Audit" }));
    const row = await screen.findByTestId("audit-row");
    expect(row.dataset.action).toBe("amountOverridden");
    expect(within(row).getByText("Changed the amount")).toBeTruthy();
    expect(within(row).getByTestId("audit-who").textContent).toBe("Ann");
    expect(within(row).getByTestId("audit-approver").textContent).toBe("approved by Max");
    expect(row.querySelector(".vb-audit__change")!.textContent).toBe(`Amount: ${formatMoney(25)} → ${formatMoney(20)}`);

    fireEvent.change(screen.getByTestId("audit-action"), { target: { value: "shiftClosed" } });
    expect(await screen.findByText("No entries")).toBeTruthy();
    fireEvent.change(screen.getByTestId("audit-action"), { target: { value: "" } });
    await screen.findByTestId("audit-row");
    fireEvent.change(await screen.findByTestId("audit-person"), { target: { value: "u-max" } });
    expect((await screen.findAllByTestId("audit-row")).length).toBe(1);

    // A manager taking over while the log is open is back on the tables, and the tab is gone.
    setOperator({ userId: "u-max", name: "Max", role: "manager" });
    await waitFor(() => expect(screen.getByRole("tab", { name: "Tables" }).getAttribute("aria-selected")).toBe("true"));
    expect(screen.queryByRole("tab", { name: "Audit" })).toBeNull();
    expect(screen.queryByTestId("audit-row")).toBeNull();
  });

  it.each([
    ["owner", ["Shifts", "Audit"], []],
    ["manager", ["Shifts"], ["Audit"]],
    ["operator", [], ["Shifts", "Audit"]],
    [null, [], ["Shifts", "Audit"]],
  ] as const)(
    "shows the till's reports and the log only to a role that may read them (%s)",
    async (role, shown, hidden) => {
      setOperator(role === null ? null : { userId: "u-1", name: "Someone", role });
      hall.render();
      await screen.findByRole("tab", { name: "Tables" });
      for (const name of shown) expect(screen.getByRole("tab", { name })).toBeTruthy();
      for (const name of hidden) expect(screen.queryByRole("tab", { name })).toBeNull();
    },
  );

  it("leaves the shifts tab for the tables when an operator takes over, and keys move over the tabs shown", async () => {
    setOperator({ userId: "u-max", name: "Max", role: "manager" });
    hall.render();
    fireEvent.click(await screen.findByRole("tab", { name: "Shifts" }));
    expect(await screen.findByTestId("shifts-tab")).toBeTruthy();
    // The keys move over the tabs shown: after Shifts comes Hall settings, Audit being hidden.
    fireEvent.keyDown(screen.getByRole("tab", { name: "Shifts" }), { key: "ArrowRight" });
    expect(screen.getByRole("tab", { name: "Hall settings" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("tab", { name: "Shifts" }));
    setOperator({ userId: "u-ann", name: "Ann", role: "operator" });
    await waitFor(() => expect(screen.getByRole("tab", { name: "Tables" }).getAttribute("aria-selected")).toBe("true"));
    expect(screen.queryByRole("tab", { name: "Shifts" })).toBeNull();
    expect(screen.queryByTestId("shifts-tab")).toBeNull();
  });
});

describe("PIN switches in the log", () => {
  it("name the people, from the entry, else the staff list, else a short id; never a raw user id", async () => {
    rosterStore.setState({
      businessId: BIZ,
      members: [{ userId: "u-bob-0000-1111", name: "Bob", role: "operator", pinDigest: null }],
      refreshedAt: 1,
    });
    const insert = hall.store.db.prepare(
      "INSERT INTO audit_log (id, business_id, at, operator_id, operator_name, action, before_value, after_value, created_at, updated_at) " +
        "VALUES (?, ?, ?, ?, ?, 'pinSwitch', ?, ?, ?, ?)",
    );
    const person = (userId: string, name?: string) =>
      JSON.stringify(name === undefined ? { userId } : { userId, name });
    const at = (m: number) => `2027-01-02T17:${String(m).padStart(2, "0")}:00.000Z`;
    insert.run("a1", BIZ, at(1), "u-ann", "Ann", null, person("u-ann", "Ann"), at(1), at(1));
    insert.run(
      "a2",
      BIZ,
      at(2),
      "u-bob-0000-1111",
      "",
      person("u-ann", "Ann"),
      person("u-bob-0000-1111"),
      at(2),
      at(2),
    );
    insert.run(
      "a3",
      BIZ,
      at(3),
      "u-zed-9999-8888",
      null,
      person("u-bob-0000-1111", "—"),
      person("u-zed-9999-8888"),
      at(3),
      at(3),
    );
    hall.render();
    fireEvent.click(await screen.findByRole("tab", { name: "Audit" }));
    await waitFor(() => expect(screen.getAllByTestId("audit-row")).toHaveLength(3));
    const shown = screen
      .getAllByTestId("audit-row")
      .map((row) => [
        within(row).getByTestId("audit-who").textContent,
        row.querySelector(".vb-audit__change")!.textContent,
      ]);
    expect(shown).toEqual([
      ["u-zed-99", "Bob → u-zed-99"],
      ["Bob", "Ann → Bob"],
      ["Ann", "— → Ann"],
    ]);
  });
});

describe("dates on the till's screens", () => {
  it("follow the interface's language, not the system's", async () => {
    const at = "2027-01-02T08:14:00.000Z";
    await setLocale("ru");
    expect(shortTime(at)).toBe(new Date(at).toLocaleString("ru", { dateStyle: "short", timeStyle: "short" }));
    expect(shortTime(at)).toMatch(/^\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}$/);
    expect(shortTime(at, "pt_BR")).toBe(
      new Date(at).toLocaleString("pt-BR", { dateStyle: "short", timeStyle: "short" }),
    );
    expect(shortTime(at, "xx-not-a-locale!")).not.toBe("—");
    expect(shortTime("not a date")).toBe("—");
  });
});
