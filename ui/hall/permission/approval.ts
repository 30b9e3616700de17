// Actions the person at the terminal may not do ask for an approver on the spot: any member whose
// role may do it types their PIN on a pad over the page, and the action goes on with both people
// known. `requestApproval` answers at once when the person on may do it themselves.
import { createStore } from "zustand/vanilla";
import { currentOperator, operatorMay, type Operator } from "../../store/operator";
import { recordAudit, withApproval as auditedAs } from "../../store/records-audit";
import { approversFor, type Permission } from "../../store/staff-permissions";
import type { StaffMember } from "../../store/staff-roster";

export interface Approval {
  permission: Permission;
  /** The person at the terminal who asked. */
  operator: Operator | null;
  /** The member who typed their PIN for it; null when the person on may do it themselves. */
  approver: Operator | null;
  /** What was approved, for the record (the values before and after, the row). */
  detail?: Readonly<Record<string, unknown>>;
}

interface Pending {
  permission: Permission;
  detail?: Readonly<Record<string, unknown>>;
  resolve: (approval: Approval | null) => void;
}

export const approvalStore = createStore<{ pending: Pending | null }>()(() => ({ pending: null }));

/** Where an approval is written down once given. */
export type ApprovalRecorder = (approval: Approval) => void | Promise<void>;

/** The audit trail's entry of an approval: who asked, who typed their PIN, for what. */
export const auditApproval: ApprovalRecorder = async (approval) => {
  if (!approval.approver) return;
  const person = (p: Operator | null) => (p ? { userId: p.userId, name: p.name } : null);
  await recordAudit({
    action: "approval",
    operator: person(approval.operator),
    approvedBy: person(approval.approver),
    after: { permission: approval.permission, ...approval.detail },
  });
};

let recorder: ApprovalRecorder | null = auditApproval;

/** Test hook: another recorder, or none. */
export function setApprovalRecorder(next: ApprovalRecorder | null): void {
  recorder = next;
}

/**
 * Whether the action needing `permission` may go on: the approval (who asked, who approved), or
 * null when the prompt was cancelled. A second request while one is open cancels the first.
 */
export function requestApproval(
  permission: Permission,
  detail?: Readonly<Record<string, unknown>>,
): Promise<Approval | null> {
  const operator = currentOperator();
  if (operatorMay(permission))
    return Promise.resolve({ permission, operator, approver: null, ...(detail && { detail }) });
  approvalStore.getState().pending?.resolve(null);
  return new Promise((resolve) => approvalStore.setState({ pending: { permission, detail, resolve } }));
}

/** Members who could approve `permission`: their role may do it and they have a PIN. */
export function approversAmong(members: readonly StaffMember[], permission: Permission): StaffMember[] {
  const roles = approversFor(permission);
  return members.filter((m) => m.pinDigest !== null && roles.includes(m.role));
}

/** The prompt's answer: `approver` typed a matching PIN (null: cancelled). */
export function settleApproval(approver: StaffMember | null): void {
  const pending = approvalStore.getState().pending;
  if (!pending) return;
  approvalStore.setState({ pending: null });
  if (!approver) {
    pending.resolve(null);
    return;
  }
  const approval: Approval = {
    permission: pending.permission,
    operator: currentOperator(),
    approver: { userId: approver.userId, name: approver.name, role: approver.role },
    ...(pending.detail && { detail: pending.detail }),
  };
  try {
    void Promise.resolve(recorder?.(approval)).catch((error: unknown) =>
      console.warn("[staff] an approval could not be recorded:", error),
    );
  } catch (error) {
    console.warn("[staff] an approval could not be recorded:", error);
  }
  pending.resolve(approval);
}

/**
 * Runs `write` so that the audit entries it writes name the approval's approver (when someone
 * typed their PIN for it) beside the person at the terminal.
 */
export function underApproval<T>(approval: Approval | null | undefined, write: () => Promise<T>): Promise<T> {
  const approver = approval?.approver;
  return approver ? auditedAs({ userId: approver.userId, name: approver.name }, write) : write();
}

/** Runs `action` once `permission` is granted or approved; a cancelled prompt runs nothing. */
export async function withApproval<T>(
  permission: Permission,
  action: (approval: Approval) => T | Promise<T>,
  detail?: Readonly<Record<string, unknown>>,
): Promise<T | undefined> {
  const approval = await requestApproval(permission, detail);
  if (!approval) return undefined;
  return underApproval(approval, async () => action(approval));
}
