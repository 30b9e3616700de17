// The bar's rows against the running service, on SQLite and on PostgreSQL: their values are
// checked, a tab line needs its game or walk-in tab and a stock movement its product (of the
// same business), lines from two devices on one tab are both kept, and a parent with live
// children is not deleted.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import {
  type Account,
  type Cloud,
  type StoreFactory,
  get,
  pullAll,
  push,
  register,
  remove,
  secretsFoundInLogs,
  startCloud,
  stopAll,
  storeFactory,
  storeKinds,
  table,
  upsert,
} from "./support";

afterAll(async () => {
  await stopAll();
  expect(secretsFoundInLogs()).toEqual([]);
});

const product = (extra: Record<string, unknown> = {}) => ({
  id: randomUUID(),
  name: "Cola",
  category: "drinks",
  price_subunits: 50000,
  is_active: 1,
  track_stock: 1,
  ...extra,
});
const line = (owner: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  id: randomUUID(),
  name: "Cola",
  unit_price_subunits: 50000,
  quantity: 2,
  amount_subunits: 100000,
  ...owner,
  ...extra,
});

describe.each(storeKinds)("bar rows on %s", (kind) => {
  let stores: StoreFactory;
  let cloud: Cloud;
  beforeAll(async () => {
    stores = await storeFactory(kind);
    cloud = await startCloud({ db: stores.make() });
  });
  afterAll(async () => {
    await cloud?.stop();
    stores?.close();
  });

  /** A business with a table, an open game on it, a walk-in tab and a product. */
  async function hall(a: Account) {
    const t = table("Pool 1");
    const game = { id: randomUUID(), table_id: t.id, started_at: "2027-01-02T10:00:00.000Z" };
    const tab = { id: randomUUID(), name: "Bar guest", opened_at: "2027-01-02T10:00:00.000Z" };
    const p = product();
    const reply = await push(cloud, a, "dev-a", [
      upsert("billiard_tables", t),
      upsert("billiard_sessions", game),
      upsert("bar_tabs", tab),
      upsert("bar_products", p),
    ]);
    expect(reply.results.map((r) => r.status)).toEqual(["applied", "applied", "applied", "applied"]);
    return { t, game, tab, p };
  }

  it("applies lines of a game and of a walk-in tab, and refuses orphans and bad values with a reason", async () => {
    const a = await register(cloud);
    const other = await register(cloud);
    const { game, tab, p } = await hall(a);
    const foreign = await hall(other);
    const cases: [string, string, Record<string, unknown>, string][] = [
      ["game's line", "bar_tab_lines", line({ session_id: game.id }), "applied"],
      ["walk-in line", "bar_tab_lines", line({ tabId: tab.id }), "applied"],
      ["line of no tab", "bar_tab_lines", line({}), "orphan"],
      ["line of two tabs", "bar_tab_lines", line({ session_id: game.id, tab_id: tab.id }), "orphan"],
      ["line of an unknown game", "bar_tab_lines", line({ session_id: randomUUID() }), "orphan"],
      ["line of another business's game", "bar_tab_lines", line({ session_id: foreign.game.id }), "orphan"],
      ["line of another business's tab", "bar_tab_lines", line({ tab_id: foreign.tab.id }), "orphan"],
      ["line with quantity 0", "bar_tab_lines", line({ session_id: game.id }, { quantity: 0 }), "failed"],
      [
        "line with a fractional amount",
        "bar_tab_lines",
        line({ session_id: game.id }, { amount_subunits: 10.5 }),
        "failed",
      ],
      ["line with a text quantity", "bar_tab_lines", line({ session_id: game.id }, { quantity: "2" }), "failed"],
      ["sale", "bar_stock_movements", { id: randomUUID(), product_id: p.id, kind: "sold", quantity: -2 }, "applied"],
      [
        "received, camelCase",
        "bar_stock_movements",
        { id: randomUUID(), productId: p.id, kind: "received", quantity: 24 },
        "applied",
      ],
      ["movement of no product", "bar_stock_movements", { id: randomUUID(), kind: "received", quantity: 1 }, "orphan"],
      [
        "movement of another business's product",
        "bar_stock_movements",
        { id: randomUUID(), product_id: foreign.p.id, kind: "sold", quantity: -1 },
        "orphan",
      ],
      [
        "movement of an unknown kind",
        "bar_stock_movements",
        { id: randomUUID(), product_id: p.id, kind: "stolen", quantity: -1 },
        "failed",
      ],
      [
        "movement of half an item",
        "bar_stock_movements",
        { id: randomUUID(), product_id: p.id, kind: "counted", quantity: 0.5 },
        "failed",
      ],
      ["negative price", "bar_products", product({ price_subunits: -1 }), "failed"],
      ["fractional price", "bar_products", product({ price_subunits: 1.5 }), "failed"],
    ];
    const reply = await push(
      cloud,
      a,
      "dev-a",
      cases.map(([, entity, payload]) => upsert(entity, payload)),
    );
    const got = reply.results.map((r, i) => [cases[i]![0], r.status, r.status === "applied" ? "" : typeof r.error]);
    expect(got).toEqual(cases.map(([name, , , status]) => [name, status, status === "applied" ? "" : "string"]));
    // Nothing of the other business reached this one, nor the other way round.
    const theirs = await pullAll(cloud, other);
    expect(theirs.filter((o) => o.entity === "bar_tab_lines" || o.entity === "bar_stock_movements")).toEqual([]);
    const sums = await get<{ entities: { entity: string; ids: string[] }[] }>(cloud, "/sync/checksum", {
      token: a.accessToken,
    });
    const ids = Object.fromEntries(sums.body.entities.map((e) => [e.entity, e.ids]));
    expect(ids.bar_tab_lines).toHaveLength(2);
    expect(ids.bar_stock_movements).toHaveLength(2);
    expect(ids.bar_products).toEqual([p.id]);
  });

  it("keeps the lines two devices add to one tab, and an edit of one line merges into it", async () => {
    const a = await register(cloud);
    const { game } = await hall(a);
    const mine = line({ session_id: game.id });
    const theirs = line({ session_id: game.id }, { name: "Chips", quantity: 1, amount_subunits: 30000 });
    await push(cloud, a, "dev-a", [upsert("bar_tab_lines", mine)]);
    await push(cloud, a, "dev-b", [upsert("bar_tab_lines", theirs)]);
    // Device a changes only the quantity of its line: the rest of the row stays.
    await push(cloud, a, "dev-a", [upsert("bar_tab_lines", { id: mine.id, quantity: 3, amount_subunits: 150000 })]);
    const lines = (await pullAll(cloud, a)).filter((o) => o.entity === "bar_tab_lines");
    const last = new Map(lines.map((o) => [o.entityId, o.payload]));
    expect(last.size).toBe(2);
    expect(last.get(mine.id)).toMatchObject({
      session_id: game.id,
      name: "Cola",
      quantity: 3,
      amount_subunits: 150000,
    });
    expect(last.get(theirs.id)).toMatchObject({ session_id: game.id, name: "Chips", quantity: 1 });
  });

  it("deletes a game, tab or product only once its lines or movements are gone", async () => {
    const a = await register(cloud);
    const { game, tab, p } = await hall(a);
    const gameLine = line({ session_id: game.id });
    const tabLine = line({ tab_id: tab.id });
    const sale = { id: randomUUID(), product_id: p.id, kind: "sold", quantity: -1 };
    await push(cloud, a, "dev-a", [
      upsert("bar_tab_lines", gameLine),
      upsert("bar_tab_lines", tabLine),
      upsert("bar_stock_movements", sale),
    ]);
    const busy = await push(cloud, a, "dev-a", [
      remove("billiard_sessions", game.id),
      remove("bar_tabs", tab.id),
      remove("bar_products", p.id),
    ]);
    expect(busy.results.map((r) => r.status)).toEqual(["failed", "failed", "failed"]);
    const freed = await push(cloud, a, "dev-a", [
      remove("bar_tab_lines", gameLine.id),
      remove("billiard_sessions", game.id),
      remove("bar_tab_lines", tabLine.id),
      remove("bar_tabs", tab.id),
      remove("bar_stock_movements", sale.id),
      remove("bar_products", p.id),
    ]);
    expect(freed.results.map((r) => r.status)).toEqual(Array(6).fill("applied"));
    // A line that arrives for the walk-in tab deleted meanwhile brings the tab back first; a
    // line of the deleted game does not (a game comes back only with its table's say).
    const late = await push(cloud, a, "dev-b", [
      upsert("bar_tab_lines", line({ tab_id: tab.id })),
      upsert("bar_tab_lines", line({ session_id: game.id })),
    ]);
    expect(late.results.map((r) => r.status)).toEqual(["applied", "orphan"]);
    const ops = await pullAll(cloud, a);
    const restored = ops.find((o) => o.entity === "bar_tabs" && o.opId.startsWith("restore-"));
    expect(restored?.payload).toMatchObject({ id: tab.id, name: "Bar guest" });
  });
});
