// What a game is billed by, as the rows keep it: the JSON columns of a tariff's rate
// rules and of a game's pauses, extensions, transfers and stored bill. Each is read
// defensively: another terminal's (or a damaged) value that is not what it should be
// leaves out the entries it cannot read rather than failing the screen.

/** A stretch of the week with its own price for the tariff's duration. */
export interface RateWindow {
  name: string;
  /** Weekdays the window starts on, 0 = Sunday … 6 = Saturday. */
  days: number[];
  /** Local time "HH:MM"; a window whose end is not after its start runs past midnight (equal: the whole day). */
  from: string;
  to: string;
  price: number;
}

export interface TariffRules {
  /** Price for the tariff's duration on a table of this type. */
  typePrices: Record<string, number>;
  /** The first window that holds a minute prices it. */
  windows: RateWindow[];
}

export interface PauseSpan {
  from: string;
  to: string;
}

export interface ExtensionMark {
  at: string;
  minutes: number;
}

export interface TransferMark {
  at: string;
  fromType: string;
  toType: string;
}

export type BillLineKind = "play" | "extension" | "overtime" | "pause" | "rounding" | "minimum";

export interface BillLine {
  kind: BillLineKind;
  /** When the stretch starts (for a pause: when it began). */
  from: string;
  minutes: number;
  /** The rate window's name, or null outside every window. */
  window: string | null;
  tableType: string;
  /** Minor units for the tariff's duration; 0 for a line that is not billed. */
  rate: number;
  /** Minor units. */
  amount: number;
  /** False for a pause and for overtime within the grace or not billed. */
  billed: boolean;
}

/** The bill a game was paid by, kept with it. */
export interface StoredBill {
  lines: BillLine[];
  /** Minor units; the sum of the lines. */
  total: number;
  /** Minor units per major unit. */
  factor: number;
}

export const NO_RULES: TariffRules = Object.freeze({
  typePrices: Object.freeze({}),
  windows: Object.freeze([]),
}) as unknown as TariffRules;

const LIMIT = 200;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown, max = 200): v is string => typeof v === "string" && v.length <= max;
const isInstant = (v: unknown): v is string => isText(v, 40) && Number.isFinite(Date.parse(v));
const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const HH_MM = /^([01]\d|2[0-3]):[0-5]\d$/;
const KINDS: readonly BillLineKind[] = ["play", "extension", "overtime", "pause", "rounding", "minimum"];

function parseJson(text: unknown): unknown {
  if (typeof text !== "string" || text === "" || text.length > 1_000_000) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

function listOf<T>(text: unknown, item: (v: Record<string, unknown>) => T | null): T[] {
  const raw = parseJson(text);
  if (!Array.isArray(raw)) return [];
  const out: T[] = [];
  for (const v of raw.slice(0, 10_000)) {
    const parsed = isObject(v) ? item(v) : null;
    if (parsed !== null) out.push(parsed);
  }
  return out;
}

export function parseWindow(v: Record<string, unknown>): RateWindow | null {
  if (!isText(v.name, 60) || !isText(v.from, 5) || !isText(v.to, 5) || !isFiniteNumber(v.price)) return null;
  if (!HH_MM.test(v.from) || !HH_MM.test(v.to) || !Array.isArray(v.days)) return null;
  const days = [...new Set(v.days.filter((d): d is number => Number.isInteger(d) && d >= 0 && d <= 6))].sort();
  return { name: v.name, days, from: v.from, to: v.to, price: v.price };
}

/** A tariff's rate rules from their column; none when it holds nothing readable. */
export function parseTariffRules(text: unknown): TariffRules {
  const raw = parseJson(text);
  if (!isObject(raw)) return NO_RULES;
  const typePrices: Record<string, number> = {};
  if (isObject(raw.typePrices)) {
    for (const [type, price] of Object.entries(raw.typePrices).slice(0, LIMIT)) {
      if (type.length <= 60 && isFiniteNumber(price)) typePrices[type] = price;
    }
  }
  const windows = Array.isArray(raw.windows)
    ? raw.windows.slice(0, LIMIT).flatMap((w) => {
        const parsed = isObject(w) ? parseWindow(w) : null;
        return parsed ? [parsed] : [];
      })
    : [];
  return { typePrices, windows };
}

/** The column text of rules; null for none, so a tariff without rules keeps an empty column. */
export function tariffRulesText(rules: TariffRules): string | null {
  if (rules.windows.length === 0 && Object.keys(rules.typePrices).length === 0) return null;
  return JSON.stringify({ typePrices: rules.typePrices, windows: rules.windows });
}

export const parsePauses = (text: unknown): PauseSpan[] =>
  listOf(text, (v) => (isInstant(v.from) && isInstant(v.to) ? { from: v.from, to: v.to } : null));

export const parseExtensions = (text: unknown): ExtensionMark[] =>
  listOf(text, (v) =>
    isInstant(v.at) && Number.isInteger(v.minutes) && (v.minutes as number) > 0 && (v.minutes as number) <= 99_999
      ? { at: v.at, minutes: v.minutes as number }
      : null,
  );

export const parseTransfers = (text: unknown): TransferMark[] =>
  listOf(text, (v) =>
    isInstant(v.at) && isText(v.fromType, 60) && isText(v.toType, 60)
      ? { at: v.at, fromType: v.fromType, toType: v.toType }
      : null,
  );

function parseLine(v: Record<string, unknown>): BillLine | null {
  if (!KINDS.includes(v.kind as BillLineKind) || !isInstant(v.from)) return null;
  if (!Number.isInteger(v.minutes) || !Number.isInteger(v.rate) || !Number.isInteger(v.amount)) return null;
  return {
    kind: v.kind as BillLineKind,
    from: v.from,
    minutes: v.minutes as number,
    window: isText(v.window, 60) ? v.window : null,
    tableType: isText(v.tableType, 60) ? v.tableType : "",
    rate: v.rate as number,
    amount: v.amount as number,
    billed: v.billed !== false,
  };
}

/** A game's stored bill; null when it has none or it cannot be read. */
export function parseStoredBill(text: unknown): StoredBill | null {
  const raw = parseJson(text);
  if (!isObject(raw) || !Array.isArray(raw.lines) || !Number.isInteger(raw.total)) return null;
  if (raw.factor !== 1 && raw.factor !== 100 && raw.factor !== 1000) return null;
  const lines = raw.lines.slice(0, 10_000).flatMap((l) => {
    const parsed = isObject(l) ? parseLine(l) : null;
    return parsed ? [parsed] : [];
  });
  return { lines, total: raw.total as number, factor: raw.factor };
}

export function storedBillText(bill: StoredBill): string {
  return JSON.stringify({ lines: bill.lines, total: bill.total, factor: bill.factor });
}
