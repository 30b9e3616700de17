import { invoke, isDesktopHost } from "../../invoke";
import type { Translate } from "../../shell/i18n";
import type { BilliardSession, BilliardTable } from "../../store/records";
import { buildCsv, CSV_MEDIA_TYPE, historyFileName, type CsvCell } from "./csv";
import { paymentLabel, sessionTableName } from "./history-rules";

export const HISTORY_COLUMNS = ["date", "table", "duration", "amount", "payment", "note"] as const;

/** The file's text for the games shown, in the order shown. */
export function historyCsv(sessions: readonly BilliardSession[], tables: readonly BilliardTable[], t: Translate): string {
  const header = HISTORY_COLUMNS.map((c) => t(`billiard.session.history.col.${c}`));
  const rows = sessions.map((s): CsvCell[] => [
    new Date(s.startedAt).toLocaleString(),
    sessionTableName(s, tables),
    s.durationMinutes,
    s.amount,
    paymentLabel(s.paymentMethod, t),
    s.note ?? "",
  ]);
  return buildCsv(header, rows);
}

export type SaveOutcome = { status: "saved"; path?: string } | { status: "cancelled" };

/**
 * Offers the text for saving under `name`: on the desktop through the system's
 * save dialog (only the chosen file is written), in a browser as a download.
 */
export async function saveCsv(text: string, name: string, title: string): Promise<SaveOutcome> {
  if (isDesktopHost()) {
    const reply = await invoke<{ status?: unknown; path?: unknown }>("billiard_save_text_file", {
      text,
      suggestedName: name,
      title,
    });
    if (reply?.status === "cancelled") return { status: "cancelled" };
    return { status: "saved", ...(typeof reply?.path === "string" ? { path: reply.path } : {}) };
  }
  const url = URL.createObjectURL(new Blob([text], { type: CSV_MEDIA_TYPE }));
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
