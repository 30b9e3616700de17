// Who is at this terminal now: the member whose PIN was typed last, or, before anyone switched,
// the account the terminal is signed in with. Record operations stamp their rows with this
// person's id; the hall asks it what the person may do. A plain store without React, so that
// record operations read it outside the interface; views use `useOperator`.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { roleMay, type Permission, type StaffRole } from "./staff-permissions";

export interface Operator {
  /** The member's user id in the cloud. */
  userId: string;
  name: string;
  role: StaffRole;
}

interface OperatorState {
  operator: Operator | null;
  setOperator(operator: Operator | null): void;
}

export const operatorStore = createStore<OperatorState>()((set) => ({
  operator: null,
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
