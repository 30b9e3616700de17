import { useEffect, useId, useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";
import { useTranslate } from "../shell/i18n";
import { ProductMark } from "../shell/ProductMark";
import { Button, Card, Input } from "../shell/primitives";
import { EMPTY_FIELDS, canSubmit, signInErrorText, submitSignIn, type SignInFields, type SignInMode } from "./sign-in";

const SUBMIT_LABEL: Record<SignInMode, string> = { signIn: "auth.signIn", signUp: "auth.signUp", confirm: "auth.verify" };

/**
 * "/login": sign in, create an account, or confirm the e-mail with the code the
 * service sent. The values of every field survive a change of mode.
 */
export function SignInScreen() {
  const t = useTranslate();
  const navigate = useNavigate();
  const [mode, setMode] = useState<SignInMode>("signIn");
  const [fields, setFields] = useState<SignInFields>(EMPTY_FIELDS);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ids = { name: useId(), businessName: useId(), email: useId(), password: useId(), code: useId() };
  const firstField = mode === "signIn" ? ids.email : mode === "signUp" ? ids.name : ids.code;
  const valid = canSubmit(mode, fields);

  // The first field of the mode takes the focus whenever the mode changes.
  useEffect(() => {
    document.getElementById(firstField)?.focus();
  }, [firstField]);

  const bind = (field: keyof SignInFields) => ({
    id: ids[field],
    value: fields[field],
    onChange: (e: { target: { value: string } }) => setFields((f) => ({ ...f, [field]: e.target.value })),
  });

  const switchMode = (next: SignInMode) => {
    setError(null);
    setMode(next);
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!valid || busy) return;
    setError(null);
    setBusy(true);
    try {
      const outcome = await submitSignIn(mode, fields);
      if (outcome === "confirm") {
        setBusy(false);
        setMode("confirm");
        return;
      }
      navigate("/", { replace: true });
    } catch (failure) {
      setError(signInErrorText(failure));
      setBusy(false);
    }
  };

  return (
    <main className="vb-centred" data-testid="sign-in-screen" style={{ padding: 16, boxSizing: "border-box" }}>
      <div style={{ width: "100%", maxWidth: 400, display: "flex", flexDirection: "column", gap: 24 }}>
        <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 12, textAlign: "center" }}>
          <ProductMark size={56} />
          <h1 style={{ fontSize: 22, margin: 0 }}>{t("app.name")}</h1>
          <p style={{ color: "var(--text-secondary)", margin: 0 }}>{t("app.tagline")}</p>
        </div>
        <Card>
          <form
            data-testid="sign-in-form"
            data-mode={mode}
            noValidate
            onSubmit={(e) => void submit(e)}
            style={{ display: "flex", flexDirection: "column", gap: 14 }}
          >
            {mode === "signUp" && (
              <>
                <Input label={t("auth.name")} name="name" autoComplete="name" {...bind("name")} />
                <Input label={t("auth.businessName")} name="businessName" autoComplete="organization" {...bind("businessName")} />
              </>
            )}
            {mode !== "confirm" && (
              <>
                <Input label={t("auth.email")} name="email" type="email" autoComplete="email" {...bind("email")} />
                <Input
                  label={t("auth.password")}
                  name="password"
                  type="password"
                  autoComplete={mode === "signUp" ? "new-password" : "current-password"}
                  {...bind("password")}
                />
              </>
            )}
            {mode === "confirm" && (
              <Input
                label={t("auth.code")}
                name="code"
                inputMode="numeric"
                autoComplete="one-time-code"
                {...bind("code")}
              />
            )}
            {error !== null && (
              <div role="alert" data-testid="sign-in-error" className="vb-field__error">
                {error}
              </div>
            )}
            <Button type="submit" size="lg" fullWidth disabled={!valid} loading={busy} data-testid="sign-in-submit">
              {t(SUBMIT_LABEL[mode])}
            </Button>
            {mode !== "confirm" && (
              <Button
                look="ghost"
                data-testid="sign-in-switch"
                disabled={busy}
                onClick={() => switchMode(mode === "signIn" ? "signUp" : "signIn")}
              >
                {t(mode === "signIn" ? "auth.noAccount" : "auth.haveAccount")}
              </Button>
            )}
          </form>
        </Card>
      </div>
    </main>
  );
}
