// The sign-in screen's "I have an invitation": the address the invitation went to, its
// six-digit code, a password (a new one, or the account's own when the address already has
// an account) and a name. The reply signs in to the inviting business like a sign-in.
import { useEffect, useId, useState, type FormEvent } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button, Input } from "../../shell/primitives";
import type { ConfirmLoss } from "../sign-in";
import { acceptInvitation, canAccept, type AcceptFields } from "./staff-api";
import { acceptErrorText } from "./staff-errors";

export interface InvitationFormProps {
  /** The address typed on the sign-in form, carried over. */
  email: string;
  /** Runs before the request: points the device at the chosen server; false stops. */
  prepare: () => Promise<boolean>;
  confirmLoss: ConfirmLoss;
  onSignedIn: () => void;
  onBack: () => void;
}

export function InvitationForm({ email, prepare, confirmLoss, onSignedIn, onBack }: InvitationFormProps) {
  const t = useTranslate();
  const [fields, setFields] = useState<AcceptFields>({ email, code: "", password: "", name: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ failure: unknown } | null>(null);
  const codeId = useId();
  const valid = canAccept(fields);

  useEffect(() => {
    document.getElementById(fields.email.includes("@") ? codeId : `${codeId}-email`)?.focus();
    // Only on opening: the focus stays where the person puts it afterwards.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const bind = (field: keyof AcceptFields) => ({
    value: fields[field],
    onChange: (e: { target: { value: string } }) => setFields((f) => ({ ...f, [field]: e.target.value })),
  });

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!valid || busy) return;
    setError(null);
    setBusy(true);
    try {
      if (!(await prepare())) return setBusy(false);
      if (await acceptInvitation(fields, confirmLoss)) return onSignedIn();
      setBusy(false);
    } catch (failure) {
      console.warn("[auth] accepting the invitation failed:", failure instanceof Error ? failure.message : failure);
      setError({ failure });
      setBusy(false);
    }
  };

  return (
    <form
      data-testid="invitation-form"
      noValidate
      onSubmit={(e) => void submit(e)}
      style={{ display: "flex", flexDirection: "column", gap: 14 }}
    >
      <p style={{ margin: 0, color: "var(--text-secondary)" }}>{t("invite.accept.hint")}</p>
      <Input
        id={`${codeId}-email`}
        label={t("auth.email")}
        type="email"
        autoComplete="email"
        {...bind("email")}
        data-testid="invitation-email"
      />
      <Input
        id={codeId}
        label={t("invite.accept.code")}
        inputMode="numeric"
        autoComplete="one-time-code"
        maxLength={6}
        {...bind("code")}
        onChange={(e) => setFields((f) => ({ ...f, code: e.target.value.replace(/\D/g, "") }))}
        data-testid="invitation-code"
      />
      <Input
        label={t("auth.password")}
        type="password"
        autoComplete="new-password"
        hint={t("invite.accept.passwordHint")}
        {...bind("password")}
        data-testid="invitation-password"
      />
      <Input label={t("invite.accept.name")} autoComplete="name" {...bind("name")} data-testid="invitation-name" />
      {error !== null && (
        <div role="alert" data-testid="invitation-error" className="vb-field__error">
          {acceptErrorText(error.failure, t)}
        </div>
      )}
      <Button type="submit" size="lg" fullWidth disabled={!valid} loading={busy} data-testid="invitation-submit">
        {t("invite.accept.submit")}
      </Button>
      <Button look="ghost" disabled={busy} onClick={onBack} data-testid="invitation-back">
        {t("auth.backToSignIn")}
      </Button>
    </form>
  );
}
