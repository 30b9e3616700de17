// An evening in the hall, driven through the real desktop program's screens under
// Xvfb, signed up to a real velmor-cloud, with table 1's light on a real mosquitto
// broker: tables added, the light set up and tested, a tariff added, a game started,
// extended, moved and paid for, checked at the broker and in the program's database.
// Then the two ways an evening goes wrong: a free game ended without an amount, and
// a light whose broker is down.
import Database from "better-sqlite3";
import { By, Key, type WebElement } from "selenium-webdriver";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { type CloudProcess, startCloud } from "../tests/support/cloud-process.mjs";
import { find, pointAtCloud, signUpIn } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { startMosquitto, subscribeMqtt, type MqttBroker, type MqttSubscriber } from "./lib/mqtt-broker";
import { freePort, waitUntil } from "./lib/proc";
import en from "../ui/shell/locales/en";

const TOPIC = "velmor/e2e/hall/table-1";
const OWNER = { name: "Erlan Owner", hall: "Green Baize", email: "erlan@hall.test", password: "long-pot-2024" };

let harness: DesktopHarness;
let app: DesktopApp;
let cloud: CloudProcess;
let broker: MqttBroker;
let light: MqttSubscriber;

type Row = Record<string, unknown>;

/** Reads the program's database from outside, read-only, as it stands now. */
function query(sql: string, ...values: unknown[]): Row[] {
  const db = new Database(harness.xdg.databaseFile, { readonly: true, fileMustExist: true });
  try {
    return db.prepare(sql).all(...values) as Row[];
  } finally {
    db.close();
  }
}

const table = (name: string) => query("SELECT * FROM billiard_tables WHERE name = ?", name)[0]!;
const openSessions = (tableId: string) =>
  query("SELECT * FROM billiard_sessions WHERE table_id = ? AND ended_at IS NULL", tableId);

const xpathText = (text: string) => (text.includes("'") ? `"${text}"` : `'${text}'`);

/** The visible dialog. */
const dialog = () => find(app, ".vb-dialog");

async function dialogGone(): Promise<void> {
  await waitUntil(async () => (await app.driver.findElements(By.css(".vb-dialog"))).length === 0, {
    what: "the dialog to close",
  });
}

/** A button by its text (or its accessible name) inside `scope`, once it is enabled. */
async function button(scope: WebElement, text: string): Promise<WebElement> {
  const t = xpathText(text);
  const found = await waitUntil(
    async () => (await scope.findElements(By.xpath(`.//button[normalize-space()=${t} or @aria-label=${t}]`)))[0],
    { what: `the button "${text}"` },
  );
  await waitUntil(async () => (await found.isEnabled()) || undefined, { what: `"${text}" to be enabled` });
  return found;
}

/**
 * Clicks like the operator: notifications stack over the corner where a tall
 * dialog keeps its buttons, so when one is in the way it is closed first.
 */
async function press(target: WebElement): Promise<void> {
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

async function click(scope: WebElement, text: string): Promise<void> {
  await press(await button(scope, text));
}

/** The field labelled `label` inside `scope`. */
async function field(scope: WebElement, label: string): Promise<WebElement> {
  const labelEl = await waitUntil(
    async () => (await scope.findElements(By.xpath(`.//label[normalize-space()=${xpathText(label)}]`)))[0],
    { what: `the field "${label}"` },
  );
  return app.driver.findElement(By.id((await labelEl.getAttribute("for"))!));
}

/** Types into a field like a person: what it holds is erased first, key by key. */
async function typeInto(input: WebElement, text: string): Promise<void> {
  const held = (await input.getAttribute("value")) ?? "";
  if (held !== "") await input.sendKeys(Key.END, ...Array.from(held, () => Key.BACK_SPACE));
  if (text !== "") await input.sendKeys(text);
}

/** The card of the table named `name`. */
async function cardOf(name: string): Promise<WebElement> {
  return waitUntil(
    async () =>
      (
        await app.driver.findElements(
          By.xpath(`//article[@data-testid="table-card"][.//h3[normalize-space()=${xpathText(name)}]]`),
        )
      )[0],
    { what: `the card of ${name}` },
  );
}

/** Waits for a toast whose text contains `text` and returns its whole text. */
async function toast(text: string): Promise<string> {
  return waitUntil(
    async () => {
      for (const el of await app.driver.findElements(By.css(".vb-toast__message"))) {
        const shown = await el.getText();
        if (shown.includes(text)) return shown;
      }
      return undefined;
    },
    { what: `a notification with "${text}"` },
  );
}

async function addTable(name: string): Promise<void> {
  await click(await find(app, ".vb-page__actions"), en["billiard.page.addTable"]);
  const box = await dialog();
  await typeInto(await box.findElement(By.css('input[name="name"]')), name);
  await click(box, en["action.add"]);
  await dialogGone();
  await cardOf(name);
}

/** Opens a table's settings and points its light at an MQTT broker; with `test`, presses Test ON first. */
async function setMqttLight(tableName: string, port: number, topic: string, test = false): Promise<string | null> {
  await click(await cardOf(tableName), en["billiard.tableCard.settings"]);
  const box = await dialog();
  const source = await box.findElement(By.css('select[data-testid="light-source"]'));
  // A native choice list opens a popup WebDriver cannot click into; typing picks the option.
  await source.sendKeys(en["billiard.lightDriver.mqtt"]);
  await waitUntil(async () => (await source.getAttribute("value")) === "mqtt" || undefined, {
    what: "the MQTT light source",
  });
  await typeInto(await field(box, en["billiard.tableSettings.mqttBroker"]), "127.0.0.1");
  await typeInto(await field(box, en["billiard.tableSettings.mqttPort"]), String(port));
  await typeInto(await field(box, en["billiard.tableSettings.mqttTopic"]), topic);
  let result: string | null = null;
  if (test) {
    await click(box, en["billiard.tableSettings.testOn"]);
    result = await waitUntil(
      async () => {
        const shown = await box.findElements(By.css(".vb-test-result--ok, .vb-test-result--error"));
        return shown[0] ? shown[0].getText() : undefined;
      },
      { what: "the Test ON result line" },
    );
  }
  await press(await box.findElement(By.css('[data-testid="settings-save"]')));
  await dialogGone();
  return result;
}

/** Starts a game on a table through its Start button; `choose` picks something in the dialog first. */
async function startGame(tableName: string, choose?: (box: WebElement) => Promise<void>): Promise<void> {
  await click(await cardOf(tableName), en["billiard.tableCard.start"]);
  const box = await dialog();
  await choose?.(box);
  await press(await box.findElement(By.css('[data-testid="start-confirm"]')));
  await dialogGone();
}

const clockOf = async (tableName: string) =>
  (await (await cardOf(tableName)).findElement(By.css('[data-testid="session-clock"]'))).getText();

beforeAll(async () => {
  harness = await DesktopHarness.start();
  [cloud, broker] = await Promise.all([startCloud(), startMosquitto(harness.scratchDir("mqtt"))]);
  light = await subscribeMqtt(broker.port, TOPIC);
  app = await harness.launch();
  expect(await app.waitForDatabase(60000)).toBe("ready");
  await app.script(
    `localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: "clean", followSystemTheme: false, locale: "en" } }));`,
  );
  await pointAtCloud(app, cloud.baseUrl);
  await signUpIn(app, OWNER, en);
}, 120000);

afterEach(async (context) => {
  // What the window showed when a step failed.
  if (context.task.result?.state === "fail")
    await app?.screenshot(`hall-evening-failure-${context.task.name.slice(0, 40)}`).catch(() => undefined);
});

afterAll(async () => {
  await light?.stop();
  await broker?.stop();
  await harness?.stop();
  await cloud?.dispose();
});

describe("an evening in the hall", () => {
  it("runs a game from the light test to the payment", async () => {
    await addTable("Table 1");
    await addTable("Table 2");

    // The light of table 1, tested from its settings before the hall opens.
    const tested = await setMqttLight("Table 1", broker.port, TOPIC, true);
    expect(tested).toBe(en["billiard.tableSettings.testSuccess"]);
    expect(await light.waitForCount(1)).toEqual(["ON"]);
    const one = table("Table 1");
    expect(one.light_driver).toBe("mqtt");
    expect(JSON.parse(String(one.light_config))).toMatchObject({
      broker: "127.0.0.1",
      port: String(broker.port),
      topic: TOPIC,
    });

    // One click adds a 30-minute tariff.
    await click(await find(app, '[role="tablist"]'), en["billiard.tabs.settings"]);
    await click(await find(app, ".vb-tariffs"), en["billiard.tariff.addBtn"]);
    await find(app, '[data-testid="tariff-row"]');
    const [tariff] = query("SELECT * FROM billiard_tariffs");
    expect(tariff).toMatchObject({ duration_minutes: 30 });
    await click(await find(app, '[role="tablist"]'), en["billiard.tabs.tables"]);

    // The game starts with the first tariff chosen; its light goes on.
    await startGame("Table 1");
    await toast(en["billiard.toast.sessionStarted"]);
    expect(await light.waitForCount(2)).toEqual(["ON", "ON"]);
    await waitUntil(async () => /^29:5\d$/.test(await clockOf("Table 1")) || undefined, {
      timeoutMs: 10000,
      what: "the countdown from 29:5x",
    });
    const [game] = openSessions(String(one.id));
    expect(game).toMatchObject({ tariff_id: tariff!.id, is_unlimited: 0, ended_at: null });
    const planned = Date.parse(String(game!.scheduled_end_at)) - Date.parse(String(game!.started_at));
    // The end is taken when Start is pressed, the start when the row is written a moment later.
    expect(planned).toBeLessThanOrEqual(30 * 60000);
    expect(planned).toBeGreaterThan(30 * 60000 - 5000);
    await waitUntil(() => (table("Table 1").light_is_on === 1 ? true : undefined), { what: "table 1's light flag" });
    expect(table("Table 1").status).toBe("playing");

    // +15m moves the end a quarter of an hour on.
    await click(await cardOf("Table 1"), "+15m");
    await toast("+15");
    const extended = query("SELECT scheduled_end_at FROM billiard_sessions WHERE id = ?", game!.id)[0]!;
    expect(Date.parse(String(extended.scheduled_end_at)) - Date.parse(String(game!.scheduled_end_at))).toBe(15 * 60000);
    await waitUntil(async () => /^44:\d\d$/.test(await clockOf("Table 1")) || undefined, {
      timeoutMs: 10000,
      what: "the countdown from 44:xx",
    });

    // Moved to table 2: table 1's light goes off; table 2 has no light to switch.
    await click(await cardOf("Table 1"), en["billiard.tableCard.transfer"]);
    await click(await dialog(), en["billiard.transfer.confirm"]);
    await dialogGone();
    expect(await light.waitForCount(3)).toEqual(["ON", "ON", "OFF"]);
    await waitUntil(() => (table("Table 1").light_is_on === 0 ? true : undefined), {
      what: "table 1's light flag to drop",
    });
    const two = table("Table 2");
    expect(two).toMatchObject({ status: "playing", light_driver: null });
    expect(table("Table 1").status).toBe("idle");
    expect(query("SELECT table_id FROM billiard_sessions WHERE id = ?", game!.id)[0]!.table_id).toBe(two.id);
    await waitUntil(async () => /^4[34]:\d\d$/.test(await clockOf("Table 2")) || undefined, {
      timeoutMs: 10000,
      what: "the clock on table 2",
    });

    // Paid by card: the amount is the bill, filled in: the 30 booked minutes and the 15 extended, at the tariff's price.
    const billed = (Number(tariff!.price) * 45) / 30;
    await click(await cardOf("Table 2"), en["billiard.tableCard.end"]);
    const endBox = await dialog();
    expect(await (await field(endBox, en["billiard.sessionEnd.amountLabel"])).getAttribute("value")).toBe(
      String(billed),
    );
    await press(
      await endBox.findElement(
        By.xpath(`.//label[.//span[normalize-space()=${xpathText(en["billiard.payMethod.card"])}]]`),
      ),
    );
    await press(await endBox.findElement(By.css('[data-testid="end-confirm"]')));
    await dialogGone();
    await toast(en["billiard.toast.sessionEnded"]);

    const income = query("SELECT * FROM finance_transactions");
    expect(income).toHaveLength(1);
    expect(income[0]).toMatchObject({
      type: "income",
      category: "service",
      amount: billed,
      amount_subunits: billed * 100,
    });
    const closed = query("SELECT * FROM billiard_sessions WHERE id = ?", game!.id)[0]!;
    expect(closed).toMatchObject({
      amount: billed,
      payment_method: "card",
      finance_transaction_id: income[0]!.id,
      duration_minutes: 0,
    });
    expect(closed.ended_at).not.toBeNull();
    expect(table("Table 2").status).toBe("idle");
    // Ending on a table without light control switches nothing.
    expect(light.payloads()).toEqual(["ON", "ON", "OFF"]);
  });

  it("keeps a free game open when it is ended without an amount", async () => {
    await startGame("Table 1", async (box) => {
      await press(
        await box.findElement(
          By.xpath(`.//label[.//span[normalize-space()=${xpathText(en["billiard.sessionStart.unlimited"])}]]`),
        ),
      );
    });
    await light.waitForCount(4);
    const id = String(table("Table 1").id);
    const [game] = openSessions(id);
    expect(game).toMatchObject({ is_unlimited: 1, tariff_id: null, scheduled_end_at: null });

    await click(await cardOf("Table 1"), en["billiard.tableCard.end"]);
    const box = await dialog();
    expect(await (await field(box, en["billiard.sessionEnd.amountLabel"])).getAttribute("value")).toBe("");
    await press(await box.findElement(By.css('[data-testid="end-confirm"]')));
    expect(await toast(en["billiard.sessionEnd.amountRequired"])).toBe(en["billiard.sessionEnd.amountRequired"]);
    expect(await app.driver.findElements(By.css(".vb-dialog"))).toHaveLength(1);
    expect(openSessions(id)).toEqual([game]);
    expect(query("SELECT COUNT(*) AS n FROM finance_transactions")[0]!.n).toBe(1);
    expect(table("Table 1").status).toBe("playing");
    await click(box, en["action.cancel"]);
    await dialogGone();
  });

  it("starts the game when the light's broker is down, and says the light failed", async () => {
    const down = await freePort();
    await setMqttLight("Table 2", down, "velmor/e2e/hall/table-2");
    await startGame("Table 2");
    const lead = en["billiard.toast.lightError"].replace("{table}", "Table 2").replace("{error}", "");
    const failure = await toast(lead);
    expect(failure.length, "the failure's own text follows").toBeGreaterThan(lead.length);
    await toast(en["billiard.toast.sessionStarted"]);
    const id = String(table("Table 2").id);
    expect(openSessions(id)).toHaveLength(1);
    expect(table("Table 2")).toMatchObject({ status: "playing", light_is_on: 0 });
  });
});
