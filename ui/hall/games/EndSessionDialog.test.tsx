// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fixedClock } from "../../shell/clock";
import { setLocale } from "../../shell/i18n";
import en from "../../shell/locales/en";
import type { BilliardSession, BilliardTable } from "../../store/records";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import { AMOUNT_REQUIRED_KEY } from "./end-dialog";
import { EndSessionDialog } from "./EndSessionDialog";

const START = "2026-03-01T18:00:00.000Z";

const table = { id: "t1", name: "Table 1" } as BilliardTable;
const session = {
  id: "s1",
  tableId: "t1",
  tariffId: null,
  startedAt: START,
  scheduledEndAt: null,
  isUnlimited: true,
} as BilliardSession;

let clock: ReturnType<typeof fixedClock>;

beforeEach(async () => {
  clock = fixedClock("2026-03-01T18:40:00.000Z");
  await setLocale("en");
});

afterEach(() => {
  cleanup();
  clock.restore();
  setRecordSyncHooks(undefined);
});

describe("the end dialog's amount check", () => {
  // The ledger stores minor units of the business's currency: what rounds to none
  // there is refused, whatever it would have come to in cents.
  it.each([
    { currency: "JPY", typed: "0.4", accepted: false },
    { currency: "JPY", typed: "1", accepted: true },
    { currency: "KWD", typed: "0.004", accepted: true },
    { currency: "KZT", typed: "0.004", accepted: false },
    { currency: "", typed: "0.004", accepted: false },
    { currency: "KZT", typed: "0.01", accepted: true },
  ])("$typed in $currency accepted: $accepted", ({ currency, typed, accepted }) => {
    setRecordSyncHooks({ currency: () => currency });
    const onEnd = vi.fn();
    const onAmountMissing = vi.fn();
    render(
      <EndSessionDialog
        table={table}
        session={session}
        tariffs={[]}
        pending={false}
        onEnd={onEnd}
        onAmountMissing={onAmountMissing}
        onClose={() => {}}
      />,
    );
    fireEvent.change(screen.getByLabelText(en["billiard.sessionEnd.amountLabel"]), { target: { value: typed } });
    fireEvent.click(screen.getByTestId("end-confirm"));
    if (accepted) {
      expect(onEnd).toHaveBeenCalledWith(
        { durationMinutes: 40, amount: Number(typed), paymentMethod: "cash" },
        { lines: [] },
      );
      expect(onAmountMissing).not.toHaveBeenCalled();
    } else {
      expect(onEnd).not.toHaveBeenCalled();
      expect(onAmountMissing).toHaveBeenCalledWith(AMOUNT_REQUIRED_KEY);
    }
  });
});
