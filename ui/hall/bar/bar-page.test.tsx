// @vitest-environment jsdom
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import {
  addTabLine,
  createTable,
  priceToSubunits,
  receiveStock,
  startSession,
  upsertProduct,
} from "../../store/records";
import { BIZ, hallPageFixture } from "../testing/hall-page";

// The bar on the hall page, on a real SQLite store: items by "+ Item", the card's
// tab, one checkout of time and items, and a walk-in tab paid on its own.

const hall = hallPageFixture("2026-12-14T18:00:00.000Z");

async function setUp() {
  const cola = await upsertProduct({
    businessId: BIZ,
    name: "Cola",
    category: "drinks",
    priceSubunits: priceToSubunits(500),
    trackStock: true,
  });
  await receiveStock(BIZ, cola, 10);
  const chips = await upsertProduct({ businessId: BIZ, name: "Chips", category: "food", priceSubunits: 35050 });
  await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
  const tableId = await hall.tableId("Table 1");
  const sessionId = await startSession({
    businessId: BIZ,
    tableId,
    tariffId: null,
    scheduledEndAt: null,
    isUnlimited: true,
  });
  return { cola, chips, sessionId };
}

const playingCard = () => screen.findByRole("article", { name: /^Table 1 — Playing/ });
const productButton = (picker: HTMLElement, name: string) =>
  within(picker)
    .getAllByTestId("picker-product")
    .find((b) => b.textContent?.includes(name))!;

describe("the bar on the hall page", () => {
  it("adds items by + Item, shows the tab on the card, and takes one payment for time and items", async () => {
    const { cola } = await setUp();
    hall.render();
    fireEvent.click(within(await playingCard()).getByTestId("add-item"));
    const picker = await screen.findByTestId("item-picker");

    // Food tab, then a search that looks through every category.
    fireEvent.click(await within(picker).findByRole("tab", { name: "Food" }));
    expect(
      within(picker)
        .getAllByTestId("picker-product")
        .map((b) => b.textContent),
    ).toEqual([expect.stringContaining("Chips")]);
    fireEvent.change(within(picker).getByTestId("picker-search"), { target: { value: "col" } });
    expect(within(picker).getAllByTestId("picker-product")).toHaveLength(1);

    // Two colas in one tap, then chips.
    fireEvent.click(within(picker).getByTestId("picker-quantity-more"));
    expect(within(picker).getByTestId<HTMLInputElement>("picker-quantity").value).toBe("2");
    fireEvent.click(productButton(picker, "Cola"));
    await waitFor(() => expect(within(picker).getAllByTestId("tab-line")).toHaveLength(1));
    expect(within(picker).getByTestId<HTMLInputElement>("picker-quantity").value).toBe("1");
    fireEvent.change(within(picker).getByTestId("picker-search"), { target: { value: "" } });
    fireEvent.click(productButton(picker, "Chips"));
    await waitFor(() => expect(within(picker).getAllByTestId("tab-line")).toHaveLength(2));
    // A line's quantity changes in the tab view; another goes.
    const [colaLine, chipsLine] = within(picker).getAllByTestId("tab-line");
    fireEvent.click(within(colaLine!).getByRole("button", { name: "One more Cola" }));
    await waitFor(() => expect(within(picker).getAllByTestId("tab-line-qty")[0]!.textContent).toBe("3"));
    fireEvent.click(within(chipsLine!).getByTestId("tab-line-remove"));
    await waitFor(() => expect(within(picker).getAllByTestId("tab-line")).toHaveLength(1));
    // Enter in the search field adds the first product found and empties the field.
    const search = within(picker).getByTestId<HTMLInputElement>("picker-search");
    fireEvent.change(search, { target: { value: "chip" } });
    fireEvent.keyDown(search, { key: "Enter" });
    await waitFor(() => expect(within(picker).getAllByTestId("tab-line")).toHaveLength(2));
    await waitFor(() => expect(search.value).toBe(""));
    fireEvent.click(screen.getByTestId("picker-done"));

    const summary = await within(await playingCard()).findByTestId("card-tab-summary");
    await waitFor(() => expect(summary.textContent).toMatch(/^Tab: 4 · 1\s?850,5/));

    // The end dialog: the lines, and one total of time and bar.
    fireEvent.click(within(await playingCard()).getByRole("button", { name: "End" }));
    const dialog = await screen.findByRole("dialog", { name: "End Session — Table 1" });
    expect(within(dialog).getAllByTestId("tab-line")).toHaveLength(2);
    fireEvent.change(within(dialog).getByLabelText("Amount (KZT)"), { target: { value: "700" } });
    expect(within(dialog).getByTestId("end-total-amount").textContent).toMatch(/2\s?550,5/);
    expect(within(dialog).getByTestId("end-confirm").textContent).toMatch(/2\s?550,5/);
    fireEvent.click(within(dialog).getByTestId("end-confirm"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    expect(hall.all("SELECT category, amount_subunits FROM finance_transactions ORDER BY category")).toEqual([
      { category: "bar", amount_subunits: 150000 + 35050 },
      { category: "service", amount_subunits: 70000 },
    ]);
    expect(hall.one("SELECT amount FROM billiard_sessions")).toEqual({ amount: 700 });
    expect(hall.one("SELECT SUM(quantity) AS stock FROM bar_stock_movements WHERE product_id = ?", cola)).toEqual({
      stock: 7,
    });
  });

  it("a tab changed on another terminal while the dialog is open refuses the payment, then shows the change", async () => {
    const { chips, sessionId } = await setUp();
    hall.render();
    fireEvent.click(within(await playingCard()).getByRole("button", { name: "End" }));
    const dialog = await screen.findByRole("dialog", { name: "End Session — Table 1" });
    fireEvent.change(within(dialog).getByLabelText("Amount (KZT)"), { target: { value: "700" } });
    // Another terminal puts chips on the game's tab a moment before the payment.
    await addTabLine(BIZ, { sessionId }, chips);
    const before = hall.all("SELECT * FROM finance_transactions");
    fireEvent.click(within(dialog).getByTestId("end-confirm"));

    await waitFor(() =>
      expect(hall.toastsOf("error")).toEqual(["The tab changed on another terminal. Check it and try again."]),
    );
    expect(hall.all("SELECT * FROM finance_transactions")).toEqual(before);
    expect(hall.one("SELECT ended_at FROM billiard_sessions")).toEqual({ ended_at: null });
    // The dialog stays open and now shows the line; paying again takes it too.
    const shown = await screen.findByRole("dialog", { name: "End Session — Table 1" });
    await waitFor(() => expect(within(shown).getAllByTestId("tab-line")).toHaveLength(1));
    fireEvent.click(within(shown).getByTestId("end-confirm"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(hall.all("SELECT category, amount_subunits FROM finance_transactions ORDER BY category")).toEqual([
      { category: "bar", amount_subunits: 35050 },
      { category: "service", amount_subunits: 70000 },
    ]);
  });

  it("opens a walk-in tab by name, takes its items and is paid on its own", async () => {
    await setUp();
    hall.render();
    fireEvent.click(await screen.findByTestId("open-walk-in"));
    const named = await screen.findByRole("dialog", { name: "New bar tab" });
    fireEvent.change(within(named).getByTestId("walk-in-name"), { target: { value: "  Anna " } });
    fireEvent.click(within(named).getByTestId("walk-in-open"));
    const picker = await screen.findByTestId("item-picker");
    await within(picker).findAllByTestId("picker-product");
    // A typed quantity counts once it is a whole number in 1..99; anything else keeps the last one.
    const quantity = within(picker).getByTestId<HTMLInputElement>("picker-quantity");
    fireEvent.change(quantity, { target: { value: "3" } });
    fireEvent.change(quantity, { target: { value: "300" } });
    fireEvent.click(productButton(picker, "Cola"));
    await waitFor(() => expect(within(picker).getAllByTestId("tab-line")).toHaveLength(1));
    expect(within(picker).getByTestId("tab-line-qty").textContent).toBe("3");
    expect(quantity.value).toBe("1");
    fireEvent.click(screen.getByTestId("picker-done"));

    const chip = await screen.findByTestId("walk-in-tab");
    expect(chip.textContent).toContain("Anna");
    // Named anew before paying.
    fireEvent.click(within(chip).getByTestId("walk-in-rename"));
    const rename = await screen.findByRole("dialog", { name: "Rename the tab" });
    const name = within(rename).getByTestId<HTMLInputElement>("walk-in-name");
    expect(name.value).toBe("Anna");
    fireEvent.change(name, { target: { value: "Anna K." } });
    fireEvent.click(within(rename).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getByTestId("walk-in-tab").textContent).toContain("Anna K."));
    fireEvent.click(within(screen.getByTestId("walk-in-tab")).getByTestId("walk-in-pay"));
    const pay = await screen.findByRole("dialog", { name: "Pay bar tab — Anna K." });
    fireEvent.click(within(pay).getByRole("radio", { name: "Card" }));
    await waitFor(() => expect(within(pay).getByTestId("walk-in-confirm").textContent).toMatch(/1\s?500/));
    fireEvent.click(within(pay).getByTestId("walk-in-confirm"));
    await waitFor(() => expect(screen.queryByTestId("walk-in-tab")).toBeNull());
    expect(hall.all("SELECT category, amount_subunits, description FROM finance_transactions")).toEqual([
      { category: "bar", amount_subunits: 150000, description: "Bar — Anna K. — Cola ×3" },
    ]);
    expect(hall.one("SELECT name, payment_method FROM bar_tabs")).toEqual({ name: "Anna K.", payment_method: "card" });
    expect(hall.toastsOf("success")).toContain("Bar tab paid");

    // History lists the paid tab under the games, its lines on demand.
    fireEvent.click(screen.getByRole("tab", { name: "History" }));
    const paid = await screen.findByTestId("paid-walk-ins");
    expect(paid.textContent).toMatch(/Anna K\.Card1\s?500/);
    fireEvent.click(within(paid).getByTestId("paid-walk-in-toggle"));
    await waitFor(() => expect(within(paid).getAllByTestId("tab-line")).toHaveLength(1));
  });

  it("a transfer takes the tab along; History and Analytics show the paid items", async () => {
    const { cola, chips, sessionId } = await setUp();
    await createTable({ businessId: BIZ, name: "Table 2", type: "pool" });
    await addTabLine(BIZ, { sessionId }, cola, 2);
    await addTabLine(BIZ, { sessionId }, chips);
    hall.render();
    fireEvent.click(within(await playingCard()).getByRole("button", { name: "Transfer to another table" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Transfer" }));
    const moved = await screen.findByRole("article", { name: /^Table 2 — Playing/ });
    await waitFor(() => expect(within(moved).getByTestId("card-tab-summary").textContent).toMatch(/^Tab: 3 ·/));

    fireEvent.click(within(moved).getByRole("button", { name: "End" }));
    const dialog = await screen.findByRole("dialog", { name: "End Session — Table 2" });
    fireEvent.change(within(dialog).getByLabelText(/^Amount/), { target: { value: "700" } });
    fireEvent.click(within(dialog).getByTestId("end-confirm"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(hall.one("SELECT description FROM finance_transactions WHERE category = 'bar'")).toEqual({
      description: "Bar — Table 2 — Cola ×2, Chips",
    });

    fireEvent.click(screen.getByRole("tab", { name: "History" }));
    fireEvent.click(await screen.findByTestId("history-bill-toggle"));
    const items = await screen.findByTestId("history-items");
    expect(
      within(items)
        .getAllByTestId("tab-line")
        .map((l) => l.textContent),
    ).toEqual([expect.stringMatching(/^Cola×2/), expect.stringMatching(/^Chips×1/)]);
    // Read only: a paid bill has no steps and no remove buttons.
    expect(within(items).queryAllByRole("button")).toEqual([]);

    fireEvent.click(screen.getByRole("tab", { name: "Analytics" }));
    const report = await screen.findByTestId("bar-analytics");
    const figure = (id: string) => within(report).getByTestId(`bar-split-${id}`).querySelector("dd")!.textContent;
    expect(figure("time")).toMatch(/^700/);
    expect(figure("bar")).toMatch(/^1\s?350,5/);
    expect(figure("total")).toMatch(/^2\s?050,5/);
    expect(within(report).getByTestId("best-sellers").textContent).toMatch(/^Cola2 sold.*Chips1 sold/);
  });

  it("items that reach a game after it was paid are shown and moved onto a bar tab", async () => {
    const { cola, sessionId } = await setUp();
    const tableId = await hall.tableId("Table 1");
    const { checkoutGame } = await import("../../store/records");
    await checkoutGame(
      sessionId,
      tableId,
      { businessId: BIZ, tableName: "Table 1", durationMinutes: 10, amount: 100, paymentMethod: "cash" },
      { lines: [] },
    );
    // Another terminal's line for the game, pulled after the payment.
    hall.store.db
      .prepare(
        "INSERT INTO bar_tab_lines (id, business_id, session_id, product_id, name, unit_price_subunits, quantity, " +
          "amount_subunits, created_at, updated_at) VALUES ('late', ?, ?, ?, 'Cola', 50000, 1, 50000, '', '')",
      )
      .run(BIZ, sessionId, cola);
    hall.render();
    const left = await screen.findByTestId("left-unpaid");
    expect(left.textContent).toMatch(/^Unpaid after Table 1 was paid: 1 · 500/);
    fireEvent.click(within(left).getByTestId("left-unpaid-move"));
    const tab = await screen.findByTestId("walk-in-tab");
    expect(tab.textContent).toContain("Table 1");
    await waitFor(() => expect(screen.queryByTestId("left-unpaid")).toBeNull());
    expect(hall.toastsOf("success")).toContain("The items are on a bar tab now");
  });
});
