// The settings screen's block for the people at this terminal: who is on, the signed-in
// member's own PIN, and the lock after idle minutes.
import { useState } from "react";
import { useStore } from "zustand";
import { fillPlaceholders, useTranslate } from "../shell/i18n";
import { Button, Card, Input, SectionHeader, Select } from "../shell/primitives";
import {
  IDLE_LOCK_CHOICES,
  operatorStore,
  setIdleLockMinutes,
  useIdleLockMinutes,
  useOperator,
} from "../store/operator";
import { isValidPin } from "../store/staff-pin";
import { useRoster } from "../store/staff-roster";
import { describeError } from "./http";
import { setOwnPin } from "./staff-sync";
import "../shell/pin-pad.css";

type Outcome = { failed: boolean; text: string } | null;

function OwnPinForm() {
  const t = useTranslate();
  const account = useStore(operatorStore, (s) => s.account);
  const operator = useOperator();
  const roster = useRoster();
  const [pin, setPin] = useState("");
  const [again, setAgain] = useState("");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  if (!account) return null;
  const hasPin = roster.some((m) => m.userId === account.userId && m.pinDigest !== null);
  // Only the member themself sets their PIN: with someone else on, the form waits for them.
  const mine = operator?.userId === account.userId;
  const save = async () => {
    if (!isValidPin(pin)) return setOutcome({ failed: true, text: t("staff.settings.pinInvalid") });
    if (pin !== again) return setOutcome({ failed: true, text: t("staff.settings.pinMismatch") });
    setBusy(true);
    setOutcome(null);
    try {
      await setOwnPin(pin);
      setPin("");
      setAgain("");
      setOutcome({ failed: false, text: t("staff.settings.pinSaved") });
    } catch (error) {
      setOutcome({
        failed: true,
        text: fillPlaceholders(t("staff.settings.pinFailed"), { error: describeError(error) }),
      });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="vb-staff-pin" data-testid="own-pin">
      <p className="vb-section-header__description vb-staff-pin__state" data-testid="own-pin-state">
        {fillPlaceholders(t(hasPin ? "staff.settings.pinIsSet" : "staff.settings.pinNotSet"), { name: account.name })}
      </p>
      {mine ? (
        <>
          <Input
            label={t("staff.settings.newPin")}
            type="password"
            inputMode="numeric"
            autoComplete="off"
            maxLength={6}
            value={pin}
            onChange={(e) => setPin(e.target.value.replace(/[^0-9]/g, ""))}
            data-testid="own-pin-new"
          />
          <Input
            label={t("staff.settings.repeatPin")}
            type="password"
            inputMode="numeric"
            autoComplete="off"
            maxLength={6}
            value={again}
            onChange={(e) => setAgain(e.target.value.replace(/[^0-9]/g, ""))}
            data-testid="own-pin-again"
          />
          <Button look="secondary" fullWidth loading={busy} onClick={() => void save()} data-testid="own-pin-save">
            {t("staff.settings.savePin")}
          </Button>
        </>
      ) : (
        <p className="vb-section-header__description">
          {fillPlaceholders(t("staff.settings.pinOthersOn"), { name: account.name })}
        </p>
      )}
      {outcome && (
        <p
          role={outcome.failed ? "alert" : "status"}
          className="vb-section-header__description"
          style={{ color: outcome.failed ? "var(--error-text)" : undefined }}
          data-testid="own-pin-outcome"
        >
          {outcome.text}
        </p>
      )}
    </div>
  );
}

/**
 * The block itself. `mayChange` asks whether a terminal setting may be changed (an approval
 * when the person on may not); the PIN is the member's own and needs none.
 */
export function StaffSettings({ mayChange }: { mayChange: () => Promise<boolean> }) {
  const t = useTranslate();
  const operator = useOperator();
  const minutes = useIdleLockMinutes();
  const roster = useRoster();
  const anyPin = roster.some((m) => m.pinDigest !== null);
  const choices: number[] = IDLE_LOCK_CHOICES.includes(minutes as (typeof IDLE_LOCK_CHOICES)[number])
    ? [...IDLE_LOCK_CHOICES]
    : [...IDLE_LOCK_CHOICES, minutes].sort((a, b) => a - b);
  return (
    <Card>
      <SectionHeader title={t("staff.settings.title")} description={t("staff.settings.pinHint")} />
      <div className="vb-staff-settings">
        {operator && (
          <div className="vb-settings__account-name" data-testid="staff-on">
            {fillPlaceholders(t("staff.settings.on"), { name: operator.name, role: t(`staff.role.${operator.role}`) })}
          </div>
        )}
        <OwnPinForm />
        <Select
          label={t("staff.settings.idleLock")}
          options={choices.map((n) => ({
            value: String(n),
            label:
              n === 0 ? t("staff.settings.idleNever") : fillPlaceholders(t("staff.settings.idleAfter"), { minutes: n }),
          }))}
          value={String(minutes)}
          onChange={(e) => {
            const next = Number(e.target.value);
            void mayChange().then((ok) => ok && setIdleLockMinutes(next));
          }}
          data-testid="idle-lock"
        />
        {!anyPin && minutes > 0 && <p className="vb-section-header__description">{t("staff.settings.idleNeedsPin")}</p>}
      </div>
    </Card>
  );
}
