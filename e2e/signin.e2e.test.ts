// Signing in, in the real desktop program under Xvfb against the real velmor-cloud:
// pointing the device at the service through the sign-in screen's Server field,
// creating an account, the web build served by the service signing in on its own
// origin, staying signed in across a restart, the service's own refusal text, an
// account left unconfirmed and confirmed later with the code from the service's log,
// the question before another business's unsent work is wiped, and opening offline
// on the refresh token.
import { By, Key, type WebElement } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import ru from "../ui/shell/locales/ru";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { inPage } from "./lib/account";
import { makeTempDir, waitUntil } from "./lib/proc";
import { launchChromium, waitForDatabase, WEB_BASE, webBuildDir } from "./lib/web";
import { type CloudProcess, startCloud as startCloudProcess } from "../tests/support/cloud-process.mjs";

const HALL = `button[aria-label="${ru["settings.title"]}"]`;
const FORM = '[data-testid="sign-in-form"]';
const OWNER_A = { name: "Aida Owner", hall: "Cue Club", email: "aida@hall.test", password: "green-baize-42" };
const OWNER_B = { name: "Bek Owner", hall: "Corner Pocket", email: "bek@hall.test", password: "eight-ball-77" };
const HALL_TABLES = [
  "billiard_reservations",
  "billiard_sessions",
  "billiard_tariffs",
  "billiard_tables",
  "finance_transactions",
];

let harness: DesktopHarness;
let app: DesktopApp | undefined;
let cloud: CloudProcess | undefined;
let cloudDir: string;
/** Everything the program and its web console wrote, over every start. */
const programOutput: string[] = [];

const apiBase = () => cloud!.baseUrl;

// The first start picks the port; later starts keep it and the store, so the device's address stays right.
// The service serves the web build beside its API throughout.
async function startCloud(extra: string[] = []): Promise<void> {
  const args = ["--web-root", webBuildDir(), ...extra];
  if (cloud) await cloud.restart({ args });
  else cloud = await startCloudProcess({ dataDir: cloudDir, args });
}

async function stopCloud(): Promise<void> {
  await cloud?.stop(3000);
}

/** What the running service has written since it started; nothing while it is stopped. */
const cloudLog = () => (cloud?.running ? cloud.logSinceStart() : "");
const refreshesSeen = () => (cloudLog().match(/POST \/api\/v1\/auth\/refresh 200/g) ?? []).length;
const loginsSeen = () => (cloudLog().match(/POST \/api\/v1\/auth\/login 200/g) ?? []).length;

// Every console message of the page from now on, kept beside the program's own output.
const CAPTURE_CONSOLE = `
if (!window.__velmorConsole) {
  window.__velmorConsole = [];
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      window.__velmorConsole.push(args.map((a) => { try { return typeof a === "string" ? a : JSON.stringify(a) ?? String(a); } catch { return String(a); } }).join(" "));
      original(...args);
    };
  }
}`;

async function pageConsole(): Promise<string> {
  return (await app!.script<string[] | null>("return window.__velmorConsole || null;"))?.join("\n") ?? "";
}

async function launch(): Promise<DesktopApp> {
  if (app) {
    programOutput.push(app.log(), await pageConsole());
    // WebKitWebDriver ends the program abruptly; web storage written in the last moment would
    // not have reached the disk yet (a window closed by the operator lingers for it instead).
    await new Promise((r) => setTimeout(r, 2500));
    await harness.quit(app);
  }
  app = await harness.launch({ env: { VELMOR_WEB_CONSOLE: "1" } });
  expect(await app.waitForDatabase()).toBe("ready");
  await app.script(CAPTURE_CONSOLE);
  return app;
}

async function find(css: string, timeoutMs = 30000): Promise<WebElement> {
  return waitUntil(async () => (await app!.driver.findElements(By.css(css)))[0], { timeoutMs, what: css });
}

/** An element's text once it shows: a dialog fades in, and WebDriver reads no text while it is transparent. */
async function shownText(css: string): Promise<string> {
  const element = await find(css);
  return waitUntil(async () => (await element.getText()) || undefined, { what: `the text of ${css}` });
}

/** The hall's header; on a time-out the failure carries what the page, the program and the service said. */
async function findHall(): Promise<WebElement> {
  try {
    return await find(HALL);
  } catch (error) {
    const page = await app!.bodyText().catch(() => "(no page text)");
    throw new Error(
      `${error instanceof Error ? error.message : String(error)}\n--- page ---\n${page}\n--- program ---\n${app!.log().slice(-4000)}\n--- velmor-cloud ---\n${cloudLog().slice(-4000)}`,
      { cause: error },
    );
  }
}

async function type(name: string, text: string): Promise<void> {
  const input = await find(`input[name="${name}"]`);
  // Typed like a person: what the field holds is erased key by key, so React sees every change.
  const held = (await input.getAttribute("value")) ?? "";
  if (held !== "") await input.sendKeys(Key.END, ...Array.from(held, () => Key.BACK_SPACE));
  // Text goes in a call of its own: mixed with editing keys, WebKitWebDriver drops it.
  await input.sendKeys(text);
}

async function submitForm(): Promise<void> {
  const button = await find('[data-testid="sign-in-submit"]');
  await waitUntil(async () => (await button.isEnabled()) || undefined, { what: "an enabled submit button" });
  await button.click();
}

async function formMode(): Promise<string | null> {
  return (await find(FORM)).getAttribute("data-mode");
}

async function switchTo(mode: "signIn" | "signUp"): Promise<void> {
  if ((await formMode()) !== mode) await (await find('[data-testid="sign-in-switch"]')).click();
  await waitUntil(async () => (await formMode()) === mode || undefined, { what: `the ${mode} form` });
}

async function signIn(who: { email: string; password: string }): Promise<void> {
  await switchTo("signIn");
  await type("email", who.email);
  await type("password", who.password);
  await submitForm();
  await findHall();
}

async function signOut(): Promise<void> {
  await (await findHall()).click();
  const button = await waitUntil(
    async () => (await app!.driver.findElements(By.xpath(`//button[normalize-space(.)="${ru["auth.logout"]}"]`)))[0],
    { what: "the sign-out button" },
  );
  await button.click();
  await find(FORM);
}

const storedJson = async (key: string) =>
  JSON.parse((await app!.script<string | null>("return localStorage.getItem(arguments[0]);", key)) ?? "null") as Record<
    string,
    unknown
  > | null;

async function storedAuth(): Promise<{
  refreshToken?: string;
  business?: { id: string; name: string };
  accessToken?: unknown;
}> {
  const record = await storedJson("velmor-billiard-auth");
  return (record?.state ?? {}) as { refreshToken?: string; business?: { id: string; name: string } };
}

async function sql(query: string, values: unknown[] = []): Promise<unknown> {
  return app!.invoke(query.trimStart().startsWith("SELECT") ? "plugin:sql|select" : "plugin:sql|execute", {
    db: "sqlite:velmor.db",
    query,
    values,
  });
}

async function rowCounts(): Promise<number[]> {
  const counts: number[] = [];
  for (const table of HALL_TABLES)
    counts.push(((await sql(`SELECT COUNT(*) AS n FROM ${table}`)) as { n: number }[])[0]!.n);
  return counts;
}

/**
 * One game's worth of rows of `businessId`, written through the page's record
 * operations while signed in (so the cloud holds them too), then one change left
 * unsent in the outbox: the tariff renamed. Returns the tariff's id.
 */
async function seedHall(businessId: string, tag: string): Promise<string> {
  const tariffId = await inPage<string>(
    app!,
    `const r = h.records;
     await r.createTable({ businessId: args.businessId, name: "Table " + args.tag, type: "pool" });
     const table = (await r.listTables(args.businessId))[0];
     await r.upsertTariff({ businessId: args.businessId, name: "1 h", durationMinutes: 60, price: 2000, sortOrder: 0 });
     const tariff = (await r.listTariffs(args.businessId))[0];
     const game = await r.startSession({ businessId: args.businessId, tableId: table.id, tariffId: tariff.id, scheduledEndAt: null, isUnlimited: true });
     await r.endSession(game, table.id, { businessId: args.businessId, tableName: table.name, durationMinutes: 60, amount: 2000, paymentMethod: "cash" });
     const from = new Date(Date.now() + 3600000).toISOString();
     const until = new Date(Date.now() + 7200000).toISOString();
     await r.createReservation({ businessId: args.businessId, tableId: table.id, clientName: "Ann", clientPhone: null, reservedFrom: from, reservedUntil: until, tariffId: null, status: "pending", note: null });
     return tariff.id;`,
    { businessId, tag },
  );
  await waitUntil(async () => ((await outboxSize()) === 0 ? true : undefined), {
    what: "the seeded rows to reach the cloud",
  });
  const [tariff] = (await sql("SELECT * FROM billiard_tariffs WHERE id = ?", [tariffId])) as Record<string, unknown>[];
  await sql(
    "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, 'billiard_tariffs', ?, 'upsert', ?, ?)",
    [`op-offline-${tag}`, tariffId, JSON.stringify({ ...tariff, name: "renamed offline" }), new Date().toISOString()],
  );
  return tariffId;
}

const outboxSize = async () => ((await sql("SELECT COUNT(*) AS n FROM sync_outbox")) as { n: number }[])[0]!.n;
const cursor = async () =>
  ((await sql("SELECT value FROM sync_meta WHERE key = 'lastSyncVersion'")) as { value: string }[])[0]?.value ?? "0";

beforeAll(async () => {
  harness = await DesktopHarness.start();
  cloudDir = harness.scratchDir("cloud");
  await startCloud();
});

afterAll(async () => {
  if (app) programOutput.push(app.log());
  await harness?.stop();
  await stopCloud();
});

describe("signing in to velmor-cloud", () => {
  it("is pointed at the service through the Server field, creates an account and lands on the hall", async () => {
    await launch();
    await find(FORM);
    // The service listens on a port of its own, which only the field tells the device.
    expect(new URL(apiBase()).port).not.toBe("8787");
    const advanced = await find('[data-testid="sign-in-advanced"]');
    expect(await advanced.getAttribute("aria-expanded")).toBe("false");
    await advanced.click();
    const server = await find('input[name="server"]');
    expect(await server.getAttribute("placeholder")).toBe("http://127.0.0.1:8787/api/v1");
    await type("server", "http:127.0.0.1");
    await type("email", OWNER_A.email);
    await type("password", OWNER_A.password);
    await submitForm();
    // A text that is no address is refused on the spot, in the screen's language.
    await waitUntil(async () => (await app!.bodyText()).includes(ru["auth.serverInvalid"]) || undefined, {
      what: "the address error",
    });
    // An address where no velmor-cloud answers is refused once its health route stays silent.
    await type("server", "127.0.0.1:1");
    await submitForm();
    await waitUntil(async () => (await app!.bodyText()).includes(ru["auth.serverUnreachable"]) || undefined, {
      what: "the no-cloud error",
    });
    await app!.screenshot("signin-no-cloud");
    expect(await app!.script<string | null>("return localStorage.getItem('velmor-billiard-server');")).toBeNull();
    // The owner types host and port only; the service is found under /api/v1 and stored whole.
    await type("server", new URL(apiBase()).host);
    await app!.screenshot("signin-server-field");
    await switchTo("signUp");
    await type("name", OWNER_A.name);
    await type("businessName", OWNER_A.hall);
    await type("email", OWNER_A.email);
    await type("password", OWNER_A.password);
    await submitForm();
    await findHall();
    const stored = await storedAuth();
    expect(stored.business?.name).toBe(OWNER_A.hall);
    expect(typeof stored.refreshToken).toBe("string");
    expect(stored).not.toHaveProperty("accessToken");
    expect(await app!.script<string | null>("return localStorage.getItem('velmor-billiard-server');")).toBe(apiBase());
  });

  it("the web build served by the service signs in on its own origin, with nothing configured", async () => {
    const profile = makeTempDir("velmor-signin-web-");
    const browser = await launchChromium(profile.path);
    try {
      const { page } = browser;
      await page.goto(cloud!.origin + WEB_BASE);
      expect(await waitForDatabase(page)).toBe("ready");
      expect(await page.getAttribute('input[name="server"]', "placeholder")).toBe(`${cloud!.origin}/api/v1`);
      expect(await page.evaluate(() => localStorage.getItem("velmor-billiard-server"))).toBeNull();
      const before = loginsSeen();
      await page.fill('input[name="email"]', OWNER_A.email);
      await page.fill('input[name="password"]', OWNER_A.password);
      await page.click('[data-testid="sign-in-submit"]');
      await page.waitForSelector(HALL, { timeout: 30000 }).catch((error: unknown) => {
        throw new Error(`${String(error)}\n--- page console ---\n${browser.console.join("\n")}`);
      });
      expect(loginsSeen()).toBe(before + 1);
    } finally {
      await browser.close();
      profile.remove();
    }
  });

  it("stays signed in after a restart, renewed with the stored refresh token", async () => {
    const before = refreshesSeen();
    await launch();
    await findHall();
    await waitUntil(() => refreshesSeen() > before, { what: "a token refresh at start" });
    expect(await app!.driver.findElements(By.css(FORM))).toHaveLength(0);
  });

  it("shows a wrong password in the screen's language, not the service's English", async () => {
    const direct = await fetch(`${apiBase()}/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: OWNER_A.email, password: "not-the-password" }),
    });
    expect(((await direct.json()) as { code: string }).code).toBe("INVALID_CREDENTIALS");
    expect(direct.status).toBe(401);
    const expected = ru["auth.error.credentials"];

    await signOut();
    await type("email", OWNER_A.email);
    await type("password", "not-the-password");
    await submitForm();
    const line = await find('[data-testid="sign-in-error"]');
    expect(await line.getText()).toBe(expected);
    expect(await formMode()).toBe("signIn");
  });

  it("an account left unconfirmed is confirmed from the sign-in later; after the taken code only the sign-in is retried; the other hall's unsent change is asked about, then wiped", async () => {
    await signIn(OWNER_A);
    const businessA = (await storedAuth()).business!.id;
    await seedHall(businessA, "a");
    await signOut();
    expect(await rowCounts()).toEqual([1, 1, 1, 1, 1]);
    expect(await outboxSize()).toBe(1);

    await stopCloud();
    await startCloud(["--require-verification"]);
    await switchTo("signUp");
    await type("name", OWNER_B.name);
    await type("businessName", OWNER_B.hall);
    await type("email", OWNER_B.email);
    await type("password", OWNER_B.password);
    await submitForm();
    await waitUntil(async () => (await formMode()) === "confirm" || undefined, { what: "the code field" });
    // Left before the code was typed: the account stays unconfirmed.
    await (await find('[data-testid="sign-in-back"]')).click();
    await waitUntil(async () => (await formMode()) === "signIn" || undefined, { what: "the sign-in form" });

    // Signing in to it later leads to the code, saying that an expired one has been replaced.
    await type("email", OWNER_B.email);
    await type("password", OWNER_B.password);
    await submitForm();
    const note = await find('[data-testid="sign-in-unconfirmed"]');
    expect(await note.getText()).toBe(ru["auth.unconfirmed"]);
    const code = await waitUntil(
      () => [...cloudLog().matchAll(new RegExp(`verification code for ${OWNER_B.email}: (\\d+)`, "g"))].at(-1)?.[1],
      {
        what: "the verification code in the service's log",
      },
    );
    await type("code", code);
    await submitForm();

    // The code is taken and B signs in, but A's hall still holds a change the cloud never got.
    expect(await shownText('[data-testid="sign-in-loss"]')).toBe(ru["auth.loss.body"].replace("{count}", "1"));
    await app!.screenshot("signin-unsent-question");
    await (await find('[data-testid="sign-in-loss-cancel"]')).click();
    await waitUntil(async () => (await app!.driver.findElements(By.css('[role="dialog"]'))).length === 0 || undefined, {
      what: "the question to close",
    });
    expect(await rowCounts()).toEqual([1, 1, 1, 1, 1]);
    expect(await outboxSize()).toBe(1);
    expect((await storedAuth()).refreshToken ?? null).toBeNull();
    // The code has done its work: the form now only signs in.
    expect(await formMode()).toBe("confirm");
    expect(await (await find('input[name="code"]')).isEnabled()).toBe(false);
    expect(await (await find('[data-testid="sign-in-submit"]')).getText()).toBe(ru["auth.signIn"]);
    await submitForm();
    await (await find('[data-testid="sign-in-loss-confirm"]')).click();
    await findHall();
    expect(cloudLog().match(/e-mail confirmed/g)).toHaveLength(1);
    expect(cloudLog()).not.toContain("e-mail confirmation refused");

    const stored = await storedAuth();
    expect(stored.business?.name).toBe(OWNER_B.hall);
    expect(stored.business?.id).not.toBe(businessA);
    expect(await rowCounts()).toEqual([0, 0, 0, 0, 0]);
    // The other business's unsent change is gone with its rows, and the cursor starts again: at
    // most B's own first version, the audit entry of this sign-in, may have come back already.
    expect(await outboxSize()).toBe(0);
    expect(["0", "1"]).toContain(await cursor());
  });

  it("keeps the hall and the unsent change when the same business signs in again, and sends it", async () => {
    const businessB = (await storedAuth()).business!.id;
    const tariffId = await seedHall(businessB, "b");
    await signOut();
    await signIn(OWNER_B);
    expect((await storedAuth()).business?.id).toBe(businessB);
    expect(await rowCounts()).toEqual([1, 1, 1, 1, 1]);
    // The change queued while signed out reaches the cloud.
    await waitUntil(async () => ((await outboxSize()) === 0 ? true : undefined), {
      what: "the unsent change to be sent",
    });
    const login = (await (
      await fetch(`${apiBase()}/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email: OWNER_B.email, password: OWNER_B.password }),
      })
    ).json()) as { accessToken: string };
    const pulled = (await (
      await fetch(`${apiBase()}/sync/pull?since_version=0`, {
        headers: { Authorization: `Bearer ${login.accessToken}` },
      })
    ).json()) as { operations: { entityId: string; payload: { name?: string } }[] };
    expect(pulled.operations.find((op) => op.entityId === tariffId)?.payload.name).toBe("renamed offline");
  });

  it("opens the hall on the refresh token alone while the service is down, and renews once it is back", async () => {
    await stopCloud();
    await launch();
    await findHall();
    expect(await app!.driver.findElements(By.css(FORM))).toHaveLength(0);

    // The first restore failed before the service came back; the next attempt follows 15 seconds after it.
    await startCloud();
    await waitUntil(() => refreshesSeen() > 0, {
      timeoutMs: 17000,
      what: "the session to renew within 15 s of the service's return",
    });
    await findHall();
  });

  it("never writes a password or the refresh token to the console", async () => {
    const refreshToken = (await storedAuth()).refreshToken!;
    programOutput.push(app!.log(), await pageConsole());
    const everything = programOutput.join("\n") + cloudLog();
    // The failed sign-in above left its line: the capture is live.
    expect(everything).toContain("[auth] signIn failed:");
    for (const secret of [OWNER_A.password, OWNER_B.password, refreshToken]) expect(everything).not.toContain(secret);
  });
});
