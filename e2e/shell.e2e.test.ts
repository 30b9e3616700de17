// The interface shell in the real desktop program under Xvfb: first start, theme
// and language surviving a restart, right-to-left Arabic, money as the operator
// sees it, and one screenshot of the settings screen per theme.
import { readFileSync } from "node:fs";
import { By, type WebElement } from "selenium-webdriver";
import ts from "typescript";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import en from "../ui/shell/locales/en";
import ru from "../ui/shell/locales/ru";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { fromSource, freePort, waitUntil } from "./lib/proc";
import { AUTH_STORAGE_KEY, accountRecordText } from "./lib/account-record.mjs";

const THEMES = ["clean", "dark", "soft", "bold", "glass"] as const;
const THEME_FONTS: Record<string, string | undefined> = { soft: "Nunito", bold: "Space Grotesk", glass: "Outfit" };

let harness: DesktopHarness;
let app: DesktopApp | undefined;

beforeAll(async () => {
  harness = await DesktopHarness.start();
});

afterAll(async () => {
  await harness?.stop();
});

async function start(): Promise<DesktopApp> {
  if (app) {
    // WebKit writes local storage to disk on a short timer; ending the session
    // under WebDriver does not wait for it.
    await new Promise((r) => setTimeout(r, 2000));
    await harness.quit(app);
  }
  app = await harness.launch();
  expect(await app.waitForDatabase()).toBe("ready");
  return app;
}

const rootState = (a: DesktopApp) =>
  a.script<{ theme: string; lang: string; dir: string; font: string | null; background: string }>(`
    const root = document.documentElement;
    return {
      theme: root.dataset.theme,
      lang: root.lang,
      dir: root.dir,
      font: document.getElementById("velmor-theme-font")?.getAttribute("data-font") ?? null,
      background: getComputedStyle(root).backgroundImage,
    };`);

/**
 * A signed-in account as the account record stores it. The cloud address points at
 * a closed loopback port, so restoring the session fails as "offline" and the
 * stored refresh token keeps the guard open.
 */
async function seedSignedIn(a: DesktopApp): Promise<void> {
  const closedPort = await freePort();
  await a.script(
    `localStorage.setItem("velmor-billiard-server", arguments[0]);
     localStorage.setItem(arguments[1], arguments[2]);`,
    `http://127.0.0.1:${closedPort}/api/v1`,
    AUTH_STORAGE_KEY,
    accountRecordText({
      businessId: "7d1e5b1c-2f0a-4c7e-9b7a-3e2f1d0c9b8a",
      deviceId: "0f8fad5b-d9cb-469f-a165-70867728950e",
    }),
  );
}

async function byLabel(a: DesktopApp, label: string): Promise<WebElement> {
  try {
    return await waitUntil(
      async () => {
        const found = await a.driver.findElements(By.css(`button[aria-label="${label}"]`));
        return found[0];
      },
      { timeoutMs: 30000, what: `a button named ${JSON.stringify(label)}` },
    );
  } catch (error) {
    await a.screenshot(`shell-missing-${label}`);
    const page = await a.script<string>(
      `return JSON.stringify({ screen: document.documentElement.getAttribute("data-velmor-screen"),
        text: document.body.innerText.slice(0, 300), auth: localStorage.getItem("velmor-billiard-auth") });`,
    );
    throw new Error(`${error instanceof Error ? error.message : String(error)}\npage: ${page}`, { cause: error });
  }
}

function element(a: DesktopApp, css: string): Promise<WebElement> {
  return waitUntil(async () => (await a.driver.findElements(By.css(css)))[0], { timeoutMs: 30000, what: css });
}

async function openSettings(a: DesktopApp, dictionary: Record<string, string>): Promise<void> {
  await (await byLabel(a, dictionary["settings.title"]!)).click();
  await element(a, '[data-testid="locale-select"]');
}

async function chooseLocale(a: DesktopApp, code: string): Promise<void> {
  await (await element(a, `[data-testid="locale-select"] option[value="${code}"]`)).click();
  await waitUntil(async () => (await rootState(a)).lang === (code === "pt_BR" ? "pt-BR" : code), {
    what: `locale ${code}`,
  });
}

async function chooseTheme(a: DesktopApp, name: string): Promise<void> {
  await (await element(a, `[data-theme-name="${name}"]`)).click();
  await waitUntil(async () => (await rootState(a)).theme === name, { what: `theme ${name}` });
}

describe("desktop shell", () => {
  it("starts the first time in the clean theme and Russian, on the sign-in screen", async () => {
    const a = await start();
    const state = await rootState(a);
    expect(state).toMatchObject({ theme: "clean", lang: "ru", dir: "ltr", font: null });
    const text = await a.waitForText(ru["app.name"]);
    expect(text).toContain(ru["app.tagline"]);
    expect(text).not.toContain(en["app.tagline"]);
    const stored = await a.script<string>(`return localStorage.getItem("velmor-billiard-auth");`);
    expect(JSON.parse(stored).state.deviceId).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
  });

  it("shows whole tenge grouped with no-break spaces in the web view", async () => {
    const a = app ?? (await start());
    // The module itself, compiled as it is, run by the program's own JavaScript engine.
    const source = ts.transpileModule(readFileSync(fromSource("ui", "hall", "money.ts"), "utf8"), {
      compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
    }).outputText;
    const shown = await a.script<string[]>(
      `const exports = {}; new Function("exports", arguments[0])(exports);
       return arguments[1].map((v) => exports.formatMoney(v));`,
      source,
      [0, 0.4, 0.5, 1500, 2.5, 1234567.5],
    );
    expect(shown).toEqual([
      "0\u00a0KZT",
      "0\u00a0KZT",
      "1\u00a0KZT",
      "1\u00a0500\u00a0KZT",
      "3\u00a0KZT",
      "1\u00a0234\u00a0568\u00a0KZT",
    ]);
  });

  it("keeps the glass theme and English across a restart", async () => {
    let a = app ?? (await start());
    await seedSignedIn(a);
    a = await start();
    await openSettings(a, ru);
    await chooseTheme(a, "glass");
    await chooseLocale(a, "en");
    await a.waitForText(en["settings.title"]);

    a = await start();
    await a.waitForText(en["app.name"]);
    await waitUntil(async () => (await rootState(a)).font === "Outfit", { what: "the Outfit font" });
    const state = await rootState(a);
    expect(state).toMatchObject({ theme: "glass", lang: "en", dir: "ltr" });
    expect(state.background).toContain("linear-gradient");
    await byLabel(a, en["settings.title"]);
  });

  it("lays the page out right to left in Arabic and back again", async () => {
    const a = app ?? (await start());
    await openSettings(a, en);
    await chooseLocale(a, "ar");
    expect((await rootState(a)).dir).toBe("rtl");
    await chooseLocale(a, "en");
    expect((await rootState(a)).dir).toBe("ltr");
    await chooseLocale(a, "pt_BR");
    expect((await rootState(a)).lang).toBe("pt-BR");
    await chooseLocale(a, "en");
  });

  it("draws the settings screen in each theme (screenshots for a person to look at)", async () => {
    const a = app ?? (await start());
    await a.waitForText(en["settings.account"]);
    // Under Xvfb the page's animation clock barely runs, so colour transitions would
    // be caught half-way; the pictures are of the settled screen.
    await a.script(`const s = document.createElement("style");
      s.textContent = "*, *::before, *::after { transition: none !important; }";
      document.head.append(s);`);
    for (const name of THEMES) {
      await chooseTheme(a, name);
      const font = THEME_FONTS[name];
      if (font) {
        await waitUntil(
          () =>
            a.driver.executeAsyncScript<boolean>(
              `const done = arguments[arguments.length - 1];
             document.fonts.load('600 16px "${font}"').then((faces) => done(faces.length > 0), () => done(false));`,
            ),
          { timeoutMs: 15000, what: `the ${font} font` },
        );
      }
      await new Promise((r) => setTimeout(r, 300));
      await a.screenshot(`settings-${name}`);
    }
    expect((await rootState(a)).theme).toBe("glass");
  });
});
