// Screenshots of the hall page for a person to judge: the web build in Chromium,
// signed in offline (a held refresh token and no reachable cloud), with tables
// written through the page's own record operations. One PNG per theme of four
// tables in four states, the grid of twelve tables at 1366×768, and the start,
// end and table-settings dialogs in English and Russian, in e2e/artifacts/.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { axeFindings } from "./lib/axe";
import { artifactsDir } from "./lib/proc";
import { offlineAccount, openHallOffline, openWebPage, type WebPage } from "./lib/web";

const BIZ = "6f1c2a5e-8b7d-4c3e-9a1f-2d4b6c8e0a11";
const THEMES = ["clean", "dark", "soft", "bold", "glass"] as const;
const VIEWPORT = { width: 1366, height: 728 };

let web: WebPage;

beforeAll(async () => {
  web = await openWebPage("velmor-chromium-hall-", VIEWPORT);
});

afterAll(async () => {
  await web?.close();
});

/** Signs in offline and chooses the theme and language, then loads the hall. */
const SEEDED_ACCOUNT = offlineAccount({ businessId: BIZ });

async function openHall(page: Page, theme: string, locale: string): Promise<void> {
  await openHallOffline(page, web.server.appUrl, SEEDED_ACCOUNT, { theme, locale });
}

/** Runs the page's record operations (offered under automation). */
async function records(page: Page, body: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return page.evaluate(
    async ({ body, args }) => {
      const hooks = await (window as unknown as { __velmorAutomation: Promise<unknown> }).__velmorAutomation;
      const run = new Function("h", "args", `return (async () => { ${body} })();`) as (
        h: unknown,
        a: unknown,
      ) => Promise<unknown>;
      return run(hooks, args);
    },
    { body, args },
  );
}

const SEED = `
  const r = h.records;
  const biz = args.biz;
  for (const row of await r.listTables(biz)) {
    if (row.activeSession) await r.endSession(row.activeSession.id, row.id, { businessId: biz, tableName: row.name, durationMinutes: 1, amount: 1, paymentMethod: "cash" });
  }
  const names = args.names;
  const have = (await r.listTables(biz)).map((t) => t.name);
  for (const [i, name] of names.entries()) {
    if (!have.includes(name)) await r.createTable({ businessId: biz, name, type: args.types[i % args.types.length], sortOrder: i });
  }
  if ((await r.listTariffs(biz)).length === 0) {
    await r.upsertTariff({ businessId: biz, name: "30 min", durationMinutes: 30, price: 1000, sortOrder: 0 });
    await r.upsertTariff({ businessId: biz, name: "1 h", durationMinutes: 60, price: 1800, sortOrder: 1 });
    await r.upsertTariff({ businessId: biz, name: "Evening", durationMinutes: 120, price: 3200, sortOrder: 2 });
  }
  const tariffs = await r.listTariffs(biz);
  const hour = tariffs.find((t) => t.durationMinutes === 60);
  const tables = await r.listTables(biz);
  const byName = (n) => tables.find((t) => t.name === n);
  const at = (min) => new Date(Date.now() + min * 60000).toISOString();
  for (const [name, state] of Object.entries(args.states)) {
    const t = byName(name);
    if (!t) continue;
    if (state === "maintenance") await r.updateTable(t.id, { status: "maintenance" });
    else await r.updateTable(t.id, { status: "idle", lightIsOn: false });
    if (state === "countdown") await r.startSession({ businessId: biz, tableId: t.id, tariffId: hour.id, scheduledEndAt: at(42), isUnlimited: false, note: "Daniyar" });
    if (state === "urgent") await r.startSession({ businessId: biz, tableId: t.id, tariffId: hour.id, scheduledEndAt: at(3), isUnlimited: false });
    if (state === "overdue") await r.startSession({ businessId: biz, tableId: t.id, tariffId: hour.id, scheduledEndAt: at(-4), isUnlimited: false });
    if (state === "unlimited") await r.startSession({ businessId: biz, tableId: t.id, tariffId: hour.id, scheduledEndAt: null, isUnlimited: true });
    if (state !== "idle" && state !== "maintenance") await r.updateTable(t.id, { lightIsOn: true, lightDriver: "mqtt", lightConfig: '{"broker":"192.168.1.50","topic":"hall/' + name + '"}' });
  }
`;

/** Every kind of card: idle, counting down, in its last minutes, overdue, open-ended, maintenance. */
const TWELVE = {
  names: Array.from({ length: 12 }, (_, i) => `Table ${i + 1}`),
  states: {
    "Table 1": "idle",
    "Table 2": "countdown",
    "Table 3": "overdue",
    "Table 4": "maintenance",
    "Table 5": "unlimited",
    "Table 6": "urgent",
    "Table 7": "countdown",
    "Table 8": "idle",
    "Table 9": "unlimited",
    "Table 10": "idle",
    "Table 11": "countdown",
    "Table 12": "idle",
  } as Record<string, string>,
};

const FOUR = {
  names: ["Table 1", "Table 2", "Table 3", "Table 4"],
  states: { "Table 1": "idle", "Table 2": "countdown", "Table 3": "overdue", "Table 4": "maintenance" },
};

async function seed(page: Page, layout: { names: string[]; states: Record<string, string> }) {
  await records(page, SEED, { biz: BIZ, types: ["pool", "russian", "snooker", "standard", "vip", "carom"], ...layout });
}

async function shot(page: Page, name: string) {
  // Toasts of the seeding and the time-up alert fade out of the way of the first look.
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(artifactsDir(), `${name}.png`) });
}

describe("hall screens", () => {
  it("draws four tables in four states in every theme", async () => {
    const page = web.browser.page;
    await openHall(page, "clean", "en");
    await seed(page, FOUR);
    for (const theme of THEMES) {
      await openHall(page, theme, "en");
      await page.waitForSelector('[data-testid="table-card"]');
      expect(await page.locator('[data-testid="table-card"]').count()).toBe(4);
      await shot(page, `hall-${theme}`);
    }
    await page.getByRole("tab", { name: "Hall settings" }).click();
    await page.getByRole("button", { name: "Edit" }).nth(1).click();
    await shot(page, "hall-tariffs-glass");
  });

  it("fits twelve tables on a 1366×768 screen", async () => {
    const page = web.browser.page;
    await openHall(page, "clean", "en");
    await seed(page, TWELVE);
    for (const theme of ["clean", "dark"]) {
      await openHall(page, theme, "en");
      await page.waitForSelector('[data-testid="table-card"]');
      const content = page.locator(".vb-page__content");
      const overflow = await content.evaluate((el) => el.scrollHeight - el.clientHeight);
      await shot(page, `hall-12-${theme}`);
      expect(overflow, "the grid of twelve scrolls").toBeLessThanOrEqual(0);
    }
  });

  it("draws a table holding two games and one to free in every theme, and in German and Arabic", async () => {
    const page = web.browser.page;
    await openHall(page, "clean", "en");
    await seed(page, {
      names: FOUR.names,
      states: { "Table 1": "idle", "Table 2": "countdown", "Table 3": "idle", "Table 4": "unlimited" },
    });
    // A second game on table 2, as a pull from a terminal that started it offline leaves it; table 3 left playing without one.
    await records(
      page,
      `const tables = await h.records.listTables(args.biz);
       const two = tables.find((t) => t.name === "Table 2");
       const three = tables.find((t) => t.name === "Table 3");
       const db = await h.store.openLocalStore();
       const started = new Date(Date.now() - 25 * 60000).toISOString();
       await db.execute(
         "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, is_unlimited, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 1, ?, ?)",
         [crypto.randomUUID(), args.biz, two.id, started, started, started]);
       await db.execute("UPDATE billiard_tables SET status = 'playing' WHERE id = ?", [three.id]);`,
      { biz: BIZ },
    );
    const looks = [...THEMES.map((theme) => [theme, "en"]), ["clean", "de"], ["dark", "ar"]] as const;
    for (const [theme, locale] of looks) {
      await openHall(page, theme, locale);
      await page.waitForSelector('[data-testid="games-mark"]');
      expect(await page.locator('[data-testid="open-game"]').count()).toBe(2);
      expect(await page.locator('[data-testid="free-table"]').count()).toBe(1);
      // Nothing of the two-game card runs out of it.
      const spill = await page
        .locator('article[data-games="2"]')
        .evaluate((card) =>
          [...card.querySelectorAll(".vb-table-card__sub, .vb-table-card__games *")]
            .filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow === "visible")
            .map((el) => `${el.className}:${el.scrollWidth}>${el.clientWidth}`),
        );
      expect(spill).toEqual([]);
      await shot(page, `hall-two-games-${locale}-${theme}`);
    }
  });

  it("opens the start, end and table-settings dialogs in English and Russian", async () => {
    const page = web.browser.page;
    await openHall(page, "clean", "en");
    await seed(page, {
      names: FOUR.names.concat(Array.from({ length: 8 }, (_, i) => `Table ${i + 5}`)),
      states: FOUR.states,
    });
    for (const locale of ["en", "ru"]) {
      for (const theme of ["clean", "dark"]) {
        await openHall(page, theme, locale);
        const idle = page.locator('[data-testid="table-card"]').nth(0);
        await idle.locator(".vb-table-card__actions .vb-btn").first().click();
        await page.waitForSelector(".vb-dialog");
        await shot(page, `dialog-start-${locale}-${theme}`);
        await page.keyboard.press("Escape");

        const playing = page.locator(".vb-table-card--playing").first();
        await playing.locator(".vb-table-card__end").click();
        await page.waitForSelector(".vb-dialog");
        await shot(page, `dialog-end-${locale}-${theme}`);
        await page.keyboard.press("Escape");

        await playing.locator(".vb-table-card__tools .vb-card-icon-btn").last().click();
        await page.waitForSelector(".vb-dialog");
        await shot(page, `dialog-settings-${locale}-${theme}`);
        await page.keyboard.press("Escape");
      }
    }
  });
});

describe("accessibility", () => {
  it("finds no serious or critical WCAG 2.1 AA problem on the hall and its dialogs in any theme", async () => {
    const page = web.browser.page;
    await openHall(page, "clean", "en");
    await seed(page, TWELVE);
    const findings: string[] = [];
    const dialog = async (name: string, open: () => Promise<void>, where: string) => {
      await open();
      await page.waitForSelector(".vb-dialog");
      findings.push(...(await axeFindings(page, `${where} ${name}`)));
      await page.keyboard.press("Escape");
      await page.waitForSelector(".vb-dialog", { state: "detached" });
    };
    for (const theme of THEMES) {
      await openHall(page, theme, "en");
      await page.waitForSelector('[data-testid="table-card"]');
      // The toasts fade in; measured once they stand still.
      await page.waitForTimeout(300);
      findings.push(...(await axeFindings(page, `${theme} hall`)));
      const idle = page.locator(".vb-table-card--idle").first();
      const playing = page.locator(".vb-table-card--playing").first();
      await dialog("start", () => idle.getByRole("button", { name: "Start" }).click(), theme);
      await dialog("end", () => playing.getByRole("button", { name: "End" }).click(), theme);
      await dialog("transfer", () => playing.getByRole("button", { name: "Transfer to another table" }).click(), theme);
      await dialog("settings", () => playing.getByRole("button", { name: "Table settings" }).click(), theme);
      await dialog("new table", () => page.getByRole("button", { name: "+ Table" }).click(), theme);
      await page.getByRole("tab", { name: "Hall settings" }).click();
      findings.push(...(await axeFindings(page, `${theme} tariffs`)));
    }
    expect(findings).toEqual([]);
  });
});
