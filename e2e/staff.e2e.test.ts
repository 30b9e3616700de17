// People at a hall with two copies of the real desktop program on a local velmor-cloud. The
// owner signs up on terminal A and sets a PIN there; the owner invites an operator on A's Staff
// section, and the cloud writes the code to its log; the operator accepts it on B's sign-in
// screen ("I have an invitation"), which signs B in, sets a PIN of their own and opens B's lock
// with it. On B the operator ends a game at another amount than the bill
// suggests: refused without a manager's PIN, allowed with the owner's, and the audit trail that
// reaches A names both people. The owner switches in on B by PIN, closes B's shift with a counted
// cash 100 short and sees the variance, and the audit screen lists the override with both people.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { By, type WebElement } from "selenium-webdriver";
import { type CloudProcess, startCloud } from "../tests/support/cloud-process.mjs";
import en from "../ui/shell/locales/en";
import ru from "../ui/shell/locales/ru";
import { find, findHall, inPage, pointAtCloud, selectRows, signUp, type Owner } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { waitUntil } from "./lib/proc";

const OWNER: Owner = { name: "Olga Owner", hall: "Corner Pocket", email: "olga@hall.test", password: "bank-shot-27" };
const OPERATOR = { name: "Pavel Counter", email: "pavel@hall.test", password: "break-and-run-9" };
const OWNER_PIN = "4821";
const OPERATOR_PIN = "7305";
const SETTLE_MS = 60000;

interface Device {
  name: string;
  harness: DesktopHarness;
  app: DesktopApp;
}

let cloud: CloudProcess;
let a: Device;
let b: Device;
let business: string;
let ownerId: string;
let operatorId: string;

async function openDevice(name: string): Promise<Device> {
  const harness = await DesktopHarness.start();
  try {
    const app = await harness.launch({ env: { VELMOR_WEB_CONSOLE: "1" } });
    expect(await app.waitForDatabase(60000)).toBe("ready");
    await pointAtCloud(app, cloud.baseUrl);
    return { name, harness, app };
  } catch (error) {
    await harness.stop();
    throw error;
  }
}

function logs(): string {
  return [a, b]
    .filter(Boolean)
    .map((d) => `--- device ${d.name} ---\n${d.app.log().slice(-4000)}`)
    .concat(`--- velmor-cloud ---\n${cloud?.log().slice(-4000) ?? ""}`)
    .join("\n");
}

async function withLogs<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw new Error(`${error instanceof Error ? error.message : String(error)}\n${logs()}`, { cause: error });
  }
}

/** A click that waits for the element to be enabled and retries past a toast lying over it. */
async function press(app: DesktopApp, target: WebElement): Promise<void> {
  await waitUntil(async () => (await target.isEnabled()) || undefined, { what: "an enabled control" });
  for (let attempt = 0; ; attempt++) {
    try {
      await target.click();
      return;
    } catch (error) {
      if (!(error instanceof Error && error.name === "ElementClickInterceptedError") || attempt >= 5) throw error;
      for (const close of await app.driver.findElements(By.css(".vb-toast__close")))
        await close.click().catch(() => undefined);
    }
  }
}

const tap = async (app: DesktopApp, css: string) => press(app, await find(app, css));

/** Chooses `userId` on the pad on screen and types `pin` on its keys. */
async function typePin(app: DesktopApp, userId: string, pin: string): Promise<void> {
  await tap(app, `[data-testid="pin-member-${userId}"]`);
  for (const d of pin) await tap(app, `[data-testid="pin-key-${d}"]`);
  await tap(app, '[data-testid="pin-ok"]');
}

async function setOwnPin(app: DesktopApp, pin: string): Promise<void> {
  await tap(app, `button[aria-label="${ru["settings.title"]}"]`);
  await (await find(app, '[data-testid="own-pin-new"]')).sendKeys(pin);
  await (await find(app, '[data-testid="own-pin-again"]')).sendKeys(pin);
  await tap(app, '[data-testid="own-pin-save"]');
  await waitUntil(
    async () =>
      (await (await find(app, '[data-testid="own-pin-outcome"]')).getText()) === ru["staff.settings.pinSaved"] ||
      undefined,
    { what: "the PIN to be saved" },
  );
  await app.screenshot(`staff-settings-${pin === OWNER_PIN ? "owner" : "operator"}`);
  await tap(app, `button[aria-label="${ru["common.back"]}"]`);
  await findHall(app);
}

const NO_TRANSITIONS = `const s = document.createElement("style");
  s.textContent = "*, *::before, *::after { transition: none !important; }";
  document.head.append(s);`;

/** Brings `css` to the top of the window, without transitions, for a picture of it. */
async function showForPicture(app: DesktopApp, css: string): Promise<void> {
  await app.script(NO_TRANSITIONS);
  await app.driver.executeScript(
    "(arguments[0].closest('.vb-card') ?? arguments[0]).scrollIntoView({ block: 'start' });",
    await find(app, css),
  );
  await new Promise((r) => setTimeout(r, 300));
}

const htmlLang = (app: DesktopApp) => app.script<string>("return document.documentElement.lang;");

/** Chooses the language in the select `css` (the settings' or the sign-in screen's). */
async function chooseLocale(app: DesktopApp, css: string, code: "en" | "ru"): Promise<void> {
  await tap(app, `${css} option[value="${code}"]`);
  await waitUntil(async () => (await htmlLang(app)) === code || undefined, { what: `the page in ${code}` });
}

/** Stores `theme` in the interface settings and loads the page again (the sign-in screen has no theme picker). */
async function reloadInTheme(app: DesktopApp, theme: string): Promise<void> {
  await app.script(
    `const raw = localStorage.getItem(arguments[0]);
     const kept = raw ? JSON.parse(raw) : { state: {}, version: 0 };
     kept.state = { ...kept.state, theme: arguments[1], followSystemTheme: false };
     localStorage.setItem(arguments[0], JSON.stringify(kept));
     window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);`,
    "velmor-billiard-ui",
    theme,
  );
  await waitUntil(
    async () =>
      (await app.script<boolean>(
        "return document.readyState === 'complete' && !window.__velmorOldPage && document.documentElement.dataset.theme === arguments[0];",
        theme,
      )) || undefined,
    { what: `the page again in the ${theme} theme` },
  );
  expect(await app.waitForDatabase()).toBe("ready");
}

/** The owner invites on the Staff section of A's settings; pictures of it in Russian, English and dark. */
async function inviteOnStaffScreen(app: DesktopApp, who: { email: string; name: string }): Promise<void> {
  await tap(app, `button[aria-label="${ru["settings.title"]}"]`);
  await find(app, '[data-testid="staff-members"]');
  await (await find(app, '[data-testid="staff-invite-email"]')).sendKeys(who.email);
  await (await find(app, '[data-testid="staff-invite-name"]')).sendKeys(who.name);
  expect(await (await find(app, '[data-testid="staff-invite-role"]')).getAttribute("value")).toBe("operator");
  await tap(app, '[data-testid="staff-invite-send"]');
  // The outcome says where the code went: mail, or the cloud's log (this cloud has no SMTP).
  const sent = ru["staff.invite.sentToLog"].replace("{email}", who.email);
  let said = "";
  await waitUntil(
    async () => {
      said = await (await find(app, '[data-testid="staff-invite-outcome"]')).getText();
      return said === sent || undefined;
    },
    { what: "the invitation to be sent" },
  ).catch((error: unknown) => {
    throw new Error(`the invitation's outcome says "${said}"`, { cause: error });
  });
  const row = await find(app, '[data-testid="staff-invitation"]');
  expect(await row.getText()).toContain(who.email);
  expect(await row.getText()).toContain(ru["staff.invitation.by"].replace("{name}", OWNER.name));
  await showForPicture(app, '[data-testid="staff-section"]');
  await app.screenshot("staff-section-ru");
  await chooseLocale(app, '[data-testid="locale-select"]', "en");
  expect(await (await find(app, '[data-testid="staff-invitation"]')).getText()).toContain(
    en["staff.invitation.by"].replace("{name}", OWNER.name),
  );
  expect(await (await find(app, '[data-testid="staff-invite-outcome"]')).getText()).toBe(
    en["staff.invite.sentToLog"].replace("{email}", who.email),
  );
  await showForPicture(app, '[data-testid="staff-section"]');
  await app.screenshot("staff-section-en");
  await tap(app, '[data-theme-name="dark"]');
  await waitUntil(
    async () => (await app.script<string>("return document.documentElement.dataset.theme;")) === "dark" || undefined,
    {
      what: "the dark theme",
    },
  );
  await showForPicture(app, '[data-testid="staff-section"]');
  await app.screenshot("staff-section-dark");
  await tap(app, '[data-theme-name="clean"]');
  await chooseLocale(app, '[data-testid="locale-select"]', "ru");
  await tap(app, `button[aria-label="${ru["common.back"]}"]`);
  await findHall(app);
}

/** Fills B's invitation form, opening it from the sign-in screen first. */
async function fillInvitation(app: DesktopApp, code: string): Promise<void> {
  await tap(app, '[data-testid="sign-in-invitation"]');
  await (await find(app, '[data-testid="invitation-email"]')).sendKeys(OPERATOR.email);
  await (await find(app, '[data-testid="invitation-code"]')).sendKeys(code);
  await (await find(app, '[data-testid="invitation-password"]')).sendKeys(OPERATOR.password);
  await (await find(app, '[data-testid="invitation-name"]')).sendKeys(OPERATOR.name);
}

/** The operator accepts on B's sign-in screen: pictures in dark, Russian and English, then the hall. */
async function acceptOnSignInScreen(app: DesktopApp, code: string): Promise<void> {
  await reloadInTheme(app, "dark");
  await fillInvitation(app, code);
  await showForPicture(app, '[data-testid="sign-in-screen"]');
  await app.screenshot("invitation-form-dark");
  await reloadInTheme(app, "clean");
  await fillInvitation(app, code);
  await showForPicture(app, '[data-testid="sign-in-screen"]');
  await app.screenshot("invitation-form-ru");
  await chooseLocale(app, '[data-testid="sign-in-locale"]', "en");
  await app.screenshot("invitation-form-en");
  await chooseLocale(app, '[data-testid="sign-in-locale"]', "ru");
  await tap(app, '[data-testid="invitation-submit"]');
  await findHall(app);
}

const badgeOf = async (app: DesktopApp) =>
  (await find(app, '[data-testid="operator-badge"]')).getAttribute("data-operator");

beforeAll(async () => {
  cloud = await startCloud();
  a = await openDevice("A");
  await signUp(a.app, OWNER);
  business = await inPage<string>(a.app, "return h.auth.useAuthState.getState().business.id;");
  ownerId = await inPage<string>(a.app, "return h.auth.useAuthState.getState().user.id;");
  b = await openDevice("B");
}, 240000);

afterAll(async () => {
  for (const device of [a, b]) await device?.harness.stop();
  await cloud?.dispose();
});

describe("people at the hall", () => {
  it("the owner sets a PIN, invites an operator, who signs in on another terminal and opens its lock with a PIN", async () => {
    await withLogs(async () => {
      expect(await badgeOf(a.app)).toBe(ownerId);
      await setOwnPin(a.app, OWNER_PIN);

      await inviteOnStaffScreen(a.app, OPERATOR);
      // Without SMTP the code is only in the cloud's log.
      const code = await waitUntil(
        async () =>
          new RegExp(
            `invitation code for ${OPERATOR.email.replace(/\./g, "\\.")} to join .* as operator: (\\d{6})`,
          ).exec(cloud.log())?.[1],
        { what: "the invitation code in the cloud's log" },
      );
      await acceptOnSignInScreen(b.app, code);
      // The acceptance signed B in to the owner's business as the operator.
      const signedIn = await inPage<{ business: string; role: string; user: string }>(
        b.app,
        `const s = h.auth.useAuthState.getState();
         return { business: s.business.id, role: s.role, user: s.user.id };`,
      );
      expect(signedIn).toMatchObject({ business, role: "operator" });
      operatorId = signedIn.user;
      // On A the owner's Staff section now lists the operator as a member, and no invitation.
      await tap(a.app, `button[aria-label="${ru["settings.title"]}"]`);
      await find(a.app, `[data-testid="staff-member"][data-member="${operatorId}"][data-role="operator"]`);
      await find(a.app, '[data-testid="staff-no-invitations"]');
      await tap(a.app, `button[aria-label="${ru["common.back"]}"]`);
      await findHall(a.app);
      expect(await badgeOf(b.app)).toBe(operatorId);
      await setOwnPin(b.app, OPERATOR_PIN);
      await b.app.screenshot("staff-header-operator");

      // The operator locks the terminal; the pad over the page opens with their PIN only.
      await tap(b.app, '[data-testid="operator-badge"]');
      await tap(b.app, '[data-testid="terminal-lock"]');
      await find(b.app, '[data-testid="terminal-locked"]');
      await typePin(b.app, operatorId, "0000");
      await waitUntil(
        async () =>
          (await (await find(b.app, '[data-testid="pin-message"]')).getText()).startsWith(
            ru["staff.pin.wrong"].split("{")[0]!,
          ) || undefined,
        { what: "the wrong PIN to be refused" },
      );
      await b.app.screenshot("staff-locked");
      for (const d of OPERATOR_PIN) await tap(b.app, `[data-testid="pin-key-${d}"]`);
      await tap(b.app, '[data-testid="pin-ok"]');
      await waitUntil(
        async () => (await b.app.driver.findElements(By.css('[data-testid="terminal-locked"]'))).length === 0,
        {
          what: "the lock to open",
        },
      );
      expect(await badgeOf(b.app)).toBe(operatorId);
    });
  }, 240000);

  it("refuses the operator an amount other than the bill's without a manager's PIN, allows it with the owner's, and logs both people", async () => {
    await withLogs(async () => {
      // The owner sets the hall up on A; the operator runs the game on B.
      await inPage(
        a.app,
        `await h.records.createTable({ businessId: args.business, name: "Table 1", type: "pool", sortOrder: 0 });
         await h.records.upsertTariff({ businessId: args.business, name: "Hour", durationMinutes: 60, price: 500, sortOrder: 0 });`,
        { business },
      );
      const tableId = await waitUntil(
        async () =>
          (await selectRows<{ id: string }>(b.app, "SELECT id FROM billiard_tables WHERE name = 'Table 1'"))[0]?.id,
        { timeoutMs: SETTLE_MS, what: "the table on B" },
      );
      const tariffId = await waitUntil(
        async () =>
          (await selectRows<{ id: string }>(b.app, "SELECT id FROM billiard_tariffs WHERE name = 'Hour'"))[0]?.id,
        { timeoutMs: SETTLE_MS, what: "the tariff on B" },
      );
      // The operator opens B's till with 10.00 before the first game.
      await tap(b.app, '[data-testid="shift-open"]');
      await (await find(b.app, '[data-testid="shift-opening-cash"]')).sendKeys("10");
      await tap(b.app, '[data-testid="shift-open-confirm"]');
      await waitUntil(
        async () =>
          (await selectRows(b.app, "SELECT id FROM shifts WHERE closed_at IS NULL")).length === 1 || undefined,
        { what: "the shift to open on B" },
      );
      const game = await inPage<string>(
        b.app,
        `return h.records.startSession({ businessId: args.business, tableId: args.tableId, tariffId: args.tariffId,
           scheduledEndAt: new Date(Date.now() + 3600000).toISOString(), isUnlimited: false, plannedMinutes: 60 });`,
        { business, tableId, tariffId },
      );
      const card = await waitUntil(
        async () => (await b.app.driver.findElements(By.css(".vb-table-card--playing")))[0],
        { timeoutMs: SETTLE_MS, what: "the playing card on B" },
      );
      await press(
        b.app,
        await card.findElement(By.xpath(`.//button[normalize-space()='${ru["billiard.tableCard.end"]}']`)),
      );
      const amount = await find(b.app, "#vb-end-amount");
      const suggested = await amount.getAttribute("value");
      expect(Number(suggested)).toBeGreaterThan(0);
      await b.app.script(
        `const input = document.getElementById("vb-end-amount");
         const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
         set.call(input, "3"); input.dispatchEvent(new Event("input", { bubbles: true }));`,
      );
      await tap(b.app, '[data-testid="end-confirm"]');
      await find(b.app, '[data-testid="approval-prompt"]');
      // Only those who may approve are offered: the owner, not the operator.
      expect(await b.app.driver.findElements(By.css(`[data-testid="pin-member-${operatorId}"]`))).toHaveLength(0);
      await b.app.screenshot("staff-approval");
      // Without the PIN nothing happens: the prompt is closed and the game goes on.
      await b.app.script(
        `document.querySelector('[data-testid="approval-prompt"]').closest('[role=dialog]').querySelector('.vb-dialog__close').click();`,
      );
      await waitUntil(
        async () => (await b.app.driver.findElements(By.css('[data-testid="approval-prompt"]'))).length === 0,
        { what: "the prompt to close" },
      );
      expect(await selectRows(b.app, "SELECT ended_at FROM billiard_sessions WHERE id = ?", [game])).toEqual([
        { ended_at: null },
      ]);

      // The owner's PIN reached B with the staff list: it approves the amount on the spot.
      await tap(b.app, '[data-testid="end-confirm"]');
      await find(b.app, '[data-testid="approval-prompt"]');
      await typePin(b.app, ownerId, OWNER_PIN);
      await waitUntil(
        async () =>
          (
            await selectRows<{ amount: number }>(
              b.app,
              "SELECT amount FROM billiard_sessions WHERE id = ? AND ended_at IS NOT NULL",
              [game],
            )
          )[0],
        { timeoutMs: 20000, what: "the game to end on B" },
      );
      const ended = (await selectRows(b.app, "SELECT amount, ended_by FROM billiard_sessions WHERE id = ?", [game]))[0];
      expect(ended).toEqual({ amount: 3, ended_by: operatorId });

      // The override and the approval reach the owner's terminal, each naming both people.
      const entries = await waitUntil(
        async () => {
          const found = await selectRows<Record<string, unknown>>(
            a.app,
            "SELECT action, operator_id, operator_name, approved_by, approver_name, before_value, after_value FROM audit_log " +
              "WHERE action IN ('amountOverridden', 'approval') ORDER BY action",
          );
          return found.length === 2 ? found : undefined;
        },
        { timeoutMs: SETTLE_MS, what: "the audit entries on A" },
      );
      for (const entry of entries) {
        expect(entry).toMatchObject({
          operator_id: operatorId,
          operator_name: OPERATOR.name,
          approved_by: ownerId,
          approver_name: OWNER.name,
        });
      }
      const override = entries.find((e) => e.action === "amountOverridden")!;
      expect(JSON.parse(String(override.after_value))).toMatchObject({ amount_subunits: 300 });
      expect(JSON.parse(String(override.before_value)).amount_subunits).toBe(Math.round(Number(suggested) * 100));
    });
  }, 240000);

  it("the owner switches in by PIN, closes the shift 100 short and sees the variance, and the audit screen shows both people", async () => {
    await withLogs(async () => {
      await tap(b.app, '[data-testid="operator-badge"]');
      await typePin(b.app, ownerId, OWNER_PIN);
      await waitUntil(async () => (await badgeOf(b.app)) === ownerId || undefined, { what: "the owner to be on at B" });

      // Expected: 10.00 opening + 3.00 cash taken; counted 12.00.
      await tap(b.app, '[data-testid="shift-close"]');
      await (await find(b.app, '[data-testid="shift-counted-cash"]')).sendKeys("12");
      const variance = await find(b.app, '[data-testid="shift-variance"]');
      await waitUntil(async () => /[-−]\s*1([.,]00)?\b/.test(await variance.getText()) || undefined, {
        what: "the variance of -1.00",
      });
      await b.app.screenshot("staff-shift-close");
      await tap(b.app, '[data-testid="shift-close-confirm"]');
      const closed = await waitUntil(
        async () =>
          (
            await selectRows<Record<string, unknown>>(
              b.app,
              "SELECT opening_cash, expected_cash, counted_cash, variance, opened_by, closed_by FROM shifts WHERE closed_at IS NOT NULL",
            )
          )[0],
        { what: "the shift to close" },
      );
      expect(closed).toEqual({
        opening_cash: 1000,
        expected_cash: 1300,
        counted_cash: 1200,
        variance: -100,
        opened_by: operatorId,
        closed_by: ownerId,
      });
      await b.app.screenshot("staff-z-report");
      for (const close of await b.app.driver.findElements(By.css(".vb-dialog__close"))) await close.click();

      const auditTab = await waitUntil(
        async () =>
          (
            await b.app.driver.findElements(
              By.xpath(`//button[contains(normalize-space(), '${ru["billiard.tabs.audit"]}')]`),
            )
          )[0],
        { what: "the audit tab" },
      );
      await press(b.app, auditTab);
      const row = await waitUntil(
        async () =>
          (await b.app.driver.findElements(By.css('[data-testid="audit-row"][data-action="amountOverridden"]')))[0],
        { timeoutMs: 20000, what: "the override in the audit screen" },
      );
      expect(await (await row.findElement(By.css('[data-testid="audit-who"]'))).getText()).toBe(OPERATOR.name);
      expect(await (await row.findElement(By.css('[data-testid="audit-approver"]'))).getText()).toBe(
        ru["audit.approvedBy"].replace("{name}", OWNER.name),
      );
      await b.app.screenshot("staff-audit");
      // Sign-ins and PIN switches are entries too: both people's sign-ins, and the owner's switch on B.
      const people = await waitUntil(
        async () => {
          const found = await selectRows<{ action: string; operator_id: string }>(
            b.app,
            "SELECT action, operator_id FROM audit_log WHERE action IN ('signIn', 'pinSwitch') ORDER BY action, operator_id",
          );
          return found.filter((e) => e.action === "signIn").length >= 2 ? found : undefined;
        },
        { timeoutMs: SETTLE_MS, what: "the sign-ins on B" },
      );
      expect(people).toEqual(
        expect.arrayContaining([
          { action: "signIn", operator_id: ownerId },
          { action: "signIn", operator_id: operatorId },
          { action: "pinSwitch", operator_id: ownerId },
        ]),
      );
    });
  }, 240000);

  it("the owner refunds the game's payment from the Payments tab: a reversing row beside the payment", async () => {
    await withLogs(async () => {
      const tab = await waitUntil(
        async () =>
          (
            await b.app.driver.findElements(
              By.xpath(`//button[contains(normalize-space(), '${ru["billiard.tabs.payments"]}')]`),
            )
          )[0],
        { what: "the payments tab" },
      );
      await press(b.app, tab);
      await tap(b.app, '[data-testid="payment-refund"]');
      await (await find(b.app, '[data-testid="refund-reason"]')).sendKeys("wrong table");
      await tap(b.app, '[data-testid="refund-confirm"]');
      await find(b.app, '[data-testid="payment-refunded"]');
      await b.app.screenshot("staff-payments");
      const ledger = await selectRows<Record<string, unknown>>(
        b.app,
        "SELECT type, amount_subunits, reverses_id IS NOT NULL AS reverses FROM finance_transactions ORDER BY type",
      );
      expect(ledger).toEqual([
        { type: "expense", amount_subunits: 300, reverses: 1 },
        { type: "income", amount_subunits: 300, reverses: 0 },
      ]);
    });
  }, 120000);
});
