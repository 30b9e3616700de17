// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setLocale } from "../../shell/i18n";
import en from "../../shell/locales/en";
import { createViewCache } from "../../shell/query";
import { clearToasts } from "../../shell/toasts";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import { resetTerminal, setTerminalAccount, switchTo } from "../../store/operator";
import * as records from "../../store/records";
import { listAudit } from "../../store/records-audit";
import { hashPin } from "../../store/staff-pin";
import { saveRoster, type StaffMember } from "../../store/staff-roster";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import { approvalStore } from "../permission/approval";
import { PermissionPrompt } from "../permission/PermissionPrompt";
import { PaymentsTab } from "./PaymentsTab";

const BIZ = "biz-1";
let store: SqliteTestStore;
let manager: StaffMember;
let operator: StaffMember;
let managerDigest: string;

beforeAll(async () => {
  managerDigest = await hashPin("2222", 1000);
});

beforeEach(async () => {
  await setLocale("en");
  store = useSqliteStore();
  await runMigrations();
  setRecordSyncHooks({ businessId: () => BIZ, currency: () => "EUR", deviceId: () => "terminal-1" });
  resetTerminal({ getItem: () => null, setItem: () => {} });
  manager = { userId: "u-mila", name: "Mila", role: "manager", pinDigest: managerDigest };
  operator = { userId: "u-pavel", name: "Pavel", role: "operator", pinDigest: await hashPin("3333", 1000) };
  await saveRoster(BIZ, [manager, operator]);
  setTerminalAccount({ userId: "u-owner", name: "Oscar", role: "owner" });
  switchTo(operator);
});

afterEach(() => {
  cleanup();
  clearToasts();
  approvalStore.getState().pending?.resolve(null);
  setRecordSyncHooks(undefined);
  store.close();
  resetLocalStore();
});

async function paidGame(amount: number): Promise<string> {
  await records.createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
  const tableId = (await records.listTables(BIZ))[0]!.id;
  const sessionId = await records.startSession({
    businessId: BIZ,
    tableId,
    tariffId: null,
    scheduledEndAt: null,
    isUnlimited: true,
  });
  await records.endSession(sessionId, tableId, {
    businessId: BIZ,
    tableName: "Table 1",
    durationMinutes: 30,
    amount,
    paymentMethod: "cash",
  });
  return (await records.listPayments(BIZ))[0]!.id;
}

const ledger = () =>
  store.db.prepare("SELECT id, type, amount_subunits, reverses_id FROM finance_transactions ORDER BY type").all();

describe("refunds", () => {
  it("asks an operator for a manager's PIN, adds a reversing row beside the payment and names both people", async () => {
    const incomeId = await paidGame(12.5);
    render(
      <QueryClientProvider client={createViewCache()}>
        <PaymentsTab businessId={BIZ} />
        <PermissionPrompt />
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByTestId("payment-refund"));
    fireEvent.change(screen.getByTestId("refund-reason"), { target: { value: "charged twice" } });
    fireEvent.click(screen.getByTestId("refund-confirm"));
    const prompt = await screen.findByTestId("approval-prompt");
    expect(prompt.dataset.permission).toBe("payments.refund");
    // Nothing is written while the approval is asked for.
    expect(ledger()).toHaveLength(1);
    for (const d of "2222") fireEvent.click(within(prompt).getByTestId(`pin-key-${d}`));
    await act(async () => fireEvent.click(within(prompt).getByTestId("pin-ok")));

    await screen.findByTestId("payment-refunded");
    expect(ledger()).toEqual([
      { id: expect.any(String), type: "expense", amount_subunits: 1250, reverses_id: incomeId },
      { id: incomeId, type: "income", amount_subunits: 1250, reverses_id: null },
    ]);
    const refund = (await listAudit(BIZ)).find((e) => e.action === "paymentRefunded");
    expect(refund).toMatchObject({ operatorName: "Pavel", approverName: "Mila", note: "charged twice" });
  });

  it("refunds at once for a manager, and never twice for a payment refunded elsewhere a second ago", async () => {
    const incomeId = await paidGame(8);
    switchTo(manager);
    render(
      <QueryClientProvider client={createViewCache()}>
        <PaymentsTab businessId={BIZ} />
        <PermissionPrompt />
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByTestId("payment-refund"));
    // Another terminal's refund of the same payment lands while the dialog is open.
    await records.refundPayment(incomeId, "other terminal");
    fireEvent.change(screen.getByTestId("refund-reason"), { target: { value: "mistake" } });
    await act(async () => fireEvent.click(screen.getByTestId("refund-confirm")));
    expect(screen.queryByTestId("approval-prompt")).toBeNull();
    await waitFor(() => expect(screen.getByTestId("payment-refunded")).toBeTruthy());
    expect(ledger().filter((r) => (r as { type: string }).type === "expense")).toHaveLength(1);
  });
});

describe("ending a game without payment", () => {
  it("is offered with a reason, asks an operator for an approver, and is not offered with items on the tab", async () => {
    const { EndSessionDialog } = await import("../games/EndSessionDialog");
    const table = { id: "t1", name: "Table 1", type: "pool" } as records.BilliardTable;
    const session = {
      id: "s1",
      tableId: "t1",
      tariffId: null,
      startedAt: new Date().toISOString(),
      isUnlimited: true,
    } as records.BilliardSession;
    const ended: unknown[][] = [];
    const view = render(
      <>
        <EndSessionDialog
          table={table}
          session={session}
          tariffs={[]}
          pending={false}
          onEnd={() => {}}
          onAmountMissing={() => {}}
          onClose={() => {}}
          onEndUnpaid={(...args) => ended.push(args)}
        />
        <PermissionPrompt />
      </>,
    );
    fireEvent.click(screen.getByText(en["staff.unpaid.open"]));
    const confirm = screen.getByTestId("end-unpaid-confirm") as HTMLButtonElement;
    // A reason is required.
    expect(confirm.disabled).toBe(true);
    fireEvent.change(screen.getByTestId("end-unpaid-reason"), { target: { value: "house game" } });
    await act(async () => fireEvent.click(confirm));
    const prompt = await screen.findByTestId("approval-prompt");
    expect(prompt.dataset.permission).toBe("games.end_unpaid");
    for (const d of "2222") fireEvent.click(within(prompt).getByTestId(`pin-key-${d}`));
    await act(async () => fireEvent.click(within(prompt).getByTestId("pin-ok")));
    await waitFor(() => expect(ended).toHaveLength(1));
    expect(ended[0]).toEqual([
      0,
      "house game",
      expect.objectContaining({ approver: expect.objectContaining({ userId: "u-mila" }) }),
    ]);
    view.unmount();

    render(
      <EndSessionDialog
        table={table}
        session={session}
        tariffs={[]}
        pending={false}
        onEnd={() => {}}
        onAmountMissing={() => {}}
        onClose={() => {}}
        onEndUnpaid={() => {}}
        tab={{ lines: [], shown: { lines: [] }, barSubunits: 500 }}
      />,
    );
    expect(screen.queryByText(en["staff.unpaid.open"])).toBeNull();
  });
});
