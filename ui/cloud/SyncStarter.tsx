import { useEffect, type ReactNode } from "react";
import { fillPlaceholders, translateNow, useTranslate } from "../shell/i18n";
import { Card, SectionHeader } from "../shell/primitives";
import { showToast } from "../shell/toasts";
import { listTables } from "../store/records";
import { useAuthState } from "./auth-state";
import { startSyncDriver } from "./sync-engine";
import { GAME_ENDED_ELSEWHERE, syncNotices, type EndedElsewhere } from "./sync-state";
import { SyncSettingsSection } from "./SyncStatus";

/** How long the notice of a game ended on another terminal stays: it concerns money. */
export const ENDED_ELSEWHERE_TOAST_MS = 15000;

/** The notice's text: the table, the amount and the payment method the other terminal recorded. */
export async function endedElsewhereText(
  notice: EndedElsewhere,
  formatAmount: (amount: number) => string,
): Promise<string> {
  const businessId = String(useAuthState.getState().business?.id ?? "");
  let table = notice.tableId;
  try {
    table = (await listTables(businessId)).find((t) => t.id === notice.tableId)?.name ?? table;
  } catch {
    // the table's id stands in for its name
  }
  const method =
    notice.paymentMethod === null ? "—" : translateNow(`payment.${notice.paymentMethod}`, notice.paymentMethod);
  return fillPlaceholders(translateNow("sync.notice.endedElsewhere"), {
    table,
    amount: formatAmount(notice.amount),
    method,
  });
}

function isEndedElsewhere(detail: unknown): detail is EndedElsewhere {
  if (typeof detail !== "object" || detail === null) return false;
  const d = detail as Record<string, unknown>;
  return typeof d.tableId === "string" && typeof d.amount === "number";
}

/**
 * Starts the sync engine's driver once the gates above it are open, and stops it
 * when unmounted; tells the operator when a game this terminal ended was ended
 * differently on another and the cloud kept the other end.
 */
export function SyncStarter({
  children,
  formatAmount = String,
}: {
  children?: ReactNode;
  formatAmount?: (amount: number) => string;
}) {
  useEffect(() => startSyncDriver(), []);
  useEffect(() => {
    const onNotice = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (!isEndedElsewhere(detail)) return;
      void endedElsewhereText(detail, formatAmount).then((text) =>
        showToast("warning", text, ENDED_ELSEWHERE_TOAST_MS),
      );
    };
    syncNotices.addEventListener(GAME_ENDED_ELSEWHERE, onNotice);
    return () => syncNotices.removeEventListener(GAME_ENDED_ELSEWHERE, onNotice);
  }, [formatAmount]);
  return <>{children}</>;
}

/** The settings screen's sync section: the state of sync, what waits to be sent, and the details. */
export function SettingsSyncLine() {
  const t = useTranslate();
  return (
    <Card>
      <SectionHeader title={t("settings.sync")} />
      <SyncSettingsSection />
    </Card>
  );
}
