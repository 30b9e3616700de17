import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  PERMISSIONS,
  PERMISSION_TABLE,
  STAFF_ROLES,
  approversFor,
  mayManageMember,
  permissionsOf,
  roleMay,
  type Permission,
} from "./staff-permissions";

// Each hall action and who may do it: owner, manager, operator.
const expected: [Permission, boolean, boolean, boolean][] = [
  ["games.run", true, true, true],
  ["bookings.manage", true, true, true],
  ["tabs.sell", true, true, true],
  ["shifts.run", true, true, true],
  ["bills.override", true, true, false],
  ["games.end_unpaid", true, true, false],
  ["payments.refund", true, true, false],
  ["tables.edit", true, true, false],
  ["tables.delete", true, true, false],
  ["tariffs.edit", true, true, false],
  ["tariffs.delete", true, true, false],
  ["rates.edit", true, true, false],
  ["products.edit", true, true, false],
  ["reports.view", true, true, false],
  ["shifts.reports", true, true, false],
  ["settings.edit", true, true, false],
  ["staff.view", true, true, false],
  ["staff.invite", true, true, false],
  ["audit.view", true, false, false],
  ["backups.manage", true, false, false],
  ["staff.manage", true, false, false],
];

describe("the hall's permission table", () => {
  it.each(expected)("%s: owner %s, manager %s, operator %s", (permission, owner, manager, operator) => {
    expect(roleMay("owner", permission)).toBe(owner);
    expect(roleMay("manager", permission)).toBe(manager);
    expect(roleMay("operator", permission)).toBe(operator);
  });

  it("covers every action of the table and no other", () => {
    expect(PERMISSIONS).toEqual(expected.map(([p]) => p));
  });

  it("is the cloud's table, row for row", () => {
    const header = readFileSync(new URL("../../cloud/accounts/staff_roles.h", import.meta.url), "utf8");
    const rows = [...header.matchAll(/\{"([a-z_.]+)",\s*(true|false),\s*(true|false),\s*(true|false)\}/g)].map(
      ([, name, owner, manager, operator]) => [name, owner === "true", manager === "true", operator === "true"],
    );
    expect(rows).toEqual(PERMISSIONS.map((p) => [p, ...STAFF_ROLES.map((r) => PERMISSION_TABLE[p][r])]));
  });

  it("grants nothing to an unknown or missing role", () => {
    for (const role of ["", "Owner", "admin", null, undefined, "__proto__", "constructor"]) {
      expect(permissionsOf(role)).toEqual([]);
    }
    expect(roleMay("owner", "toString" as Permission)).toBe(false);
  });

  it("lists a role's permissions in the order the cloud sends them", () => {
    expect(permissionsOf("owner")).toEqual(PERMISSIONS);
    expect(permissionsOf("operator")).toEqual(["games.run", "bookings.manage", "tabs.sell", "shifts.run"]);
    expect(permissionsOf("manager")).toEqual(expected.filter(([, , m]) => m).map(([p]) => p));
  });

  it.each([
    ["owner", "owner", true],
    ["owner", "manager", true],
    ["owner", "operator", true],
    ["manager", "owner", false],
    ["manager", "manager", false],
    ["manager", "operator", true],
    ["operator", "operator", false],
    ["cashier", "operator", false],
  ])("%s manages a member who is %s: %s", (role, target, allowed) => {
    expect(mayManageMember(role, target)).toBe(allowed);
  });

  it("names who may approve an action on the spot", () => {
    expect(approversFor("bills.override")).toEqual(["owner", "manager"]);
    expect(approversFor("backups.manage")).toEqual(["owner"]);
    expect(approversFor("games.run")).toEqual(["owner", "manager", "operator"]);
  });
});
