// Who is at this terminal now: the member whose PIN was typed last, or, before anyone switched,
// the account the terminal is signed in with. Record operations stamp their rows with this
// person's id; the hall asks it what the person may do. A plain store without React, so that
// record operations read it outside the interface; views use `useOperator`.
//
// The terminal stays signed in to the business throughout: switching the person changes only
// this store. Who switched in, and whether the pad lies over the page, are kept in web storage,
// so that a reload neither hands the counter to the account's owner nor lifts a lock.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { isStaffRole, roleMay, type Permission, type StaffRole } from "./staff-permissions";
import { PinPad, type PinCheck, type PinPadStorage } from "./staff-pin";
import { currentRoster, rosterMember, rosterStore, type StaffMember } from "./staff-roster";

export interface Operator {
  /** The member's user id in the cloud. */
  userId: string;
  name: string;
  role: StaffRole;
}

interface OperatorState {
  operator: Operator | null;
  /** The signed-in account: who is on when nobody switched. */
  account: Operator | null;
  /** The PIN pad lies over the page until someone types their PIN. */
  locked: boolean;
  /** Minutes without input before the terminal locks itself; 0 never. */
  idleLockMinutes: number;
  setOperator(operator: Operator | null): void;
}

export const TERMINAL_STORAGE_KEY = "velmor-billiard-terminal";
export const IDLE_LOCK_CHOICES = [0, 1, 2, 5, 10, 15, 30, 60] as const;

interface KeptTerminal {
  /** The account the terminal was last signed in with: a different one is a new sign-in. */
  accountId: string | null;
  operatorId: string | null;
  /**
   * The switched-in member's name and role as last known, so that after a reload the person is on
   * (and stamps what is written) before the staff list is read; the list's word counts once read.
   */
  operatorName?: string;
  operatorRole?: StaffRole;
  locked: boolean;
  idleLockMinutes: number;
}

function webStorage(): (PinPadStorage & { removeItem?(key: string): void }) | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

function readKept(): KeptTerminal {
  const none: KeptTerminal = { accountId: null, operatorId: null, locked: false, idleLockMinutes: 0 };
  try {
    const raw = webStorage()?.getItem(TERMINAL_STORAGE_KEY);
    if (!raw) return none;
    const v = JSON.parse(raw) as Partial<KeptTerminal> | null;
    const minutes = Number(v?.idleLockMinutes);
    return {
      accountId: typeof v?.accountId === "string" && v.accountId ? v.accountId : null,
      operatorId: typeof v?.operatorId === "string" && v.operatorId ? v.operatorId : null,
      ...(typeof v?.operatorName === "string" && isStaffRole(v?.operatorRole)
        ? { operatorName: v.operatorName.slice(0, 100), operatorRole: v.operatorRole }
        : {}),
      locked: v?.locked === true,
      idleLockMinutes: Number.isInteger(minutes) && minutes >= 0 && minutes <= 24 * 60 ? minutes : 0,
    };
  } catch {
    return none;
  }
}

let kept = readKept();

function keep(next: Partial<KeptTerminal>): void {
  kept = { ...kept, ...next };
  try {
    webStorage()?.setItem(TERMINAL_STORAGE_KEY, JSON.stringify(kept));
  } catch {
    // A full storage keeps the state for this run.
  }
}

export const operatorStore = createStore<OperatorState>()((set) => ({
  operator: null,
  account: null,
  locked: false,
  idleLockMinutes: kept.idleLockMinutes,
  setOperator: (operator) => set({ operator }),
}));

/** The person at the terminal, outside React. */
export function currentOperator(): Operator | null {
  return operatorStore.getState().operator;
}

/** The id a new row records as its operator's, or null before anyone is known. */
export function currentOperatorId(): string | null {
  return operatorStore.getState().operator?.userId ?? null;
}

export function setOperator(operator: Operator | null): void {
  operatorStore.getState().setOperator(operator);
}

/** Whether the person at the terminal may do `permission`; nobody known may do nothing. */
export function operatorMay(permission: Permission): boolean {
  return roleMay(currentOperator()?.role, permission);
}

export function useOperator(): Operator | null {
  return useStore(operatorStore, (s) => s.operator);
}

export function useTerminalLocked(): boolean {
  return useStore(operatorStore, (s) => s.locked);
}

export function useIdleLockMinutes(): number {
  return useStore(operatorStore, (s) => s.idleLockMinutes);
}

function asOperator(m: StaffMember): Operator {
  return { userId: m.userId, name: m.name, role: m.role };
}

/** Whether anyone of the business could open a locked pad (a lock nobody can open is no lock). */
export function anyoneHasPin(): boolean {
  return currentRoster().some((m) => m.pinDigest !== null);
}

/**
 * Decides who is on from the signed-in account, the kept roster and who switched in last.
 * A switched-in member the roster no longer holds (removed from the business) leaves the pad
 * locked over the page rather than handing the counter to the account; their new role counts
 * as soon as the roster tells it.
 */
export function settleOperator(): void {
  const { account } = operatorStore.getState();
  let locked = kept.locked;
  let operator: Operator | null = account;
  if (kept.operatorId && account && kept.operatorId !== account.userId) {
    const member = rosterMember(kept.operatorId);
    if (member) {
      operator = asOperator(member);
      if (kept.operatorName !== member.name || kept.operatorRole !== member.role)
        keep({ operatorName: member.name, operatorRole: member.role });
    } else if (rosterStore.getState().refreshedAt > 0 || currentRoster().length > 0) {
      keep({ operatorId: null, operatorName: undefined, operatorRole: undefined });
      locked = true;
    } else if (kept.operatorName !== undefined && kept.operatorRole !== undefined) {
      // The list is not read yet: the member who switched in is on as last known, never the account's owner.
      operator = { userId: kept.operatorId, name: kept.operatorName, role: kept.operatorRole };
    } else {
      // Nothing is known of them: nobody is on until the list is read.
      operator = null;
    }
  } else if (account) {
    const self = rosterMember(account.userId);
    if (self) operator = { ...account, name: self.name || account.name, role: self.role };
  }
  if (locked && !anyoneHasPin()) locked = false;
  operatorStore.setState({ operator, locked });
  if (locked !== kept.locked) keep({ locked });
}

/**
 * The terminal is signed in as `account` (null: signed out). A different account starts afresh.
 * Answers whether this is a new sign-in of the terminal rather than the same session coming back
 * after a reload.
 */
export function setTerminalAccount(account: Operator | null): boolean {
  const before = operatorStore.getState().account;
  if (!account || (before && before.userId !== account.userId)) keep({ operatorId: null, locked: false });
  const fresh = account !== null && kept.accountId !== account.userId;
  if (!account) keep({ accountId: null });
  else if (fresh) keep({ accountId: account.userId, operatorId: null, locked: false });
  operatorStore.setState({ account });
  settleOperator();
  return fresh;
}

rosterStore.subscribe(() => {
  if (operatorStore.getState().account) settleOperator();
});

let pad: PinPad | undefined;

/** The terminal's one PIN pad: its count of wrong PINs is shared by every prompt and kept across reloads. */
export function terminalPad(): PinPad {
  pad ??= new PinPad(webStorage());
  return pad;
}

/** Test hook: a fresh pad (and a fresh read of the kept terminal state). */
export function resetTerminal(storage?: PinPadStorage): void {
  pad = storage ? new PinPad(storage) : undefined;
  kept = readKept();
  operatorStore.setState({ operator: null, account: null, locked: false, idleLockMinutes: kept.idleLockMinutes });
}

/** Checks `pin` for `member` on the terminal's pad. */
export function checkMemberPin(member: StaffMember, pin: string): Promise<PinCheck> {
  // A member without a PIN matches nothing, and the try counts like any wrong one.
  return terminalPad().check(member.pinDigest, pin);
}

/** Switches the person at the terminal to `member` after their PIN matched; lifts a lock. */
export function switchTo(member: StaffMember): void {
  const { account } = operatorStore.getState();
  const self = account !== null && member.userId === account.userId;
  keep({
    operatorId: self ? null : member.userId,
    operatorName: self ? undefined : member.name,
    operatorRole: self ? undefined : member.role,
    locked: false,
  });
  settleOperator();
}

/** Lays the pad over the page (by hand or after idle); nothing happens when nobody could open it. */
export function lockTerminal(): boolean {
  if (!anyoneHasPin()) return false;
  keep({ locked: true });
  operatorStore.setState({ locked: true });
  return true;
}

export function setIdleLockMinutes(minutes: number): void {
  const value = Number.isInteger(minutes) && minutes >= 0 && minutes <= 24 * 60 ? minutes : 0;
  keep({ idleLockMinutes: value });
  operatorStore.setState({ idleLockMinutes: value });
}
