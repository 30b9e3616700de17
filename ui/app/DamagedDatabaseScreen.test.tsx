// @vitest-environment jsdom
// The damaged-database screen against a scripted host: the unsent changes offered row by row and
// only the ticked ones queued on the new file, the choices an account makes possible, a cancelled or
// refused restore that leaves the screen as it was, and Quit.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthState } from "../cloud/auth-state";
import { setLocale } from "../shell/i18n";
import { DEFAULT_UI_SETTINGS, useUiSettings } from "../shell/ui-settings";
import { resetDatabaseBoot } from "../store/db-boot";
import { currentDamage, dbDamageStore, noteDatabaseFailure } from "../store/db-damage";
import { dbReadyStore, isDbReady } from "../store/db-ready";
import { resetLocalStore } from "../store/local-store";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { DamagedDatabaseScreen } from "./DamagedDatabaseScreen";

const FILE = "/home/hall/.config/app.velmor.billiard/velmor.db";
const DAMAGE = { message: "database disk image is malformed", code: 11 };

function salvaged(seq: number, entity: string, payload: Record<string, unknown>) {
  return {
    seq,
    opId: `op-${seq}`,
    entity,
    entityId: String(payload.id),
    operation: "upsert",
    payload: JSON.stringify(payload),
    clientTs: "2027-01-02T04:00:00.000Z",
  };
}

const OPERATIONS = [
  salvaged(4, "billiard_tables", { id: "t1", name: "Corner table" }),
  salvaged(5, "billiard_sessions", { id: "s1", table_id: "t1" }),
  salvaged(7, "billiard_reservations", { id: "r1", client_name: "Oleg" }),
];

let calls: [string, Record<string, unknown>][];
let restoreReply: () => Promise<unknown>;
let store: SqliteTestStore;

beforeEach(async () => {
  useUiSettings.setState({ ...DEFAULT_UI_SETTINGS });
  await setLocale("en");
  calls = [];
  restoreReply = async () => ({ status: "cancelled" });
  store = useSqliteStore();
  window.__VELMOR_HOST__ = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "billiard_db_salvage") return { file: FILE, operations: [...OPERATIONS, { seq: "bad" }] };
      if (cmd === "billiard_db_set_aside") return { movedTo: `${FILE}.damaged-20270102-040000` };
      if (cmd === "billiard_db_restore_backup") return restoreReply();
      throw new Error(`unexpected ${cmd}`);
    }),
  };
  noteDatabaseFailure(`${DAMAGE.message} (database damaged: SQLite code 11)`);
});

afterEach(() => {
  cleanup();
  delete window.__VELMOR_HOST__;
  store.close();
  resetLocalStore();
  resetDatabaseBoot();
  dbReadyStore.setState({ dbReady: false });
  dbDamageStore.setState({ damage: undefined, generation: 0 });
  useAuthState.getState().clearAuth();
});

const commands = () => calls.map(([cmd]) => cmd);

describe("damaged-database screen", () => {
  it("offers the unsent changes row by row and queues only the ticked ones on the rebuilt file", async () => {
    useAuthState.getState().setAuth({
      accessToken: "a",
      refreshToken: "r",
      user: { email: "o@hall.kz" },
      business: { id: "b1", name: "Cue Club" },
    });
    render(<DamagedDatabaseScreen damage={DAMAGE} />);
    expect(screen.getByRole("heading", { name: "The hall's data on this computer is damaged" })).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId("damaged-database-file").textContent).toBe(FILE));
    expect(screen.getByText(DAMAGE.message)).toBeTruthy();
    const rows = screen.getAllByRole("checkbox");
    // The malformed entry of the reply is not offered.
    expect(rows).toHaveLength(3);
    expect(rows.every((r) => (r as HTMLInputElement).checked)).toBe(true);
    expect(screen.getByText(/^Table · Corner table · saved · /)).toBeTruthy();
    expect(screen.getByText(/^Booking · Oleg · saved · /)).toBeTruthy();
    fireEvent.click(rows[1]!);

    fireEvent.click(screen.getByRole("button", { name: "Rebuild from the cloud" }));
    await waitFor(() => expect(isDbReady()).toBe(true));
    expect(commands()).toEqual(["billiard_db_salvage", "billiard_db_set_aside"]);
    expect(calls[1]![1]).toEqual({ db: "sqlite:velmor.db" });
    expect(store.db.prepare("SELECT op_id, entity, payload FROM sync_outbox ORDER BY seq").all()).toEqual([
      { op_id: "op-4", entity: "billiard_tables", payload: OPERATIONS[0]!.payload },
      { op_id: "op-7", entity: "billiard_reservations", payload: OPERATIONS[2]!.payload },
    ]);
    expect(currentDamage()).toBeUndefined();
  });

  it("without an account offers no rebuild and no changes; a cancelled or refused restore changes nothing; Quit closes", async () => {
    const close = vi.spyOn(window, "close").mockImplementation(() => undefined);
    render(<DamagedDatabaseScreen damage={DAMAGE} />);
    await waitFor(() => expect(screen.getByTestId("damaged-database-file").textContent).toBe(FILE));
    expect(screen.queryAllByRole("checkbox")).toHaveLength(0);
    expect((screen.getByRole("button", { name: "Rebuild from the cloud" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(/needs the account this hall signs in with/)).toBeTruthy();

    const restore = screen.getByRole("button", { name: "Restore a backup…" });
    fireEvent.click(restore);
    await waitFor(() => expect(commands()).toContain("billiard_db_restore_backup"));
    await waitFor(() => expect((restore as HTMLButtonElement).disabled).toBe(false));
    expect(calls.at(-1)![1]).toEqual({ db: "sqlite:velmor.db", title: "Choose a backup of the hall's data" });
    expect(isDbReady()).toBe(false);
    expect(currentDamage()).toEqual(DAMAGE);

    restoreReply = () =>
      Promise.reject(new Error('"/tmp/x.db" is not a Velmor Billiard backup: it is not an SQLite database'));
    fireEvent.click(restore);
    expect((await screen.findByRole("alert")).textContent).toBe(
      'It did not work: "/tmp/x.db" is not a Velmor Billiard backup: it is not an SQLite database',
    );
    expect(isDbReady()).toBe(false);
    expect(commands()).not.toContain("billiard_db_set_aside");

    fireEvent.click(screen.getByRole("button", { name: "Quit" }));
    expect(close).toHaveBeenCalledTimes(1);
    close.mockRestore();
  });
});
