// What each role of a business may do in the hall. The cloud keeps the same table
// (cloud/accounts/staff_roles.h) and sends a member's permissions with every sign-in and
// token renewal; the hall checks this copy offline, for whoever is at the terminal, so a
// terminal without the cloud still refuses an operator's refund.

export const STAFF_ROLES = ["owner", "manager", "operator"] as const;
export type StaffRole = (typeof STAFF_ROLES)[number];

type Grant = Readonly<Record<StaffRole, boolean>>;

const all: Grant = { owner: true, manager: true, operator: true };
const managers: Grant = { owner: true, manager: true, operator: false };
const owners: Grant = { owner: true, manager: false, operator: false };

/** The one table, in the cloud's order. */
export const PERMISSION_TABLE = {
  /** Start, extend, transfer and end games with payment. */
  "games.run": all,
  /** Book tables ahead, change and cancel bookings. */
  "bookings.manage": all,
  /** Bar sales on a tab. */
  "tabs.sell": all,
  /** Open and close one's shift with a cash count. */
  "shifts.run": all,
  /** Change the amount the bill suggests. */
  "bills.override": managers,
  /** End a game without taking payment. */
  "games.end_unpaid": managers,
  /** Cancel a paid game: a reversing expense, never a deleted row. */
  "payments.refund": managers,
  "tables.edit": managers,
  "tables.delete": managers,
  "tariffs.edit": managers,
  "tariffs.delete": managers,
  "rates.edit": managers,
  "products.edit": managers,
  /** History and revenue. */
  "reports.view": managers,
  /** The kept close reports of every shift. */
  "shifts.reports": managers,
  "settings.edit": managers,
  /** The member and invitation lists. */
  "staff.view": managers,
  /** Invite, cancel invitations of and remove operators. */
  "staff.invite": managers,
  "audit.view": owners,
  "backups.manage": owners,
  /** Invite any role, change roles, remove anyone. */
  "staff.manage": owners,
} as const satisfies Record<string, Grant>;

export type Permission = keyof typeof PERMISSION_TABLE;
export const PERMISSIONS = Object.keys(PERMISSION_TABLE) as Permission[];

export function isStaffRole(value: unknown): value is StaffRole {
  return typeof value === "string" && (STAFF_ROLES as readonly string[]).includes(value);
}

/**
 * Whether `role` may do `permission`. A role this version does not know, or no role at all,
 * may do nothing: a newer cloud's role never widens what an older terminal allows.
 */
export function roleMay(role: string | null | undefined, permission: Permission): boolean {
  if (!isStaffRole(role)) return false;
  return PERMISSION_TABLE[permission]?.[role] ?? false;
}

/** Every permission of `role`, in the table's order (what the cloud sends for it). */
export function permissionsOf(role: string | null | undefined): Permission[] {
  return PERMISSIONS.filter((p) => roleMay(role, p));
}

/**
 * Whether a person of `role` may act on a member (or an invitation) of `target`: owners on
 * everyone, whoever may invite (managers) on operators only.
 */
export function mayManageMember(role: string | null | undefined, target: string | null | undefined): boolean {
  if (roleMay(role, "staff.manage")) return true;
  return roleMay(role, "staff.invite") && target === "operator";
}

/**
 * Who may approve an action the person at the terminal may not do: the roles that may,
 * from the most to the least; an approver's PIN is asked on the spot.
 */
export function approversFor(permission: Permission): StaffRole[] {
  return STAFF_ROLES.filter((r) => roleMay(r, permission));
}
