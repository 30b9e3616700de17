// The Z report printed from the real desktop program: the web view ignores window.print(), so
// Print asks the host, which runs the system's print operation on the page. Under automation the
// host prints to the PDF file named by VELMOR_AUTOMATION_PRINT_TO instead of showing the dialog.
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { find, inPage } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { freePort, waitUntil } from "./lib/proc";
import { AUTH_STORAGE_KEY, accountRecordText } from "./lib/account-record.mjs";

const BIZ = "3c8e1f2a-6b4d-4e9f-8a7c-5d1b2e3f4a6b";
let harness: DesktopHarness;
let app: DesktopApp;

beforeAll(async () => {
  harness = await DesktopHarness.start();
});

afterAll(async () => {
  await harness?.stop();
});

describe("printing the Z report", () => {
  it("prints the closed shift's report through the host to a PDF", async () => {
    const pdf = join(harness.scratchDir("print"), "z-report.pdf");
    app = await harness.launch({ env: { VELMOR_AUTOMATION_PRINT_TO: pdf } });
    expect(await app.waitForDatabase()).toBe("ready");
    const closedPort = await freePort();
    await app.script(
      `localStorage.setItem("velmor-billiard-server", arguments[0]);
       localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: "clean", followSystemTheme: false, locale: "en" } }));
       localStorage.setItem(arguments[1], arguments[2]);`,
      `http://127.0.0.1:${closedPort}/api/v1`,
      AUTH_STORAGE_KEY,
      accountRecordText({ businessId: BIZ, deviceId: "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" }),
    );
    await app.script("setTimeout(() => location.reload(), 0);");
    await find(app, '[data-testid="shift-open"]', 60000);
    await inPage(
      app,
      `const r = h.records;
       const biz = args.biz;
       await r.createTable({ businessId: biz, name: "Table 1", type: "pool", sortOrder: 0 });
       const [t] = await r.listTables(biz);
       await r.openShift(500000, biz);
       const id = await r.startSession({ businessId: biz, tableId: t.id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
       await r.endSession(id, t.id, { businessId: biz, tableName: "Table 1", durationMinutes: 60, amount: 1800, paymentMethod: "cash" });`,
      { biz: BIZ },
    );
    await app.script("setTimeout(() => location.reload(), 0);");
    await (await find(app, '[data-testid="shift-close"]', 60000)).click();
    await (await find(app, '[data-testid="shift-counted-cash"]')).sendKeys("6700");
    await find(app, '[data-testid="shift-variance"]');
    await (await find(app, '[data-testid="shift-close-confirm"]')).click();
    await find(app, '[data-testid="z-report"]');
    await app.screenshot("shift-print-report");
    await (await find(app, '[data-testid="z-print"]')).click();
    await waitUntil(() => (existsSync(pdf) && statSync(pdf).size > 1000) || undefined, {
      timeoutMs: 30000,
      what: "the printed PDF",
    });
    expect(readFileSync(pdf).subarray(0, 5).toString()).toBe("%PDF-");
  }, 180000);
});
