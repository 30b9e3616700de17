// The screen shown instead of the hall when its database file is damaged: what happened, where the
// file is, and the three ways on. The damaged file is never deleted: rebuilding and restoring set it
// aside under a new name first, and quitting leaves it as it is.
import { useEffect, useState } from "react";
import { useAuthState } from "../cloud/auth-state";
import { fillPlaceholders, languageTag, useTranslate, type Translate } from "../shell/i18n";
import { Button, Card, WarningIcon } from "../shell/primitives";
import { viewCache } from "../shell/query";
import { clearToasts } from "../shell/toasts";
import { useUiSettings } from "../shell/ui-settings";
import type { DatabaseDamage } from "../store/db-damage";
import { readSalvage, rebuildDatabase, restoreBackup, type SalvagedOperation } from "../store/db-recovery";
import "./damaged-database.css";

const ENTITY_KEYS: Record<string, string> = {
  billiard_tables: "dbDamage.entity.table",
  billiard_tariffs: "dbDamage.entity.tariff",
  billiard_sessions: "dbDamage.entity.game",
  billiard_reservations: "dbDamage.entity.booking",
  finance_transactions: "dbDamage.entity.payment",
};

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** An account is stored when the device knows its business or can still sign in by itself. */
function useAccountStored(): boolean {
  return useAuthState((s) => s.business !== null || Boolean(s.refreshToken) || Boolean(s.accessToken));
}

function describe(op: SalvagedOperation, t: Translate, locale: string): string {
  const key = ENTITY_KEYS[op.entity];
  const what = key !== undefined ? t(key) : op.entity;
  const action = t(op.operation === "delete" ? "dbDamage.op.delete" : "dbDamage.op.upsert");
  const when = new Date(op.clientTs);
  const at = Number.isNaN(when.getTime())
    ? op.clientTs
    : when.toLocaleString(languageTag(locale), { dateStyle: "short", timeStyle: "short" });
  return [what, rowName(op.payload), action, at].filter(Boolean).join(" · ");
}

/** The name the operator knows the row by (a table's or tariff's name, a booking's customer), if any. */
function rowName(payload: string): string {
  try {
    const value: unknown = JSON.parse(payload);
    if (typeof value !== "object" || value === null) return "";
    const v = value as Record<string, unknown>;
    const name = v.name ?? v.client_name ?? v.clientName;
    return typeof name === "string" ? name : "";
  } catch {
    return "";
  }
}

type Step = "idle" | "rebuilding" | "restoring";

export function DamagedDatabaseScreen({ damage }: { damage: DatabaseDamage }) {
  const t = useTranslate();
  const locale = useUiSettings((s) => s.locale);
  const accountStored = useAccountStored();
  const [file, setFile] = useState<string | undefined>(undefined);
  const [unsent, setUnsent] = useState<SalvagedOperation[] | undefined>(undefined);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [step, setStep] = useState<Step>("idle");
  const [error, setError] = useState<string | undefined>(undefined);

  useEffect(() => {
    let live = true;
    readSalvage().then(
      (salvage) => {
        if (!live) return;
        setFile(salvage.file);
        setUnsent(salvage.operations);
        setChosen(new Set(salvage.operations.map((op) => op.opId)));
      },
      (reason: unknown) => {
        if (!live) return;
        setUnsent([]);
        setError(messageOf(reason));
      },
    );
    return () => {
      live = false;
    };
  }, []);

  // Operations can only be sent through the account: without one they are not offered.
  const send = accountStored ? (unsent ?? []).filter((op) => chosen.has(op.opId)) : [];

  async function run(which: Exclude<Step, "idle">, work: () => Promise<unknown>) {
    setStep(which);
    setError(undefined);
    try {
      // The screens that come back must not show what was read from the damaged file.
      await viewCache.cancelQueries();
      viewCache.clear();
      await work();
      // Notifications of the failures that revealed the damage would outlive it on the hall.
      clearToasts();
    } catch (reason) {
      setError(messageOf(reason));
    } finally {
      setStep("idle");
    }
  }

  const busy = step !== "idle";
  const toggle = (opId: string) =>
    setChosen((current) => {
      const next = new Set(current);
      if (next.has(opId)) next.delete(opId);
      else next.add(opId);
      return next;
    });

  return (
    <div className="vb-damaged" data-testid="damaged-database">
      <Card className="vb-damaged__card">
        <div className="vb-damaged__head">
          <span className="vb-damaged__icon" aria-hidden="true">
            <WarningIcon size={28} />
          </span>
          <div>
            <h1 className="vb-damaged__title">{t("dbDamage.title")}</h1>
            <p className="vb-damaged__text">{t("dbDamage.description")}</p>
          </div>
        </div>

        <dl className="vb-damaged__facts">
          <dt>{t("dbDamage.fileLabel")}</dt>
          <dd>
            <code data-testid="damaged-database-file">{file ?? "…"}</code>
          </dd>
          <dt>{t("dbDamage.detailsLabel")}</dt>
          <dd className="vb-damaged__details">{damage.message}</dd>
        </dl>

        {accountStored && unsent !== undefined && (
          <section className="vb-damaged__unsent" aria-label={t("dbDamage.unsentTitle")}>
            <h2 className="vb-damaged__subtitle">{t("dbDamage.unsentTitle")}</h2>
            {unsent.length === 0 ? (
              <p className="vb-damaged__hint">{t("dbDamage.unsentNone")}</p>
            ) : (
              <>
                <p className="vb-damaged__hint">{t("dbDamage.unsentHint")}</p>
                <ul className="vb-damaged__list" data-testid="damaged-database-unsent">
                  {unsent.map((op) => (
                    <li key={op.opId}>
                      <label>
                        <input
                          type="checkbox"
                          checked={chosen.has(op.opId)}
                          disabled={busy}
                          onChange={() => toggle(op.opId)}
                        />
                        <span>{describe(op, t, locale)}</span>
                      </label>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </section>
        )}

        <div className="vb-damaged__choices">
          <div className="vb-damaged__choice">
            <Button
              id="damaged-rebuild"
              size="lg"
              fullWidth
              disabled={!accountStored || busy || unsent === undefined}
              loading={step === "rebuilding"}
              onClick={() => void run("rebuilding", () => rebuildDatabase(send))}
            >
              {t("dbDamage.rebuild")}
            </Button>
            <p className="vb-damaged__hint">{t(accountStored ? "dbDamage.rebuildHint" : "dbDamage.noAccount")}</p>
          </div>
          <div className="vb-damaged__choice">
            <Button
              id="damaged-restore"
              look="secondary"
              size="lg"
              fullWidth
              disabled={busy || unsent === undefined}
              loading={step === "restoring"}
              onClick={() => void run("restoring", () => restoreBackup(t("dbDamage.restoreTitle"), send))}
            >
              {t("dbDamage.restore")}
            </Button>
            <p className="vb-damaged__hint">{t("dbDamage.restoreHint")}</p>
          </div>
          <div className="vb-damaged__choice">
            <Button id="damaged-quit" look="ghost" size="lg" fullWidth disabled={busy} onClick={() => window.close()}>
              {t("dbDamage.quit")}
            </Button>
            <p className="vb-damaged__hint">{t("dbDamage.quitHint")}</p>
          </div>
        </div>

        {error !== undefined && (
          <p className="vb-damaged__error" role="alert">
            {fillPlaceholders(t("dbDamage.failed"), { error })}
          </p>
        )}
      </Card>
    </div>
  );
}
