import { useEffect, type ReactNode } from "react";
import { useTranslate } from "../shell/i18n";
import { Card, SectionHeader } from "../shell/primitives";
import { startSyncDriver, useSyncState } from "./sync-engine";

/** Starts the sync engine's driver once the gates above it are open, and stops it when unmounted. */
export function SyncStarter({ children }: { children?: ReactNode }) {
  useEffect(() => startSyncDriver(), []);
  return <>{children}</>;
}

/** The settings screen's sync section: how many changes have not reached the cloud yet. */
export function SettingsSyncLine() {
  const t = useTranslate();
  const pending = useSyncState((s) => s.pendingCount);
  return (
    <Card>
      <SectionHeader title={t("settings.sync")} />
      <div className="vb-settings__sync" data-testid="sync-pending">
        {t("settings.syncPending")}: {pending}
      </div>
    </Card>
  );
}
