// The bar on two copies of the real desktop program at one hall, signed in to one account
// on a local velmor-cloud. On A, in English, through its screens: two products added on the
// Settings tab and stock received, a game started, three items put on its tab by "+ Item",
// the game ended with cash (two ledger rows, time and bar, stock lowered), a walk-in tab
// sold and paid by card. B receives all of it, and so does the cloud. Then screenshots of
// the picker, a card with a tab and the end dialog with items, in two themes and in Russian
// and Arabic (e2e/artifacts/bar-*.png), for a person to judge.
import { By, Key, type WebElement } from "selenium-webdriver";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { type CloudProcess, startCloud } from "../tests/support/cloud-process.mjs";
import { startFaultProxy, type FaultProxy } from "../tests/convergence/proxy";
import en from "../ui/shell/locales/en";
import ru from "../ui/shell/locales/ru";
import ar from "../ui/shell/locales/ar";
import { businessId, find, inPage, pointAtCloud, realtimeConnected, selectRows, signIn, signUpIn } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { waitUntil } from "./lib/proc";

const OWNER = { name: "Aliya Owner", hall: "Cue and Cola", email: "aliya@bar.test", password: "kiss-shot-2027" };
const SETTLE_MS = 60000;

interface Device {
  name: string;
  harness: DesktopHarness;
  app: DesktopApp;
}

let cloud: CloudProcess;
let proxy: FaultProxy;
let a: Device;
let b: Device;
let business: string;

const UI_RECORD = (theme: string, locale: string) =>
  JSON.stringify({ version: 0, state: { theme, followSystemTheme: false, locale } });

async function openDevice(name: string, locale: string, baseUrl: string): Promise<Device> {
  const harness = await DesktopHarness.start();
  try {
    const app = await harness.launch();
    expect(await app.waitForDatabase(60000)).toBe("ready");
    await app.script(`localStorage.setItem("velmor-billiard-ui", arguments[0]);`, UI_RECORD("clean", locale));
    await pointAtCloud(app, baseUrl);
    return { name, harness, app };
  } catch (error) {
    await harness.stop();
    throw error;
  }
}

type Row = Record<string, unknown>;
const rows = (device: Device, query: string, values: unknown[] = []) => selectRows<Row>(device.app, query, values);

function logs(): string {
  return [a, b]
    .filter(Boolean)
    .map((d) => `--- device ${d.name} ---\n${d.app.log().slice(-4000)}`)
    .concat(`--- velmor-cloud ---\n${cloud?.log().slice(-4000) ?? ""}`)
    .join("\n");
}

async function withLogs<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw new Error(`${error instanceof Error ? error.message : String(error)}\n${logs()}`, { cause: error });
  }
}

// ---------------------------------------------------------------------------
// Driving A's screens like the operator

const app = () => a.app;
const xpathText = (text: string) => (text.includes("'") ? `"${text}"` : `'${text}'`);
const dialog = () => find(app(), ".vb-dialog");

async function dialogGone(): Promise<void> {
  await waitUntil(async () => (await app().driver.findElements(By.css(".vb-dialog"))).length === 0, {
    what: "the dialog to close",
  });
}

/** Clicks like the operator: a notification in the way is closed first. */
async function press(target: WebElement): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    try {
      await app().driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", target);
      await target.click();
      return;
    } catch (error) {
      if (!(error instanceof Error && error.name === "ElementClickInterceptedError") || attempt >= 5) throw error;
      for (const close of await app().driver.findElements(By.css(".vb-toast__close")))
        await close.click().catch(() => undefined);
    }
  }
}

async function enabled(element: WebElement, what: string): Promise<WebElement> {
  await waitUntil(async () => (await element.isEnabled()) || undefined, { what: `${what} to be enabled` });
  return element;
}

/** A button by its text (or accessible name) inside `scope`, once it is enabled. */
async function button(scope: WebElement, text: string): Promise<WebElement> {
  const t = xpathText(text);
  const found = await waitUntil(
    async () => (await scope.findElements(By.xpath(`.//button[normalize-space()=${t} or @aria-label=${t}]`)))[0],
    { what: `the button "${text}"` },
  );
  return enabled(found, `"${text}"`);
}

const click = async (scope: WebElement, text: string) => press(await button(scope, text));
const byTestId = async (scope: WebElement | DesktopApp, id: string) =>
  "driver" in scope
    ? find(scope, `[data-testid="${id}"]`)
    : waitUntil(async () => (await scope.findElements(By.css(`[data-testid="${id}"]`)))[0], { what: id });
const pressTestId = async (scope: WebElement | DesktopApp, id: string) =>
  press(await enabled(await byTestId(scope, id), id));

async function typeInto(input: WebElement, text: string): Promise<void> {
  const held = (await input.getAttribute("value")) ?? "";
  if (held !== "") await input.sendKeys(Key.END, ...Array.from(held, () => Key.BACK_SPACE));
  if (text !== "") await input.sendKeys(text);
}

async function cardOf(name: string): Promise<WebElement> {
  return waitUntil(
    async () =>
      (
        await app().driver.findElements(
          By.xpath(`//article[@data-testid="table-card"][.//h3[normalize-space()=${xpathText(name)}]]`),
        )
      )[0],
    { what: `the card of ${name}` },
  );
}

async function showTab(label: string): Promise<void> {
  await click(await find(app(), '[role="tablist"]'), label);
}

async function addProduct(name: string, category: string, price: string, trackStock: boolean): Promise<void> {
  const catalogue = await find(app(), '[data-testid="product-catalogue"]');
  const before = (await catalogue.findElements(By.css('[data-testid="product-row"]'))).length;
  await pressTestId(catalogue, "product-add");
  await typeInto(await byTestId(catalogue, "product-name"), name);
  await typeInto(await byTestId(catalogue, "product-category"), category);
  await typeInto(await byTestId(catalogue, "product-price"), price);
  if (trackStock) await press(await byTestId(catalogue, "product-track-stock"));
  await pressTestId(catalogue, "product-save");
  await waitUntil(
    async () =>
      (await catalogue.findElements(By.css('[data-testid="product-row"]'))).length === before + 1 &&
      (await catalogue.findElements(By.css('[data-testid="product-save"]'))).length === 0,
    { what: `the product ${name} in the list` },
  );
}

/** Taps the picker's product button named `name`. */
async function tapProduct(picker: WebElement, name: string): Promise<void> {
  const found = await waitUntil(
    async () => (await picker.findElements(By.css(`[data-testid="picker-product"][data-product-name="${name}"]`)))[0],
    { what: `the product button ${name}` },
  );
  await press(await enabled(found, name));
}

/** The tab line of a table's card, as its text stands now, blanks made plain. */
async function cardTabText(name: string): Promise<string> {
  const text = await app().script<string>(
    `const card = [...document.querySelectorAll('[data-testid="table-card"]')].find((c) => c.querySelector("h3")?.textContent === arguments[0]);
     return card?.querySelector('[data-testid="card-tab-summary"]')?.textContent ?? "";`,
    name,
  );
  return text.replace(/\s+/g, " ");
}

const lineCount = async (scope: WebElement) => (await scope.findElements(By.css('[data-testid="tab-line"]'))).length;

async function waitForLines(scope: WebElement, n: number): Promise<void> {
  await waitUntil(async () => (await lineCount(scope)) === n || undefined, { what: `${n} lines on the tab` });
}

beforeAll(async () => {
  cloud = await startCloud({ logLimit: 200000 });
  // B's screens are in Russian, the sign-in helper's default.
  // B reaches the cloud through a proxy that can cut it off.
  proxy = await startFaultProxy(() => cloud.port);
  [a, b] = await Promise.all([openDevice("A", "en", cloud.baseUrl), openDevice("B", "ru", proxy.baseUrl)]);
  await withLogs(async () => {
    await signUpIn(a.app, OWNER, en);
    await signIn(b.app, OWNER);
    business = await businessId(a.app);
    expect(await businessId(b.app)).toBe(business);
    for (const device of [a, b]) {
      await waitUntil(() => realtimeConnected(device.app), {
        timeoutMs: 20000,
        what: `device ${device.name}'s realtime channel`,
      });
    }
  });
}, 240000);

afterEach(async (context) => {
  if (context.task.result?.state === "fail")
    await a?.app.screenshot(`bar-failure-${context.task.name.slice(0, 40)}`).catch(() => undefined);
});

afterAll(async () => {
  for (const device of [a, b]) await device?.harness.stop();
  await proxy?.close();
  await cloud?.dispose();
});

/** The cloud's current rows of one entity, as a third device would pull them. */
async function cloudRows(entity: string): Promise<Row[]> {
  const login = await fetch(`${cloud.baseUrl}/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: OWNER.email, password: OWNER.password }),
  });
  const { accessToken } = (await login.json()) as { accessToken: string };
  const out = new Map<string, Row>();
  let since = "0";
  for (;;) {
    const reply = await fetch(`${cloud.baseUrl}/sync/pull?since_version=${since}`, {
      headers: { authorization: `Bearer ${accessToken}`, "x-velmor-device": "e2e-reader" },
    });
    const page = (await reply.json()) as {
      operations: { entity: string; entityId: string; operation: string; payload: Row }[];
      currentVersion: string;
    };
    for (const op of page.operations) {
      if (op.entity !== entity) continue;
      if (op.operation === "delete") out.delete(op.entityId);
      else out.set(op.entityId, op.payload);
    }
    if (page.operations.length < 500 || page.currentVersion === since) break;
    since = page.currentVersion;
  }
  return [...out.values()];
}

const LEDGER = "SELECT id, category, amount_subunits, description FROM finance_transactions ORDER BY id";
const SOLD = "SELECT id, name, quantity, amount_subunits, paid_in, session_id, tab_id FROM bar_tab_lines ORDER BY id";
const STOCK =
  "SELECT p.name AS name, SUM(m.quantity) AS stock FROM bar_stock_movements m JOIN bar_products p ON p.id = m.product_id GROUP BY p.name";

describe("the bar at one hall with two terminals", () => {
  it("sells a game's items and a walk-in tab on A's screens; B and the cloud receive it all", async () => {
    await withLogs(async () => {
      // A table, two products and a delivery of cola, through A's screens.
      await click(await find(app(), ".vb-page__actions"), en["billiard.page.addTable"]);
      const create = await dialog();
      await typeInto(await create.findElement(By.css('input[name="name"]')), "Table 1");
      await click(create, en["action.add"]);
      await dialogGone();
      await showTab(en["billiard.tabs.settings"]);
      await addProduct("Cola", en["billiard.products.category.drinks"], "500", true);
      await addProduct("Nachos", en["billiard.products.category.food"], "1250.50", false);
      const colaRow = await waitUntil(
        async () => {
          for (const row of await app().driver.findElements(By.css('[data-testid="product-row"]')))
            if ((await row.getText()).startsWith("Cola")) return row;
          return undefined;
        },
        { what: "the Cola row" },
      );
      await pressTestId(colaRow, "product-receive");
      await typeInto(await byTestId(colaRow, "product-quantity"), "24");
      await pressTestId(colaRow, "product-quantity-save");
      await waitUntil(async () => (await colaRow.getText()).includes("In stock: 24") || undefined, {
        what: "24 colas in stock",
      });

      // A game, and three items on its tab by "+ Item".
      await showTab(en["billiard.tabs.tables"]);
      await click(await cardOf("Table 1"), en["billiard.tableCard.start"]);
      await pressTestId(await dialog(), "start-confirm");
      await dialogGone();
      await pressTestId(await cardOf("Table 1"), "add-item");
      const picker = await byTestId(app(), "item-picker");
      await tapProduct(picker, "Cola");
      await waitForLines(picker, 1);
      await tapProduct(picker, "Nachos");
      await waitForLines(picker, 2);
      await tapProduct(picker, "Cola");
      await waitForLines(picker, 3);
      await pressTestId(app(), "picker-done");
      await dialogGone();
      let shownTab = "";
      await waitUntil(
        async () => {
          shownTab = await cardTabText("Table 1");
          return /^Tab: 3 · 2 ?250[.,]5/.test(shownTab) || undefined;
        },
        { what: "the card's tab of 3 items", timeoutMs: 10000 },
      ).catch((error: Error) => {
        throw new Error(`${error.message}; the card shows ${JSON.stringify(shownTab)}`);
      });

      // Ended with cash: the dialog shows the lines and one total.
      await click(await cardOf("Table 1"), en["billiard.tableCard.end"]);
      const end = await dialog();
      expect(await lineCount(end)).toBe(3);
      await typeInto(await end.findElement(By.css("#vb-end-amount")), "1500");
      const total = await byTestId(end, "end-total-amount");
      await waitUntil(async () => /3\s?750[.,]5/.test(await total.getText()) || undefined, {
        what: "the one total of 3 750,5",
      });
      await pressTestId(end, "end-confirm");
      await dialogGone();

      const sold = await rows(a, LEDGER);
      expect(sold.map((r) => [r.category, r.amount_subunits])).toEqual(
        expect.arrayContaining([
          ["service", 150000],
          ["bar", 100000 + 125050],
        ]),
      );
      expect(sold).toHaveLength(2);
      expect(String(sold.find((r) => r.category === "bar")!.description)).toBe("Bar — Table 1 — Cola, Nachos, Cola");
      expect(await rows(a, STOCK)).toEqual([{ name: "Cola", stock: 22 }]);
      expect(await rows(a, "SELECT amount FROM billiard_sessions")).toEqual([{ amount: 1500 }]);

      // A walk-in tab: opened by name, a cola, paid by card.
      await pressTestId(app(), "open-walk-in");
      const named = await dialog();
      await typeInto(await byTestId(named, "walk-in-name"), "Anna");
      await pressTestId(named, "walk-in-open");
      const walkInPicker = await byTestId(app(), "item-picker");
      await tapProduct(walkInPicker, "Cola");
      await waitForLines(walkInPicker, 1);
      await pressTestId(app(), "picker-done");
      await dialogGone();
      await pressTestId(await byTestId(app(), "walk-in-tab"), "walk-in-pay");
      const pay = await dialog();
      await press(
        await pay.findElement(By.xpath(`.//label[normalize-space()=${xpathText(en["billiard.payMethod.card"])}]`)),
      );
      await pressTestId(pay, "walk-in-confirm");
      await dialogGone();
      await waitUntil(
        async () => (await app().driver.findElements(By.css('[data-testid="walk-in-tab"]'))).length === 0,
        {
          what: "the paid walk-in tab to leave the list",
        },
      );

      // The hall's strip counts today's takings whole: 1 500 of table time, 2 250.50 of the game's
      // items and 500 of the walk-in tab (it shows whole units).
      const revenue = await byTestId(app(), "stat-revenue");
      await waitUntil(async () => /4[\s,.\u00a0\u202f]?25(0[.,]5|1)\b/.test(await revenue.getText()) || undefined, {
        what: "today's revenue to count time and bar",
      });

      const ledger = await rows(a, LEDGER);
      expect(ledger).toHaveLength(3);
      expect(ledger.find((r) => r.description === "Bar — Anna — Cola")).toMatchObject({ amount_subunits: 50000 });
      expect(await rows(a, STOCK)).toEqual([{ name: "Cola", stock: 21 }]);
      const lines = await rows(a, SOLD);
      expect(lines).toHaveLength(4);
      expect(lines.every((l) => typeof l.paid_in === "string")).toBe(true);
      expect(await rows(a, "SELECT name, payment_method, amount_subunits FROM bar_tabs")).toEqual([
        { name: "Anna", payment_method: "card", amount_subunits: 50000 },
      ]);
      // The ledger is time plus bar, to the minor unit.
      const sum = (list: Row[], category?: string) =>
        list.filter((r) => !category || r.category === category).reduce((s, r) => s + Number(r.amount_subunits), 0);
      expect(sum(ledger)).toBe(sum(ledger, "service") + sum(ledger, "bar"));
      expect(sum(ledger, "bar")).toBe(lines.reduce((s, l) => s + Number(l.amount_subunits), 0));

      // B receives it all: the same ledger, lines, tab, products and stock.
      await waitUntil(
        async () => {
          const outbox = await rows(a, "SELECT COUNT(*) AS n FROM sync_outbox");
          if (Number(outbox[0]!.n) !== 0) return undefined;
          return JSON.stringify(await rows(b, LEDGER)) === JSON.stringify(ledger) &&
            JSON.stringify(await rows(b, SOLD)) === JSON.stringify(lines) &&
            JSON.stringify(await rows(b, STOCK)) === JSON.stringify([{ name: "Cola", stock: 21 }])
            ? true
            : undefined;
        },
        { timeoutMs: SETTLE_MS, intervalMs: 500, what: "B to hold A's sales" },
      );
      expect(
        await rows(b, "SELECT name, payment_method, amount_subunits, paid_at IS NOT NULL AS paid FROM bar_tabs"),
      ).toEqual([{ name: "Anna", payment_method: "card", amount_subunits: 50000, paid: 1 }]);
      expect(await rows(b, "SELECT name, price_subunits FROM bar_products ORDER BY name")).toEqual([
        { name: "Cola", price_subunits: 50000 },
        { name: "Nachos", price_subunits: 125050 },
      ]);
      const inCloud = await cloudRows("finance_transactions");
      expect(inCloud.map((r) => Number(r.amount_subunits)).sort((x, y) => x - y)).toEqual([50000, 150000, 225050]);
      expect(await cloudRows("bar_tab_lines")).toHaveLength(4);
    });
  });

  it("an item B put on a game offline after A took its payment is shown on A, moved onto a bar tab and paid", async () => {
    await withLogs(async () => {
      const tableId = String((await rows(a, "SELECT id FROM billiard_tables WHERE name = 'Table 1'"))[0]!.id);
      const game = await inPage<string>(
        a.app,
        "return h.records.startSession({ businessId: args.business, tableId: args.tableId, tariffId: null, scheduledEndAt: null, isUnlimited: true });",
        { business, tableId },
      );
      await waitUntil(
        async () =>
          (await rows(b, "SELECT id FROM billiard_sessions WHERE id = ? AND ended_at IS NULL", [game])).length === 1 ||
          undefined,
        { timeoutMs: SETTLE_MS, what: "B to see the game open" },
      );
      proxy.setOffline(true);
      // A takes the payment for the time alone; B, offline and unaware, puts nachos on the game.
      await inPage(
        a.app,
        `await h.records.checkoutGame(args.game, args.tableId, { businessId: args.business, tableName: "Table 1", durationMinutes: 5, amount: 300, paymentMethod: "cash" }, { lines: [] });`,
        { business, game, tableId },
      );
      const nachos = String((await rows(b, "SELECT id FROM bar_products WHERE name = 'Nachos'"))[0]!.id);
      const late = await inPage<string>(
        b.app,
        "return h.records.addTabLine(args.business, { sessionId: args.game }, args.nachos);",
        {
          business,
          game,
          nachos,
        },
      );
      proxy.setOffline(false);

      // A hears of the line and says that no payment took it.
      const left = await waitUntil(
        async () => (await app().driver.findElements(By.css('[data-testid="left-unpaid"]')))[0],
        { timeoutMs: SETTLE_MS, what: "A to show the item left unpaid" },
      );
      expect((await left.getText()).replace(/\s+/g, " ")).toMatch(/^Unpaid after Table 1 was paid: 1 · 1 ?250[.,]5/);
      await pressTestId(left, "left-unpaid-move");
      await waitUntil(
        async () => (await app().driver.findElements(By.css('[data-testid="left-unpaid"]'))).length === 0,
        {
          what: "the notice to go once the item is on a tab",
        },
      );
      await waitUntil(
        async () =>
          (
            await app().script<string>(
              `return [...document.querySelectorAll('[data-testid="walk-in-tab"]')].map((e) => e.textContent).join("|");`,
            )
          ).startsWith("Table 1") || undefined,
        { what: "a bar tab named after the table" },
      );
      const tab = await byTestId(app(), "walk-in-tab");
      await pressTestId(tab, "walk-in-pay");
      await pressTestId(await dialog(), "walk-in-confirm");
      await dialogGone();

      // Both terminals: the game's time, and the late item paid on its own bar row; nothing unpaid is left.
      const expected = { session_id: null, paid: 1 };
      for (const device of [a, b]) {
        let seen = "";
        await waitUntil(
          async () => {
            const [line] = await rows(
              device,
              "SELECT session_id, paid_in IS NOT NULL AS paid FROM bar_tab_lines WHERE id = ?",
              [late],
            );
            seen = JSON.stringify(line);
            return (line?.session_id === expected.session_id && Number(line?.paid) === expected.paid) || undefined;
          },
          { timeoutMs: SETTLE_MS, intervalMs: 500, what: `device ${device.name} to hold the late item as paid` },
        ).catch(async (error: Error) => {
          const all = await rows(device, "SELECT * FROM bar_tab_lines WHERE id = ?", [late]);
          const tabs = await rows(device, "SELECT * FROM bar_tabs");
          throw new Error(`${error.message}: ${seen} ${JSON.stringify(all)} ${JSON.stringify(tabs)}`);
        });
        const paid = await rows(
          device,
          "SELECT category, amount_subunits FROM finance_transactions WHERE description LIKE '%Table 1%' AND created_at > (SELECT started_at FROM billiard_sessions WHERE id = ?) ORDER BY category",
          [game],
        );
        expect({ device: device.name, paid }).toEqual({
          device: device.name,
          paid: [
            { category: "bar", amount_subunits: 125050 },
            { category: "service", amount_subunits: 30000 },
          ],
        });
      }
    });
  });

  it("shows the picker, a card with a tab and the end dialog with items in two themes, Russian and Arabic", async () => {
    await withLogs(async () => {
      // A game with items on its tab, written as the screens write them.
      await inPage(
        a.app,
        `const r = h.records;
         const table = (await r.listTables(args.business)).find((t) => t.name === "Table 1");
         const session = await r.startSession({ businessId: args.business, tableId: table.id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
         const products = await r.listProducts(args.business);
         for (const p of products) await r.addTabLine(args.business, { sessionId: session }, p.id, p.name === "Cola" ? 2 : 1);
         await r.upsertProduct({ businessId: args.business, name: "Espresso", category: "drinks", priceSubunits: 45000 });
         await r.upsertProduct({ businessId: args.business, name: "Chalk", category: "accessories", priceSubunits: 20000 });`,
        { business },
      );
      const looks: [string, string, Record<string, string>][] = [
        ["clean", "en", en],
        ["dark", "en", en],
        ["clean", "ru", ru],
        ["dark", "ar", ar],
      ];
      // A dialog is pictured once its fade-in is over.
      const settled = () => new Promise((r) => setTimeout(r, 600));
      for (const [theme, locale, dict] of looks) {
        await app().script(`localStorage.setItem("velmor-billiard-ui", arguments[0]);`, UI_RECORD(theme, locale));
        await pointAtCloud(a.app, cloud.baseUrl);
        await find(app(), `button[aria-label="${dict["settings.title"]}"]`, 60000);
        const card = await cardOf("Table 1");
        await byTestId(card, "card-tab-summary");
        await app().screenshot(`bar-card-${theme}-${locale}`);
        await pressTestId(card, "add-item");
        const picker = await byTestId(app(), "item-picker");
        await waitUntil(
          async () => (await picker.findElements(By.css('[data-testid="picker-product"]'))).length === 4,
          {
            what: "four products in the picker",
          },
        );
        await waitForLines(picker, 2);
        await settled();
        await app().screenshot(`bar-picker-${theme}-${locale}`);
        await pressTestId(app(), "picker-done");
        await dialogGone();
        await click(await cardOf("Table 1"), dict["billiard.tableCard.end"]!);
        const end = await dialog();
        await waitForLines(end, 2);
        await typeInto(await end.findElement(By.css("#vb-end-amount")), "1500");
        await settled();
        await app().screenshot(`bar-end-${theme}-${locale}`);
        await click(end, dict["action.cancel"]!);
        await dialogGone();
      }
    });
  });
});
