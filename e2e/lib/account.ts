// Pointing a desktop program at a velmor-cloud and signing in through its
// sign-in screen, and calling the page's own modules (record operations, sync
// engine, store, account) that the page offers under WebDriver automation.
import { By, Key, type WebElement } from "selenium-webdriver";
import ru from "../../ui/shell/locales/ru";
import type { DesktopApp } from "./desktop";
import { waitUntil } from "./proc";

/** The settings button in the hall's header: present once the hall is on screen. */
export const HALL_MARK = `button[aria-label="${ru["settings.title"]}"]`;
export const SIGN_IN_FORM = '[data-testid="sign-in-form"]';

export interface Owner {
  name: string;
  hall: string;
  email: string;
  password: string;
}

// Runs `body` as an async function body in the page with `h` (the automation
// modules) and `args` in scope, and reports its outcome as data.
const HOOKS_SCRIPT = (body: string) => `
const done = arguments[arguments.length - 1];
const args = arguments[0];
Promise.resolve(window.__velmorAutomation)
  .then(async (h) => {
    if (!h) throw new Error("window.__velmorAutomation is missing (not under automation?)");
    ${body}
  })
  .then(
    (value) => done({ ok: true, value: value === undefined ? null : value }),
    (error) => done({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }),
  );`;

/**
 * Runs `body` in the page as the body of an async function of `h` (`{ records,
 * sync, store, auth }`, the page's own modules) and `args`; resolves with what it
 * returns, or throws an Error carrying the page's failure text.
 */
export async function inPage<T = unknown>(
  app: DesktopApp,
  body: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const outcome = (await app.driver.executeAsyncScript(HOOKS_SCRIPT(body), args)) as
    { ok: true; value: T } | { ok: false; error: string };
  if (!outcome.ok) throw new Error(outcome.error);
  return outcome.value;
}

/** A SELECT on the program's database through the bridge. */
export function selectRows<T = Record<string, unknown>>(
  app: DesktopApp,
  query: string,
  values: unknown[] = [],
): Promise<T[]> {
  return app.invoke<T[]>("plugin:sql|select", { db: "sqlite:velmor.db", query, values });
}

export async function find(app: DesktopApp, css: string, timeoutMs = 30000): Promise<WebElement> {
  return waitUntil(async () => (await app.driver.findElements(By.css(css)))[0], { timeoutMs, what: css });
}

/**
 * Clicks the first element that `target` names (a CSS selector, or a test of each candidate)
 * once it is there and nothing lies over it. A notification may float over a button for its
 * few seconds: those are closed with their own close button and the click is tried again.
 */
export async function clickWhenClear(
  app: DesktopApp,
  css: string,
  matches: (element: WebElement) => Promise<boolean> = async () => true,
  timeoutMs = 20000,
): Promise<void> {
  await waitUntil(
    async () => {
      for (const element of await app.driver.findElements(By.css(css))) {
        try {
          if (!(await matches(element))) continue;
          await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", element);
          await element.click();
          return true;
        } catch (error) {
          const name = (error as { name?: string }).name ?? "";
          if (name !== "ElementClickInterceptedError" && name !== "StaleElementReferenceError") throw error;
          await app.script("document.querySelectorAll('.vb-toast__close').forEach((b) => b.click());");
        }
      }
      return undefined;
    },
    { timeoutMs, what: `${css} to be there and clickable` },
  );
}

/** Clicks the button in `scope` (a CSS selector) whose text is `label`, once it is shown and clear. */
export function clickButton(app: DesktopApp, scope: string, label: string, timeoutMs?: number): Promise<void> {
  return clickWhenClear(app, `${scope} button`, async (b) => (await b.getText()) === label, timeoutMs);
}

/** Stores the cloud address for this installation and loads the page again, so every client reads it. */
export async function pointAtCloud(app: DesktopApp, apiBase: string): Promise<void> {
  await app.script(
    "localStorage.setItem('velmor-billiard-server', arguments[0]); window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);",
    apiBase,
  );
  await waitUntil(
    async () =>
      (await app.script<boolean>("return document.readyState === 'complete' && !window.__velmorOldPage;")) || undefined,
    { what: "the page to load again" },
  );
  const database = await app.waitForDatabase();
  if (database !== "ready") throw new Error(`the database gate says ${database} after the reload`);
}

async function type(app: DesktopApp, name: string, text: string): Promise<void> {
  const input = await find(app, `input[name="${name}"]`);
  // Typed like a person: what the field holds is erased key by key, so React sees every change.
  const held = (await input.getAttribute("value")) ?? "";
  if (held !== "") await input.sendKeys(Key.END, ...Array.from(held, () => Key.BACK_SPACE));
  // Text goes in a call of its own: mixed with editing keys, WebKitWebDriver drops it.
  await input.sendKeys(text);
}

async function formMode(app: DesktopApp): Promise<string | null> {
  return (await find(app, SIGN_IN_FORM)).getAttribute("data-mode");
}

async function switchTo(app: DesktopApp, mode: "signIn" | "signUp"): Promise<void> {
  if ((await formMode(app)) !== mode) await (await find(app, '[data-testid="sign-in-switch"]')).click();
  await waitUntil(async () => (await formMode(app)) === mode || undefined, { what: `the ${mode} form` });
}

async function submit(app: DesktopApp): Promise<void> {
  const button = await find(app, '[data-testid="sign-in-submit"]');
  await waitUntil(async () => (await button.isEnabled()) || undefined, { what: "an enabled submit button" });
  await button.click();
}

/** Waits for the hall; a time-out carries what the page and the program said. */
export async function findHall(app: DesktopApp): Promise<WebElement> {
  try {
    return await find(app, HALL_MARK);
  } catch (error) {
    const page = await app.bodyText().catch(() => "(no page text)");
    throw new Error(
      `${error instanceof Error ? error.message : String(error)}\n--- page ---\n${page}\n--- program ---\n${app.log().slice(-4000)}`,
      { cause: error },
    );
  }
}

/** Creates the account on the sign-in screen (the service must not require e-mail confirmation). */
export async function signUp(app: DesktopApp, owner: Owner): Promise<void> {
  await switchTo(app, "signUp");
  await type(app, "name", owner.name);
  await type(app, "businessName", owner.hall);
  await type(app, "email", owner.email);
  await type(app, "password", owner.password);
  await submit(app);
  await findHall(app);
}

/**
 * Creates the account like signUp, on a sign-in screen shown in the language of
 * `dictionary` (the hall is recognised by its settings button's name there).
 */
export async function signUpIn(app: DesktopApp, owner: Owner, dictionary: { "settings.title": string }): Promise<void> {
  await switchTo(app, "signUp");
  await type(app, "name", owner.name);
  await type(app, "businessName", owner.hall);
  await type(app, "email", owner.email);
  await type(app, "password", owner.password);
  await submit(app);
  await find(app, `button[aria-label="${dictionary["settings.title"]}"]`, 60000);
}

export async function signIn(app: DesktopApp, who: { email: string; password: string }): Promise<void> {
  await switchTo(app, "signIn");
  await type(app, "email", who.email);
  await type(app, "password", who.password);
  await submit(app);
  await findHall(app);
}

/** The signed-in business's id, as the page holds it. */
export function businessId(app: DesktopApp): Promise<string> {
  return inPage<string>(app, "return h.auth.useAuthState.getState().business.id;");
}

/** Whether the page's realtime channel to the cloud is connected. */
export function realtimeConnected(app: DesktopApp): Promise<boolean> {
  return inPage<boolean>(app, "return h.sync.isWebSocketConnected();");
}
