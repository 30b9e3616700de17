// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { resetLocalStore } from "./local-store";
import { runMigrations } from "./migrations";
import {
  currentOperator,
  lockTerminal,
  operatorStore,
  resetTerminal,
  setTerminalAccount,
  switchTo,
  TERMINAL_STORAGE_KEY,
} from "./operator";
import { hashPin } from "./staff-pin";
import { loadRoster, parseRoster, rosterStore, saveRoster, type StaffMember } from "./staff-roster";
import { useSqliteStore, type SqliteTestStore } from "./testing/sqlite-store";

const BIZ = "biz-1";
let digest: string;
let store: SqliteTestStore;
const owner = { userId: "u-owner", name: "Oscar", role: "owner" as const };
let pavel: StaffMember;
let mila: StaffMember;

beforeAll(async () => {
  digest = await hashPin("4821", 1000);
});

beforeEach(async () => {
  store = useSqliteStore();
  await runMigrations();
  localStorage.clear();
  resetTerminal();
  pavel = { userId: "u-pavel", name: "Pavel", role: "operator", pinDigest: digest };
  mila = { userId: "u-mila", name: "Mila", role: "manager", pinDigest: digest };
  await saveRoster(BIZ, [{ ...owner, pinDigest: null }, pavel, mila]);
});

afterEach(() => {
  store.close();
  resetLocalStore();
});

/** A reload of the page: the kept state is read afresh and the session signs in again. */
async function reload() {
  resetTerminal();
  await loadRoster(BIZ);
  setTerminalAccount(owner);
}

describe("the person at the terminal", () => {
  it("is the account until someone switches in, and stays who switched in across a reload", async () => {
    setTerminalAccount(owner);
    expect(currentOperator()).toEqual(owner);
    switchTo(pavel);
    expect(currentOperator()).toEqual({ userId: "u-pavel", name: "Pavel", role: "operator" });
    await reload();
    // A reload never hands the counter back to the account's owner.
    expect(currentOperator()?.userId).toBe("u-pavel");
    switchTo({ ...owner, pinDigest: null });
    await reload();
    expect(currentOperator()).toEqual(owner);
  });

  it("after a reload, offline, has who switched in on before the staff list is read, never the account's owner", async () => {
    setTerminalAccount(owner);
    switchTo(pavel);
    resetTerminal();
    rosterStore.setState({ businessId: null, members: [], refreshedAt: 0 });
    setTerminalAccount(owner);
    // What is written before the list is read carries the person who switched in.
    expect(currentOperator()).toEqual({ userId: "u-pavel", name: "Pavel", role: "operator" });
    // The list comes from this terminal's own database: no network is needed for it.
    await loadRoster(BIZ);
    expect(currentOperator()).toEqual({ userId: "u-pavel", name: "Pavel", role: "operator" });

    // A kept state that names nobody (only an id) puts nobody on until the list is read.
    localStorage.setItem(
      TERMINAL_STORAGE_KEY,
      JSON.stringify({ accountId: owner.userId, operatorId: "u-mila", operatorRole: "owner", locked: false }),
    );
    resetTerminal();
    rosterStore.setState({ businessId: null, members: [], refreshedAt: 0 });
    setTerminalAccount(owner);
    expect(currentOperator()).toBeNull();
    await loadRoster(BIZ);
    expect(currentOperator()).toEqual({ userId: "u-mila", name: "Mila", role: "manager" });
  });

  it("after a reload takes the staff list's word over the kept name and role once read", async () => {
    setTerminalAccount(owner);
    switchTo(pavel);
    await saveRoster(BIZ, [{ ...owner, pinDigest: null }, { ...pavel, name: "Pavel K.", role: "manager" }, mila]);
    resetTerminal();
    rosterStore.setState({ businessId: null, members: [], refreshedAt: 0 });
    setTerminalAccount(owner);
    expect(currentOperator()).toEqual({ userId: "u-pavel", name: "Pavel K.", role: "manager" });
    // Removed from the business while away (the kept list says so): once read, the pad lies over the page.
    store.db.prepare("UPDATE sync_meta SET value = ? WHERE key = ?").run(
      JSON.stringify({
        at: 1,
        members: [
          { id: owner.userId, name: "Oscar", role: "owner", pinDigest: null },
          { id: mila.userId, name: "Mila", role: "manager", pinDigest: digest },
        ],
      }),
      `staff_roster:${BIZ}`,
    );
    resetTerminal();
    rosterStore.setState({ businessId: null, members: [], refreshedAt: 0 });
    setTerminalAccount(owner);
    expect(currentOperator()?.userId).toBe("u-pavel");
    await loadRoster(BIZ);
    expect(operatorStore.getState().locked).toBe(true);
    expect(JSON.parse(localStorage.getItem(TERMINAL_STORAGE_KEY)!)).toMatchObject({ operatorId: null });
  });

  it("takes a role change from the staff list, and locks when the person on was removed", async () => {
    setTerminalAccount(owner);
    switchTo(pavel);
    await saveRoster(BIZ, [{ ...owner, pinDigest: null }, { ...pavel, role: "manager" }, mila]);
    expect(currentOperator()?.role).toBe("manager");

    await saveRoster(BIZ, [{ ...owner, pinDigest: null }, mila]);
    expect(operatorStore.getState().locked).toBe(true);
    // The lock outlives a reload until a PIN opens it.
    await reload();
    expect(operatorStore.getState().locked).toBe(true);
    switchTo(mila);
    expect(operatorStore.getState().locked).toBe(false);
    expect(currentOperator()?.userId).toBe("u-mila");
  });

  it("forgets who switched in when another account signs in, or on sign-out", () => {
    setTerminalAccount(owner);
    switchTo(pavel);
    lockTerminal();
    setTerminalAccount({ userId: "u-other", name: "Other", role: "manager" });
    expect(currentOperator()?.userId).toBe("u-other");
    expect(operatorStore.getState().locked).toBe(false);
    setTerminalAccount(null);
    expect(currentOperator()).toBeNull();
    expect(JSON.parse(localStorage.getItem(TERMINAL_STORAGE_KEY)!)).toMatchObject({ operatorId: null, locked: false });
  });

  it("tells a new sign-in from the same session coming back after a reload", async () => {
    expect(setTerminalAccount(owner)).toBe(true);
    await reload();
    expect(setTerminalAccount(owner)).toBe(false);
    setTerminalAccount(null);
    expect(setTerminalAccount(owner)).toBe(true);
  });

  it("does not lock a terminal that nobody could open", async () => {
    await saveRoster(BIZ, [{ ...owner, pinDigest: null }]);
    setTerminalAccount(owner);
    expect(lockTerminal()).toBe(false);
    expect(operatorStore.getState().locked).toBe(false);
  });

  it("reads a damaged kept state as none", () => {
    localStorage.setItem(TERMINAL_STORAGE_KEY, "{not json");
    resetTerminal();
    setTerminalAccount(owner);
    expect(currentOperator()).toEqual(owner);
    expect(operatorStore.getState().idleLockMinutes).toBe(0);
  });
});

describe("the staff list from the cloud", () => {
  it("keeps only well-formed members and drops digests it cannot check", () => {
    expect(
      parseRoster({
        members: [
          { id: "a", name: "Ann", role: "owner", pinDigest: digest },
          { id: "b", name: "Bob", role: "operator", pinDigest: "plain-1234" },
          { id: "c", name: "Cid", role: "superuser", pinDigest: null },
          { id: "", name: "Nobody", role: "operator" },
          { id: "a", name: "Ann again", role: "operator" },
          { name: "No id", role: "manager" },
          "junk",
          null,
        ],
      }),
    ).toEqual([
      { userId: "a", name: "Ann", role: "owner", pinDigest: digest },
      { userId: "b", name: "Bob", role: "operator", pinDigest: null },
    ]);
    expect(parseRoster({ members: "x" })).toBeNull();
    expect(parseRoster(null)).toBeNull();
  });

  it("survives a damaged kept copy as an empty list", async () => {
    store.db.prepare("INSERT OR REPLACE INTO sync_meta (key, value) VALUES (?, ?)").run(`staff_roster:${BIZ}`, "{");
    expect(await loadRoster(BIZ)).toEqual([]);
  });
});
