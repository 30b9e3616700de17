import { useState } from "react";
import { useNavigate, useLocation } from "react-router-dom";
import { invoke, isDesktopHost } from "../invoke";
import { useAuthState } from "../cloud/auth-state";
import { fillPlaceholders, LOCALES, setLocale, useTranslate } from "../shell/i18n";
import { BackIcon, Button, Card, CheckIcon, SectionHeader, Select } from "../shell/primitives";
import { setFollowSystemTheme, setTheme } from "../shell/theme";
import { THEMES } from "../shell/themes";
import { useUiSettings } from "../shell/ui-settings";
import { SettingsSyncLine } from "../cloud/SyncStarter";
import { StaffSettings } from "../cloud/staff-settings";
import { StaffSection } from "../cloud/staff-screen/StaffSection";
import { requestApproval } from "../hall/permission/approval";
import { RequirePermission } from "../hall/permission/RequirePermission";
import { LightWatchSettings } from "../hall/tables/LightWatchSettings";
import { currentOperator, operatorStore } from "../store/operator";

const LOCALE_OPTIONS = LOCALES.map((l) => ({ value: l.code, label: l.label }));

function ThemeGrid() {
  const t = useTranslate();
  const theme = useUiSettings((s) => s.theme);
  const follow = useUiSettings((s) => s.followSystemTheme);
  return (
    <Card>
      <SectionHeader title={t("settings.theme")} />
      <div className={`vb-theme-grid${follow ? " vb-theme-grid--dimmed" : ""}`} aria-disabled={follow || undefined}>
        {THEMES.map((th) => {
          const current = th.name === theme;
          return (
            <button
              key={th.name}
              type="button"
              className="vb-theme-tile"
              aria-pressed={current}
              data-theme-name={th.name}
              disabled={follow}
              onClick={() => void setTheme(th.name)}
            >
              <span className="vb-theme-tile__swatches">
                {th.preview.map((c, i) => (
                  <span key={i} className="vb-theme-tile__swatch" style={{ background: c }} />
                ))}
              </span>
              <span className="vb-theme-tile__label">{th.label}</span>
              {current && (
                <span className="vb-theme-tile__check" data-testid="theme-check">
                  <CheckIcon size={12} strokeWidth={3} />
                </span>
              )}
            </button>
          );
        })}
      </div>
      <label className="vb-switch-row">
        <span>{t("app.followSystem")}</span>
        <button
          type="button"
          role="switch"
          className="vb-switch"
          aria-checked={follow}
          aria-label={t("app.followSystem")}
          onClick={() => void setFollowSystemTheme(!follow)}
        >
          <span className="vb-switch__knob" />
        </button>
      </label>
    </Card>
  );
}

/** The host command that asks for a file in a save dialog and copies the hall's database there. */
export const BACKUP_COMMAND = "billiard_backup_database";

type BackupReply = { status: "saved"; path: string } | { status: "cancelled" };

/** The desktop program keeps the hall's database on this computer; a copy of it goes where the operator says. */
function BackupCard() {
  const t = useTranslate();
  const [busy, setBusy] = useState(false);
  // The outcome stays under the button: the settings screen has no notification area.
  const [outcome, setOutcome] = useState<{ failed: boolean; text: string } | null>(null);
  const backUp = async () => {
    if (!(await requestApproval("backups.manage"))) return;
    setBusy(true);
    setOutcome(null);
    try {
      // The dialog's title is the action without its ellipsis.
      const reply = await invoke<BackupReply>(BACKUP_COMMAND, { title: t("settings.backup").replace(/…$/, "") });
      if (reply.status === "saved")
        setOutcome({ failed: false, text: fillPlaceholders(t("settings.backupSaved"), { path: reply.path }) });
    } catch (error) {
      const text = fillPlaceholders(t("settings.backupFailed"), {
        error: error instanceof Error ? error.message : String(error),
      });
      setOutcome({ failed: true, text });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card>
      <SectionHeader title={t("settings.data")} description={t("settings.backupHint")} />
      <Button look="secondary" fullWidth loading={busy} onClick={() => void backUp()} data-testid="backup-button">
        {t("settings.backup")}
      </Button>
      {outcome && (
        <p
          role={outcome.failed ? "alert" : "status"}
          className="vb-section-header__description"
          style={{ marginTop: 10, overflowWrap: "anywhere", color: outcome.failed ? "var(--error-text)" : undefined }}
          data-testid="backup-outcome"
        >
          {outcome.text}
        </p>
      )}
    </Card>
  );
}

/** Full-window settings: account, theme, language, sync and sign-out. */
export function SettingsScreen() {
  const t = useTranslate();
  const navigate = useNavigate();
  const location = useLocation();
  const locale = useUiSettings((s) => s.locale);
  const businessName = useAuthState((s) => (typeof s.business?.name === "string" ? s.business.name : ""));
  const email = useAuthState((s) => (typeof s.user?.email === "string" ? s.user.email : ""));
  const clearAuth = useAuthState((s) => s.clearAuth);

  // Opened directly (a reload of the web build) there is no previous screen to return to.
  const back = () => (location.key === "default" ? navigate("/", { replace: true }) : navigate(-1));

  const signOut = async () => {
    // The terminal stays signed in to the business while people switch at it: someone else
    // than the signed-in member needs the right to change the terminal's settings.
    const account = operatorStore.getState().account;
    if (account && currentOperator()?.userId !== account.userId && !(await requestApproval("settings.edit"))) return;
    clearAuth();
    navigate("/login", { replace: true });
  };

  return (
    <div className="vb-settings">
      <header className="vb-settings__header">
        <button type="button" className="vb-icon-btn vb-settings__back" aria-label={t("common.back")} onClick={back}>
          <BackIcon size={20} />
        </button>
        <h1 className="vb-settings__title">{t("settings.title")}</h1>
      </header>
      <main className="vb-settings__body">
        <Card>
          <SectionHeader title={t("settings.account")} />
          <div className="vb-settings__account-name" data-testid="account-business">
            {businessName}
          </div>
          <div className="vb-settings__account-email" data-testid="account-email">
            {email}
          </div>
        </Card>
        <StaffSettings mayChange={() => requestApproval("settings.edit").then(Boolean)} />
        <StaffSection />
        <ThemeGrid />
        <Card>
          <SectionHeader title={t("settings.language")} />
          <Select
            aria-label={t("settings.language")}
            options={LOCALE_OPTIONS}
            value={locale}
            onChange={(e) => void setLocale(e.target.value)}
            data-testid="locale-select"
          />
        </Card>
        <SettingsSyncLine />
        {isDesktopHost() && (
          <RequirePermission permission="settings.edit" title={t("settings.lights.title")}>
            <LightWatchSettings />
          </RequirePermission>
        )}
        {isDesktopHost() && <BackupCard />}
        <Button look="danger" size="lg" fullWidth onClick={() => void signOut()}>
          {t("auth.logout")}
        </Button>
      </main>
    </div>
  );
}
