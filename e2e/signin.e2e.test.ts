// Signing in, in the real desktop program under Xvfb against the real velmor-cloud:
// creating an account, staying signed in across a restart, confirming the e-mail
// with the code from the service's log, the service's own refusal text, wiping the
// hall when another business signs in, and opening offline on the refresh token.
import { By, Key, type WebElement } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import ru from "../ui/shell/locales/ru";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { inPage } from "./lib/account";
import { waitUntil } from "./lib/proc";
import { type CloudProcess, startCloud as startCloudProcess } from "../tests/support/cloud-process.mjs";

const HALL = `button[aria-label="${ru["settings.title"]}"]`;
const FORM = '[data-testid="sign-in-form"]';
const OWNER_A = { name: "Aida Owner", hall: "Cue Club", email: "aida@hall.test", password: "green-baize-42" };
const OWNER_B = { name: "Bek Owner", hall: "Corner Pocket", email: "bek@hall.test", password: "eight-ball-77" };
const HALL_TABLES = ["billiard_reservations", "billiard_sessions", "billiard_tariffs", "billiard_tables", "finance_transactions"];

let harness: DesktopHarness;
let app: DesktopApp | undefined;
let cloud: CloudProcess | undefined;
let cloudDir: string;
/** Everything the program and its web console wrote, over every start. */
const programOutput: string[] = [];

const apiBase = () => cloud!.baseUrl;

// The first start picks the port; later starts keep it and the store, so the device's address stays right.
async function startCloud(args: string[] = []): Promise<void> {
  if (cloud) await cloud.restart({ args });
  else cloud = await startCloudProcess({ dataDir: cloudDir, args });
}

async function stopCloud(): Promise<void> {
  await cloud?.stop(3000);
}

/** What the running service has written since it started; nothing while it is stopped. */
const cloudLog = () => (cloud?.running ? cloud.logSinceStart() : "");
const refreshesSeen = () => (cloudLog().match(/POST \/api\/v1\/auth\/refresh 200/g) ?? []).length;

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
  JSON.parse((await app!.script<string | null>("return localStorage.getItem(arguments[0]);", key)) ?? "null") as Record<string, unknown> | null;

async function storedAuth(): Promise<{ refreshToken?: string; business?: { id: string; name: string }; accessToken?: unknown }> {
  const record = await storedJson("velmor-billiard-auth");
  return (record?.state ?? {}) as { refreshToken?: string; business?: { id: string; name: string } };
}

async function sql(query: string, values: unknown[] = []): Promise<unknown> {
  return app!.invoke(query.trimStart().startsWith("SELECT") ? "plugin:sql|select" : "plugin:sql|execute", { db: "sqlite:velmor.db", query, values });
}

async function rowCounts(): Promise<number[]> {
  const counts: number[] = [];
  for (const table of HALL_TABLES) counts.push(((await sql(`SELECT COUNT(*) AS n FROM ${table}`)) as { n: number }[])[0]!.n);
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
  await waitUntil(async () => ((await outboxSize()) === 0 ? true : undefined), { what: "the seeded rows to reach the cloud" });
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
  it("creates an account and lands on the hall", async () => {
    await launch();
    await find(FORM);
    // Point this device at the service of this test, then start over on that address.
    await app!.script(
      "localStorage.setItem('velmor-billiard-server', arguments[0]); window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);",
      apiBase(),
    );
    await waitUntil(async () => (await app!.script<boolean>("return document.readyState === 'complete' && !window.__velmorOldPage;")) || undefined, {
      what: "the page to load again",
    });
    await find(FORM);
    await app!.script(CAPTURE_CONSOLE);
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
  });

  it("stays signed in after a restart, renewed with the stored refresh token", async () => {
    const before = refreshesSeen();
    await launch();
    await findHall();
    await waitUntil(() => refreshesSeen() > before, { what: "a token refresh at start" });
    expect(await app!.driver.findElements(By.css(FORM))).toHaveLength(0);
  });

  it("shows the service's own message for a wrong password", async () => {
    const direct = await fetch(`${apiBase()}/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: OWNER_A.email, password: "not-the-password" }),
    });
    const expected = ((await direct.json()) as { message: string }).message;
    expect(direct.status).toBe(401);

    await signOut();
    await type("email", OWNER_A.email);
    await type("password", "not-the-password");
    await submitForm();
    const line = await find('[data-testid="sign-in-error"]');
    expect(await line.getText()).toBe(expected);
    expect(await formMode()).toBe("signIn");
  });

  it("confirms a new account with the code from the service's log; the other business's hall is wiped", async () => {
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
    const code = await waitUntil(() => new RegExp(`verification code for ${OWNER_B.email}: (\\d+)`).exec(cloudLog())?.[1], {
      what: "the verification code in the service's log",
    });
    await type("code", code);
    await submitForm();
    await findHall();

    const stored = await storedAuth();
    expect(stored.business?.name).toBe(OWNER_B.hall);
    expect(stored.business?.id).not.toBe(businessA);
    expect(await rowCounts()).toEqual([0, 0, 0, 0, 0]);
    // The other business's unsent change is gone with its rows, and the cursor starts again.
    expect(await outboxSize()).toBe(0);
    expect(await cursor()).toBe("0");
  });

  it("keeps the hall and the unsent change when the same business signs in again, and sends it", async () => {
    const businessB = (await storedAuth()).business!.id;
    const tariffId = await seedHall(businessB, "b");
    await signOut();
    await signIn(OWNER_B);
    expect((await storedAuth()).business?.id).toBe(businessB);
    expect(await rowCounts()).toEqual([1, 1, 1, 1, 1]);
    // The change queued while signed out reaches the cloud.
    await waitUntil(async () => ((await outboxSize()) === 0 ? true : undefined), { what: "the unsent change to be sent" });
    const login = (await (
      await fetch(`${apiBase()}/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email: OWNER_B.email, password: OWNER_B.password }),
      })
    ).json()) as { accessToken: string };
    const pulled = (await (
      await fetch(`${apiBase()}/sync/pull?since_version=0`, { headers: { Authorization: `Bearer ${login.accessToken}` } })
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
    await waitUntil(() => refreshesSeen() > 0, { timeoutMs: 17000, what: "the session to renew within 15 s of the service's return" });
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
