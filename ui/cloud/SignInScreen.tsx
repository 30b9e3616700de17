import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";
import { fillPlaceholders, LOCALES, setLocale, useTranslate } from "../shell/i18n";
import { useUiSettings } from "../shell/ui-settings";
import { ProductMark } from "../shell/ProductMark";
import { Button, Card, ChevronDownIcon, Dialog, Input, Select } from "../shell/primitives";
import { defaultBaseUrl, findServer, storedServerText } from "./base-url";
import { cloudErrorText } from "./cloud-errors";
import { InvitationForm } from "./staff-screen/InvitationForm";
import {
  EMPTY_FIELDS,
  applyServerAddress,
  canSubmit,
  submitSignIn,
  type SignInFields,
  type SignInMode,
} from "./sign-in";

const LOCALE_OPTIONS = LOCALES.map((l) => ({ value: l.code, label: l.label }));

const SUBMIT_LABEL: Record<SignInMode, string> = {
  signIn: "auth.signIn",
  signUp: "auth.signUp",
  confirm: "auth.verify",
};

interface LossQuestion {
  count: number;
  answer(goOn: boolean): void;
}

/**
 * "/login": sign in, create an account, or confirm the e-mail with the code the
 * service sent. The values of every field survive a change of mode. Under
 * "Advanced" the device can be pointed at another server.
 */
export function SignInScreen() {
  const t = useTranslate();
  const navigate = useNavigate();
  const locale = useUiSettings((s) => s.locale);
  const [mode, setMode] = useState<SignInMode>("signIn");
  const [fields, setFields] = useState<SignInFields>(EMPTY_FIELDS);
  const [busy, setBusy] = useState(false);
  // The failure itself, so that its text follows a change of language.
  const [error, setError] = useState<{ failure: unknown } | null>(null);
  // Set when the account was registered earlier and never confirmed: the code may have been replaced.
  const [unconfirmed, setUnconfirmed] = useState(false);
  // The e-mail whose code the service has taken: confirming it again would be refused.
  const [verifiedEmail, setVerifiedEmail] = useState<string | null>(null);
  const [server, setServer] = useState(storedServerText);
  // Why the "Server" field was refused: no address at all, or nothing of ours answers there.
  const [serverError, setServerError] = useState<"invalid" | "none" | null>(null);
  // A device already pointed elsewhere shows where.
  const [advanced, setAdvanced] = useState(() => storedServerText() !== "");
  const [loss, setLoss] = useState<LossQuestion | null>(null);
  // "I have an invitation" open in place of the form.
  const [invitation, setInvitation] = useState(false);
  const ids = {
    name: useId(),
    businessName: useId(),
    email: useId(),
    password: useId(),
    code: useId(),
    server: useId(),
  };
  const firstField = mode === "signIn" ? ids.email : mode === "signUp" ? ids.name : ids.code;
  const valid = canSubmit(mode, fields);
  const verified = mode === "confirm" && verifiedEmail !== null && verifiedEmail === fields.email.trim();
  // The answer of the open question, for a screen that goes away before it is given.
  const pendingAnswer = useRef<((goOn: boolean) => void) | null>(null);

  // The first field of the mode takes the focus whenever the mode changes.
  useEffect(() => {
    document.getElementById(firstField)?.focus();
  }, [firstField]);

  // A screen left while the question is open keeps the previous business's work.
  useEffect(() => () => pendingAnswer.current?.(false), []);

  const bind = (field: keyof SignInFields) => ({
    id: ids[field],
    value: fields[field],
    onChange: (e: { target: { value: string } }) => setFields((f) => ({ ...f, [field]: e.target.value })),
  });

  const switchMode = (next: SignInMode) => {
    setError(null);
    setUnconfirmed(false);
    setMode(next);
  };

  const confirmLoss = (count: number) =>
    new Promise<boolean>((resolve) => {
      const answer = (goOn: boolean) => {
        pendingAnswer.current = null;
        setLoss(null);
        resolve(goOn);
      };
      pendingAnswer.current = answer;
      setLoss({ count, answer });
    });

  // An address as typed ("cloud.example.com", "192.168.1.20:8787") is looked up by the
  // service's health route and stored in its full form; an empty field means the default.
  const pointAtServer = async (): Promise<boolean> => {
    setServerError(null);
    let baseUrl = "";
    if (server.trim() !== "") {
      const found = await findServer(server);
      if (found.kind !== "found") {
        setInvitation(false);
        setServerError(found.kind);
        setAdvanced(true);
        document.getElementById(ids.server)?.focus();
        return false;
      }
      baseUrl = found.baseUrl;
      setServer(baseUrl);
    }
    applyServerAddress(baseUrl);
    return true;
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!valid || busy) return;
    setError(null);
    setServerError(null);
    setBusy(true);
    if (mode !== "confirm" && !(await pointAtServer())) return setBusy(false);
    const email = fields.email.trim();
    try {
      const outcome = await submitSignIn(mode, fields, {
        verified,
        onVerified: () => setVerifiedEmail(email),
        confirmLoss,
      });
      if (outcome === "signedIn") {
        navigate("/", { replace: true });
        return;
      }
      setBusy(false);
      if (outcome === "confirm" || outcome === "unconfirmed") {
        setUnconfirmed(outcome === "unconfirmed");
        setMode("confirm");
      }
    } catch (failure) {
      setError({ failure });
      setBusy(false);
    }
  };

  return (
    // The screen grows with a tall form (create account with the server field open) instead of
    // spilling over the top of the window, where no scrolling reaches.
    <main
      className="vb-centred"
      data-testid="sign-in-screen"
      style={{ padding: 16, boxSizing: "border-box", height: "auto" }}
    >
      <div style={{ width: "100%", maxWidth: 400, display: "flex", flexDirection: "column", gap: 24 }}>
        {/* The language is chosen before signing in: the settings screen is out of reach until then. */}
        <div style={{ display: "flex", justifyContent: "flex-end" }}>
          <Select
            aria-label={t("settings.language")}
            title={t("settings.language")}
            options={LOCALE_OPTIONS}
            value={locale}
            onChange={(e) => void setLocale(e.target.value)}
            data-testid="sign-in-locale"
            style={{ minWidth: 170 }}
          />
        </div>
        <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 12, textAlign: "center" }}>
          <ProductMark size={56} />
          <h1 style={{ fontSize: 22, margin: 0 }}>{t("app.name")}</h1>
          <p style={{ color: "var(--text-secondary)", margin: 0 }}>{t("app.tagline")}</p>
        </div>
        <Card>
          {invitation && (
            <InvitationForm
              email={fields.email.trim()}
              prepare={pointAtServer}
              confirmLoss={confirmLoss}
              onSignedIn={() => navigate("/", { replace: true })}
              onBack={() => setInvitation(false)}
            />
          )}
          <form
            hidden={invitation}
            data-testid="sign-in-form"
            data-mode={mode}
            noValidate
            onSubmit={(e) => void submit(e)}
            style={{ display: "flex", flexDirection: "column", gap: 14 }}
          >
            {mode === "signUp" && (
              <>
                <Input label={t("auth.name")} name="name" autoComplete="name" {...bind("name")} />
                <Input
                  label={t("auth.businessName")}
                  name="businessName"
                  autoComplete="organization"
                  {...bind("businessName")}
                />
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
              <>
                {unconfirmed && (
                  <p data-testid="sign-in-unconfirmed" style={{ margin: 0, color: "var(--text-secondary)" }}>
                    {t("auth.unconfirmed")}
                  </p>
                )}
                <Input
                  label={t("auth.code")}
                  name="code"
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  disabled={verified}
                  {...bind("code")}
                />
              </>
            )}
            {error !== null && (
              <div role="alert" data-testid="sign-in-error" className="vb-field__error">
                {cloudErrorText(error.failure, t)}
              </div>
            )}
            <Button type="submit" size="lg" fullWidth disabled={!valid} loading={busy} data-testid="sign-in-submit">
              {t(verified ? "auth.signIn" : SUBMIT_LABEL[mode])}
            </Button>
            {mode !== "confirm" ? (
              <>
                <Button
                  look="ghost"
                  data-testid="sign-in-switch"
                  disabled={busy}
                  onClick={() => switchMode(mode === "signIn" ? "signUp" : "signIn")}
                >
                  {t(mode === "signIn" ? "auth.noAccount" : "auth.haveAccount")}
                </Button>
                {mode === "signIn" && (
                  <Button
                    look="ghost"
                    data-testid="sign-in-invitation"
                    disabled={busy}
                    onClick={() => {
                      setError(null);
                      setInvitation(true);
                    }}
                  >
                    {t("invite.accept.open")}
                  </Button>
                )}
              </>
            ) : (
              // Reached from a sign-in, the code may be far away: the way back is always open.
              <Button look="ghost" data-testid="sign-in-back" disabled={busy} onClick={() => switchMode("signIn")}>
                {t("auth.backToSignIn")}
              </Button>
            )}
            {mode !== "confirm" && (
              <div style={{ display: "flex", flexDirection: "column", gap: 10, alignItems: "flex-start" }}>
                <Button
                  look="ghost"
                  size="sm"
                  data-testid="sign-in-advanced"
                  aria-expanded={advanced}
                  aria-controls={`${ids.server}-section`}
                  onClick={() => setAdvanced((open) => !open)}
                  rightIcon={
                    <ChevronDownIcon
                      size={14}
                      style={{ transform: advanced ? "rotate(180deg)" : undefined, transition: "transform 120ms" }}
                    />
                  }
                  // Its text lines up with the field labels; the hover background reaches into the margin.
                  style={{ marginInlineStart: -10 }}
                >
                  {t("auth.advanced")}
                </Button>
                <div id={`${ids.server}-section`} hidden={!advanced} style={{ width: "100%" }}>
                  <Input
                    id={ids.server}
                    label={t("auth.server")}
                    name="server"
                    type="url"
                    inputMode="url"
                    autoComplete="off"
                    spellCheck={false}
                    dir="ltr"
                    placeholder={defaultBaseUrl()}
                    value={server}
                    hint={t("auth.serverHint")}
                    error={
                      serverError === "invalid"
                        ? t("auth.serverInvalid")
                        : serverError === "none"
                          ? t("auth.serverUnreachable")
                          : null
                    }
                    onChange={(e) => {
                      setServer(e.target.value);
                      setServerError(null);
                    }}
                  />
                </div>
              </div>
            )}
          </form>
        </Card>
      </div>
      {loss && (
        <Dialog
          title={t("auth.loss.title")}
          size="sm"
          onClose={() => loss.answer(false)}
          footer={
            <>
              <Button
                look="secondary"
                size="lg"
                data-autofocus
                data-testid="sign-in-loss-cancel"
                onClick={() => loss.answer(false)}
              >
                {t("action.cancel")}
              </Button>
              <Button look="danger" size="lg" data-testid="sign-in-loss-confirm" onClick={() => loss.answer(true)}>
                {t("auth.loss.confirm")}
              </Button>
            </>
          }
        >
          <p data-testid="sign-in-loss" style={{ margin: 0 }}>
            {fillPlaceholders(t("auth.loss.body"), { count: loss.count })}
          </p>
        </Dialog>
      )}
    </main>
  );
}
