// What the operator sees of the sync engine: a small indicator in the header
// (synced, syncing, offline with what waits to be sent, failing), its details
// (last success, pending changes, the last error, changes the cloud refused),
// and the progress of a first sync that takes more than a second.
import { useEffect, useState } from "react";
import { fillPlaceholders, languageTag, useTranslate } from "../shell/i18n";
import { Button, Dialog } from "../shell/primitives";
import { useUiSettings } from "../shell/ui-settings";
import { useSyncState, type SyncState } from "./sync-state";

export type SyncIndicatorKind = "synced" | "syncing" | "offline" | "failing";

/** The indicator's state from the engine's: a push waiting while connected counts as syncing. */
export function indicatorKind(s: Pick<SyncState, "status" | "pendingCount">): SyncIndicatorKind {
  if (s.status === "error") return "failing";
  if (s.status === "offline") return "offline";
  if (s.status === "syncing" || s.pendingCount > 0) return "syncing";
  return "synced";
}

function useIndicator() {
  const t = useTranslate();
  const status = useSyncState((s) => s.status);
  const pendingCount = useSyncState((s) => s.pendingCount);
  const kind = indicatorKind({ status, pendingCount });
  const label =
    kind === "offline" && pendingCount > 0
      ? fillPlaceholders(t("sync.indicator.offlinePending"), { count: pendingCount })
      : t(`sync.indicator.${kind}`);
  return { kind, label };
}

/** An instant as a short date and time in the interface's language. */
function useInstant(): (iso: string | null) => string {
  const t = useTranslate();
  const locale = useUiSettings((s) => s.locale);
  return (iso) => {
    if (iso === null) return t("sync.details.never");
    const at = new Date(iso);
    if (Number.isNaN(at.getTime())) return iso;
    return new Intl.DateTimeFormat(languageTag(locale), { dateStyle: "short", timeStyle: "medium" }).format(at);
  };
}

/** The details: last success, pending changes, the last error with its time, refused changes. */
export function SyncDetails() {
  const t = useTranslate();
  const instant = useInstant();
  const { kind, label } = useIndicator();
  const lastSyncAt = useSyncState((s) => s.lastSyncAt);
  const pendingCount = useSyncState((s) => s.pendingCount);
  const lastError = useSyncState((s) => s.lastError);
  const refused = useSyncState((s) => s.syncErrors);
  return (
    <div className="vb-sync-details" data-testid="sync-details">
      <p className={`vb-sync-details__state vb-sync--${kind}`}>
        <span className="vb-sync__dot" aria-hidden="true" />
        {label}
      </p>
      <dl className="vb-sync-details__facts">
        <dt>{t("sync.details.lastSuccess")}</dt>
        <dd data-testid="sync-last-success">{instant(lastSyncAt)}</dd>
        <dt>{t("settings.syncPending")}</dt>
        <dd data-testid="sync-pending-count">{pendingCount}</dd>
        <dt>{t("sync.details.lastError")}</dt>
        <dd data-testid="sync-last-error">
          {lastError === null ? (
            t("sync.details.noErrors")
          ) : (
            <>
              <span className="vb-sync-details__error">{lastError.text}</span>
              <time dateTime={lastError.at}>{instant(lastError.at)}</time>
            </>
          )}
        </dd>
      </dl>
      {refused.length > 0 && (
        <section className="vb-sync-details__refused" aria-label={t("sync.details.refused")}>
          <h3>{t("sync.details.refused")}</h3>
          <ul data-testid="sync-refused">
            {[...refused].reverse().map((e, i) => (
              <li key={`${e.at}-${e.entityId}-${i}`}>
                <code>
                  {e.entity}/{e.entityId}
                </code>
                <span>{e.error}</span>
                <time dateTime={e.at}>{instant(e.at)}</time>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

export function SyncDetailsDialog({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  return (
    <Dialog title={t("sync.details.title")} onClose={onClose} size="md">
      <SyncDetails />
    </Dialog>
  );
}

/** The header's indicator; a click opens the details. */
export function SyncIndicator() {
  const t = useTranslate();
  const { kind, label } = useIndicator();
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        className={`vb-sync vb-sync--${kind}`}
        data-testid="sync-indicator"
        data-sync={kind}
        aria-label={`${label}. ${t("sync.details.open")}`}
        title={t("sync.details.open")}
        onClick={() => setOpen(true)}
      >
        <span className="vb-sync__dot" aria-hidden="true" />
        <span className="vb-sync__label">{label}</span>
      </button>
      {open && <SyncDetailsDialog onClose={() => setOpen(false)} />}
    </>
  );
}

/** How long a first sync runs before its progress is shown. */
export const FIRST_SYNC_SHOWN_AFTER_MS = 1000;

/** "Syncing: N of M" under the header while a first sync that has run more than a second goes on. */
export function FirstSyncBar() {
  const t = useTranslate();
  const progress = useSyncState((s) => s.firstSync);
  const running = progress !== null;
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!running) return;
    const timer = setTimeout(() => setShown(true), FIRST_SYNC_SHOWN_AFTER_MS);
    return () => {
      clearTimeout(timer);
      setShown(false);
    };
  }, [running]);
  if (!progress || !shown) return null;
  const total = Math.max(progress.total, progress.done);
  const text = fillPlaceholders(t("sync.firstSync"), { done: progress.done, total });
  return (
    <div className="vb-first-sync" role="status" data-testid="first-sync">
      <span className="vb-first-sync__text">{text}</span>
      <progress
        className="vb-first-sync__bar"
        max={total > 0 ? total : 1}
        value={total > 0 ? progress.done : 0}
        aria-label={text}
      />
    </div>
  );
}

/** The settings screen's sync section: the indicator's state, what waits, and the details. */
export function SyncSettingsSection() {
  const t = useTranslate();
  const { kind, label } = useIndicator();
  const pending = useSyncState((s) => s.pendingCount);
  const [open, setOpen] = useState(false);
  return (
    <div className="vb-settings__sync">
      <p className={`vb-sync-details__state vb-sync--${kind}`}>
        <span className="vb-sync__dot" aria-hidden="true" />
        {label}
      </p>
      <p data-testid="sync-pending">
        {t("settings.syncPending")}: {pending}
      </p>
      <Button look="secondary" size="sm" onClick={() => setOpen(true)}>
        {t("sync.details.open")}
      </Button>
      {open && <SyncDetailsDialog onClose={() => setOpen(false)} />}
    </div>
  );
}
