import { nowIso } from "../../shell/clock";

// The history file: UTF-8 with a byte order mark, fields separated by commas and
// rows by a single line feed, no line feed after the last row.

export const CSV_MEDIA_TYPE = "text/csv;charset=utf-8;";
const BOM = "\uFEFF";

/**
 * A spreadsheet runs a cell that begins with one of these as a formula. Text that
 * came from people (notes, table names, payment texts received from other
 * devices) gets a leading single quote, which spreadsheets show as plain text.
 */
const FORMULA_START = /^[=+\-@\t\r]/;

export type CsvCell = string | number | null;

/** One field as written: quoted only when it holds a double quote, a comma or a line feed. */
export function csvField(cell: CsvCell): string {
  if (cell === null) return "";
  // Numbers are written as numbers, in their shortest exact form (1500, 1250.5); a minus stays a minus.
  let text = typeof cell === "number" ? (Number.isFinite(cell) ? String(cell) : "") : cell;
  if (typeof cell === "string" && FORMULA_START.test(text)) text = `'${text}`;
  return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

/** The header row and the data rows as the file's text, starting with the byte order mark. */
export function buildCsv(header: readonly string[], rows: readonly (readonly CsvCell[])[]): string {
  // The column titles come from the dictionaries: written as they are, only quoted when needed.
  const head = header.map((h) => (/[",\n]/.test(h) ? `"${h.replace(/"/g, '""')}"` : h)).join(",");
  return BOM + [head, ...rows.map((row) => row.map(csvField).join(","))].join("\n");
}

/** billiard-history-YYYY-MM-DD.csv with today's UTC date. */
export function historyFileName(at: string = nowIso()): string {
  return `billiard-history-${at.slice(0, 10)}.csv`;
}
