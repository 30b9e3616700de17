import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ENGLISH } from "../../shell/i18n";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import { createTable, listTables, updateTable, type BilliardTable } from "../../store/records";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import {
  applyTableLight,
  lightFailureText,
  listSerialDevices,
  setTableLight,
  switchTableLight,
  toggleLight,
} from "./light-control";
import { hallLightWatch } from "./light-watch";

const BIZ = "biz-1";
const MQTT =
  '{"broker":"127.0.0.1","port":"1883","use_tls":"false","topic":"hall/t1","payload_on":"ON","payload_off":"OFF"}';

/** The desktop host's command channel as the page sees it; `fail` makes the light command fail with that text. */
function fakeHost() {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const host = {
    calls,
    fail: undefined as string | undefined,
    ports: ["/dev/ttyUSB0", "/dev/ttyACM0"] as unknown,
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args });
      if (cmd === "billiard_list_serial_ports") {
        return host.ports instanceof Error ? Promise.reject(host.ports.message) : Promise.resolve(host.ports);
      }
      return host.fail === undefined ? Promise.resolve(null) : Promise.reject(host.fail);
    },
  };
  return host;
}

let host: ReturnType<typeof fakeHost>;
const onDesktop = () => vi.stubGlobal("window", { __VELMOR_HOST__: host });
const inBrowser = () => vi.stubGlobal("window", {});

let store: SqliteTestStore;

async function table(patch: Partial<BilliardTable> = {}): Promise<BilliardTable> {
  await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
  const t = (await listTables(BIZ))[0]!;
  await updateTable(t.id, patch);
  return (await listTables(BIZ))[0]!;
}
const storedFlag = async () => (await listTables(BIZ))[0]!.lightIsOn;

beforeEach(async () => {
  host = fakeHost();
  store = useSqliteStore();
  await runMigrations();
  setRecordSyncHooks({ signedIn: () => false, currency: () => "KZT", written: () => undefined });
});

afterEach(() => {
  vi.unstubAllGlobals();
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

describe("switchTableLight", () => {
  it("sends the driver, the stored text ({} when there is none) and the state to the host", async () => {
    onDesktop();
    await switchTableLight("mqtt", MQTT, true);
    await switchTableLight("http_relay", null, false);
    await switchTableLight("tuya", "  ", true);
    expect(host.calls).toEqual([
      { cmd: "billiard_toggle_light", args: { driver: "mqtt", config: MQTT, on: true } },
      { cmd: "billiard_toggle_light", args: { driver: "http_relay", config: "{}", on: false } },
      { cmd: "billiard_toggle_light", args: { driver: "tuya", config: "{}", on: true } },
    ]);
  });

  it("does nothing without a driver, and nothing (successfully) outside the desktop host", async () => {
    onDesktop();
    await switchTableLight(null, MQTT, true);
    await switchTableLight("", MQTT, true);
    inBrowser();
    await expect(switchTableLight("mqtt", MQTT, true)).resolves.toBeUndefined();
    expect(host.calls).toEqual([]);
  });

  it("fails with the host's text unchanged", async () => {
    onDesktop();
    host.fail = "MQTT topic is required";
    await expect(switchTableLight("mqtt", "{}", true)).rejects.toThrow(/^MQTT topic is required$/);
  });
});

describe("listSerialDevices", () => {
  it.each([
    ["the host's list", ["/dev/ttyUSB0", "/dev/ttyACM0"], ["/dev/ttyUSB0", "/dev/ttyACM0"]],
    ["only the names of an odd reply", ["/dev/ttyUSB0", 5, null], ["/dev/ttyUSB0"]],
    ["nothing for a reply that is no list", { ports: [] }, []],
    ["nothing when the listing fails", new Error("udev: permission denied"), []],
  ])("%s", async (_name, reply, ports) => {
    onDesktop();
    host.ports = reply;
    await expect(listSerialDevices()).resolves.toEqual(ports);
  });

  it("lists nothing outside the desktop host", async () => {
    inBrowser();
    await expect(listSerialDevices()).resolves.toEqual([]);
    expect(host.calls).toEqual([]);
  });
});

describe("applyTableLight", () => {
  it("switches and records the light of a table with a driver", async () => {
    onDesktop();
    const t = await table({ lightDriver: "mqtt", lightConfig: MQTT });
    await expect(applyTableLight(t, true)).resolves.toBeNull();
    expect(host.calls).toEqual([{ cmd: "billiard_toggle_light", args: { driver: "mqtt", config: MQTT, on: true } }]);
    expect(await storedFlag()).toBe(true);
  });

  it.each([
    ["a table that is not found", async () => undefined],
    ["a table without driver", () => table({})],
    ["a light already in the wanted state", () => table({ lightDriver: "mqtt", lightConfig: MQTT, lightIsOn: true })],
  ])("leaves %s alone", async (_name, make) => {
    onDesktop();
    const t = await make();
    await expect(applyTableLight(t, true)).resolves.toBeNull();
    expect(host.calls).toEqual([]);
    if (t) expect(await storedFlag()).toBe(t.lightIsOn);
  });

  it("reports a failed switch with the table's name and the driver's text, and records nothing", async () => {
    onDesktop();
    host.fail = "MQTT connect to 127.0.0.1:1 failed: Connection refused";
    const t = await table({ lightDriver: "mqtt", lightConfig: MQTT });
    const failure = await applyTableLight(t, true);
    expect(failure).toEqual({ table: "Table 1", error: "MQTT connect to 127.0.0.1:1 failed: Connection refused" });
    expect(await storedFlag()).toBe(false);
    const en = (key: string) => ENGLISH[key] ?? key;
    expect(lightFailureText(failure!, en)).toBe(
      "Could not switch light (Table 1): MQTT connect to 127.0.0.1:1 failed: Connection refused",
    );
  });

  it("outside the desktop host only records the flag", async () => {
    inBrowser();
    const t = await table({ lightDriver: "mqtt", lightConfig: MQTT });
    await expect(applyTableLight(t, true)).resolves.toBeNull();
    expect(await storedFlag()).toBe(true);
  });
});

describe("toggleLight", () => {
  it("flips the recorded flag of a table without light control, switching nothing", async () => {
    onDesktop();
    const t = await table({});
    await expect(toggleLight(t)).resolves.toBe(true);
    await expect(toggleLight({ ...t, lightIsOn: true })).resolves.toBe(false);
    expect(host.calls).toEqual([]);
    expect(await storedFlag()).toBe(false);
  });

  it("switches to the opposite of the flag, and on failure rejects with the text and keeps the flag", async () => {
    onDesktop();
    const t = await table({ lightDriver: "mqtt", lightConfig: MQTT, lightIsOn: true });
    await expect(toggleLight(t)).resolves.toBe(false);
    expect(host.calls.at(-1)?.args).toEqual({ driver: "mqtt", config: MQTT, on: false });
    host.fail = "relay did not answer";
    await expect(toggleLight({ ...t, lightIsOn: false })).rejects.toThrow("relay did not answer");
    expect(await storedFlag()).toBe(false);
  });
});

describe("one read after every switch", () => {
  const MODBUS = '{"protocol":"modbus_tcp","host":"10.0.0.9","coil":"2"}';
  const settle = () => new Promise((r) => setTimeout(r, 0));
  afterEach(() => hallLightWatch.reset());

  it("reads a watched light once each switch of a game, the card's button or the fix is over, never during it", async () => {
    onDesktop();
    const t = await table({ lightDriver: "modbus_tcp", lightConfig: MODBUS });
    const stop = hallLightWatch.watch({ id: t.id, lightDriver: "modbus_tcp", lightConfig: MODBUS });
    await settle();
    const cmds = () => host.calls.map((c) => c.cmd);
    expect(cmds()).toEqual(["billiard_read_light"]); // the first read when it is watched
    host.calls.length = 0;

    expect(await applyTableLight(t, true)).toBeNull();
    await settle();
    expect(cmds()).toEqual(["billiard_toggle_light", "billiard_read_light"]);
    host.calls.length = 0;
    // The flag already says so: nothing to switch, but the game changed, so one read.
    expect(await applyTableLight({ ...t, lightIsOn: true }, true)).toBeNull();
    await settle();
    expect(cmds()).toEqual(["billiard_read_light"]);
    host.calls.length = 0;

    await toggleLight({ ...t, lightIsOn: true });
    await settle();
    expect(cmds()).toEqual(["billiard_toggle_light", "billiard_read_light"]);
    host.calls.length = 0;
    // The fix switches whatever the flag says, and a failed switch is read back too.
    host.fail = "TCP connect failed: Connection refused";
    await expect(setTableLight({ ...t, lightIsOn: false }, false)).rejects.toThrow("Connection refused");
    await settle();
    expect(cmds()).toEqual(["billiard_toggle_light", "billiard_read_light"]);
    expect(host.calls[0]!.args.on).toBe(false);
    stop();
  });
});
