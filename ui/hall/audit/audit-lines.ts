// How an audit entry's before/after values read on the owner's screen. The entries keep
// language-neutral keys and raw values (column names, ids, minor units); only this view
// turns them into the interface's language. A key or value this version does not know (a
// newer terminal's) shows as it is.
import type { Translate } from "../../shell/i18n";
import { formatMoney, parseAmount } from "../money";
import { shortTime, subunitsMoney } from "../shifts/shift-views";

/** Finds a member's name by user id (the staff list), or nothing. */
export type NameOf = (userId: string) => string | undefined;

/** What the screen knows to name an id by. */
export interface AuditNames {
  t: Translate;
  /** The interface language, for times. */
  locale?: string;
  nameOf?: NameOf;
  /** A table's name by id. */
  tableName?: (tableId: string) => string | undefined;
  /** The interface reads right to left: a change points from right to left, its values kept whole. */
  rtl?: boolean;
}

const MISSING = "\u0000";

/** The text of `key`, or undefined when no dictionary has it. */
function known(t: Translate, key: string): string | undefined {
  const text = t(key, MISSING);
  return text === MISSING ? undefined : text;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** `priceSubunits` and `price_subunits` are one field: entries keep column names, some keep input names. */
const fieldName = (key: string) => key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

/** Fields that say which row the entry is about or in what unit: never a line of their own. */
const HIDDEN = new Set(["currency", "id", "business_id"]);

/** Amounts kept in minor units with the entry's currency. */
const SUBUNIT_FIELDS = new Set([
  "amount_subunits",
  "price_subunits",
  "opening_cash",
  "counted_cash",
  "expected_cash",
  "variance",
]);
/** Amounts kept in major units (a tariff's price, the amounts an approval was asked for). */
const MAJOR_FIELDS = new Set(["price", "before", "after"]);
const FLAG_FIELDS = new Set(["is_active", "track_stock", "bill_overtime"]);
/** Values named by a text of the interface: the field and the key that names its value. */
const VALUE_KEYS: Readonly<Record<string, (v: string) => string>> = {
  payment_method: (v) => `payment.${v}`,
  type: (v) => `billiard.utils.type.${v}`,
  status: (v) => `billiard.utils.status.${v}`,
  role: (v) => `staff.role.${v}`,
  permission: (v) => `audit.permission.${v}`,
  category: (v) => `audit.value.category.${v}`,
};
/** Ids shown by a short form when the screen cannot name what they point to. */
const shortId = (id: string) => (id.length > 8 ? `${id.slice(0, 8)}…` : id);

/** The readable label of a field, or the key itself when this version does not know it. */
export function fieldLabel(key: string, t: Translate): string {
  return known(t, `audit.field.${fieldName(key)}`) ?? key;
}

/** The readable label of a permission, or the key itself. */
export function permissionLabel(permission: string, t: Translate): string {
  return known(t, `audit.permission.${permission}`) ?? permission;
}

function rawText(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

/** One value of a before/after object as text. */
export function valueText(key: string, value: unknown, all: Record<string, unknown>, names: AuditNames): string {
  if (value === null || value === undefined || value === "") return "—";
  const { t } = names;
  const field = fieldName(key);
  const currency = typeof all.currency === "string" ? all.currency : "";
  if (SUBUNIT_FIELDS.has(field) && typeof value === "number") return subunitsMoney(value, currency);
  if (MAJOR_FIELDS.has(field)) {
    const amount = typeof value === "number" ? value : typeof value === "string" ? parseAmount(value) : null;
    if (amount !== null) return formatMoney(amount);
  }
  if (FLAG_FIELDS.has(field) && (typeof value === "boolean" || value === 0 || value === 1))
    return t(value === true || value === 1 ? "audit.value.yes" : "audit.value.no");
  // A light's settings may hold a device's password or key: the log says that they changed, not what they are.
  if (field === "light_config") return t("audit.value.hidden");
  // Rates are a structure of their own, shown as kept.
  if (field === "rate_rules" || field === "rules") return rawText(value);
  if (field === "started_at" && typeof value === "string") return shortTime(value, names.locale);
  if (typeof value === "string") {
    const valueKey = VALUE_KEYS[field];
    if (valueKey) return known(t, valueKey(value)) ?? value;
    if (field === "table_id") return names.tableName?.(value) || shortId(value);
    if (field.endsWith("_id")) return (field.endsWith("user_id") && names.nameOf?.(value)) || shortId(value);
  }
  if (isObject(value)) {
    const parts = Object.entries(value)
      .filter(([k]) => !HIDDEN.has(fieldName(k)))
      .map(([k, v]) => `${fieldLabel(k, t)}: ${valueText(k, v, value, names)}`);
    return parts.length > 0 ? parts.join("; ") : "—";
  }
  return rawText(value);
}

/** A member named in a value: `{ userId, name? }`. */
const isPersonValue = (v: unknown): v is { userId: string; name?: unknown } =>
  isObject(v) && typeof v.userId === "string" && Object.keys(v).every((k) => k === "userId" || k === "name");

/** A person as the log shows them: the name kept with the entry, the staff list's, or a short id. */
export function personText(userId: string, kept: unknown, nameOf: NameOf = () => undefined): string {
  if (typeof kept === "string" && kept.trim() !== "" && kept !== "—") return kept;
  return nameOf(userId) || userId.slice(0, 8);
}

/** Fields stored under another name on one side of an edit: a tariff's rules as given and as kept. */
const SAME_FIELD: Readonly<Record<string, string>> = { rules: "rate_rules" };

/**
 * A before/after object by field name, so that a value kept as a column (`price_subunits`) and
 * one kept as input (`priceSubunits`) pair up; a tariff's billing rules given as one object
 * pair with the columns they are kept in.
 */
function byField(value: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!isObject(value)) return out;
  const add = (key: string, v: unknown) => {
    const field = fieldName(key);
    const name = SAME_FIELD[field] ?? field;
    if (!(name in out)) out[name] = v;
  };
  for (const [k, v] of Object.entries(value)) {
    if (fieldName(k) === "billing" && isObject(v)) for (const [bk, bv] of Object.entries(v)) add(bk, bv);
    else add(k, v);
  }
  return out;
}

/**
 * What changed, field by field: "Name: Spare → VIP". A change of person (a PIN switch) reads
 * "Ann → Max", by name, never by user id.
 */
export function changeLines(before: unknown, after: unknown, names: AuditNames): string[] {
  const personOrNone = (v: unknown) => v === null || v === undefined || isPersonValue(v);
  if (personOrNone(before) && personOrNone(after) && (isPersonValue(before) || isPersonValue(after))) {
    const who = (v: unknown) => (isPersonValue(v) ? personText(v.userId, v.name, names.nameOf) : "—");
    return [`${who(before)} → ${who(after)}`];
  }
  const b = byField(before);
  const a = byField(after);
  const keys = [...new Set([...Object.keys(b), ...Object.keys(a)])].filter((k) => !HIDDEN.has(k));
  // In a right-to-left line an amount ("3 600 KZT") would otherwise break up around the arrow.
  const whole = (v: string) => (names.rtl ? `\u2068${v}\u2069` : v);
  const arrow = names.rtl ? " ← " : " → ";
  const lines = keys.map((k) => {
    const from = k in b ? whole(valueText(k, b[k], b, names)) : null;
    const to = k in a ? whole(valueText(k, a[k], a, names)) : null;
    const name = fieldLabel(k, names.t);
    if (from !== null && to !== null) return from === to ? `${name}: ${to}` : `${name}: ${from}${arrow}${to}`;
    return `${name}: ${from ?? to ?? "—"}`;
  });
  // A value that is not an object (a newer terminal's) still shows, as it is.
  for (const v of [before, after]) if (v !== null && v !== undefined && !isObject(v)) lines.push(rawText(v));
  return lines;
}
