// @vitest-environment jsdom
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { listProducts, receiveStock, upsertProduct } from "../../store/records";
import { BIZ, hallPageFixture } from "../testing/hall-page";

// The catalogue on the settings tab of the hall page, on a real SQLite store.

const hall = hallPageFixture("2027-01-02T18:00:00.000Z");

async function openSettings() {
  hall.render();
  fireEvent.click(await screen.findByRole("tab", { name: "Hall settings" }));
  return screen.findByTestId("product-catalogue");
}

const rowOf = async (name: string) =>
  (await screen.findAllByTestId("product-row")).find((r) => within(r).queryByText(name) !== null)!;

describe("product catalogue", () => {
  it("adds a product with its price in minor units, refuses a bad price, and receives and counts stock", async () => {
    const catalogue = await openSettings();
    fireEvent.click(within(catalogue).getByRole("button", { name: "Add product" }));
    fireEvent.change(within(catalogue).getByLabelText("Name"), { target: { value: "Cola" } });
    fireEvent.change(within(catalogue).getByLabelText("Price"), { target: { value: "-3" } });
    expect(within(catalogue).getByText("Enter a price of 0 or more")).toBeTruthy();
    expect(within(catalogue).getByRole("button", { name: "Save" })).toHaveProperty("disabled", true);
    fireEvent.change(within(catalogue).getByLabelText("Price"), { target: { value: "450.5" } });
    fireEvent.click(within(catalogue).getByLabelText("Track stock"));
    fireEvent.change(within(catalogue).getByLabelText("Low-stock threshold"), { target: { value: "5" } });
    fireEvent.click(within(catalogue).getByRole("button", { name: "Save" }));

    const row = await rowOf("Cola");
    const [cola] = await listProducts(BIZ);
    expect(cola).toMatchObject({
      name: "Cola",
      category: "drinks",
      priceSubunits: 45050,
      trackStock: true,
      lowStockThreshold: 5,
    });
    expect(within(row).getByTestId("product-stock").textContent).toBe("In stock: 0 · Low stock");

    fireEvent.click(within(row).getByRole("button", { name: "+ Stock" }));
    fireEvent.change(within(row).getByLabelText("Quantity"), { target: { value: "24" } });
    fireEvent.click(within(row).getByRole("button", { name: "+ Stock" }));
    await waitFor(async () =>
      expect(within(await rowOf("Cola")).getByTestId("product-stock").textContent).toBe("In stock: 24"),
    );

    const again = await rowOf("Cola");
    fireEvent.click(within(again).getByRole("button", { name: "Count" }));
    fireEvent.change(within(again).getByLabelText("Quantity"), { target: { value: "4" } });
    fireEvent.click(within(again).getByRole("button", { name: "Count" }));
    await waitFor(async () =>
      expect(within(await rowOf("Cola")).getByTestId("product-stock").textContent).toBe("In stock: 4 · Low stock"),
    );
    const movements = hall.store.db
      .prepare("SELECT kind, quantity, counted FROM bar_stock_movements ORDER BY rowid")
      .all();
    expect(movements).toEqual([
      { kind: "received", quantity: 24, counted: null },
      { kind: "counted", quantity: -20, counted: 4 },
    ]);
  });

  it("reorders and deactivates products; an owner's own category is kept as typed", async () => {
    await upsertProduct({ businessId: BIZ, name: "Chips", category: "food", priceSubunits: 30000, sortOrder: 0 });
    await upsertProduct({ businessId: BIZ, name: "Chalk", category: "Cue care", priceSubunits: 10000, sortOrder: 1 });
    const id = (await listProducts(BIZ)).find((p) => p.name === "Chalk")!.id;
    await receiveStock(BIZ, id, 3);
    await openSettings();
    expect(within(await rowOf("Chalk")).getByText(/Cue care/)).toBeTruthy();
    fireEvent.click(within(await rowOf("Chalk")).getByRole("button", { name: "Move up" }));
    await waitFor(async () => expect((await listProducts(BIZ)).map((p) => p.name)).toEqual(["Chalk", "Chips"]));
    fireEvent.click(within(await rowOf("Chips")).getByRole("button", { name: "Deactivate" }));
    await waitFor(async () => expect((await listProducts(BIZ)).map((p) => p.name)).toEqual(["Chalk"]));
    expect(within(await rowOf("Chips")).getByRole("button", { name: "Activate" })).toBeTruthy();
  });
});
