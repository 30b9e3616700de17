// The sign-in form's rules and requests, apart from its drawing: which mode may
// be submitted, what each submission sends, and how a sign-in reply is taken in.
import { translateNow } from "../shell/i18n";
import { defaultCurrency } from "../store/money-units";
import { outboxCount } from "../store/outbox";
import { hasOtherBusinessData } from "../store/records";
import { apiClient, resetApiClient } from "./api-client";
import { useAuthState, type AuthBusiness, type AuthUser, type SignInReply } from "./auth-state";
import { readBaseUrl, saveServerAddress } from "./base-url";
import { cloudErrorText } from "./cloud-errors";
import { ApiError, describeError, isRecord } from "./http";
import { resetSyncState } from "./sync-reset";

export type SignInMode = "signIn" | "signUp" | "confirm";

export interface SignInFields {
  email: string;
  password: string;
  name: string;
  businessName: string;
  code: string;
}

export const EMPTY_FIELDS: SignInFields = { email: "", password: "", name: "", businessName: "", code: "" };

/** Whether the form of `mode` may be submitted with these values. */
export function canSubmit(mode: SignInMode, f: SignInFields): boolean {
  switch (mode) {
    case "signIn":
      return f.email.includes("@") && f.password.length > 0;
    case "signUp":
      return (
        f.name.trim().length >= 2 &&
        f.email.includes("@") &&
        f.password.length >= 8 &&
        f.businessName.trim().length >= 2
      );
    case "confirm":
      return f.code.trim().length > 0;
  }
}

/** The error line for a failed submission, in the screen's language (see cloudErrorText). */
export function signInErrorText(error: unknown): string {
  return cloudErrorText(error, translateNow);
}

/** A sign-in reply as the service sent it, checked for what the application relies on. */
export function parseSignInReply(body: unknown): SignInReply & { business: AuthBusiness & { id: string } } {
  const ok =
    isRecord(body) &&
    typeof body.accessToken === "string" &&
    body.accessToken !== "" &&
    typeof body.refreshToken === "string" &&
    body.refreshToken !== "" &&
    isRecord(body.business) &&
    typeof body.business.id === "string" &&
    body.business.id !== "";
  if (!ok) throw new ApiError("the sign-in reply lacks its tokens or business", "reply");
  const permissions = Array.isArray(body.permissions)
    ? body.permissions.filter((p): p is string => typeof p === "string")
    : [];
  return {
    accessToken: body.accessToken as string,
    refreshToken: body.refreshToken as string,
    user: isRecord(body.user) ? (body.user as AuthUser) : null,
    business: body.business as AuthBusiness & { id: string },
    role: typeof body.role === "string" ? body.role : null,
    permissions,
  };
}

/**
 * Asked before the rows of another business are wiped while the outbox still
 * holds `count` operations that never reached the cloud: true goes ahead, false
 * keeps everything and stores nothing.
 */
export type ConfirmLoss = (count: number) => Promise<boolean>;

/**
 * Takes a sign-in reply in. When this device holds the rows of another business
 * (the account record names another one, or the local tables hold its rows), they
 * are deleted and the sync state forgotten before the new account is stored, so
 * one business's data never shows up or gets sent under another's sign-in. With
 * unsent operations in the outbox, `confirmLoss` decides first; resolves false
 * when it declined (nothing is wiped or stored then).
 */
export async function completeSignIn(body: unknown, confirmLoss?: ConfirmLoss): Promise<boolean> {
  const reply = parseSignInReply(body);
  const held = useAuthState.getState().business?.id;
  const heldOther = typeof held === "string" && held !== "" && held !== reply.business.id;
  if (heldOther || (await hasOtherBusinessData(reply.business.id))) {
    if (confirmLoss) {
      const unsent = await outboxCount();
      if (unsent > 0 && !(await confirmLoss(unsent))) return false;
    }
    await resetSyncState({ wipeBusiness: true });
  }
  useAuthState.getState().setAuth(reply);
  return true;
}

/**
 * What a submission came to: signed in; the code is asked for, just sent
 * ("confirm") or sent earlier to an account never confirmed ("unconfirmed", a new
 * one is sent when the old one has run out); or the user kept the unsent work of
 * the previous business ("cancelled", nothing stored).
 */
export type SignInOutcome = "signedIn" | "confirm" | "unconfirmed" | "cancelled";

export interface SubmitOptions {
  /** The e-mail in the form was confirmed already: confirm mode only signs in. */
  verified?: boolean;
  /** Called once the service has accepted the code, before the sign-in that follows. */
  onVerified?: () => void;
  confirmLoss?: ConfirmLoss;
}

/** The service refused a sign-in because the account's e-mail was never confirmed. */
function isUnconfirmed(error: unknown): boolean {
  return (
    error instanceof ApiError &&
    error.status === 403 &&
    isRecord(error.body) &&
    error.body.code === "EMAIL_NOT_VERIFIED"
  );
}

/**
 * Submits the form of `mode`; fails with the request's error (nothing is stored
 * then). A registration of an address that is taken tries the typed password: an
 * account left unconfirmed leads to the code, one confirmed earlier signs in, and a
 * wrong password leaves the service's "already registered".
 */
export async function submitSignIn(
  mode: SignInMode,
  f: SignInFields,
  options: SubmitOptions = {},
): Promise<SignInOutcome> {
  const api = apiClient();
  const email = f.email.trim();
  const login = async (): Promise<SignInOutcome> => {
    const reply = await api.post("/auth/login", { email, password: f.password });
    return (await completeSignIn(reply, options.confirmLoss)) ? "signedIn" : "cancelled";
  };
  try {
    switch (mode) {
      case "signIn":
        try {
          return await login();
        } catch (error) {
          if (isUnconfirmed(error)) return "unconfirmed";
          throw error;
        }
      case "signUp": {
        let reply: unknown;
        try {
          reply = await api.post("/auth/register", {
            name: f.name.trim(),
            email,
            password: f.password,
            businessName: f.businessName.trim(),
            currency: defaultCurrency,
            businessType: "billiard",
          });
        } catch (error) {
          if (!(error instanceof ApiError && error.status === 409)) throw error;
          try {
            return await login();
          } catch (loginError) {
            if (isUnconfirmed(loginError)) return "unconfirmed";
            throw loginError instanceof ApiError && loginError.status === 401 ? error : loginError;
          }
        }
        if (isRecord(reply) && reply.verificationRequired === true) return "confirm";
        return (await completeSignIn(reply, options.confirmLoss)) ? "signedIn" : "cancelled";
      }
      case "confirm":
        // A code is good once: after the service took it, a failed sign-in is retried on its own.
        if (!options.verified) {
          await api.post("/auth/verify-email", { email, code: f.code.trim() });
          options.onVerified?.();
        }
        return await login();
    }
  } catch (error) {
    // The texts of ApiError never hold the password or a token.
    console.warn(`[auth] ${mode} failed:`, describeError(error));
    throw error;
  }
}

/**
 * Takes the "Server" field in before a submission: stores the address (an empty
 * field goes back to the default) and, when that moves the API, lets the next
 * request build its client on the new address. False for a text that is no http
 * or https address; nothing changes then.
 */
export function applyServerAddress(text: string): boolean {
  if (!saveServerAddress(text)) return false;
  if (apiClient().baseUrl !== readBaseUrl()) resetApiClient();
  return true;
}

/** Signs out: the tokens and profile go, local rows and unsent operations stay. */
export function signOut(): void {
  useAuthState.getState().clearAuth();
}
