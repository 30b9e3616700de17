// Screenshots of the till and the trail for a person to judge: the web build in Chromium,
// signed in offline, with a shift taking cash, card and account payments, a refund and an
// amount lowered with a manager's approval. The shift control, the close with its count, the
// Z report on screen and as printed, the Shifts and Audit tabs, in two themes and in English
// and Arabic (right to left), in e2e/artifacts/.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifactsDir } from "./lib/proc";
import { offlineAccount, openHallOffline, openWebPage, type WebPage } from "./lib/web";

const BIZ = "5d2e8f1a-3c4b-4d6e-9f7a-1b2c3d4e5f60";
const CASES = [
  ["en", "clean"],
  ["en", "dark"],
  ["ar", "soft"],
] as const;

let web: WebPage;

beforeAll(async () => {
  web = await openWebPage("velmor-chromium-shifts-", { width: 1366, height: 768 });
});

afterAll(async () => {
  await web?.close();
});

const ACCOUNT = offlineAccount({
  businessId: BIZ,
  // One terminal throughout: its shift is the one this terminal opened.
  deviceId: "0b7c9d2e-4f6a-4b8c-9d1e-2f3a4b5c6d7e",
  user: { id: "u-aigerim", name: "Aigerim", email: "owner@example.test" },
});

async function openHall(page: Page, theme: string, locale: string): Promise<void> {
  await openHallOffline(page, web.server.appUrl, ACCOUNT, { theme, locale }, { stay: true });
  await run(page, `h.operator.setOperator({ userId: "u-aigerim", name: "Aigerim", role: "owner" });`);
}

async function run(page: Page, body: string) {
  return page.evaluate(
    async ({ body, args }) => {
      const hooks = await (window as unknown as { __velmorAutomation: Promise<unknown> }).__velmorAutomation;
      const fn = new Function("h", "args", `return (async () => { ${body} })();`) as (
        h: unknown,
        a: unknown,
      ) => Promise<unknown>;
      return fn(hooks, args);
    },
    { body, args: { biz: BIZ } },
  );
}

// A shift on this terminal with games paid by cash, card and account, a refund, and an
// amount an operator lowered with the manager's approval.
const SEED = `
  const r = h.records;
  const biz = args.biz;
  if ((await r.listTables(biz)).length > 0) return;
  for (const [i, name] of ["Table 1", "Table 2", "Snooker"].entries())
    await r.createTable({ businessId: biz, name, type: ["pool", "pool", "snooker"][i], sortOrder: i });
  const tables = await r.listTables(biz);
  await r.openShift(2000000, biz);
  const play = async (t, amount, paymentMethod, extra = {}) => {
    const id = await r.startSession({ businessId: biz, tableId: tables[t].id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
    await r.endSession(id, tables[t].id, { businessId: biz, tableName: tables[t].name, durationMinutes: 60, amount, paymentMethod, ...extra });
    return id;
  };
  h.operator.setOperator({ userId: "u-dana", name: "Dana", role: "operator" });
  await play(0, 3600, "cash");
  await play(1, 5400, "card");
  const refunded = await play(2, 2700, "cash");
  await play(0, 1800, "account");
  await r.withApproval({ userId: "u-marat", name: "Marat" }, () =>
    play(1, 3000, "cash", { suggestedAmount: 3600, note: "Regular, 10 minutes on the house" }));
  await r.withApproval({ userId: "u-marat", name: "Marat" }, () =>
    r.refundPayment(r.gameIncomeId(refunded), "Cue broke, game stopped"));
  h.operator.setOperator({ userId: "u-aigerim", name: "Aigerim", role: "owner" });
  await r.recordAudit({ action: "pinSwitch", after: { from: "Dana" } });
`;

describe("shift screens", () => {
  beforeAll(async () => {
    await openHall(web.browser.page, "clean", "en");
    await run(web.browser.page, SEED);
  });

  for (const [locale, theme] of CASES) {
    it(`draws the shift control, the close, the Z report and the owner's tabs (${locale}, ${theme})`, async () => {
      const page = web.browser.page;
      const shot = (name: string) =>
        page.screenshot({ path: join(artifactsDir(), `shifts-${name}-${locale}-${theme}.png`) });
      await openHall(page, theme, locale);
      await page.waitForSelector('[data-testid="shift-close"]');
      await shot("tables");

      await page.click('[data-testid="shift-close"]');
      await page.fill('[data-testid="shift-counted-cash"]', "31900");
      await page.waitForSelector('[data-testid="shift-variance"]');
      await shot("close");
      await page.keyboard.press("Escape");

      await page.click("#vb-hall-tab-audit");
      await page.waitForSelector('[data-testid="audit-row"]');
      expect(await page.locator('[data-testid="audit-approver"]').count()).toBe(2);
      await shot("audit");

      await page.click("#vb-hall-tab-shifts");
      await page.waitForSelector('[data-testid="shift-row"]');
      await shot("list");
    });
  }

  it("closes the shift with a count 100 short, keeps the report and prints the report alone", async () => {
    const page = web.browser.page;
    await openHall(page, "clean", "en");
    await page.click('[data-testid="shift-close"]');
    // Expected: 20 000 opening + 3 600 + 2 700 + 3 000 cash − 2 700 refunded = 26 600.
    await page.fill('[data-testid="shift-counted-cash"]', "26500");
    expect(await page.textContent('[data-testid="shift-variance"]')).toMatch(/-100/);
    await page.click('[data-testid="shift-close-confirm"]');
    await page.waitForSelector('[data-testid="z-report"]');
    expect(await page.textContent('[data-testid="z-variance"]')).toMatch(/-100/);
    await page.screenshot({ path: join(artifactsDir(), "shifts-zreport-en.png") });
    await page.emulateMedia({ media: "print" });
    await page.screenshot({ path: join(artifactsDir(), "shifts-zreport-print-en.png") });
    const pdf = await page.pdf({ path: join(artifactsDir(), "shifts-zreport-en.pdf") });
    expect(pdf.byteLength).toBeGreaterThan(1000);
    await page.emulateMedia({ media: "screen" });
  });
});
