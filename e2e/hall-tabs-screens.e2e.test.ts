// Screenshots of the hall's reservations, history and analytics tabs for a person
// to judge: the web build in Chromium, signed in offline, with bookings and nine
// days of finished games. One PNG per theme, tab and language (English, and Arabic
// from right to left) in e2e/artifacts/.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifactsDir } from "./lib/proc";
import { offlineAccount, openHallOffline, openWebPage, type WebPage } from "./lib/web";
import { axeFindings } from "./lib/axe";

const BIZ = "9a3e6d2c-1b4f-4a7e-8c5d-0f1e2d3c4b5a";
const THEMES = ["clean", "dark", "soft", "bold", "glass"] as const;
const LOCALES = ["en", "ar"] as const;
const TABS = ["reservations", "history", "analytics"] as const;

let web: WebPage;

beforeAll(async () => {
  web = await openWebPage("velmor-chromium-tabs-", { width: 1366, height: 768 });
});

afterAll(async () => {
  await web?.close();
});

const SEEDED_ACCOUNT = offlineAccount({ businessId: BIZ });

async function openHall(page: Page, theme: string, locale: string): Promise<void> {
  await openHallOffline(page, web.server.appUrl, SEEDED_ACCOUNT, { theme, locale }, { stay: true });
}

// Bookings through the page's record operations; finished games of past days are
// written straight into the store, since a game can only be played now.
const SEED = `
  const r = h.records;
  const biz = args.biz;
  if ((await r.listTables(biz)).length > 0) return;
  const names = ["Table 1", "Table 2", "Snooker", "VIP room"];
  for (const [i, name] of names.entries()) await r.createTable({ businessId: biz, name, type: ["pool", "russian", "snooker", "vip"][i], sortOrder: i });
  await r.upsertTariff({ businessId: biz, name: "Hour", durationMinutes: 60, price: 1800, sortOrder: 0 });
  const [hour] = await r.listTariffs(biz);
  const tables = await r.listTables(biz);
  const at = (min) => new Date(Date.now() + min * 60000).toISOString();
  const book = (t, clientName, from, until, status, extra = {}) => r.createReservation({ businessId: biz, tableId: tables[t].id,
    clientName, clientPhone: extra.phone ?? null, reservedFrom: at(from), reservedUntil: at(until), tariffId: extra.tariff ?? null, status, note: extra.note ?? null });
  await book(0, "Aida Nurlanovna", -20, 70, "arrived", { phone: "+7 701 555 0101", tariff: hour.id });
  await book(1, "Bolat", 45, 165, "confirmed", { phone: "+7 777 123 4567", note: "Birthday, needs two cues" });
  await book(2, "Daniyar", 120, 240, "pending", { tariff: hour.id });
  await book(3, "Erlan & friends", 1500, 1680, "pending", { note: "Corporate evening" });
  const store = await h.store.openLocalStore();
  const methods = ["cash", "card", "account"];
  const notes = [null, "Regular", "Paid in advance, with discount", null, "Tournament, round 2"];
  let n = 0;
  for (let day = 8; day >= 0; day--) {
    for (let k = 0; k < 1 + ((day * 7) % 4); k++) {
      n++;
      const t = tables[n % tables.length];
      const start = new Date(Date.now() - day * 86400000 - (k + 1) * 3 * 3600000).toISOString();
      const minutes = 30 + ((n * 37) % 150);
      const amount = Math.round(minutes / 60 * 1800 / 50) * 50;
      const end = new Date(Date.parse(start) + minutes * 60000).toISOString();
      await store.execute(
        "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, ended_at, duration_minutes, rate_per_hour, amount, payment_method, note, is_unlimited, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, 1, ?, ?)",
        [crypto.randomUUID(), biz, t.id, hour.id, start, end, minutes, amount, methods[n % 3], notes[n % notes.length], start, end],
      );
    }
  }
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

describe("hall tab screens", () => {
  beforeAll(async () => {
    await openHall(web.browser.page, "clean", "en");
    await seed(web.browser.page);
  });

  // One language per case, every theme, the three tabs; in the first theme also the
  // booking dialog warning of an overlap. In English every tab, with a history filter set
  // and the question before a booking is cancelled, is checked with axe-core.
  for (const locale of LOCALES) {
    it(`draws the reservations, history and analytics tabs in every theme (${locale})`, async () => {
      const page = web.browser.page;
      const findings: string[] = [];
      for (const theme of THEMES) {
        await openHall(page, theme, locale);
        expect(await page.evaluate(() => document.documentElement.dir)).toBe(locale === "ar" ? "rtl" : "ltr");
        for (const tab of TABS) {
          await page.click(`#vb-hall-tab-${tab}`);
          if (tab === "reservations") expect(await page.locator('[data-testid="reservation-row"]').count()).toBe(4);
          if (tab === "history") await page.waitForSelector('[data-testid="history-row"]');
          if (tab === "analytics") {
            await page.waitForSelector('[data-testid="daily-bar"]');
            // One bar shows its hover text.
            await page.locator(".vb-chart__bar").nth(3).hover();
          }
          await page.waitForTimeout(100);
          await page.screenshot({ path: join(artifactsDir(), `tabs-${tab}-${locale}-${theme}.png`) });
          if (locale === "en") findings.push(...(await axeFindings(page, `${theme} ${tab}`)));
        }
        if (locale === "en") {
          await page.click("#vb-hall-tab-history");
          await page.locator('[data-testid="history-from"]').fill(new Date().toISOString().slice(0, 10));
          await page.waitForSelector('[data-testid="history-from-clear"]');
          findings.push(...(await axeFindings(page, `${theme} history filtered`)));
          await page.click('[data-testid="history-from-clear"]');
          await page.click("#vb-hall-tab-reservations");
          await page.locator('[data-testid="reservation-row"] button[aria-label="Cancel reservation"]').first().click();
          await page.waitForSelector('[data-testid="cancel-booking-keep"]');
          findings.push(...(await axeFindings(page, `${theme} cancel booking`)));
          await page.click('[data-testid="cancel-booking-keep"]');
          await page.waitForSelector(".vb-dialog", { state: "detached" });
        }
        if (theme === "clean") {
          await page.click("#vb-hall-tab-reservations");
          // Bolat's booking moved onto Table 1, where Aida already plays.
          await page.locator('[data-testid="reservation-row"]').nth(1).locator(".vb-card-icon-btn").first().click();
          await page.selectOption('select[name="tableId"]', { label: "Table 1" });
          await page.waitForSelector('[data-testid="reservation-overlap"]');
          await page.screenshot({ path: join(artifactsDir(), `tabs-reservation-dialog-${locale}.png`) });
          await page.keyboard.press("Escape");
        }
      }
      expect(findings).toEqual([]);
    });
  }
});
