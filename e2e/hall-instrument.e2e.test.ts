// A busy evening's hall in the real desktop program under Xvfb, signed in offline:
// eleven tables, eight games (fixed, in their last minutes, overrun, open-ended), a
// booking coming up and a reserved table, written through the page's own record
// operations. One program start; the window is resized and the theme and language
// switched within it. Screenshots at 1024×720, 1440×900 and 1920×1080 in every theme,
// in Russian, Arabic and German, and of each dialog of the hall. Measured, not only pictured:
// every card fits the small window, no name or button text is cut, no notification covers a button,
// the time-up alert fires once per expiry across a visit to the settings screen.
import { By, type WebElement } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { find, inPage } from "./lib/account";
import { AUTH_STORAGE_KEY, accountRecordText } from "./lib/account-record.mjs";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { freePort, waitUntil } from "./lib/proc";
import en from "../ui/shell/locales/en";

const BIZ = "5d0e7f4a-2b1c-4e9d-8a3f-6c7b8d9e0f12";
const THEMES = ["clean", "dark", "soft", "bold", "glass"] as const;
const SIZES = [
  [1024, 720],
  [1440, 900],
  [1920, 1080],
] as const;

/** Eleven tables: long names with their number at the end, as halls name them. */
const TABLES: readonly (readonly [string, string])[] = [
  ["Pool 1", "pool"],
  ["Pool 2", "pool"],
  ["Pool 3", "pool"],
  ["Russian Pyramid 4", "russian"],
  ["Russian Pyramid 5", "russian"],
  ["Russian Pyramid 7 (12ft)", "russian"],
  ["Snooker 8", "snooker"],
  ["Snooker 9", "snooker"],
  ["Carom 10", "carom"],
  ["VIP Lounge 11", "vip"],
  ["Table 12", "standard"],
];
/** The games whose time is up when the hall opens. */
const OVERRUN = ["Russian Pyramid 4", "Snooker 9"];

let harness: DesktopHarness;
let app: DesktopApp;

beforeAll(async () => {
  harness = await DesktopHarness.start({ screen: "1920x1080x24" });
  app = await harness.launch();
  expect(await app.waitForDatabase()).toBe("ready");
  const closedPort = await freePort();
  await app.script(
    `localStorage.setItem("velmor-billiard-server", arguments[0]);
     localStorage.setItem(arguments[1], arguments[2]);`,
    `http://127.0.0.1:${closedPort}/api/v1`,
    AUTH_STORAGE_KEY,
    accountRecordText({ businessId: BIZ, deviceId: "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" }),
  );
  await inPage(app, SEED, { biz: BIZ, tables: TABLES });
}, 120000);

afterAll(async () => {
  await harness?.stop();
});

// Minutes relative to now; a game's start is moved back after it is written, as if it had begun then.
const SEED = `
  const r = h.records;
  const biz = args.biz;
  for (const [i, [name, type]] of args.tables.entries()) await r.createTable({ businessId: biz, name, type, sortOrder: i });
  // Every table but the last has its light on a relay; the last has none.
  for (const t of (await r.listTables(biz)).filter((t) => t.name !== "Table 12"))
    await r.updateTable(t.id, { lightDriver: "mqtt", lightConfig: JSON.stringify({ broker: "127.0.0.1", topic: "hall/" + t.name }) });
  await r.upsertTariff({ businessId: biz, name: "Half hour", durationMinutes: 30, price: 1000, sortOrder: 0 });
  await r.upsertTariff({ businessId: biz, name: "Hour", durationMinutes: 60, price: 1800, sortOrder: 1 });
  await r.upsertTariff({ businessId: biz, name: "Evening", durationMinutes: 120, price: 3200, sortOrder: 2 });
  const tariffs = await r.listTariffs(biz);
  const tariff = (m) => tariffs.find((t) => t.durationMinutes === m);
  const tables = await r.listTables(biz);
  const id = (n) => tables.find((t) => t.name === n).id;
  const at = (min) => new Date(Date.now() + min * 60000).toISOString();
  const db = await h.store.openLocalStore();
  const game = async (name, { minutes, endIn, ago, note, calc }) => {
    const sid = await r.startSession({
      businessId: biz, tableId: id(name), tariffId: minutes ? tariff(minutes).id : calc ? tariff(calc).id : null,
      scheduledEndAt: minutes ? at(endIn) : null, isUnlimited: !minutes, note, plannedMinutes: minutes || undefined,
    });
    if (ago) await db.execute("UPDATE billiard_sessions SET started_at = ? WHERE id = ?", [at(-ago), sid]);
    await r.updateTable(id(name), { lightIsOn: true });
  };
  await game("Pool 1", { minutes: 120, endIn: 120, ago: 0, note: "Daniyar" });
  await game("Pool 2", { minutes: 60, endIn: 42, ago: 18, note: "Aigerim" });
  await game("Pool 3", { minutes: 30, endIn: 3, ago: 27 });
  await game("Russian Pyramid 4", { minutes: 60, endIn: -12.7, ago: 72.7, note: "Marat and friends" });
  await game("Russian Pyramid 5", { calc: 60, ago: 95, note: "Yerlan" });
  await game("Russian Pyramid 7 (12ft)", { ago: 20 });
  await game("Snooker 8", { minutes: 30, endIn: 18, ago: 12, note: "Timur" });
  await game("Snooker 9", { minutes: 60, endIn: -0.5, ago: 60.5 });
  await r.createReservation({ businessId: biz, tableId: id("Carom 10"), clientName: "Aigerim", clientPhone: "+7 701 000 00 00",
    reservedFrom: at(40), reservedUntil: at(100), tariffId: tariff(60).id, status: "confirmed" });
  await r.createReservation({ businessId: biz, tableId: id("VIP Lounge 11"), clientName: "Bolat",
    reservedFrom: at(10), reservedUntil: at(130), tariffId: null, status: "pending" });
  await r.updateTable(id("VIP Lounge 11"), { status: "reserved" });
`;

async function resize(width: number, height: number): Promise<void> {
  await app.driver.manage().window().setRect({ width, height });
  // Without a window manager the window is exactly the page; the page is what must measure.
  const inner = await app.script<[number, number]>("return [innerWidth, innerHeight];");
  if (inner[0] !== width || inner[1] !== height) {
    await app.driver
      .manage()
      .window()
      .setRect({ width: 2 * width - inner[0], height: 2 * height - inner[1] });
  }
  await waitUntil(
    async () =>
      (await app.script<boolean>(
        "return innerWidth === arguments[0] && innerHeight === arguments[1];",
        width,
        height,
      )) || undefined,
    { what: `a ${width}×${height} window` },
  );
}

/** Stores the look and loads the page again; resolves once the eleven cards stand. */
async function openHall(theme: string, locale: string): Promise<void> {
  await app.script(
    `localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: arguments[0], followSystemTheme: false, locale: arguments[1] } }));
     window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);`,
    theme,
    locale,
  );
  await waitUntil(
    async () =>
      (await app.script<boolean>(
        "return !window.__velmorOldPage && document.querySelectorAll('[data-testid=table-card]').length === 11;",
      )) || undefined,
    { timeoutMs: 60000, what: "the hall with its eleven cards" },
  );
  await installExpiryRecorder();
}

/** Keeps, for the page's life, the id of every time-up notification that was ever shown. */
async function installExpiryRecorder(): Promise<void> {
  await app.script(`
    if (window.__expiryToasts) return;
    const seen = (window.__expiryToasts = {});
    const look = () => {
      for (const el of document.querySelectorAll(".vb-toast--warning")) {
        const text = el.querySelector(".vb-toast__message")?.textContent ?? "";
        (seen[text] ??= new Set()).add(el.dataset.toastId);
      }
    };
    look();
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true });`);
}

async function expiryToasts(): Promise<Record<string, number>> {
  return app.script<Record<string, number>>(
    "return Object.fromEntries(Object.entries(window.__expiryToasts ?? {}).map(([k, v]) => [k, v.size]));",
  );
}

async function shot(name: string): Promise<void> {
  // Dialogs and notifications fade in; pictured once they stand.
  await new Promise((r) => setTimeout(r, 350));
  await app.screenshot(`instrument-${name}`);
}

interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}
interface Measures {
  viewport: [number, number];
  cards: { name: string; rect: Rect }[];
  cutNames: string[];
  cutLabels: string[];
  covered: string[];
  pageScroll: number;
}

/** What the operator would see wrong: cards outside the window, cut names, notifications over buttons. */
function measure(): Promise<Measures> {
  return app.script<Measures>(`
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
    const cards = [...document.querySelectorAll("[data-testid=table-card]")].map((el) => ({
      name: el.querySelector(".vb-table-card__name").textContent, rect: box(el) }));
    const cutNames = [...document.querySelectorAll(".vb-table-card__name")]
      .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
      .map((el) => el.textContent + " " + el.scrollWidth + "/" + el.clientWidth + "×" + el.scrollHeight + "/" + el.clientHeight);
    const cutLabels = [...document.querySelectorAll("[data-testid=table-card] .vb-btn")]
      .filter((b) => b.offsetParent !== null && (b.scrollWidth > b.clientWidth + 1 ||
        [...b.querySelectorAll(".vb-btn__label")].some((l) => l.scrollWidth > l.clientWidth + 1)))
      .map((b) => b.closest("[data-testid=table-card]").querySelector(".vb-table-card__name").textContent + ": " + b.textContent);
    const toasts = [...document.querySelectorAll(".vb-toast")].map(box);
    const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const covered = [...document.querySelectorAll("button")]
      .filter((b) => !b.closest(".vb-toasts") && b.offsetParent !== null)
      .filter((b) => toasts.some((t) => overlap(t, box(b))))
      .map((b) => (b.closest("[data-testid=table-card]")?.querySelector(".vb-table-card__name")?.textContent ?? "") + ": " + (b.getAttribute("aria-label") || b.textContent));
    const content = document.querySelector(".vb-page__content");
    return { viewport: [innerWidth, innerHeight], cards, cutNames, cutLabels, covered,
      pageScroll: content ? content.scrollHeight - content.clientHeight : -1 };
  `);
}

const card = (name: string) => `//article[@data-testid="table-card"][.//h3[normalize-space()='${name}']]`;

async function inCard(name: string, css: string): Promise<WebElement> {
  const el = await waitUntil(async () => (await app.driver.findElements(By.xpath(card(name))))[0], {
    what: `the card of ${name}`,
  });
  return waitUntil(async () => (await el.findElements(By.css(css)))[0], { what: `${css} on ${name}` });
}

async function closeDialog(): Promise<void> {
  await (await find(app, ".vb-dialog")).sendKeys("\uE00C");
  await waitUntil(async () => ((await app.driver.findElements(By.css(".vb-dialog"))).length === 0 ? true : undefined), {
    what: "the dialog to close",
  });
}

describe("the hall as an instrument", () => {
  it("fits eleven tables at 1024×720 with whole names, keeps notifications off the buttons and alerts once per expiry", async () => {
    await resize(1024, 720);
    await openHall("clean", "en");
    // The two overrun games alert once each on this first visit.
    await waitUntil(async () => (Object.keys(await expiryToasts()).length === 2 ? true : undefined), {
      what: "the two time-up alerts",
    });
    const m = await measure();
    await shot("1024-clean-en");
    const outside = m.cards.filter(
      (c) => c.rect.bottom > m.viewport[1] || c.rect.right > m.viewport[0] || c.rect.top < 0,
    );
    expect(outside.map((c) => `${c.name} ${JSON.stringify(c.rect)}`)).toEqual([]);
    expect(m.pageScroll).toBeLessThanOrEqual(0);
    expect(m.cutNames).toEqual([]);
    expect(m.covered).toEqual([]);

    // To the settings screen and back: the same expiries do not alert again.
    await (await find(app, `.vb-header button[aria-label="${en["settings.title"]}"]`)).click();
    await find(app, `button[aria-label="${en["common.back"]}"]`).then((b) => b.click());
    await find(app, '[data-testid="table-card"]');
    await new Promise((r) => setTimeout(r, 2500));
    const alerts = await expiryToasts();
    expect(alerts).toEqual(Object.fromEntries(OVERRUN.map((n) => [`${n} — time is up!`, 1])));

    // An extension gives the game a new end: that one alerts again when it runs out.
    // (Not waited for here; the unit tests cover the rule.)
  });

  it("pictures the hall at three sizes in every theme, and in Russian, Arabic and German", async () => {
    for (const [width, height] of SIZES) {
      await resize(width, height);
      for (const theme of THEMES) {
        await openHall(theme, "en");
        const m = await measure();
        await shot(`${width}-${theme}-en`);
        expect(m.cutNames, `${width}×${height} ${theme}`).toEqual([]);
        expect(m.cutLabels, `${width}×${height} ${theme}`).toEqual([]);
        expect(m.covered, `${width}×${height} ${theme}`).toEqual([]);
      }
    }
    await resize(1024, 720);
    for (const [theme, locale] of [
      ["clean", "ru"],
      ["dark", "ar"],
      ["clean", "de"],
    ] as const) {
      await openHall(theme, locale);
      const m = await measure();
      await shot(`1024-${theme}-${locale}`);
      expect(m.cutNames, locale).toEqual([]);
      expect(m.cutLabels, locale).toEqual([]);
      expect(m.covered, locale).toEqual([]);
      expect(
        m.cards.filter((c) => c.rect.bottom > m.viewport[1]).map((c) => c.name),
        locale,
      ).toEqual([]);
      // A Latin name or note cut short in a right-to-left page loses its end, never its start.
      const directions = await app.script<string[]>(
        "return [...document.querySelectorAll('.vb-game__note, .vb-table-card__name bdi')].map((el) => getComputedStyle(el).direction);",
      );
      expect(new Set(directions), locale).toEqual(new Set(["ltr"]));
    }
  });

  it("pictures each dialog of the hall", async () => {
    await resize(1024, 720);
    await openHall("clean", "en");
    await (await inCard("Table 12", ".vb-table-card__primary")).click();
    await find(app, ".vb-dialog");
    await shot("dialog-start");
    await closeDialog();

    // Carom 10 is booked in 40 minutes: its start dialog warns with the booking's name and time.
    await (await inCard("Carom 10", ".vb-table-card__primary")).click();
    const clash = await find(app, '[data-testid="start-booking-clash"]');
    expect(await clash.getText()).toMatch(/^Booked at .+ for Aigerim: /);
    expect(await (await find(app, '[data-testid="start-confirm"]')).getText()).toMatch(/^▶ Start anyway — /);
    await shot("dialog-start-booked-soon");
    await closeDialog();

    await (await inCard("Pool 2", ".vb-table-card__end")).click();
    await find(app, ".vb-dialog");
    await shot("dialog-end");
    await closeDialog();

    await (await inCard("Pool 2", `button[aria-label="${en["billiard.tableCard.transfer"]}"]`)).click();
    await find(app, ".vb-dialog");
    await shot("dialog-transfer");
    await closeDialog();

    await (await inCard("Table 12", ".vb-table-card__actions .vb-btn:not(.vb-table-card__primary)")).click();
    await find(app, '[data-testid="reservation-form"]');
    await shot("dialog-booking");
    await closeDialog();

    // A booking made from the reservations tab starts on a free table, not on the first (playing) one.
    await (await find(app, "#vb-hall-tab-reservations")).click();
    await (await find(app, ".vb-page__actions .vb-btn")).click();
    const form = await find(app, '[data-testid="reservation-form"]');
    const chosen = await app.script<string>(
      "const s = arguments[0].querySelector('select[name=tableId]'); return s.options[s.selectedIndex].text;",
      form,
    );
    expect(chosen).toMatch(/^Carom 10/);
    await shot("dialog-booking-new");
    await closeDialog();
  });

  it("keeps a table holding two open games near the height of the others", async () => {
    // A second game on Pool 3, as a pull from a terminal that started it offline leaves it.
    await inPage(
      app,
      `const pool = (await h.records.listTables(args.biz)).find((t) => t.name === "Pool 3");
       const db = await h.store.openLocalStore();
       const started = new Date(Date.now() - 25 * 60000).toISOString();
       await db.execute(
         "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, is_unlimited, note, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 1, ?, ?, ?)",
         [crypto.randomUUID(), args.biz, pool.id, started, "Second terminal", started, started]);`,
      { biz: BIZ },
    );
    for (const [width, height] of [
      [1024, 720],
      [1440, 900],
    ] as const) {
      await resize(width, height);
      await openHall("clean", "en");
      await find(app, '[data-testid="games-mark"]');
      const heights = await app.script<{ two: number; others: number[] }>(`
        const cards = [...document.querySelectorAll(".vb-table-card--playing")];
        // a card's own height: what its content needs, not the row it stands in
        const need = (el) => { const was = el.style.height; el.style.alignSelf = "start"; const h = el.getBoundingClientRect().height; el.style.alignSelf = ""; return h; };
        return { two: need(cards.find((c) => c.dataset.games === "2")), others: cards.filter((c) => c.dataset.games === "1").map(need) };`);
      await shot(`two-games-${width}`);
      const m = await measure();
      expect(
        m.cards.filter((c) => c.rect.bottom > m.viewport[1]).map((c) => c.name),
        `${width}×${height}: cards below the window`,
      ).toEqual([]);
      const tallest = Math.max(...heights.others);
      expect(heights.two, `${width}×${height}: ${JSON.stringify(heights)}`).toBeLessThanOrEqual(tallest * 1.25);
    }
  });
});
