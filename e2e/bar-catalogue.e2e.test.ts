// The bar's product catalogue on the settings tab of the web build in Chromium, signed in offline:
// products written through the page's own record operations, then screenshots in two themes and
// in Russian and Arabic (e2e/artifacts/bar-catalogue-*.png) for a person to judge, and the
// accessibility check of the tab with the catalogue on it.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { axeFindings } from "./lib/axe";
import { artifactsDir } from "./lib/proc";
import { offlineAccount, openHallOffline, openWebPage, type WebPage } from "./lib/web";

const BIZ = "8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f40";
let web: WebPage;

beforeAll(async () => {
  web = await openWebPage("velmor-chromium-bar-", { width: 1366, height: 900 });
});

afterAll(async () => {
  await web?.close();
});

const ACCOUNT = offlineAccount({ businessId: BIZ });

async function openHall(page: Page, theme: string, locale: string): Promise<void> {
  await openHallOffline(page, web.server.appUrl, ACCOUNT, { theme, locale });
}

async function openSettings(page: Page, theme: string, locale: string, tab: string): Promise<void> {
  await openHall(page, theme, locale);
  await page.getByRole("tab", { name: tab }).click();
  await page.waitForSelector('[data-testid="product-row"]');
}

const SEED = `
  const r = h.records;
  if ((await r.listProducts(args.biz, { includeInactive: true })).length > 0) return;
  const add = (name, category, price, extra = {}) => r.upsertProduct({ businessId: args.biz, name, category, priceSubunits: price, ...extra });
  const cola = await add("Cola 0.5", "drinks", 60000, { trackStock: true, lowStockThreshold: 6, sortOrder: 0 });
  await add("Espresso", "drinks", 45000, { sortOrder: 1 });
  const nuts = await add("Salted nuts", "food", 80000, { trackStock: true, lowStockThreshold: 5, sortOrder: 2 });
  await add("Chalk", "Cue care", 20000, { sortOrder: 3 });
  const gloves = await add("Billiard glove", "accessories", 250000, { sortOrder: 4 });
  await r.receiveStock(args.biz, cola, 48);
  await r.receiveStock(args.biz, nuts, 4);
  await r.setProductActive(gloves, false);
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

async function shot(page: Page, name: string) {
  await page.waitForTimeout(300);
  await page.locator('[data-testid="product-catalogue"]').screenshot({ path: join(artifactsDir(), `${name}.png`) });
}

describe("bar catalogue", () => {
  it("shows the products with prices, stock and a low-stock mark in two themes, in Russian and Arabic", async () => {
    const page = web.browser.page;
    await openHall(page, "clean", "en");
    await seed(page);
    await openSettings(page, "clean", "en", "Hall settings");
    expect(await page.locator('[data-testid="product-row"]').count()).toBe(5);
    expect(await page.locator('[data-testid="product-stock"]').allTextContents()).toEqual([
      "In stock: 48",
      "In stock: 4 · Low stock",
    ]);
    await shot(page, "bar-catalogue-clean-en");
    await openSettings(page, "dark", "en", "Hall settings");
    expect(await axeFindings(page, "dark bar catalogue")).toEqual([]);
    await shot(page, "bar-catalogue-dark-en");
    await openSettings(page, "clean", "ru", "Настройки зала");
    await shot(page, "bar-catalogue-clean-ru");
    await openSettings(page, "dark", "ar", "إعدادات الصالة");
    await shot(page, "bar-catalogue-dark-ar");
  });
});
