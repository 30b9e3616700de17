// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fixedClock } from "../../shell/clock";
import { setLocale } from "../../shell/i18n";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import { resetTerminal, setTerminalAccount, switchTo } from "../../store/operator";
import type { BilliardSession, BilliardTable, BilliardTariff } from "../../store/records";
import type { Permission, StaffRole } from "../../store/staff-permissions";
import { hashPin, PIN_LOCK_MS } from "../../store/staff-pin";
import { saveRoster, type StaffMember } from "../../store/staff-roster";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import { EndSessionDialog } from "../games/EndSessionDialog";
import type { HallContext } from "../hall-context";
import { tableActions } from "../tables/table-actions";
import { tariffActions } from "../tariffs/tariff-actions";
import * as records from "../../store/records";
import { listAudit, resetHeldAudit } from "../../store/records-audit";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import {
  approvalStore,
  auditApproval,
  requestApproval,
  setApprovalRecorder,
  underApproval,
  type Approval,
} from "./approval";
import { PermissionPrompt } from "./PermissionPrompt";

const BIZ = "biz-1";
// Few iterations keep the suite fast; the count travels in the digest.
const FAST = 1000;
let digests: Record<string, string>;
let store: SqliteTestStore;

const people: Record<StaffRole, StaffMember> = {
  owner: { userId: "u-owner", name: "Oscar", role: "owner", pinDigest: null },
  manager: { userId: "u-manager", name: "Mila", role: "manager", pinDigest: null },
  operator: { userId: "u-operator", name: "Pavel", role: "operator", pinDigest: null },
};

beforeAll(async () => {
  digests = {
    "u-owner": await hashPin("1111", FAST),
    "u-manager": await hashPin("2222", FAST),
    "u-operator": await hashPin("3333", FAST),
  };
});

beforeEach(async () => {
  await setLocale("en");
  store = useSqliteStore();
  await runMigrations();
  localStorage.clear();
  resetTerminal({ getItem: () => null, setItem: () => {} });
  await saveRoster(
    BIZ,
    Object.values(people).map((m) => ({ ...m, pinDigest: digests[m.userId]! })),
  );
});

afterEach(() => {
  cleanup();
  approvalStore.getState().pending?.resolve(null);
  approvalStore.setState({ pending: null });
  setApprovalRecorder(auditApproval);
  resetHeldAudit();
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

/** The terminal signed in as the owner, with `role`'s member switched in. */
function on(role: StaffRole): void {
  setTerminalAccount({ userId: people.owner.userId, name: "Oscar", role: "owner" });
  switchTo({ ...people[role], pinDigest: digests[people[role].userId]! });
}

/** Types `pin` on the pad and waits until its check is done (the pad is ready again or gone). */
async function typePin(pin: string) {
  for (const d of pin) fireEvent.click(screen.getByTestId(`pin-key-${d}`));
  fireEvent.click(screen.getByTestId("pin-ok"));
  await waitFor(() => expect(screen.queryByTestId("pin-ok")?.getAttribute("aria-busy") ?? null).toBeNull());
}

describe("which actions ask for an approver", () => {
  // What the hall gates and who may do it without asking (written out, not read from the table).
  const gates: [Permission, StaffRole[]][] = [
    ["bills.override", ["owner", "manager"]],
    ["games.end_unpaid", ["owner", "manager"]],
    ["payments.refund", ["owner", "manager"]],
    ["tables.edit", ["owner", "manager"]],
    ["tables.delete", ["owner", "manager"]],
    ["tariffs.edit", ["owner", "manager"]],
    ["tariffs.delete", ["owner", "manager"]],
    ["rates.edit", ["owner", "manager"]],
    ["products.edit", ["owner", "manager"]],
    ["settings.edit", ["owner", "manager"]],
    ["backups.manage", ["owner"]],
    ["games.run", ["owner", "manager", "operator"]],
  ];
  const cases = gates.flatMap(([permission, allowed]) =>
    (["owner", "manager", "operator"] as StaffRole[]).map((role) => ({
      permission,
      role,
      asks: !allowed.includes(role),
    })),
  );
  it.each(cases)("$permission for the $role asks: $asks", async ({ permission, role, asks }) => {
    on(role);
    let settled: Approval | null | undefined;
    void requestApproval(permission).then((a) => (settled = a));
    await Promise.resolve();
    expect(approvalStore.getState().pending !== null).toBe(asks);
    if (!asks) expect(settled).toEqual({ permission, operator: expect.objectContaining({ role }), approver: null });
  });

  // The hall's own actions ask for the right permission before they write anything.
  const ctx = {} as HallContext;
  const tariff = { id: "tf1", name: "Hour" } as BilliardTariff;
  const actions: [string, Permission, () => Promise<unknown>][] = [
    ["adding a table", "tables.edit", () => tableActions(ctx).createTable(1, "Table 9", "pool")],
    ["changing a table", "tables.edit", () => tableActions(ctx).updateTable(1, "t1", { name: "T" })],
    ["deleting a table", "tables.delete", () => tableActions(ctx).deleteTable(1, "t1")],
    [
      "saving a tariff",
      "tariffs.edit",
      () =>
        tariffActions(ctx).saveTariff({ businessId: BIZ, name: "Hour", durationMinutes: 60, price: 5, sortOrder: 0 }),
    ],
    ["deleting a tariff", "tariffs.delete", () => tariffActions(ctx).deleteTariff(tariff)],
  ];
  it.each(actions)("%s asks an operator for %s and writes nothing when refused", async (_what, permission, run) => {
    on("operator");
    const done = run();
    await Promise.resolve();
    expect(approvalStore.getState().pending?.permission).toBe(permission);
    // The context is empty: a write would throw, so a refusal that wrote would fail here.
    approvalStore.getState().pending!.resolve(null);
    await expect(done).resolves.toBeUndefined();
  });

  it("lets nobody through when nobody is known at the terminal", async () => {
    setTerminalAccount(null);
    void requestApproval("games.run");
    await Promise.resolve();
    expect(approvalStore.getState().pending?.permission).toBe("games.run");
  });
});

describe("the approval prompt", () => {
  it("offers only those who may approve, refuses a wrong PIN and records both people", async () => {
    on("operator");
    const recorded = vi.fn();
    setApprovalRecorder(recorded);
    render(<PermissionPrompt />);
    let settled: Approval | null | undefined;
    act(() => {
      void requestApproval("tables.delete", { tableId: "t9" }).then((a) => (settled = a));
    });
    await screen.findByTestId("approval-prompt");
    expect(screen.queryByTestId("pin-member-u-operator")).toBeNull();
    expect(screen.getByTestId("pin-member-u-owner")).toBeTruthy();

    fireEvent.click(screen.getByTestId("pin-member-u-manager"));
    // The operator's own PIN is no manager's.
    await typePin("3333");
    expect(screen.getByTestId("pin-message").textContent).toBe("Wrong PIN. Tries left before the pad locks: 4");
    expect(settled).toBeUndefined();

    await typePin("2222");
    await waitFor(() => expect(settled).toBeTruthy());
    const expected = {
      permission: "tables.delete",
      operator: { userId: "u-operator", name: "Pavel", role: "operator" },
      approver: { userId: "u-manager", name: "Mila", role: "manager" },
      detail: { tableId: "t9" },
    };
    expect(settled).toEqual(expected);
    expect(recorded).toHaveBeenCalledWith(expected);
    expect(screen.queryByTestId("approval-prompt")).toBeNull();
  });

  it("goes on with nothing when cancelled, and says so when nobody who may has a PIN", async () => {
    on("manager");
    await saveRoster(BIZ, [
      { ...people.owner, pinDigest: null },
      { ...people.manager, pinDigest: digests["u-manager"]! },
    ]);
    render(<PermissionPrompt />);
    let settled: Approval | null | undefined;
    act(() => {
      void requestApproval("backups.manage").then((a) => (settled = a));
    });
    await screen.findByTestId("approval-nobody");
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await waitFor(() => expect(settled).toBeNull());
  });

  it("locks the pad after five wrong PINs, says for how long, and opens after a minute", async () => {
    const clock = fixedClock("2026-05-01T20:00:00.000Z");
    try {
      on("operator");
      render(<PermissionPrompt />);
      let settled: Approval | null | undefined;
      act(() => {
        void requestApproval("bills.override").then((a) => (settled = a));
      });
      await screen.findByTestId("approval-prompt");
      fireEvent.click(screen.getByTestId("pin-member-u-owner"));
      for (let i = 0; i < 5; i++) await typePin("9999");
      expect(screen.getByTestId("pin-message").textContent).toBe("Too many wrong PINs. The pad opens again in 60 s");
      expect((screen.getByTestId("pin-key-1") as HTMLButtonElement).disabled).toBe(true);
      // Nothing typed reaches the check while the pad is locked, not even the right PIN.
      fireEvent.keyDown(screen.getByTestId("pin-pad"), { key: "1" });
      expect(screen.getByTestId("pin-dots").dataset.count).toBe("0");

      clock.advance(PIN_LOCK_MS - 20_000);
      await waitFor(() =>
        expect(screen.getByTestId("pin-message").textContent).toBe("Too many wrong PINs. The pad opens again in 20 s"),
      );
      clock.advance(20_000);
      await waitFor(() => expect((screen.getByTestId("pin-key-1") as HTMLButtonElement).disabled).toBe(false));
      await typePin("1111");
      await waitFor(() => expect(settled?.approver?.userId).toBe("u-owner"));
    } finally {
      clock.restore();
    }
  });
});

describe("the end dialog's amount override", () => {
  const table = { id: "t1", name: "Table 1", type: "pool" } as BilliardTable;
  const tariff = {
    id: "tf1",
    name: "Hour",
    durationMinutes: 60,
    price: 10,
    isUnlimited: false,
  } as unknown as BilliardTariff;
  const session = {
    id: "s1",
    tableId: "t1",
    tariffId: "tf1",
    startedAt: "2026-03-01T18:00:00.000Z",
    scheduledEndAt: "2026-03-01T19:00:00.000Z",
    isUnlimited: false,
  } as BilliardSession;

  function dialog() {
    const onEnd = vi.fn();
    render(
      <>
        <EndSessionDialog
          table={table}
          session={session}
          tariffs={[tariff]}
          pending={false}
          onEnd={onEnd}
          onAmountMissing={() => {}}
          onClose={() => {}}
        />
        <PermissionPrompt />
      </>,
    );
    const amount = screen.getByLabelText("Amount", { exact: false }) as HTMLInputElement;
    return { onEnd, amount };
  }

  it("ends at the suggested amount without asking, even as an operator", async () => {
    on("operator");
    const { onEnd, amount } = dialog();
    const suggested = amount.value;
    expect(suggested).not.toBe("");
    // The same amount written otherwise is no override.
    fireEvent.change(amount, { target: { value: Number(suggested).toFixed(3) } });
    await act(async () => fireEvent.click(screen.getByTestId("end-confirm")));
    expect(screen.queryByTestId("approval-prompt")).toBeNull();
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  it("asks an operator for an approver when the amount changes, keeps the game on a refusal and ends it on approval", async () => {
    on("operator");
    const recorded = vi.fn();
    setApprovalRecorder(recorded);
    const { onEnd, amount } = dialog();
    const suggested = amount.value;
    fireEvent.change(amount, { target: { value: "3" } });
    await act(async () => fireEvent.click(screen.getByTestId("end-confirm")));
    const prompt = (await screen.findByTestId("approval-prompt")).closest<HTMLElement>("[role=dialog]")!;
    fireEvent.click(within(prompt).getByLabelText("Close"));
    await waitFor(() => expect(screen.queryByTestId("approval-prompt")).toBeNull());
    expect(onEnd).not.toHaveBeenCalled();
    expect(amount.value).toBe("3");

    await act(async () => fireEvent.click(screen.getByTestId("end-confirm")));
    await screen.findByTestId("approval-prompt");
    fireEvent.click(screen.getByTestId("pin-member-u-manager"));
    await typePin("2222");
    await waitFor(() => expect(onEnd).toHaveBeenCalledTimes(1));
    expect(onEnd.mock.calls[0]![0]).toMatchObject({ amount: 3 });
    expect(recorded).toHaveBeenCalledWith(
      expect.objectContaining({
        permission: "bills.override",
        operator: expect.objectContaining({ userId: "u-operator" }),
        approver: expect.objectContaining({ userId: "u-manager" }),
        detail: { tableId: "t1", sessionId: "s1", before: suggested, after: "3" },
      }),
    );
  });

  it("lets a manager change the amount without asking", async () => {
    on("manager");
    const { onEnd, amount } = dialog();
    fireEvent.change(amount, { target: { value: "3" } });
    await act(async () => fireEvent.click(screen.getByTestId("end-confirm")));
    expect(screen.queryByTestId("approval-prompt")).toBeNull();
    expect(onEnd).toHaveBeenCalledTimes(1);
  });
});

describe("the audit trail of an approval", () => {
  it("names both people on the override's entry and keeps an entry of the approval itself", async () => {
    setRecordSyncHooks({ businessId: () => BIZ, currency: () => "EUR", deviceId: () => "terminal-1" });
    on("operator");
    await records.createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    const tableId = (await records.listTables(BIZ))[0]!.id;
    const sessionId = await records.startSession({
      businessId: BIZ,
      tableId,
      tariffId: null,
      scheduledEndAt: null,
      isUnlimited: true,
    });
    render(<PermissionPrompt />);
    let approval: Approval | null | undefined;
    act(() => {
      void requestApproval("bills.override", { sessionId }).then((a) => (approval = a));
    });
    await screen.findByTestId("approval-prompt");
    fireEvent.click(screen.getByTestId("pin-member-u-manager"));
    await typePin("2222");
    await waitFor(() => expect(approval).toBeTruthy());
    await underApproval(approval, () =>
      records.endSession(sessionId, tableId, {
        businessId: BIZ,
        tableName: "Table 1",
        durationMinutes: 40,
        amount: 8,
        suggestedAmount: 10,
        paymentMethod: "cash",
      }),
    );
    const log = await waitFor(async () => {
      const entries = await listAudit(BIZ);
      expect(entries.map((e) => e.action).sort()).toEqual(["amountOverridden", "approval"]);
      return entries;
    });
    for (const entry of log) {
      expect(entry).toMatchObject({
        operatorId: "u-operator",
        operatorName: "Pavel",
        approvedBy: "u-manager",
        approverName: "Mila",
      });
    }
    expect(log.find((e) => e.action === "amountOverridden")).toMatchObject({
      before: { amount_subunits: 1000 },
      after: { amount_subunits: 800 },
    });
  });
});
