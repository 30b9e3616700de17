// Bookings, history, analytics and the CSV export in the real desktop program
// under Xvfb, signed in offline: a booking and an overlapping one, confirm and
// arrive into the prefilled start dialog, a game played and paid by card, the
// history and the 7-day analytics, and the export through the real GTK save
// dialog, answered with xdotool, checked byte for byte.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, type WebElement } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { find, inPage, selectRows } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { freePort, waitUntil } from "./lib/proc";
import { AUTH_STORAGE_KEY, accountRecordText } from "./lib/account-record.mjs";

const BIZ = "3b9f7c2e-5a1d-4e8b-9c6f-1a2b3c4d5e6f";

let harness: DesktopHarness;
let app: DesktopApp;
let documents: string;

beforeAll(async () => {
  harness = await DesktopHarness.start();
  // The save dialog opens in the user's documents folder, which XDG_CONFIG_HOME names.
  documents = harness.scratchDir("documents");
  writeFileSync(join(harness.xdg.config, "user-dirs.dirs"), `XDG_DOCUMENTS_DIR="${documents}"\n`);
});

afterAll(async () => {
  await harness?.stop();
});

const xpath = (app: DesktopApp, path: string, timeoutMs = 30000): Promise<WebElement> =>
  waitUntil(async () => (await app.driver.findElements(By.xpath(path)))[0], { timeoutMs, what: path });

/** A button by its visible text inside the element `scope` (an XPath). */
const button = (scope: string, text: string) => `${scope}//button[normalize-space(.)='${text}']`;
const card = (name: string) => `//article[starts-with(@aria-label,'${name} — ')]`;
const reservationRow = (client: string) => `//li[@data-testid='reservation-row'][.//span[text()='${client}']]`;

async function typeInto(app: DesktopApp, css: string, text: string): Promise<void> {
  await (await find(app, css)).sendKeys(text);
}

async function dialogClosed(app: DesktopApp): Promise<void> {
  await waitUntil(async () => ((await app.driver.findElements(By.css(".vb-dialog"))).length === 0 ? true : undefined), {
    what: "the dialog to close",
  });
}

// textContent, not WebDriver's text, which turns the money format's no-break spaces into plain ones.
const text = async (app: DesktopApp, css: string) =>
  (await app.script<string>("return arguments[0].textContent;", await find(app, css))).trim();

function xdotool(...args: string[]): string {
  return execFileSync("xdotool", args, {
    env: { ...process.env, DISPLAY: harness.display.display },
    encoding: "utf8",
  }).trim();
}

describe("desktop bookings", () => {
  it("books, arrives into a game, lists it in history and analytics and exports it through the save dialog", async () => {
    app = await harness.launch();
    expect(await app.waitForDatabase()).toBe("ready");
    const closedPort = await freePort();
    await app.script(
      `localStorage.setItem("velmor-billiard-server", arguments[0]);
       localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: "clean", followSystemTheme: false, locale: "en" } }));
       localStorage.setItem(arguments[1], arguments[2]);`,
      `http://127.0.0.1:${closedPort}/api/v1`,
      AUTH_STORAGE_KEY,
      accountRecordText({ businessId: BIZ, deviceId: "1e8fad5b-d9cb-469f-a165-70867728950f" }),
    );
    await inPage(
      app,
      `const r = h.records;
       await r.createTable({ businessId: args.biz, name: "Table 1", type: "pool", sortOrder: 0 });
       await r.createTable({ businessId: args.biz, name: "Table 2", type: "russian", sortOrder: 1 });
       await r.upsertTariff({ businessId: args.biz, name: "Half hour", durationMinutes: 30, price: 1000, sortOrder: 0 });
       await r.upsertTariff({ businessId: args.biz, name: "Hour", durationMinutes: 60, price: 1800, sortOrder: 1 });`,
      { biz: BIZ },
    );
    await app.script("setTimeout(() => location.reload(), 0);");
    await xpath(app, card("Table 2"), 60000);

    // A booking for the idle Table 1, from its card.
    await (await xpath(app, button(card("Table 1"), "Reserve"))).click();
    await find(app, '[data-testid="reservation-form"]');
    await typeInto(app, 'input[name="clientName"]', "Aida");
    await (await xpath(app, "//select[@name='tariffId']/option[text()='Hour']")).click();
    await typeInto(app, 'input[name="note"]', "by the window");
    await (await find(app, '[data-testid="reservation-save"]')).click();
    await dialogClosed(app);

    // A second one over the same hours: warned with the first client's name, saved all the same.
    await (await find(app, "#vb-hall-tab-reservations")).click();
    await (await xpath(app, reservationRow("Aida"))).isDisplayed();
    await (await xpath(app, button("//header", "+ Reservation"))).click();
    await typeInto(app, 'input[name="clientName"]', "Bolat");
    expect(await text(app, '[data-testid="reservation-overlap"]')).toBe(
      "This table already has an overlapping booking (Aida)",
    );
    await (await find(app, '[data-testid="reservation-save"]')).click();
    await dialogClosed(app);
    await xpath(app, reservationRow("Bolat"));

    // Confirm, then arrive: the start dialog opens on the tables tab with the tariff and note filled.
    await (await xpath(app, button(reservationRow("Aida"), "Confirm"))).click();
    await (await xpath(app, button(reservationRow("Aida"), "✓ Arrived"))).click();
    await find(app, '[data-testid="start-confirm"]');
    expect(await text(app, ".vb-dialog__title")).toBe("Start Game — Table 1");
    expect(
      await app.script<boolean>(
        "return document.querySelector('.vb-choice--checked .vb-choice__detail')?.textContent === 'Hour';",
      ),
    ).toBe(true);
    expect(await app.script<string>("return document.querySelector('.vb-dialog input:not([type=radio])').value;")).toBe(
      "Aida — by the window",
    );
    expect(await app.script<string>("return document.querySelector('[aria-selected=true]').id;")).toBe(
      "vb-hall-tab-tables",
    );
    expect(await text(app, '[data-testid="stat-upcoming"] dd')).toBe("2");

    await (await find(app, '[data-testid="start-confirm"]')).click();
    await dialogClosed(app);
    expect(await text(app, '[data-testid="stat-active"] dd')).toBe("1");

    // The game is paid by card at the tariff's price.
    await (await xpath(app, button(card("Table 1"), "End"))).click();
    await (await xpath(app, "//input[@name='payment'][@value='card']/..")).click();
    await (await find(app, '[data-testid="end-confirm"]')).click();
    await dialogClosed(app);
    const [game] = await selectRows<{ started_at: string; duration_minutes: number; bill: string | null }>(
      app,
      "SELECT started_at, duration_minutes, bill FROM billiard_sessions WHERE ended_at IS NOT NULL",
    );
    const money = await app.script<string>(
      "return new Intl.NumberFormat('ru-RU', { style: 'currency', currency: 'KZT', minimumFractionDigits: 0, maximumFractionDigits: 0 }).format(1800);",
    );
    await waitUntil(async () => ((await text(app, '[data-testid="stat-revenue"] dd')) === money ? true : undefined), {
      what: "today's revenue",
    });

    // History: the one game with its amount and payment.
    await (await find(app, "#vb-hall-tab-history")).click();
    const row = await find(app, '[data-testid="history-row"]');
    const cells = await app.script<string[]>(
      "return [...arguments[0].querySelectorAll('td')].map((td) => td.textContent);",
      row,
    );
    // After the note, the row's own button opens the game's bill.
    expect(cells.slice(1)).toEqual([
      "Table 1",
      `${game!.duration_minutes} min`,
      money,
      "Card",
      "Aida — by the window",
      "Bill",
    ]);
    expect(await text(app, '[data-testid="history-count"]')).toBe("1 session");
    expect(await text(app, '[data-testid="history-total"]')).toBe(`Total: ${money}`);

    // Analytics for 7 days: one bar, the revenue.
    await (await find(app, "#vb-hall-tab-analytics")).click();
    await (await find(app, '[data-testid="analytics-period-7"]')).click();
    await find(app, '[data-testid="daily-bar"]');
    expect(await app.script<number>("return document.querySelectorAll('[data-testid=daily-bar]').length;")).toBe(1);
    expect(await text(app, '[data-testid="analytics-revenue"] .vb-analytics__card-value')).toBe(money);
    expect(await app.script<string>("return document.querySelector('.vb-chart__bar').dataset.height;")).toBe("100");

    // The export: the real save dialog, opened in the documents folder with the suggested name, accepted with Enter.
    await (await find(app, "#vb-hall-tab-history")).click();
    await (await find(app, '[data-testid="history-export"]')).click();
    const dialog = await waitUntil(
      async () => xdotool("search", "--sync", "--onlyvisible", "--name", "^Export CSV$").split("\n")[0] || undefined,
      {
        what: "the save dialog",
      },
    );
    const today = await app.script<string>("return new Date().toISOString().slice(0, 10);");
    const saved = join(documents, `billiard-history-${today}.csv`);
    await waitUntil(
      async () => {
        if (existsSync(saved)) return true;
        xdotool("windowfocus", "--sync", dialog);
        xdotool("key", "--clearmodifiers", "Return");
        return undefined;
      },
      { timeoutMs: 20000, what: `the file ${saved}` },
    );
    await app.waitForText(`File saved: ${saved}`);
    // The start in ISO 8601 local time, as the program's clock zone reads it.
    const local = await app.script<string>(
      "const d = new Date(arguments[0]); const p = (n) => String(n).padStart(2, '0');" +
        "return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;",
      game!.started_at,
    );
    // The bill kept with the game, split into play, extensions and overtime after the note.
    const kept = game!.bill
      ? (JSON.parse(String(game!.bill)) as { factor: number; lines: { kind: string; amount: number }[] })
      : null;
    const part = (kinds: string[]) =>
      kept ? kept.lines.filter((l) => kinds.includes(l.kind)).reduce((a, l) => a + l.amount, 0) / kept.factor : "";
    const expected =
      "\uFEFFDate,Table,Duration,Amount,Payment,Note,Play,Extensions,Overtime,Bar\n" +
      `${/[",\n]/.test(local) ? `"${local}"` : local},Table 1,${game!.duration_minutes},1800,Card,Aida — by the window,` +
      // No bar items with this game: the last column is empty.
      `${part(["play", "rounding", "minimum"])},${part(["extension"])},${part(["overtime"])},`;
    expect(readFileSync(saved)).toEqual(Buffer.from(expected, "utf8"));
    await app.screenshot("bookings-desktop-history");
  });
});
