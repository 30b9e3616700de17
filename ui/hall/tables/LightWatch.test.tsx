// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fireTick, fixedClock } from "../../shell/clock";
import { setLocale } from "../../shell/i18n";
import { createViewCache } from "../../shell/query";
import { clearToasts, useToasts } from "../../shell/toasts";
import { useUiSettings, DEFAULT_UI_SETTINGS } from "../../shell/ui-settings";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import { createTable, listTables, pauseSession, startSession, updateTable } from "../../store/records";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import { HallPage } from "../HallPage";
import { hallLightWatch } from "./light-watch";

// The hall watching its lights on a real SQLite store, with a scripted host standing in for
// the relay: what the relay reports is a variable the test sets, and switching sets it.

const BIZ = "biz-1";
const CONFIG = JSON.stringify({ protocol: "modbus_tcp", host: "10.0.0.9", port: "502", unit_id: "1", coil: "3" });
let store: SqliteTestStore;
let clock: ReturnType<typeof fixedClock>;
let relayOn: boolean;
let relayReachable: boolean;
let calls: { cmd: string; args: Record<string, unknown> }[];

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  clock = fixedClock("2026-12-14T18:00:00.000Z");
  await setLocale("en");
  useUiSettings.setState({ ...DEFAULT_UI_SETTINGS, lightReadSeconds: 10 });
  relayOn = false;
  relayReachable = true;
  calls = [];
  window.__VELMOR_HOST__ = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "billiard_toggle_light") {
        relayOn = args.on === true;
        return null;
      }
      if (cmd === "billiard_read_light") {
        if (!relayReachable) throw new Error("TCP connect failed: Connection refused");
        return relayOn ? "on" : "off";
      }
      return null;
    },
  };
});

afterEach(() => {
  cleanup();
  hallLightWatch.reset();
  clearToasts();
  delete window.__VELMOR_HOST__;
  clock.restore();
  store.close();
  resetLocalStore();
  useUiSettings.setState({ ...DEFAULT_UI_SETTINGS });
});

async function tableOnRelay(name: string) {
  await createTable({ businessId: BIZ, name, type: "pool" });
  const id = (await listTables(BIZ)).find((x) => x.name === name)!.id;
  await updateTable(id, { lightDriver: "modbus_tcp", lightConfig: CONFIG });
  return id;
}

async function showHall(name: string) {
  render(
    <QueryClientProvider client={createViewCache()}>
      <HallPage businessId={BIZ} />
    </QueryClientProvider>,
  );
  return screen.findByRole("article", { name: new RegExp(`^${name} — `) });
}

/** Lets the interval pass and runs the tick that starts the next round of reads. */
function nextRound() {
  act(() => {
    clock.advance(10_000);
    fireTick();
  });
}

const reads = () => calls.filter((c) => c.cmd === "billiard_read_light");

describe("light watch on the hall", () => {
  it("flags a light on with no game once, and Switch off clears the relay and the badge", async () => {
    await tableOnRelay("Table 1");
    relayOn = true; // someone switched it on at the relay
    const card = await showHall("Table 1");
    const alarm = await within(card).findByTestId("light-mismatch");
    expect(alarm.textContent).toContain("Light on — no game");
    await waitFor(() => expect(useToasts.getState().toasts.filter((x) => x.type === "warning")).toHaveLength(1));
    expect(useToasts.getState().toasts[0]!.message).toBe("Table 1: light on — no game");
    expect(reads()[0]!.args).toEqual({ driver: "modbus_tcp", config: CONFIG });

    // Still on at the next round: still flagged, but no second warning.
    nextRound();
    await waitFor(() => expect(reads().length).toBeGreaterThanOrEqual(2));
    expect(useToasts.getState().toasts.filter((x) => x.type === "warning")).toHaveLength(1);

    fireEvent.click(within(card).getByRole("button", { name: "Switch off" }));
    await waitFor(() => expect(within(card).queryByTestId("light-mismatch")).toBeNull());
    expect(relayOn).toBe(false);
    expect(calls.filter((c) => c.cmd === "billiard_toggle_light").map((c) => c.args.on)).toEqual([false]);
    expect((await listTables(BIZ))[0]!.lightIsOn).toBe(false);
  });

  it("flags a game whose light is off, and Switch on lights it", async () => {
    const id = await tableOnRelay("Table 2");
    await startSession({ businessId: BIZ, tableId: id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
    const card = await showHall("Table 2");
    const alarm = await within(card).findByTestId("light-mismatch");
    expect(alarm.textContent).toContain("Game running — light off");
    expect(useToasts.getState().toasts.filter((x) => x.type === "warning")).toHaveLength(0);

    fireEvent.click(within(card).getByRole("button", { name: "Switch on" }));
    await waitFor(() => expect(within(card).queryByTestId("light-mismatch")).toBeNull());
    expect(relayOn).toBe(true);
    expect((await listTables(BIZ))[0]!.lightIsOn).toBe(true);
  });

  it("takes a paused game's dark light for what was asked, not for a fault", async () => {
    const id = await tableOnRelay("Table 5");
    await startSession({ businessId: BIZ, tableId: id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
    const game = (await listTables(BIZ))[0]!;
    expect(game.status).toBe("playing");
    const [session] = await store.select<{ id: string }>("SELECT id FROM billiard_sessions");
    await pauseSession(session!.id);
    const card = await showHall("Table 5");
    await waitFor(() => expect(reads()).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(within(card).queryByTestId("light-mismatch")).toBeNull();
  });

  it("shows nothing for a light that cannot be read, or that agrees with the games", async () => {
    await tableOnRelay("Table 3");
    relayReachable = false;
    relayOn = true;
    const card = await showHall("Table 3");
    await waitFor(() => expect(reads()).toHaveLength(1));
    expect(within(card).queryByTestId("light-mismatch")).toBeNull();
    relayReachable = true;
    relayOn = false;
    nextRound();
    await waitFor(() => expect(reads()).toHaveLength(2));
    expect(within(card).queryByTestId("light-mismatch")).toBeNull();
    // A visual-only table is never read.
    expect(new Set(reads().map((c) => c.args.config))).toEqual(new Set([CONFIG]));
  });

  it("switches a fixed game's light off the set minutes after its time is up, and the game stays", async () => {
    useUiSettings.setState({ lightAutoOffMinutes: 5 });
    const id = await tableOnRelay("Table 4");
    await startSession({
      businessId: BIZ,
      tableId: id,
      tariffId: null,
      scheduledEndAt: "2026-12-14T18:30:00.000Z",
      isUnlimited: false,
    });
    await updateTable(id, { lightIsOn: true });
    relayOn = true;
    const card = await showHall("Table 4");
    await waitFor(() => expect(reads().length).toBeGreaterThanOrEqual(1));

    act(() => {
      clock.set("2026-12-14T18:34:59.000Z");
      fireTick();
    });
    expect(calls.filter((c) => c.cmd === "billiard_toggle_light")).toHaveLength(0);
    act(() => {
      clock.set("2026-12-14T18:35:00.000Z");
      fireTick();
    });
    await waitFor(() => expect(relayOn).toBe(false));
    await waitFor(async () => expect((await listTables(BIZ))[0]!.lightIsOn).toBe(false));
    // Once only, and the dark light of a game past its time is no fault.
    act(() => {
      clock.advance(10_000);
      fireTick();
    });
    expect(calls.filter((c) => c.cmd === "billiard_toggle_light")).toHaveLength(1);
    await waitFor(() => expect(reads().length).toBeGreaterThanOrEqual(2));
    expect(within(card).queryByTestId("light-mismatch")).toBeNull();
    expect(within(card).getByRole("button", { name: "End" })).toBeTruthy();
  });
});
