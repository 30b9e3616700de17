// @vitest-environment jsdom
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { translateNow } from "../../shell/i18n";
import { useUiSettings } from "../../shell/ui-settings";
import { operatorStore, resetTerminal } from "../../store/operator";
import type { StaffRole } from "../../store/staff-permissions";
import { useAuthState } from "../auth-state";
import { ApiError } from "../http";
import { installFakeCloud, reply, resetCloudModules, setAccount, type FakeCloud } from "../testing/fake-cloud";
import { staffErrorText } from "./staff-errors";
import { StaffSection } from "./StaffSection";

let cloud: FakeCloud;

const MEMBERS = [
  { id: "u-olga", name: "Olga Owner", email: "olga@hall.test", role: "owner" },
  { id: "u-mark", name: "Mark Manager", email: "mark@hall.test", role: "manager" },
  { id: "u-pavel", name: "Pavel Counter", email: "pavel@hall.test", role: "operator" },
];
const INVITATIONS = [
  {
    id: "inv-op",
    email: "ivan@hall.test",
    name: "Ivan",
    role: "operator",
    expiresAt: 1_799_000_000_000,
    invitedBy: { id: "u-olga", name: "Olga Owner" },
  },
  {
    id: "inv-mgr",
    email: "mila@hall.test",
    name: "",
    role: "manager",
    expiresAt: 1_799_000_000_000,
    invitedBy: null,
  },
];

/** The terminal is signed in as `account` (a member of MEMBERS) with `on` at the counter. */
function atTerminal(accountId: string, onId = accountId) {
  const person = (id: string) => {
    const m = MEMBERS.find((x) => x.id === id)!;
    return { userId: m.id, name: m.name, role: m.role as StaffRole };
  };
  setAccount({ accessToken: "acc", refreshToken: "ref", businessId: "biz-1" });
  useAuthState.setState({ role: person(accountId).role });
  operatorStore.setState({ account: person(accountId), operator: person(onId) });
}

beforeEach(() => {
  useUiSettings.setState({ locale: "en" });
  resetTerminal({ getItem: () => null, setItem: () => {} });
  cloud = installFakeCloud();
  cloud.on("/business/members", () => reply(200, { members: MEMBERS }));
  cloud.on("/business/invitations", (req) =>
    req.method === "GET"
      ? reply(200, { invitations: INVITATIONS })
      : reply(201, {
          invitation: {
            id: "inv-new",
            email: "new@hall.test",
            name: "",
            role: "operator",
            expiresAt: 1_799_000_000_000,
          },
          mailSent: false,
        }),
  );
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  resetCloudModules();
  resetTerminal({ getItem: () => null, setItem: () => {} });
  vi.restoreAllMocks();
});

const memberRow = (id: string) =>
  screen.getByTestId("staff-members").querySelector(`[data-member="${id}"]`) as HTMLElement;
const invitationRow = (id: string) =>
  screen.getByTestId("staff-invitations").querySelector(`[data-invitation="${id}"]`) as HTMLElement;
const has = (row: HTMLElement, testId: string) => within(row).queryByTestId(testId) !== null;

describe("StaffSection", () => {
  it.each([
    {
      who: "an owner",
      account: "u-olga",
      on: "u-olga",
      roleSelect: true,
      removable: ["u-mark", "u-pavel"],
      cancellable: ["inv-op", "inv-mgr"],
      inviteRoles: ["owner", "manager", "operator"],
    },
    {
      who: "a manager",
      account: "u-mark",
      on: "u-mark",
      roleSelect: false,
      removable: ["u-pavel"],
      cancellable: ["inv-op"],
      inviteRoles: ["operator"],
    },
    {
      // The owner switched in by PIN on a terminal signed in as the manager: the cloud checks
      // the manager's token, so the terminal offers no more than the manager may.
      who: "an owner on a manager's terminal",
      account: "u-mark",
      on: "u-olga",
      roleSelect: false,
      removable: ["u-pavel"],
      cancellable: ["inv-op"],
      inviteRoles: ["operator"],
    },
    {
      who: "a manager on the owner's terminal",
      account: "u-olga",
      on: "u-mark",
      roleSelect: false,
      removable: ["u-pavel"],
      cancellable: ["inv-op"],
      inviteRoles: ["operator"],
    },
  ])("shows $who only what they may do", async ({ account, on, roleSelect, removable, cancellable, inviteRoles }) => {
    atTerminal(account, on);
    render(<StaffSection />);
    await screen.findByTestId("staff-members");
    for (const m of MEMBERS) {
      const row = memberRow(m.id);
      expect(row.textContent).toContain(m.name);
      expect(row.textContent).toContain(m.email);
      expect(has(row, "staff-member-role")).toBe(roleSelect);
      expect(has(row, "staff-member-role-text")).toBe(!roleSelect);
      expect(has(row, "staff-member-remove")).toBe(removable.includes(m.id));
    }
    for (const inv of INVITATIONS)
      expect(has(invitationRow(inv.id), "staff-invitation-cancel")).toBe(cancellable.includes(inv.id));
    expect(invitationRow("inv-op").textContent).toContain("invited by Olga Owner");
    expect(invitationRow("inv-op").textContent).toContain(
      `expires ${new Date(1_799_000_000_000).toLocaleString("en", { dateStyle: "short", timeStyle: "short" })}`,
    );
    const roleOptions = [...(screen.getByTestId("staff-invite-role") as HTMLSelectElement).options].map((o) => o.value);
    expect(roleOptions).toEqual(inviteRoles);
  });

  it("shows nothing to an operator and asks the cloud nothing", async () => {
    atTerminal("u-olga", "u-pavel");
    render(<StaffSection />);
    await Promise.resolve();
    expect(screen.queryByTestId("staff-section")).toBeNull();
    expect(cloud.seen).toHaveLength(0);
  });

  it.each([
    {
      mailSent: true,
      delivery: "mail",
      text: "The invitation and its code went to new@hall.test by e-mail.",
      role: "status",
    },
    {
      mailSent: true,
      delivery: "log",
      text: "The invitation is saved. Its code is in the cloud's log (no mail server is set): read it there and pass it to new@hall.test.",
      role: "status",
    },
    {
      mailSent: false,
      delivery: "failed",
      text: "The invitation is saved, but the mail to new@hall.test could not be sent. Invite again to send a new code.",
      role: "alert",
    },
    // An older cloud says only mailSent.
    {
      mailSent: true,
      delivery: undefined,
      text: "The invitation and its code went to new@hall.test: by e-mail, or into the cloud's log when the cloud has no mail server.",
      role: "status",
    },
    {
      mailSent: false,
      delivery: undefined,
      text: "The invitation is saved, but the mail to new@hall.test could not be sent. Invite again to send a new code.",
      role: "alert",
    },
    // A delivery that contradicts mailSent, or is unknown, does not change what mailSent says.
    {
      mailSent: true,
      delivery: "failed",
      text: "The invitation and its code went to new@hall.test: by e-mail, or into the cloud's log when the cloud has no mail server.",
      role: "status",
    },
    {
      mailSent: false,
      delivery: "mail",
      text: "The invitation is saved, but the mail to new@hall.test could not be sent. Invite again to send a new code.",
      role: "alert",
    },
    {
      mailSent: true,
      delivery: "pigeon",
      text: "The invitation and its code went to new@hall.test: by e-mail, or into the cloud's log when the cloud has no mail server.",
      role: "status",
    },
  ])(
    "invites and tells where the code went (mailSent $mailSent, delivery $delivery)",
    async ({ mailSent, delivery, text, role }) => {
      cloud.on("/business/invitations", (req) =>
        req.method === "GET"
          ? reply(200, { invitations: [] })
          : reply(201, {
              invitation: {
                id: "inv-new",
                email: "new@hall.test",
                name: "Nina",
                role: "manager",
                expiresAt: 1_799_000_000_000,
              },
              mailSent,
              ...(delivery === undefined ? {} : { delivery }),
            }),
      );
      atTerminal("u-olga");
      const user = userEvent.setup();
      render(<StaffSection />);
      await screen.findByTestId("staff-no-invitations");
      await user.type(screen.getByTestId("staff-invite-email"), " new@hall.test ");
      await user.type(screen.getByTestId("staff-invite-name"), "Nina");
      await user.selectOptions(screen.getByTestId("staff-invite-role"), "manager");
      const listsBefore = cloud.count("/business/members");
      await user.click(screen.getByTestId("staff-invite-send"));
      const outcome = await screen.findByTestId("staff-invite-outcome");
      expect(outcome.textContent).toBe(text);
      expect(outcome.getAttribute("role")).toBe(role);
      const post = cloud.seen.find((r) => r.method === "POST" && r.path === "/business/invitations")!;
      expect(post.body).toEqual({ email: "new@hall.test", role: "manager", name: "Nina" });
      await waitFor(() => expect(cloud.count("/business/members")).toBeGreaterThan(listsBefore));
      expect((screen.getByTestId("staff-invite-email") as HTMLInputElement).value).toBe("");
    },
  );

  it("keeps the typed invitation when the cloud refuses it", async () => {
    cloud.on("/business/invitations", (req) =>
      req.method === "GET"
        ? reply(200, { invitations: [] })
        : reply(409, { statusCode: 409, code: "ALREADY_MEMBER", message: "already a member" }),
    );
    atTerminal("u-olga");
    const user = userEvent.setup();
    render(<StaffSection />);
    await screen.findByTestId("staff-members");
    await user.type(screen.getByTestId("staff-invite-email"), "mark@hall.test");
    await user.click(screen.getByTestId("staff-invite-send"));
    const outcome = await screen.findByTestId("staff-invite-outcome");
    expect(outcome.textContent).toBe("This person is already a member of the business.");
    expect(outcome.getAttribute("role")).toBe("alert");
    expect((screen.getByTestId("staff-invite-email") as HTMLInputElement).value).toBe("mark@hall.test");
  });

  it("asks before removing a member and removes only on the answer", async () => {
    cloud.on("/business/members/remove", () => reply(200, { removed: true }));
    atTerminal("u-olga");
    const user = userEvent.setup();
    render(<StaffSection />);
    await screen.findByTestId("staff-members");
    await user.click(within(memberRow("u-pavel")).getByTestId("staff-member-remove"));
    expect(screen.getByTestId("staff-remove-question").textContent).toContain("Pavel Counter (pavel@hall.test)");
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(cloud.count("/business/members/remove")).toBe(0);

    await user.click(within(memberRow("u-pavel")).getByTestId("staff-member-remove"));
    await user.click(screen.getByTestId("staff-remove-confirm"));
    expect((await screen.findByTestId("staff-outcome")).textContent).toBe(
      "Pavel Counter was removed and signed out on every device.",
    );
    expect(cloud.seen.filter((r) => r.path === "/business/members/remove").map((r) => r.body)).toEqual([
      { userId: "u-pavel" },
    ]);
  });

  it("changes a role, and reads the last owner's refusal as such", async () => {
    cloud.on("/business/members/role", (req) => {
      const body = req.body as { userId: string; role: string };
      if (body.userId === "u-olga") return reply(409, { statusCode: 409, code: "LAST_OWNER", message: "owner" });
      return reply(200, { member: { ...MEMBERS.find((m) => m.id === body.userId), role: body.role } });
    });
    atTerminal("u-olga");
    const user = userEvent.setup();
    render(<StaffSection />);
    await screen.findByTestId("staff-members");
    await user.selectOptions(within(memberRow("u-pavel")).getByTestId("staff-member-role"), "manager");
    expect((await screen.findByTestId("staff-outcome")).textContent).toBe("Pavel Counter: the role is now Manager.");
    await user.selectOptions(within(memberRow("u-olga")).getByTestId("staff-member-role"), "operator");
    await waitFor(() =>
      expect(screen.getByTestId("staff-outcome").textContent).toBe(
        "A business needs at least one owner: this is the last one.",
      ),
    );
    // The lists come again from the cloud: the refused change shows the role it kept.
    await waitFor(() =>
      expect((within(memberRow("u-olga")).getByTestId("staff-member-role") as HTMLSelectElement).value).toBe("owner"),
    );
  });

  it("says the lists need the cloud when it cannot be reached, and loads them on a retry", async () => {
    let down = true;
    cloud.on("/business/members", () =>
      down ? Promise.reject(new TypeError("Failed to fetch")) : reply(200, { members: MEMBERS }),
    );
    atTerminal("u-olga");
    const user = userEvent.setup();
    render(<StaffSection />);
    expect((await screen.findByTestId("staff-load-error")).textContent).toContain("The staff lists need the cloud");
    expect(screen.queryByTestId("staff-invite-form")).toBeNull();
    down = false;
    await user.click(screen.getByTestId("staff-retry"));
    await screen.findByTestId("staff-members");
    expect(screen.queryByTestId("staff-load-error")).toBeNull();
    expect(screen.getByTestId("staff-invite-form")).toBeTruthy();
  });

  it("leaves out what this version cannot read and shows a malformed reply as an error", async () => {
    cloud.on("/business/members", () =>
      reply(200, { members: [...MEMBERS, { id: "u-x", name: "X", email: "x@hall.test", role: "auditor" }, null, 5] }),
    );
    cloud.on("/business/invitations", () => reply(200, { invitations: "nope" }));
    atTerminal("u-olga");
    render(<StaffSection />);
    expect((await screen.findByTestId("staff-load-error")).textContent).toContain(translateNow("auth.error.generic"));
    cloud.on("/business/invitations", () => reply(200, { invitations: [] }));
    await userEvent.setup().click(screen.getByTestId("staff-retry"));
    await screen.findByTestId("staff-members");
    expect(screen.getAllByTestId("staff-member")).toHaveLength(3);
  });
});

describe("staffErrorText", () => {
  const refusal = (status: number, code?: string) =>
    new ApiError("refused", "status", status, code ? { statusCode: status, code, message: "x" } : undefined);
  it.each([
    [refusal(403, "FORBIDDEN"), "The cloud refused: the account signed in on this terminal may not do this."],
    [refusal(409, "ALREADY_MEMBER"), "This person is already a member of the business."],
    [refusal(409, "LAST_OWNER"), "A business needs at least one owner: this is the last one."],
    [refusal(429, "TOO_MANY_INVITATIONS"), "Too many invitations in the last hour. Try again later."],
    [
      refusal(404, "INVITATION_NOT_FOUND"),
      "This invitation no longer exists: it was accepted, cancelled or has run out.",
    ],
    [refusal(404, "MEMBER_NOT_FOUND"), "This member is no longer in the business."],
    // A bare 404 is no route of ours (an old cloud or another server), not a missing member.
    [refusal(404), translateNow("auth.serverUnreachable")],
    [new ApiError("down", "network"), translateNow("auth.serverUnreachable")],
  ])("%s", (error, text) => {
    expect(staffErrorText(error, translateNow)).toBe(text);
  });
});
