// The bar's screens in every theme, in the web build in Chromium, signed in offline: a game
// with items on its tab, the quick picker open over it and the end dialog with the lines and
// the one total. Each must pass the accessibility check (contrast included: the picker is read
// from a metre away); the pictures go to e2e/artifacts/bar-screens-*.png for a person to judge.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { axeFindings } from "./lib/axe";
import { artifactsDir } from "./lib/proc";
import { offlineAccount, openHallOffline, openWebPage, type WebPage } from "./lib/web";

const BIZ = "5b2c7d1e-3f4a-4b6c-9d8e-7f6a5b4c3d21";
const THEMES = ["clean", "dark", "soft", "bold", "glass"] as const;
let web: WebPage;

beforeAll(async () => {
  web = await openWebPage("velmor-chromium-bar-screens-", { width: 1280, height: 800 });
});

afterAll(async () => {
  await web?.close();
});

const ACCOUNT = offlineAccount({ businessId: BIZ });

async function openHall(page: Page, theme: string): Promise<void> {
  await openHallOffline(page, web.server.appUrl, ACCOUNT, { theme, locale: "en" });
}

const SEED = `
  const r = h.records;
  const biz = args.biz;
  if ((await r.listTables(biz)).length > 0) return;
  await r.createTable({ businessId: biz, name: "Table 1", type: "pool" });
  const table = (await r.listTables(biz))[0];
  const add = (name, category, price, extra = {}) => r.upsertProduct({ businessId: biz, name, category, priceSubunits: price, ...extra });
  const cola = await add("Cola 0.5", "drinks", 60000, { trackStock: true, lowStockThreshold: 6 });
  await r.receiveStock(biz, cola, 5);
  const beer = await add("Draught beer", "drinks", 120000);
  const nuts = await add("Salted nuts", "food", 80000, { trackStock: true });
  await add("Club sandwich", "food", 250000);
  await add("Chalk", "accessories", 20000);
  const game = await r.startSession({ businessId: biz, tableId: table.id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
  await r.addTabLine(biz, { sessionId: game }, cola, 2);
  await r.addTabLine(biz, { sessionId: game }, beer, 1);
  await r.addTabLine(biz, { sessionId: game }, nuts, 1);
  const tab = await r.openWalkInTab(biz, "Anna at the bar");
  await r.addTabLine(biz, { tabId: tab }, beer, 2);
`;

async function seed(page: Page) {
  await page.evaluate(
    async ({ body, args }) => {
      const hooks = await (window as unknown as { __velmorAutomation: Promise<unknown> }).__velmorAutomation;
      const run = new Function("h", "args", `return (async () => { ${body} })();`) as (
        h: unknown,
        a: unknown,
      ) => Promise<unknown>;
      return run(hooks, args);
    },
    { body: SEED, args: { biz: BIZ } },
  );
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(artifactsDir(), `bar-screens-${name}.png`) });

describe("the bar's screens", () => {
  it("the card with a tab, the picker and the end dialog pass the accessibility check in every theme", async () => {
    const page = web.browser.page;
    await openHall(page, "clean");
    await seed(page);
    const findings: string[] = [];
    for (const theme of THEMES) {
      await openHall(page, theme);
      await page.waitForSelector('[data-testid="card-tab-summary"]');
      await page.waitForSelector('[data-testid="walk-in-tab"]');
      findings.push(...(await axeFindings(page, `${theme} hall with tabs`)));
      await shot(page, `${theme}-card`);

      await page.getByTestId("add-item").click();
      await page.waitForSelector('[data-testid="item-picker"] [data-testid="tab-line"]');
      expect(await page.getByTestId("picker-product").count()).toBe(5);
      findings.push(...(await axeFindings(page, `${theme} picker`)));
      await shot(page, `${theme}-picker`);
      await page.getByTestId("picker-done").click();

      await page.getByRole("button", { name: "End", exact: true }).click();
      await page.waitForSelector('[data-testid="end-tab"]');
      await page.locator("#vb-end-amount").fill("1500");
      findings.push(...(await axeFindings(page, `${theme} end dialog`)));
      await shot(page, `${theme}-end`);
      await page.getByRole("button", { name: "Cancel" }).click();
    }
    expect(findings).toEqual([]);
  });
});
