// The hall page in the real desktop program under Xvfb: signed in offline, four
// tables in four states written through the page's record operations, the playing
// card's countdown moving on, and a screenshot of what WebKit draws.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { find, inPage } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { freePort, waitUntil } from "./lib/proc";
import { AUTH_STORAGE_KEY, accountRecordText } from "./lib/account-record.mjs";

const BIZ = "7d1e5b1c-2f0a-4c7e-9b7a-3e2f1d0c9b8a";

let harness: DesktopHarness;
let app: DesktopApp | undefined;

beforeAll(async () => {
  harness = await DesktopHarness.start();
});

afterAll(async () => {
  await harness?.stop();
});

describe("desktop hall", () => {
  it("shows the tables with a running countdown", async () => {
    app = await harness.launch();
    expect(await app.waitForDatabase()).toBe("ready");
    const closedPort = await freePort();
    // A held refresh token and a cloud that does not answer: the hall opens offline.
    await app.script(
      `localStorage.setItem("velmor-billiard-server", arguments[0]);
       localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: "dark", followSystemTheme: false, locale: "en" } }));
       localStorage.setItem(arguments[1], arguments[2]);`,
      `http://127.0.0.1:${closedPort}/api/v1`,
      AUTH_STORAGE_KEY,
      accountRecordText({ businessId: BIZ, deviceId: "0f8fad5b-d9cb-469f-a165-70867728950e" }),
    );
    await inPage(
      app,
      `const r = h.records;
       const biz = args.biz;
       for (const [i, name] of ["Table 1", "Table 2", "Table 3", "Table 4"].entries())
         await r.createTable({ businessId: biz, name, type: ["pool", "russian", "snooker", "standard"][i], sortOrder: i });
       await r.upsertTariff({ businessId: biz, name: "1 h", durationMinutes: 60, price: 1800, sortOrder: 0 });
       const [tariff] = await r.listTariffs(biz);
       const t = await r.listTables(biz);
       const at = (min) => new Date(Date.now() + min * 60000).toISOString();
       await r.startSession({ businessId: biz, tableId: t[1].id, tariffId: tariff.id, scheduledEndAt: at(42), isUnlimited: false });
       await r.startSession({ businessId: biz, tableId: t[2].id, tariffId: tariff.id, scheduledEndAt: at(-3), isUnlimited: false });
       await r.updateTable(t[3].id, { status: "maintenance" });`,
      { biz: BIZ },
    );
    await app.script("setTimeout(() => location.reload(), 0);");
    await find(app, ".vb-table-card--playing", 60000);
    expect(await app.script<number>('return document.querySelectorAll("[data-testid=table-card]").length;')).toBe(4);

    const clock = () =>
      app!.script<string>(
        'return document.querySelector(".vb-table-card--playing [data-testid=session-clock]").textContent;',
      );
    const first = await clock();
    expect(first).toMatch(/^4[12]:\d\d$/);
    await waitUntil(async () => ((await clock()) !== first ? true : undefined), {
      timeoutMs: 5000,
      what: "the countdown to move",
    });
    // The overdue card alerts once: its warning is on screen.
    await waitUntil(
      async () =>
        (await app!.script<string>("return document.body.innerText;")).includes("Table 3 — time is up!")
          ? true
          : undefined,
      { timeoutMs: 10000, what: "the time-up warning" },
    );
    await app.screenshot("hall-desktop-dark");
  });
});
