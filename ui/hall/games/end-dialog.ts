import type { BilliardSession, BilliardTariff, PaymentMethod, SessionEnd } from "../../store/records";
import { toSubunits } from "../../store/money-units";
import { parseAmount } from "../money";
import { elapsedMinutes } from "../time";
import { storedBillText } from "../../store/records-billing";
import { amountText, sessionBill, type Bill, type BillSession } from "./pricing";

// The end-game dialog's rules: what the amount field is filled with, when it is
// filled again, and the end input its confirm button makes, which refuses an amount
// that is not above zero with a message of its own rather than the ledger's check.

export const PAYMENT_METHODS: readonly PaymentMethod[] = ["cash", "card", "account"];

/** The message key shown when a game would end with no amount, 0 or less. */
export const AMOUNT_REQUIRED_KEY = "billiard.sessionEnd.amountRequired";

/**
 * Whole minutes played at `now`; a start a little in the future (another device's
 * clock) or one that cannot be read counts as none.
 */
function playedMinutes(startedAt: string, now: number): number {
  const m = elapsedMinutes(startedAt, now);
  return Number.isFinite(m) ? Math.max(0, m) : 0;
}

type SessionFields = BillSession & Pick<BilliardSession, "tariffId">;

/** Where the game is billed: its table's type and the minor units of the business's currency. */
export interface BillPlace {
  tableType: string;
  factor: number;
}

const NO_PLACE: BillPlace = { tableType: "", factor: 100 };

/** The game's bill at `now`, as the dialog shows it and the end keeps it; null when the amount is typed. */
export function endBill(
  session: SessionFields,
  tariff: BilliardTariff | undefined,
  now: number,
  place: BillPlace = NO_PLACE,
): Bill | null {
  return sessionBill(session, tariff, place.tableType, now, place.factor);
}

/** The session's tariff as the tariffs view holds it, or undefined. */
export function sessionTariff(
  session: Pick<BilliardSession, "tariffId">,
  tariffs: readonly BilliardTariff[],
): BilliardTariff | undefined {
  return session.tariffId === null ? undefined : tariffs.find((t) => t.id === session.tariffId);
}

/**
 * The amount field's text when the dialog opens: the bill's total, in as many decimals
 * as the currency has (0 during the first minute of an open-ended game without a
 * minimum charge); a fixed game on a tariff that cannot be prorated gets the tariff's
 * price; anything else is left empty.
 */
export function initialEndAmount(
  session: SessionFields,
  tariff: BilliardTariff | undefined,
  now: number,
  place: BillPlace = NO_PLACE,
): string {
  if (!tariff) return "";
  const bill = endBill(session, tariff, now, place);
  if (bill) return amountText(bill.total, bill.factor);
  return session.isUnlimited ? "" : String(tariff.price);
}

/**
 * The field is filled once per value of this key: again when the session's start or
 * tariff changes, never as time passes.
 */
export function endAmountFillKey(session: Pick<BilliardSession, "id" | "startedAt" | "tariffId">): string {
  return `${session.id}|${session.startedAt}|${session.tariffId ?? ""}`;
}

export interface EndDialogFields {
  amount: string;
  paymentMethod: PaymentMethod;
  note: string;
}

export function initialEndFields(
  session: SessionFields,
  tariff: BilliardTariff | undefined,
  now: number,
  place: BillPlace = NO_PLACE,
): EndDialogFields {
  return { amount: initialEndAmount(session, tariff, now, place), paymentMethod: "cash", note: "" };
}

/** The amount the confirm button shows after "✓ Accept Payment": none while the field has no number. */
export function endConfirmAmount(amountText: string): number | null {
  return amountText.trim() === "" ? null : parseAmount(amountText);
}

export type EndInputResult =
  | { ok: true; end: Omit<SessionEnd, "businessId" | "tableName"> }
  | { ok: false; messageKey: typeof AMOUNT_REQUIRED_KEY };

/**
 * The end input of the confirm button (the page adds the business id and the table
 * name). The ledger takes no income of 0 or less, so such an amount is refused here
 * with its own message and the game stays open; so is an amount too small to come to
 * one minor unit of the business's currency (`factor`, 100 for most), which would
 * write an income row of 0 minor units.
 */
export function endInputFromFields(
  startedAt: string,
  fields: EndDialogFields,
  now: number,
  factor: number = 100,
  bill: Bill | null = null,
): EndInputResult {
  const amount = parseAmount(fields.amount) ?? 0;
  if (!(amount > 0) || toSubunits(amount, factor) <= 0) return { ok: false, messageKey: AMOUNT_REQUIRED_KEY };
  const note = fields.note.trim();
  return {
    ok: true,
    end: {
      durationMinutes: playedMinutes(startedAt, now),
      amount,
      paymentMethod: fields.paymentMethod,
      ...(note === "" ? {} : { note }),
      ...(bill === null ? {} : { bill: storedBillText(bill) }),
    },
  };
}
