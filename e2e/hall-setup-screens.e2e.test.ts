// History, Analytics, the transfer and cancel-booking questions and the sign-in screen
// as WebKit draws them in the real desktop program under Xvfb (1024×720), signed in
// offline: a month of finished games with quiet days between them, paid by all three
// methods. Checks what a person would read (empty date filters, plural counts,
// subtotals that add up, quiet days kept in place) and saves PNGs in e2e/artifacts/
// (setup-*.png) in the clean and the dark theme.
import { By } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { find, inPage } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { freePort, waitUntil } from "./lib/proc";
import { AUTH_STORAGE_KEY, accountRecordText } from "./lib/account-record.mjs";

const BIZ = "5c2d8e1f-3a4b-4c6d-8e9f-0a1b2c3d4e5f";

let harness: DesktopHarness;
let app: DesktopApp;
let cloudAddress: string;

beforeAll(async () => {
  harness = await DesktopHarness.start();
  cloudAddress = `http://127.0.0.1:${await freePort()}/api/v1`;
});

afterAll(async () => {
  await harness?.stop();
});

const SEED = `
  const r = h.records;
  const biz = args.biz;
  for (const [i, [name, type]] of [["Table 1", "pool"], ["Table 2", "pool"], ["Snooker 1", "snooker"], ["Snooker 2", "snooker"]].entries())
    await r.createTable({ businessId: biz, name, type, sortOrder: i });
  await r.upsertTariff({ businessId: biz, name: "Hour", durationMinutes: 60, price: 2000, sortOrder: 0 });
  const [hour] = await r.listTariffs(biz);
  const tables = await r.listTables(biz);
  const at = (min) => new Date(Date.now() + min * 60000).toISOString();
  await r.startSession({ businessId: biz, tableId: tables[2].id, tariffId: hour.id, scheduledEndAt: at(40), isUnlimited: false });
  await r.createReservation({ businessId: biz, tableId: tables[0].id, clientName: "Aigerim", clientPhone: null,
    reservedFrom: at(90), reservedUntil: at(210), tariffId: null, status: "confirmed", note: null });
  const store = await h.store.openLocalStore();
  const methods = ["cash", "card", "account"];
  let n = 0;
  // Games on some days of the last month only: the others stay quiet.
  // Each game starts early on its UTC day, so it counts for that day whatever the hour now.
  const midnight = Date.parse(new Date().toISOString().slice(0, 10) + "T00:00:00.000Z");
  for (const day of [1, 2, 3, 5, 6, 10, 13, 14, 21, 28]) {
    for (let k = 0; k < 1 + (day % 3); k++) {
      n++;
      const start = new Date(midnight - day * 86400000 + (1 + k * 2) * 3600000).toISOString();
      const minutes = 45 + ((n * 29) % 120);
      const amount = Math.round((minutes / 60) * 2000 / 50) * 50;
      const end = new Date(Date.parse(start) + minutes * 60000).toISOString();
      await store.execute(
        "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, ended_at, duration_minutes, rate_per_hour, amount, payment_method, note, is_unlimited, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, 1, ?, ?)",
        [crypto.randomUUID(), biz, tables[n % 4].id, hour.id, start, end, minutes, amount, methods[n % 3], n % 4 ? null : "Regular", start, end],
      );
    }
  }
  return n;
`;

async function settings(theme: string, locale: string, signedIn = true): Promise<void> {
  await app.script(
    `localStorage.setItem("velmor-billiard-server", arguments[0]);
     localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: arguments[1], followSystemTheme: false, locale: arguments[2] } }));
     if (arguments[5]) localStorage.setItem(arguments[3], arguments[4]); else localStorage.removeItem(arguments[3]);
     setTimeout(() => location.reload(), 0);`,
    cloudAddress,
    theme,
    locale,
    AUTH_STORAGE_KEY,
    accountRecordText({ businessId: BIZ, deviceId: "2e8fad5b-d9cb-469f-a165-70867728950a" }),
    signedIn,
  );
  // The reload has begun once the old page is gone.
  await new Promise((r) => setTimeout(r, 300));
}

// textContent, not WebDriver's text, which turns the money format's no-break spaces into plain ones.
const texts = (css: string) =>
  app.script<string[]>(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());`, css);
const count = (css: string) => app.script<number>("return document.querySelectorAll(arguments[0]).length;", css);
const visible = (css: string) =>
  app.script<boolean>(
    "const e = document.querySelector(arguments[0]); return !!e && e.getBoundingClientRect().width > 0;",
    css,
  );
const shot = async (name: string) => {
  await new Promise((r) => setTimeout(r, 250));
  await app.screenshot(name);
};

async function openHistory(): Promise<void> {
  await (await find(app, "#vb-hall-tab-history", 60000)).click();
  await find(app, '[data-testid="history-subtotal"]');
}

async function openAnalytics(): Promise<void> {
  await (await find(app, "#vb-hall-tab-analytics")).click();
  await find(app, '[data-testid="daily-bar"]');
}

describe("hall setup screens on the desktop", () => {
  it("shows History with subtotals and empty date filters, Analytics with quiet days, the two questions and the sign-in language", async () => {
    app = await harness.launch();
    expect(await app.waitForDatabase()).toBe("ready");
    await settings("clean", "en");
    await find(app, '[data-testid="hall-page"]', 60000);
    // An empty hall points at the button beside its text.
    await waitUntil(
      async () =>
        (await texts(".vb-hall p")).includes("No tables yet. Press “Add Table” to add the first one.") || undefined,
      { what: "the empty hall's text" },
    );
    await shot("setup-empty-hall-en-clean");
    const games = await inPage<number>(app, SEED, { biz: BIZ });
    await settings("clean", "en");

    // History: nothing filtered, and the date fields say so instead of showing today.
    await openHistory();
    expect(await texts('[data-testid="history-count"]')).toEqual([`${games} sessions`]);
    expect(await texts('[data-testid="history-from-any"], [data-testid="history-to-any"]')).toEqual([
      "Any date",
      "Any date",
    ]);
    const subtotals = await app.script<{ name: string; count: string; total: number }[]>(
      `return [...document.querySelectorAll('[data-testid="history-subtotal"]')].map((li) => ({
         name: li.querySelector('.vb-history__method-name').textContent,
         count: li.querySelector('.vb-history__method-count').textContent,
         total: Number(li.querySelector('.vb-history__method-total').textContent.replace(/\\D/g, '')),
       }));`,
    );
    expect(subtotals.map((s) => s.name)).toEqual(["Cash", "Card", "Account"]);
    for (const s of subtotals) expect(s.count).toMatch(/^\d+ sessions?$/);
    const total = Number((await texts('[data-testid="history-total"]'))[0]!.replace(/\D/g, ""));
    expect(subtotals.reduce((a, s) => a + s.total, 0)).toBe(total);
    await shot("setup-history-en-clean");

    // Analytics over 30 days: every date has its slot, the quiet ones without a bar, each bar its figure.
    await openAnalytics();
    expect(await count('[data-testid="daily-bar"]')).toBe(10);
    expect(await count('[data-testid="daily-bar"], [data-testid="daily-empty"]')).toBe(31);
    expect(await count('[data-testid="daily-value"]')).toBe(10);
    await shot("setup-analytics-en-clean");
    await (await find(app, '[data-testid="analytics-period-7"]')).click();
    await waitUntil(async () => ((await count('[data-testid="daily-empty"]')) === 3 ? true : undefined), {
      what: "the 7-day chart",
    });
    expect(await count('[data-testid="daily-bar"]')).toBe(5);
    await shot("setup-analytics-7d-en-clean");

    // Transfer from the snooker table: the other snooker table first, every table with its type.
    await (await find(app, "#vb-hall-tab-tables")).click();
    const playing = await find(app, "article.vb-table-card--playing");
    await (await playing.findElement(By.css('button[aria-label="Transfer to another table"]'))).click();
    await find(app, ".vb-dialog select");
    expect(await texts(".vb-dialog select option")).toEqual([
      "Snooker 2 · Snooker",
      "Table 1 · Pool",
      "Table 2 · Pool",
    ]);
    await shot("setup-transfer-en-clean");
    await (
      await app.driver.findElement(By.xpath("//*[contains(@class,'vb-dialog')]//button[normalize-space(.)='Cancel']"))
    ).click();
    await waitUntil(async () => ((await count(".vb-dialog")) === 0 ? true : undefined), {
      what: "the dialog to close",
    });

    // Cancelling a booking asks first.
    await (await find(app, "#vb-hall-tab-reservations")).click();
    await (await find(app, '[data-testid="reservation-row"] button[aria-label="Cancel reservation"]')).click();
    await find(app, '[data-testid="cancel-booking-keep"]');
    expect((await texts('[data-testid="cancel-booking-text"]'))[0]).toMatch(/^The booking of Aigerim on Table 1, /);
    await shot("setup-cancel-booking-en-clean");
    await (await find(app, '[data-testid="cancel-booking-keep"]')).click();
    expect(await count('[data-testid="reservation-row"]')).toBe(1);

    // The same History and Analytics in the dark theme.
    await settings("dark", "en");
    await openHistory();
    await shot("setup-history-en-dark");
    await openAnalytics();
    await shot("setup-analytics-en-dark");

    // In Russian the counts take the Russian plural forms.
    await settings("clean", "ru");
    await openHistory();
    expect(await texts('[data-testid="history-count"]')).toEqual([`${games} сеансов`]);
    for (const c of await texts(".vb-history__method-count"))
      expect(c).toMatch(/^(\d*1 сеанс|\d*[2-4] сеанса|\d+ сеансов)$/);
    await shot("setup-history-ru-clean");

    // Signed out: the sign-in screen offers the language before anything else.
    await settings("clean", "en", false);
    await find(app, '[data-testid="sign-in-form"]', 60000);
    expect(await visible('[data-testid="sign-in-locale"]')).toBe(true);
    await shot("setup-sign-in-en");
    await app.script(
      `const select = document.querySelector('[data-testid="sign-in-locale"]');
       select.value = "ru";
       select.dispatchEvent(new Event("change", { bubbles: true }));`,
    );
    await waitUntil(async () => ((await texts('[data-testid="sign-in-submit"]'))[0] === "Войти" ? true : undefined), {
      what: "the sign-in screen in Russian",
    });
    await shot("setup-sign-in-ru");
  });
});
