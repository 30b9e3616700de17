import type { Translate } from "../../shell/i18n";
import type { BilliardSession, BilliardTable } from "../../store/records";
import { subunitFactor, toSubunits } from "../../store/money-units";
import { displayCurrency } from "../money";

// The history tab's rules: which finished games its filters let through, how a
// game's table and payment are named, and the total of what is shown.

/** How many of the latest games the history covers. */
export const HISTORY_LIMIT = 100;

export interface HistoryFilters {
  /** "all" or a table id. */
  table: string;
  /** "all", "cash", "card" or "account". */
  payment: string;
  /** YYYY-MM-DD or empty, compared with the UTC date a game started on. */
  from: string;
  to: string;
}

export const NO_FILTERS: HistoryFilters = { table: "all", payment: "all", from: "", to: "" };

export const PAYMENT_METHODS = ["cash", "card", "account"] as const;

export function filtersSet(f: HistoryFilters): boolean {
  return f.table !== "all" || f.payment !== "all" || f.from !== "" || f.to !== "";
}

/** The games the filters let through, in the order given. The start date is the UTC date of the stored instant. */
export function filterHistory(sessions: readonly BilliardSession[], f: HistoryFilters): BilliardSession[] {
  return sessions.filter((s) => {
    const day = s.startedAt.slice(0, 10);
    return (
      (f.table === "all" || s.tableId === f.table) &&
      (f.payment === "all" || s.paymentMethod === f.payment) &&
      (f.from === "" || day >= f.from) &&
      (f.to === "" || day <= f.to)
    );
  });
}

/** The name a game's table goes by: the joined name, else the listed table's, else the id's first 8 characters. */
export function sessionTableName(s: BilliardSession, tables: readonly BilliardTable[]): string {
  if (s.tableName !== undefined) return s.tableName;
  const listed = tables.find((x) => x.id === s.tableId);
  return listed ? listed.name : s.tableId.slice(0, 8);
}

/** "Cash", "Card" or "Account" in the current language, any other stored text as it is, "" for none. */
export function paymentLabel(method: string | null, t: Translate): string {
  if (method === null || method === "") return "";
  return (PAYMENT_METHODS as readonly string[]).includes(method) ? t(`payment.${method}`) : method;
}

/** The sum of the games' amounts (a missing one counts as 0), added up in minor units. */
export function historyTotal(sessions: readonly BilliardSession[]): number {
  const factor = subunitFactor(displayCurrency);
  let minor = 0;
  for (const s of sessions) {
    if (s.amount !== null && Number.isFinite(s.amount)) minor += toSubunits(s.amount, factor);
  }
  return minor / factor;
}

/** The Date column: local day, month, hour and minute, two digits each, in the system's regional format. */
export function historyDate(startedAt: string): string {
  const d = new Date(startedAt);
  if (Number.isNaN(d.getTime())) return startedAt;
  return d.toLocaleString(undefined, { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
}

/** One payment method's count and sum among the games shown (amounts in minor units of `factor`). */
export interface MethodSubtotal {
  method: string | null;
  count: number;
  totalSubunits: number;
}

const METHOD_ORDER: readonly string[] = PAYMENT_METHODS;

/** The order subtotals are listed in: cash, card, account, any other stored text by name, none last. */
export function sortMethodSubtotals<T extends { method: string | null }>(rows: readonly T[]): T[] {
  const rank = (m: string | null) => (m === null ? 4 : METHOD_ORDER.includes(m) ? METHOD_ORDER.indexOf(m) : 3);
  return [...rows].sort((a, b) => rank(a.method) - rank(b.method) || (a.method ?? "").localeCompare(b.method ?? ""));
}

/** Subtotals per payment method of games held in memory, added up in minor units as `historyTotal` is. */
export function methodSubtotals(sessions: readonly BilliardSession[]): MethodSubtotal[] {
  const factor = subunitFactor(displayCurrency);
  const by = new Map<string | null, MethodSubtotal>();
  for (const s of sessions) {
    const method = s.paymentMethod === null || s.paymentMethod === "" ? null : s.paymentMethod;
    const row = by.get(method) ?? { method, count: 0, totalSubunits: 0 };
    row.count += 1;
    if (s.amount !== null && Number.isFinite(s.amount)) row.totalSubunits += toSubunits(s.amount, factor);
    by.set(method, row);
  }
  return sortMethodSubtotals([...by.values()]);
}
