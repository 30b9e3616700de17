import type {
  BillLine,
  BillLineKind,
  ExtensionMark,
  PauseSpan,
  RateWindow,
  TariffRules,
  TransferMark,
} from "../../store/records-billing";
import { NO_RULES } from "../../store/records-billing";
import type { BilliardSession, BilliardTariff } from "../../store/records-rows";
import { elapsedMinutes } from "../time";

export type { BillLine, BillLineKind, ExtensionMark, PauseSpan, RateWindow, TariffRules, TransferMark };

// What a game costs, for the card, the end dialog, the stored bill and the ledger.
//
// The proportion of a tariff is computed exactly: minutes × price ÷ duration as a
// ratio of integers, rounded up to the next unit only when something is left over, so
// 33 minutes of a 30-minute tariff at 100 is 110 and never 111.
//
// The bill walks the game minute by minute in played time (a pause stops that
// clock). Each whole minute gets a kind (play, extension, overtime, rounding, minimum)
// and a rate: the first rate window that holds the minute's local weekday and time,
// else the price of the table type the game was on at that minute, else the
// tariff's price. Consecutive minutes of the same kind and rate make one line. The
// amounts are integer minor units. Every minute adds rate ÷ duration to one running
// sum, and a line's amount is how far the sum, rounded up to a whole minor unit, moved
// across that line: the lines add up to the total, and the total never falls as the
// game goes on.
//
// The rule of a fixed game that runs over, with the figures of a 30-minute tariff at
// 500 in a currency of 100 minor units, a 2-minute grace and 40 minutes played:
//   - the booked minutes are billed whole, played or not: 30 min → 50000;
//   - time past the scheduled end counts as overtime; while it stays within the grace
//     (≤ 2 min) none of it is billed, once it exceeds the grace all of it is:
//     10 min × 50000 ÷ 30 = 16666.67 → 16667;
//   - total: ⌈(30 + 10) × 50000 ÷ 30⌉ = ⌈66666.67⌉ = 66667 minor units, 666.67.
// Whole minutes are the completed ones (40 min 59 s is 40). A rounding block of N bills
// the charged minutes up to the next multiple of N; a minimum charge bills at least
// that many minutes; both as minutes after the last charged one, at the rate they
// would be played at.

/** The two fields of a tariff the proportion reads. */
export interface PricedTariff {
  durationMinutes: number;
  price: number;
}

/** A tariff with everything the bill reads. */
export interface BillTariff extends PricedTariff {
  graceMinutes: number;
  billOvertime: boolean;
  minimumMinutes: number;
  roundingMinutes: number;
  rules: TariffRules;
}

/** A game as the bill reads it. */
export interface BillGame {
  startedAt: string;
  scheduledEndAt: string | null;
  /** The booked minutes at start, 0 for an open-ended start; null for a game started before they were kept. */
  plannedMinutes: number | null;
  isUnlimited: boolean;
  /** Closed pauses. */
  pauses: readonly PauseSpan[];
  /** The pause going on, or null. */
  pausedAt: string | null;
  extensions: readonly ExtensionMark[];
  transfers: readonly TransferMark[];
  /** The type of the table the game is on now. */
  tableType: string;
}

export interface Bill {
  lines: BillLine[];
  /** Minor units; the sum of the lines. */
  total: number;
  /** Minor units per major unit the amounts are counted in. */
  factor: number;
  /** Minutes charged (rounding and minimum included). */
  chargedMinutes: number;
}

/** The local weekday (0 = Sunday) and minute of the day of an instant. */
export type LocalClock = (ms: number) => { weekday: number; minute: number };

export const deviceClock: LocalClock = (ms) => {
  const d = new Date(ms);
  return { weekday: d.getDay(), minute: d.getHours() * 60 + d.getMinutes() };
};

export const DEFAULT_GRACE_MINUTES = 2;

/** A non-negative (or negative) decimal as an exact ratio: value = n ÷ 10^scale. */
interface Decimal {
  n: bigint;
  scale: number;
}

/**
 * The decimal a double stands for, read from its shortest round-trip text ("0.1" is
 * one tenth, not 0.1000000000000000055…): that is the number the operator typed.
 */
function decimalOf(x: number): Decimal {
  const m = /^(-?)(\d+)(?:\.(\d+))?(?:e([+-]?\d+))?$/.exec(String(x));
  if (!m) return { n: 0n, scale: 0 };
  const digits = `${m[2]}${m[3] ?? ""}`;
  let scale = (m[3] ?? "").length - Number(m[4] ?? 0);
  let n = BigInt(digits);
  if (scale < 0) {
    n *= 10n ** BigInt(-scale);
    scale = 0;
  }
  return { n: m[1] === "-" ? -n : n, scale };
}

/** ⌈a ÷ b⌉ for b > 0. */
function ceilDiv(a: bigint, b: bigint): bigint {
  const q = a / b; // truncates toward zero
  return a % b > 0n ? q + 1n : q;
}

/**
 * The price of `minutes` whole minutes of a tariff: minutes × price ÷ duration in
 * whole currency units, rounded up only when the division leaves a remainder.
 * Null when the tariff lasts 0 minutes or less, or a figure is not a finite number.
 */
export function proportionalPrice(minutes: number, tariff: PricedTariff): number | null {
  const { durationMinutes, price } = tariff;
  if (!Number.isFinite(minutes) || !Number.isFinite(durationMinutes) || !Number.isFinite(price)) return null;
  if (durationMinutes <= 0) return null;
  const m = decimalOf(Math.trunc(minutes));
  const d = decimalOf(durationMinutes);
  const p = decimalOf(price);
  // minutes × (p.n / 10^p.scale) ÷ (d.n / 10^d.scale)
  const numerator = m.n * p.n * 10n ** BigInt(d.scale);
  const denominator = d.n * 10n ** BigInt(p.scale);
  const units = Number(ceilDiv(numerator, denominator));
  return units === 0 ? 0 : units; // never -0
}

/**
 * Integer minor units of a major-unit price, exact for the decimal it was typed as;
 * digits below the minor unit are rounded half away from zero.
 */
export function minorUnits(price: number, factor: number): number {
  if (!Number.isFinite(price)) return 0;
  const p = decimalOf(price);
  const f = decimalOf(factor);
  const num = p.n * f.n * 2n;
  const den = 10n ** BigInt(p.scale + f.scale) * 2n;
  const half = den / 2n;
  const units = num >= 0n ? (num + half) / den : -((-num + half) / den);
  const n = Number(units);
  return n === 0 ? 0 : n;
}

/** Major units of an amount of minor units, as the ledger's double holds it. */
export function majorUnits(minor: number, factor: number): number {
  return Number((minor / factor).toFixed(factor === 1 ? 0 : factor === 1000 ? 3 : 2));
}

/** The text a money field is filled with: the amount with as many decimals as the currency has. */
export function amountText(minor: number, factor: number): string {
  const digits = factor === 1 ? 0 : factor === 1000 ? 3 : 2;
  const text = (minor / factor).toFixed(digits);
  return digits === 0 ? text : text.replace(/\.?0+$/, "");
}

const TIME_OF_DAY = /^([01]\d|2[0-3]):([0-5]\d)$/;

/** Minutes after midnight of "HH:MM", or null. */
export function minuteOfDay(text: string): number | null {
  const m = TIME_OF_DAY.exec(text);
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

/** Whether a window holds a local weekday and minute of the day. */
export function windowHolds(w: RateWindow, weekday: number, minute: number): boolean {
  const from = minuteOfDay(w.from);
  const to = minuteOfDay(w.to);
  if (from === null || to === null) return false;
  if (from < to) return w.days.includes(weekday) && minute >= from && minute < to;
  // Past midnight: the evening on a listed day, the morning after it.
  if (w.days.includes(weekday) && minute >= from) return true;
  return w.days.includes((weekday + 6) % 7) && minute < to;
}

const MINUTE = 60_000;

/** Played time (pauses taken out) of a game up to `at`, and the wall instant of a played position. */
class PlayClock {
  private readonly spans: { from: number; to: number }[];
  readonly playedMs: number;
  constructor(
    private readonly start: number,
    pauses: readonly PauseSpan[],
    pausedAt: string | null,
    at: number,
  ) {
    const raw = pauses.map((p) => ({ from: Date.parse(p.from), to: Date.parse(p.to) }));
    if (pausedAt !== null) raw.push({ from: Date.parse(pausedAt), to: at });
    this.spans = raw
      .filter((p) => Number.isFinite(p.from) && Number.isFinite(p.to) && p.to > p.from)
      .map((p) => ({ from: Math.max(p.from, start), to: Math.min(p.to, at) }))
      .filter((p) => p.to > p.from)
      .sort((a, b) => a.from - b.from);
    // Overlapping pauses (two terminals) count once.
    const merged: { from: number; to: number }[] = [];
    for (const s of this.spans) {
      const last = merged[merged.length - 1];
      if (last && s.from <= last.to) last.to = Math.max(last.to, s.to);
      else merged.push({ ...s });
    }
    this.spans = merged;
    this.playedMs = Math.max(0, at - start - merged.reduce((sum, s) => sum + (s.to - s.from), 0));
  }

  /** Played milliseconds from the start to a wall instant. */
  position(wall: number): number {
    let paused = 0;
    for (const s of this.spans) {
      if (s.from >= wall) break;
      paused += Math.min(s.to, wall) - s.from;
    }
    return Math.max(0, wall - this.start - paused);
  }

  /** The wall instant of a played position; beyond what was played, as if play went on from `at`. */
  wall(position: number): number {
    let t = this.start;
    let left = position;
    for (const s of this.spans) {
      const run = s.from - t;
      if (left < run) return t + left;
      left -= run;
      t = s.to;
    }
    return t + left;
  }

  pauseSpans(): { from: number; to: number }[] {
    return this.spans;
  }
}

interface Minute {
  kind: Exclude<BillLineKind, "pause">;
  billed: boolean;
}

/** The type of table a game was on at each instant. */
function tableTypes(game: BillGame): (wall: number) => string {
  const marks = game.transfers
    .map((m) => ({ at: Date.parse(m.at), fromType: m.fromType, toType: m.toType }))
    .filter((m) => Number.isFinite(m.at))
    .sort((a, b) => a.at - b.at);
  if (marks.length === 0) return () => game.tableType;
  return (wall) => {
    let type = marks[0]!.fromType;
    for (const m of marks) if (m.at <= wall) type = m.toType;
    return type;
  };
}

/** The rate of a minute: its window's price, else its table type's, else the tariff's, in minor units. */
function rates(tariff: BillTariff, clock: LocalClock, factor: number) {
  const windows = tariff.rules.windows.map((w) => ({ w, rate: minorUnits(w.price, factor) }));
  const typed = new Map<string, number>();
  const own = minorUnits(tariff.price, factor);
  return (type: string, wall: number): { window: string | null; rate: number } => {
    const { weekday, minute } = clock(wall);
    const hit = windows.find((x) => windowHolds(x.w, weekday, minute));
    if (hit) return { window: hit.w.name, rate: hit.rate };
    let rate = typed.get(type);
    if (rate === undefined) {
      const price = Object.hasOwn(tariff.rules.typePrices, type) ? tariff.rules.typePrices[type] : undefined;
      rate = price === undefined ? own : minorUnits(price, factor);
      typed.set(type, rate);
    }
    return { window: null, rate };
  };
}

/**
 * The bill of a game at `at` (its end, or now for a running game), in minor units of a
 * currency of `factor`. Null without a tariff that can be prorated (no tariff, or one of
 * 0 minutes or less): such a game's amount is typed.
 */
export function computeBill(
  game: BillGame,
  tariff: BillTariff | null | undefined,
  at: number,
  factor: number,
  clock: LocalClock = deviceClock,
): Bill | null {
  if (!tariff || !(tariff.durationMinutes > 0) || !Number.isFinite(tariff.durationMinutes)) return null;
  const start = Date.parse(game.startedAt);
  if (!Number.isFinite(start) || !Number.isFinite(at)) return null;
  const play = new PlayClock(start, game.pauses, game.pausedAt, Math.max(at, start));
  const played = Math.floor(play.playedMs / MINUTE);

  // The kinds of the minutes in played time: booked, extended, overrun.
  const kinds: Minute[] = [];
  const fill = (kind: Minute["kind"], upTo: number) => {
    while (kinds.length < upTo) kinds.push({ kind, billed: true });
  };
  let bookedEnd: number | null = null;
  if (game.plannedMinutes !== null) {
    if (game.plannedMinutes > 0) bookedEnd = Math.floor(game.plannedMinutes); // 0: started open-ended
  } else if (!game.isUnlimited && game.scheduledEndAt !== null && Number.isFinite(Date.parse(game.scheduledEndAt))) {
    // Started before the booked minutes were kept: the scheduled end less the extensions.
    const extended = game.extensions.reduce((s, e) => s + Math.max(0, Math.floor(e.minutes) || 0), 0);
    bookedEnd = Math.max(0, Math.floor(play.position(Date.parse(game.scheduledEndAt)) / MINUTE) - extended);
  }
  const extensions = [...game.extensions]
    .filter((e) => Number.isFinite(Date.parse(e.at)) && e.minutes > 0)
    .sort((a, b) => Date.parse(a.at) - Date.parse(b.at));
  for (const e of extensions) {
    const at = Math.floor(play.position(Date.parse(e.at)) / MINUTE);
    if (bookedEnd === null) {
      fill("play", at); // an open-ended game extended becomes a fixed one from now
      bookedEnd = at;
    } else if (at > bookedEnd) {
      fill("play", bookedEnd);
      fill("overtime", at); // counted from now, the time already overrun is overtime
      bookedEnd = at;
    }
    fill("play", bookedEnd);
    bookedEnd += Math.floor(e.minutes);
    fill("extension", bookedEnd);
  }
  if (bookedEnd === null) fill("play", played);
  else {
    fill("play", bookedEnd);
    fill("overtime", played);
  }

  const overtime = kinds.filter((m) => m.kind === "overtime").length;
  const grace = Number.isFinite(tariff.graceMinutes) ? Math.max(0, tariff.graceMinutes) : DEFAULT_GRACE_MINUTES;
  if (!tariff.billOvertime || overtime <= grace) for (const m of kinds) if (m.kind === "overtime") m.billed = false;

  const charged = kinds.filter((m) => m.billed).length;
  const block = Number.isInteger(tariff.roundingMinutes) && tariff.roundingMinutes >= 1 ? tariff.roundingMinutes : 1;
  const rounded = Math.ceil(charged / block) * block;
  for (let i = charged; i < rounded; i++) kinds.push({ kind: "rounding", billed: true });
  const minimum = Number.isFinite(tariff.minimumMinutes) ? Math.floor(tariff.minimumMinutes) : 0;
  for (let i = rounded; i < minimum; i++) kinds.push({ kind: "minimum", billed: true });

  // Minute by minute: kind and rate, grouped into lines, priced on the running sum.
  const duration = decimalOf(tariff.durationMinutes);
  const durScale = 10n ** BigInt(duration.scale);
  let sum = 0n; // Σ rate × 10^scale, over the duration's digits
  let billedSoFar = 0n;
  const lines: BillLine[] = [];
  let current: BillLine | null = null;
  const close = () => {
    if (!current) return;
    const upTo = ceilDiv(sum, duration.n);
    const amount = Number(upTo - billedSoFar);
    current.amount = amount === 0 ? 0 : amount;
    billedSoFar = upTo;
    lines.push(current);
    current = null;
  };
  const typeAt = tableTypes(game);
  const rateAt = rates(tariff, clock, factor);
  kinds.forEach((m, i) => {
    const wall = play.wall(i * MINUTE);
    const type = typeAt(wall);
    const { window, rate } = rateAt(type, wall);
    const billedRate = m.billed ? rate : 0;
    if (
      !current ||
      current.kind !== m.kind ||
      current.window !== window ||
      current.tableType !== type ||
      current.rate !== billedRate ||
      current.billed !== m.billed
    ) {
      close();
      current = {
        kind: m.kind,
        from: new Date(wall).toISOString(),
        minutes: 0,
        window,
        tableType: type,
        rate: billedRate,
        amount: 0,
        billed: m.billed,
      };
    }
    current.minutes += 1;
    sum += BigInt(billedRate) * durScale;
  });
  close();

  for (const p of play.pauseSpans()) {
    const minutes = Math.floor((p.to - p.from) / MINUTE);
    if (minutes < 1) continue; // a pause of seconds is no line of the bill
    lines.push({
      kind: "pause",
      from: new Date(p.from).toISOString(),
      minutes,
      window: null,
      tableType: typeAt(p.from),
      rate: 0,
      amount: 0,
      billed: false,
    });
  }
  lines.sort((a, b) => Date.parse(a.from) - Date.parse(b.from));
  const total = Number(ceilDiv(sum, duration.n));
  return { lines, total: total === 0 ? 0 : total, factor, chargedMinutes: kinds.filter((m) => m.billed).length };
}

/** The bill's total split as the history export reports it, in minor units. */
export function billSplit(lines: readonly BillLine[]): { play: number; extensions: number; overtime: number } {
  let play = 0;
  let extensions = 0;
  let overtime = 0;
  for (const l of lines) {
    if (l.kind === "extension") extensions += l.amount;
    else if (l.kind === "overtime") overtime += l.amount;
    else play += l.amount; // play, rounding and minimum top-ups
  }
  return { play, extensions, overtime };
}

/**
 * The running price of a game as the card shows it, in major units: none without a
 * tariff; the old rule for a game whose bill cannot be drawn up.
 */
export function estimateSessionPrice(
  startedAt: string,
  tariff: PricedTariff | null | undefined,
  isUnlimited: boolean,
  now?: number,
): number | null {
  if (!tariff) return null;
  if (!isUnlimited) return tariff.price;
  if (!(tariff.durationMinutes > 0)) return null;
  const played = elapsedMinutes(startedAt, now);
  return proportionalPrice(Math.max(1, Number.isFinite(played) ? played : 0), tariff);
}

/** A tariff record as the bill reads it, with the defaults of a tariff stored before its rules. */
export function billTariffOf(t: BilliardTariff): BillTariff {
  return {
    durationMinutes: t.durationMinutes,
    price: t.price,
    graceMinutes: t.graceMinutes ?? DEFAULT_GRACE_MINUTES,
    billOvertime: t.billOvertime ?? true,
    minimumMinutes: t.minimumMinutes ?? 0,
    roundingMinutes: t.roundingMinutes ?? 1,
    rules: t.rules ?? NO_RULES,
  };
}

/** The fields of a game record the bill reads. */
export type BillSession = Pick<BilliardSession, "startedAt" | "scheduledEndAt" | "isUnlimited"> &
  Partial<Pick<BilliardSession, "plannedMinutes" | "pausedAt" | "pauses" | "extensions" | "transfers">>;

/** A game record as the bill reads it, on a table of `tableType`. */
export function billGameOf(s: BillSession, tableType: string): BillGame {
  return {
    startedAt: s.startedAt,
    scheduledEndAt: s.scheduledEndAt,
    plannedMinutes: s.plannedMinutes ?? null,
    isUnlimited: s.isUnlimited,
    pauses: s.pauses ?? [],
    pausedAt: s.pausedAt ?? null,
    extensions: s.extensions ?? [],
    transfers: s.transfers ?? [],
    tableType,
  };
}

/** The bill of a game record at `at`, or null when its amount is typed. */
export function sessionBill(
  s: BillSession,
  tariff: BilliardTariff | null | undefined,
  tableType: string,
  at: number,
  factor: number,
  clock: LocalClock = deviceClock,
): Bill | null {
  return tariff ? computeBill(billGameOf(s, tableType), billTariffOf(tariff), at, factor, clock) : null;
}
