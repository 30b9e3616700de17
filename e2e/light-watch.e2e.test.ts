// The hall watching a table light in the real desktop program: a table on a Modbus TCP relay
// (a libmodbus server whose coils the test sets). A coil switched on with no game raises
// "Light on — no game" within the read interval and "Switch off" clears coil and badge; a game
// whose coil is off shows "Game running — light off" and "Switch on" lights it.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import en from "../ui/shell/locales/en";
import { clickButton, clickWhenClear, find, inPage } from "./lib/account";
import { billiardBinary, DesktopHarness, type DesktopApp } from "./lib/desktop";
import { freePort, spawnTracked, waitUntil, type Spawned } from "./lib/proc";

const BIZ = "3b7e4c1a-9d2f-4e8a-b6c5-1f0e2d3c4b5a";
const COIL = 3;
const READ_SECONDS = 5;

let harness: DesktopHarness;
let app: DesktopApp;
let relay: Spawned;
let relayPort: number;
let relayAnswers: string[] = [];

function relayBinary(): string {
  return (
    process.env.VELMOR_MODBUS_PEER_BIN ??
    join(dirname(dirname(billiardBinary())), "tests", "drivers", "velmor_modbus_peer")
  );
}

/** Sends one command to the libmodbus server and waits for its answer line. */
async function relayCommand(line: string): Promise<string> {
  const before = relayAnswers.length;
  relay.child.stdin?.write(`${line}\n`);
  return waitUntil(() => relayAnswers[before], { timeoutMs: 10000, what: `the relay's answer to "${line}"` });
}

const coil = async () => (await relayCommand(`get ${COIL}`)) === `coil ${COIL} 1`;

const cardText = () =>
  app.script<string>('return document.querySelector("[data-testid=table-card]")?.innerText ?? "";');
const alarm = () =>
  app.script<string | null>(
    'const a = document.querySelector("[data-testid=light-mismatch]"); return a ? a.dataset.kind : null;',
  );

async function waitForAlarm(kind: string | null, what: string, timeoutMs = (READ_SECONDS + 10) * 1000) {
  await waitUntil(async () => ((await alarm()) === kind ? true : undefined), { timeoutMs, what });
}

beforeAll(async () => {
  const binary = relayBinary();
  if (!existsSync(binary)) throw new Error(`the libmodbus test server is not built: ${binary}`);
  relay = spawnTracked(binary, [], { stdio: ["pipe", "pipe", "pipe"] });
  let buffered = "";
  relay.child.stdout?.on("data", (chunk: Buffer) => {
    buffered += chunk.toString("utf8");
    const lines = buffered.split("\n");
    buffered = lines.pop() ?? "";
    relayAnswers.push(...lines);
  });
  const first = await waitUntil(() => relayAnswers[0], { timeoutMs: 10000, what: "the libmodbus server to listen" });
  relayPort = Number(/^port (\d+)$/.exec(first)?.[1]);
  relayAnswers = [];

  harness = await DesktopHarness.start();
  app = await harness.launch();
  expect(await app.waitForDatabase()).toBe("ready");
  const closedPort = await freePort();
  await app.script(
    `localStorage.setItem("velmor-billiard-server", arguments[0]);
     localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: {
       theme: "clean", followSystemTheme: false, locale: "en", lightReadSeconds: arguments[2], lightAutoOffMinutes: 0 } }));
     localStorage.setItem("velmor-billiard-auth", JSON.stringify({ version: 0, state: {
       refreshToken: "e2e-refresh", role: "owner", permissions: [],
       user: { id: "u1", email: "owner@hall.example", name: "Owner" },
       business: { id: arguments[1], name: "Cue Club", currency: "KZT" },
       deviceId: "5b1f0c2e-8a4d-4f6b-9c3e-2d1a0b9c8e7f" } }));`,
    `http://127.0.0.1:${closedPort}/api/v1`,
    BIZ,
    READ_SECONDS,
  );
  await inPage(
    app,
    `const r = h.records;
     await r.createTable({ businessId: args.biz, name: "Table 1", type: "pool", sortOrder: 0 });
     const [t] = await r.listTables(args.biz);
     await r.updateTable(t.id, { lightDriver: "modbus_tcp", lightConfig: args.config });`,
    {
      biz: BIZ,
      config: JSON.stringify({
        protocol: "modbus_tcp",
        host: `127.0.0.1:${relayPort}`,
        port: "502",
        unit_id: "1",
        coil: String(COIL),
      }),
    },
  );
  await app.script("setTimeout(() => location.reload(), 0);");
  await find(app, "[data-testid=table-card]", 60000);
});

afterAll(async () => {
  await harness?.stop();
  relay?.child.stdin?.end();
  await relay?.stop();
});

describe("light watch", () => {
  it("flags a light switched on with no game, and Switch off clears the coil and the badge", async () => {
    // Nothing is wrong while the light is off with no game.
    await new Promise((r) => setTimeout(r, 1500));
    expect(await alarm()).toBeNull();

    expect(await relayCommand(`set ${COIL} 1`)).toBe("ok"); // someone switched it at the relay
    await waitForAlarm("lightWithoutGame", `"${en["billiard.lightWatch.lightWithoutGame"]}" on the card`);
    expect(await cardText()).toContain(en["billiard.lightWatch.lightWithoutGame"]);
    await waitUntil(
      async () =>
        (await app.script<string>("return document.body.innerText;")).includes("Table 1: light on — no game")
          ? true
          : undefined,
      { timeoutMs: 5000, what: "the warning notification" },
    );
    await app.screenshot("light-watch-light-without-game");

    await clickWhenClear(app, "[data-testid=light-fix]");
    await waitUntil(async () => ((await coil()) ? undefined : true), {
      timeoutMs: 15000,
      what: "the coil to be switched off",
    });
    await waitForAlarm(null, "the badge to go");
  });

  it("flags a game whose light is off, and Switch on lights it", async () => {
    expect(await coil()).toBe(false);
    // A game recorded while the relay stayed dark: the coil is forced off.
    await inPage(
      app,
      `const r = h.records;
       const [t] = await r.listTables(args.biz);
       await r.startSession({ businessId: args.biz, tableId: t.id, tariffId: null, scheduledEndAt: null, isUnlimited: true });`,
      { biz: BIZ },
    );
    await app.script("setTimeout(() => location.reload(), 0);");
    await find(app, ".vb-table-card--playing", 60000);
    await waitForAlarm("gameWithoutLight", `"${en["billiard.lightWatch.gameWithoutLight"]}" on the card`);
    expect(await cardText()).toContain(en["billiard.lightWatch.gameWithoutLight"]);
    await app.screenshot("light-watch-game-without-light");

    await clickWhenClear(app, "[data-testid=light-fix]");
    await waitUntil(async () => ((await coil()) ? true : undefined), {
      timeoutMs: 15000,
      what: "the coil to be switched on",
    });
    await waitForAlarm(null, "the badge to go");
  });

  it("tests the relay from the table settings and says whether it confirms the light", async () => {
    await clickWhenClear(app, `[data-testid=table-card] button[aria-label="${en["billiard.tableCard.settings"]}"]`);
    await find(app, "[role=dialog]");
    const readBack = () =>
      app.script<string>('return document.querySelector("[data-testid=light-read-back]")?.textContent ?? "";');
    const press = (label: string) => clickButton(app, "[role=dialog]", label);
    await press(en["billiard.tableSettings.testOff"]);
    await waitUntil(
      async () => ((await readBack()) === en["billiard.tableSettings.readBackConfirmed"] ? true : undefined),
      {
        timeoutMs: 15000,
        what: "the relay to confirm the light is off",
      },
    );
    expect(await coil()).toBe(false);
    await press(en["billiard.tableSettings.testOn"]);
    await waitUntil(
      async () =>
        (await readBack()) === en["billiard.tableSettings.readBackConfirmed"] && (await coil()) ? true : undefined,
      {
        timeoutMs: 15000,
        what: "the relay to confirm the light is on",
      },
    );
    await app.screenshot("light-watch-settings-test");
    await press(en["action.cancel"]);
  });

  it("answers the state through the host command and never switches the coil by reading", async () => {
    const config = JSON.stringify({ host: `127.0.0.1:${relayPort}`, coil: String(COIL) });
    expect(await relayCommand(`set ${COIL} 0`)).toBe("ok");
    expect(await app.invoke("billiard_read_light", { driver: "modbus_tcp", config })).toBe("off");
    expect(await relayCommand(`set ${COIL} 1`)).toBe("ok");
    expect(await app.invoke("billiard_read_light", { driver: "modbus_tcp", config })).toBe("on");
    expect(await coil()).toBe(true);
    const closed = JSON.stringify({ host: `127.0.0.1:${await freePort()}` });
    const outcome = await app.invokeOutcome("billiard_read_light", { driver: "modbus_tcp", config: closed });
    expect(outcome.ok ? "" : outcome.error).toMatch(/^TCP connect failed: /);
  });

  it("shows the lights' settings on the settings screen", async () => {
    await clickWhenClear(app, `button[aria-label="${en["settings.title"]}"]`);
    const interval = await find(app, "[data-testid=light-read-interval]");
    expect(await interval.getAttribute("value")).toBe(String(READ_SECONDS));
    expect(await (await find(app, "[data-testid=light-auto-off]")).getAttribute("value")).toBe("0");
    expect(await app.script<string>("return document.body.innerText;")).toContain(en["settings.lights.title"]);
    await app.script(
      "document.querySelector('[data-testid=light-read-interval]').scrollIntoView({ block: 'center' });",
    );
    await app.screenshot("light-watch-settings-screen");
  });
});
