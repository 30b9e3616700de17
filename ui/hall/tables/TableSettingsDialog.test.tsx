// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock } from "../../shell/clock";
import { setLocale } from "../../shell/i18n";
import { createViewCache } from "../../shell/query";
import { clearToasts } from "../../shell/toasts";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import { createTable, listTables, startSession, updateTable } from "../../store/records";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import { HallPage } from "../HallPage";

// The settings dialog inside the hall, on a real SQLite store, with a scripted
// host channel standing in for the desktop program's light command.

const BIZ = "biz-1";
let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;
let hostCalls: { cmd: string; args: Record<string, unknown> }[];
let hostAnswer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock("2026-12-14T18:00:00.000Z");
  await setLocale("en");
  hostCalls = [];
  hostAnswer = async () => null;
  window.__VELMOR_HOST__ = {
    invoke: (cmd, args) => {
      hostCalls.push({ cmd, args });
      return hostAnswer(cmd, args);
    },
  };
});

afterEach(() => {
  cleanup();
  clearToasts();
  delete window.__VELMOR_HOST__;
  clock.restore();
  store.close();
  resetLocalStore();
});

async function openSettings(name: string) {
  render(
    <QueryClientProvider client={createViewCache()}>
      <HallPage businessId={BIZ} />
    </QueryClientProvider>,
  );
  const card = await screen.findByRole("article", { name: new RegExp(`^${name} — `) });
  fireEvent.click(within(card).getByRole("button", { name: "Table settings" }));
  return screen.findByRole("dialog", { name: `${name} — settings` });
}

const stored = async (name: string) => (await listTables(BIZ)).find((x) => x.name === name)!;

describe("table settings dialog", () => {
  it("tests the unsaved MQTT form through the host, shows the preview and the result line, and saves", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    const dialog = await openSettings("Table 1");
    fireEvent.change(within(dialog).getByLabelText("Control source"), { target: { value: "mqtt" } });
    fireEvent.change(within(dialog).getByLabelText("Broker host"), { target: { value: "10.0.0.5" } });
    fireEvent.change(within(dialog).getByLabelText("Topic"), { target: { value: "hall/t1" } });
    expect(within(dialog).getByTestId("light-preview").textContent).toBe("mqtt://10.0.0.5:1883 → hall/t1 = ON");
    fireEvent.click(within(dialog).getByLabelText("Use TLS (MQTTS / port 8883)"));
    expect((within(dialog).getByLabelText("Port") as HTMLInputElement).value).toBe("8883");

    fireEvent.click(within(dialog).getByRole("button", { name: "Test ON" }));
    expect(await within(dialog).findByText("Connection successful — light is on")).toBeTruthy();
    expect(hostCalls).toEqual([
      {
        cmd: "billiard_toggle_light",
        args: {
          driver: "mqtt",
          config: JSON.stringify({
            broker: "10.0.0.5",
            port: "8883",
            use_tls: "true",
            topic: "hall/t1",
            payload_on: "ON",
            payload_off: "OFF",
          }),
          on: true,
        },
      },
    ]);
    hostAnswer = async () => {
      throw new Error("MQTT connect failed: Connection refused");
    };
    fireEvent.click(within(dialog).getByRole("button", { name: "Test OFF" }));
    expect(await within(dialog).findByText("Error: MQTT connect failed: Connection refused")).toBeTruthy();
    // A test changes nothing stored.
    expect((await stored("Table 1")).lightDriver).toBeNull();

    fireEvent.change(within(dialog).getByLabelText("Sort order"), { target: { value: "2.7" } });
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "  " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(await stored("Table 1")).toMatchObject({
      name: "Table 1",
      sortOrder: 2,
      lightDriver: "mqtt",
      lightConfig: JSON.stringify({
        broker: "10.0.0.5",
        port: "8883",
        use_tls: "true",
        topic: "hall/t1",
        payload_on: "ON",
        payload_off: "OFF",
      }),
      lightIsOn: false,
    });
  });

  it("reads the light back after a test and says whether the relay confirms it", async () => {
    await createTable({ businessId: BIZ, name: "Table 5", type: "pool" });
    const dialog = await openSettings("Table 5");
    fireEvent.change(within(dialog).getByLabelText("Control source"), { target: { value: "modbus_tcp" } });
    fireEvent.change(within(dialog).getByLabelText("Controller IP / host"), { target: { value: "10.0.0.9" } });
    const config = JSON.stringify({ protocol: "modbus_tcp", host: "10.0.0.9", port: "502", unit_id: "1", coil: "0" });
    const readBack = async (answer: () => Promise<unknown>, button: string, expected: string) => {
      hostCalls = [];
      hostAnswer = async (cmd) => (cmd === "billiard_read_light" ? answer() : null);
      fireEvent.click(within(dialog).getByRole("button", { name: button }));
      await waitFor(() => expect(within(dialog).getByTestId("light-read-back").textContent).toBe(expected));
      expect(hostCalls.map((c) => c.cmd)).toEqual(["billiard_toggle_light", "billiard_read_light"]);
      expect(hostCalls[1]!.args).toEqual({ driver: "modbus_tcp", config });
    };
    await readBack(async () => "on", "Test ON", "The relay confirms it.");
    await readBack(async () => "on", "Test OFF", "But the relay reports the light is on.");
    await readBack(async () => "off", "Test ON", "But the relay reports the light is off.");
    await readBack(async () => "unknown", "Test ON", "This relay does not report its state.");
    await readBack(
      async () => {
        throw new Error("Modbus TCP exception code 0x02");
      },
      "Test OFF",
      "Could not read the state back: Modbus TCP exception code 0x02",
    );
    // The switch itself worked: its line stays a success.
    expect(within(dialog).getByText("Connection successful — light is off")).toBeTruthy();

    // A raw TCP controller without a status command cannot say: it is not asked.
    fireEvent.change(within(dialog).getByLabelText("Protocol"), { target: { value: "raw_ascii" } });
    fireEvent.change(within(dialog).getByLabelText("Command template"), { target: { value: "R{channel}={state}" } });
    hostCalls = [];
    fireEvent.click(within(dialog).getByRole("button", { name: "Test ON" }));
    await waitFor(() =>
      expect(within(dialog).getByTestId("light-read-back").textContent).toBe("This relay does not report its state."),
    );
    expect(hostCalls.map((c) => c.cmd)).toEqual(["billiard_toggle_light"]);

    // With one, it is saved beside the command and the relay is asked.
    fireEvent.change(within(dialog).getByLabelText("Status query (optional)"), { target: { value: "R{channel}?" } });
    fireEvent.change(within(dialog).getByLabelText("Reply text that means ON"), { target: { value: "R0=1" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(JSON.parse((await stored("Table 5")).lightConfig!)).toMatchObject({
      protocol: "raw_ascii",
      command: "R{channel}={state}",
      status_command: "R{channel}?",
      status_on_text: "R0=1",
    });
  });

  it("offers a CA certificate under TLS, sends and saves it, and leaves the preview line alone", async () => {
    const pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----";
    await createTable({ businessId: BIZ, name: "Table 2", type: "pool" });
    const dialog = await openSettings("Table 2");
    const caField = () => within(dialog).queryByLabelText("CA certificate (optional)");
    fireEvent.change(within(dialog).getByLabelText("Control source"), { target: { value: "mqtt" } });
    fireEvent.change(within(dialog).getByLabelText("Broker host"), { target: { value: "10.0.0.5" } });
    fireEvent.change(within(dialog).getByLabelText("Topic"), { target: { value: "hall/t2" } });
    expect(caField()).toBeNull();
    fireEvent.click(within(dialog).getByLabelText("Use TLS (MQTTS / port 8883)"));
    expect(caField()?.tagName).toBe("TEXTAREA");
    fireEvent.change(caField()!, { target: { value: `${pem}\n` } });
    expect(within(dialog).getByTestId("light-preview").textContent).toBe("mqtts://10.0.0.5:8883 → hall/t2 = ON");

    const config = JSON.stringify({
      broker: "10.0.0.5",
      port: "8883",
      use_tls: "true",
      topic: "hall/t2",
      payload_on: "ON",
      payload_off: "OFF",
      ca_cert: pem,
    });
    fireEvent.click(within(dialog).getByRole("button", { name: "Test ON" }));
    expect(await within(dialog).findByText("Connection successful — light is on")).toBeTruthy();
    expect(hostCalls.map((c) => c.args.config)).toEqual([config]);

    // The HTTP relay asks for it only for an https:// address.
    fireEvent.change(within(dialog).getByLabelText("Control source"), { target: { value: "http_relay" } });
    fireEvent.change(within(dialog).getByLabelText("Relay URL (http://...)"), {
      target: { value: "http://192.168.1.30" },
    });
    expect(caField()).toBeNull();
    fireEvent.change(within(dialog).getByLabelText("Relay URL (http://...)"), {
      target: { value: "https://192.168.1.30" },
    });
    expect((caField() as HTMLTextAreaElement).value).toBe("");

    fireEvent.change(within(dialog).getByLabelText("Control source"), { target: { value: "mqtt" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((await stored("Table 2")).lightConfig).toBe(config);

    // Reopened, the saved certificate is back in its field.
    const again = await openSettings("Table 2");
    expect((within(again).getByLabelText("CA certificate (optional)") as HTMLTextAreaElement).value).toBe(pem);
  });

  it("neither changes the status of a playing table nor offers to delete it; deletes one out of play in two steps", async () => {
    await createTable({ businessId: BIZ, name: "Busy", type: "pool" });
    await createTable({ businessId: BIZ, name: "Spare", type: "pool" });
    await startSession({
      businessId: BIZ,
      tableId: (await stored("Busy")).id,
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    let dialog = await openSettings("Busy");
    expect((within(dialog).getByLabelText("Maintenance mode") as HTMLInputElement).disabled).toBe(true);
    expect(within(dialog).queryByRole("button", { name: "Delete table" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    cleanup();

    await updateTable((await stored("Spare")).id, { status: "maintenance" });
    dialog = await openSettings("Spare");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete table" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Confirm delete" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((await listTables(BIZ)).map((x) => x.name)).toEqual(["Busy"]);
  });
});
