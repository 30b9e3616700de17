import { invoke, isDesktopHost } from "../../invoke";
import type { Translate } from "../../shell/i18n";
import type { BilliardSession, BilliardTable, WalkInTab } from "../../store/records";
import * as records from "../../store/records";
import type { HistoryQuery } from "../../store/records";
import { buildCsv, csvField, CSV_MEDIA_TYPE, historyFileName, type CsvCell } from "./csv";
import { paymentLabel, sessionTableName } from "./history-rules";
import { billSplit, majorUnits } from "../games/pricing";
import { subunitFactor } from "../../store/money-units";
import { recordSyncHooks } from "../../store/sync-hooks";

export const HISTORY_COLUMNS = ["date", "table", "duration", "amount", "payment", "note"] as const;

/** After the shown columns, the file splits the bill's total into play, extensions and overtime. */
export const BILL_SPLIT_COLUMNS = ["play", "extensions", "overtime"] as const;

/** The column titles of the file; the last is the total of the game's bar tab. */
export function historyHeader(t: Translate): string[] {
  return [
    ...HISTORY_COLUMNS.map((c) => t(`billiard.session.history.col.${c}`)),
    ...BILL_SPLIT_COLUMNS.map((c) => t(`billiard.history.csv.${c}`)),
    t("billiard.history.csv.bar"),
  ];
}

/** Minor units per major unit of the business's currency, for the bar column. */
const barFactor = () => subunitFactor(recordSyncHooks().currency());

const two = (n: number) => String(n).padStart(2, "0");

/**
 * The start as the file writes it: local date and time in ISO 8601 order,
 * "2027-01-02 02:25", which every spreadsheet reads the same way whatever its
 * regional settings. An unreadable instant is written as stored.
 */
export function isoLocalStart(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return (
    `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}`
  );
}

/** How the file writes a game's start; one function for every row. */
export function startFormatter(): (iso: string) => string {
  return isoLocalStart;
}

/**
 * One game's row of the file; the split is empty for a game without a kept bill, the
 * bar column for a game without items (`barTotals`: each game's paid tab, in minor units).
 */
export function historyRow(
  s: BilliardSession,
  tables: readonly BilliardTable[],
  t: Translate,
  startText: (iso: string) => string = startFormatter(),
  barTotals?: ReadonlyMap<string, number>,
): CsvCell[] {
  const bar = barTotals?.get(s.id);
  const split = s.bill ? billSplit(s.bill.lines) : null;
  const factor = s.bill?.factor ?? 100;
  return [
    startText(s.startedAt),
    sessionTableName(s, tables),
    s.durationMinutes,
    s.amount,
    paymentLabel(s.paymentMethod, t),
    s.note ?? "",
    split ? majorUnits(split.play, factor) : null,
    split ? majorUnits(split.extensions, factor) : null,
    split ? majorUnits(split.overtime, factor) : null,
    bar === undefined ? null : majorUnits(bar, barFactor()),
  ];
}

/**
 * One paid walk-in tab's row of the file, after the games: when it was paid, the
 * customer's name, the method and what the ledger took in the bar column; a tab has
 * no table time, so the game's columns stay empty.
 */
export function walkInRow(
  tab: WalkInTab,
  t: Translate,
  startText: (iso: string) => string = startFormatter(),
): CsvCell[] {
  const walkIn = t("billiard.bar.walkInUnnamed");
  return [
    startText(tab.paidAt ?? tab.openedAt),
    tab.name === "" || tab.name === walkIn ? walkIn : `${walkIn}: ${tab.name}`,
    null,
    null,
    paymentLabel(tab.paymentMethod, t),
    "",
    null,
    null,
    null,
    majorUnits(tab.amountSubunits ?? 0, barFactor()),
  ];
}

/** The file's text for the games shown, in the order shown, then the paid walk-in tabs given. */
export function historyCsv(
  sessions: readonly BilliardSession[],
  tables: readonly BilliardTable[],
  t: Translate,
  barTotals?: ReadonlyMap<string, number>,
  walkIns: readonly WalkInTab[] = [],
): string {
  const startText = startFormatter();
  return buildCsv(historyHeader(t), [
    ...sessions.map((s) => historyRow(s, tables, t, startText, barTotals)),
    ...walkIns.map((tab) => walkInRow(tab, t, startText)),
  ]);
}

/** Games read per page while the file is written. */
export const EXPORT_PAGE = 5000;

/**
 * The file of every finished game that passes the filters, latest first, then every
 * paid walk-in tab they let through, latest first, read from the database page by page
 * and written as one piece of text per page: the header piece first, then each page's
 * rows (every piece after the first begins with its line feed). Its amounts and bar
 * column add up to the ledger's takings of those games and tabs.
 */
export async function historyCsvPieces(
  businessId: string,
  q: HistoryQuery,
  tables: readonly BilliardTable[],
  t: Translate,
  pageSize: number = EXPORT_PAGE,
): Promise<string[]> {
  const pieces = [buildCsv(historyHeader(t), [])];
  const startText = startFormatter();
  let after: records.HistoryCursor | null = null;
  for (;;) {
    const page: BilliardSession[] = await records.listHistoryPage(businessId, q, pageSize, after);
    if (page.length === 0) break;
    let piece = "";
    const barTotals = await records.listSessionBarTotals(page.map((s) => s.id));
    for (const s of page) piece += `\n${historyRow(s, tables, t, startText, barTotals).map(csvField).join(",")}`;
    pieces.push(piece);
    const last = page[page.length - 1]!;
    after = { startedAt: last.startedAt, id: last.id };
    if (page.length < pageSize) break;
  }
  for (let tabsAfter: records.WalkInCursor | null = null; ;) {
    const page: WalkInTab[] = await records.listWalkInHistoryPage(businessId, q, pageSize, tabsAfter);
    if (page.length === 0) break;
    pieces.push(page.map((tab) => `\n${walkInRow(tab, t, startText).map(csvField).join(",")}`).join(""));
    const last = page[page.length - 1]!;
    tabsAfter = { paidAt: last.paidAt ?? "", id: last.id };
    if (page.length < pageSize) break;
  }
  return pieces;
}

export type SaveOutcome = { status: "saved"; path?: string } | { status: "cancelled" };

/**
 * Offers the text for saving under `name`: on the desktop through the system's
 * save dialog (only the chosen file is written), in a browser as a download.
 */
export async function saveCsv(text: string | readonly string[], name: string, title: string): Promise<SaveOutcome> {
  if (isDesktopHost()) {
    // The host's save command takes the file's text in one argument.
    const reply = await invoke<{ status?: unknown; path?: unknown }>("billiard_save_text_file", {
      text: typeof text === "string" ? text : text.join(""),
      suggestedName: name,
      title,
    });
    if (reply?.status === "cancelled") return { status: "cancelled" };
    return { status: "saved", ...(typeof reply?.path === "string" ? { path: reply.path } : {}) };
  }
  // A browser takes the pieces as they are: the file is never joined into one string here.
  const url = URL.createObjectURL(new Blob(typeof text === "string" ? [text] : [...text], { type: CSV_MEDIA_TYPE }));
  try {
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.style.display = "none";
    document.body.append(link);
    link.click();
    link.remove();
  } finally {
    // The download has taken its copy once the click has been handled.
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
  return { status: "saved" };
}

export { historyFileName };
