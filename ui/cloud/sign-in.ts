// The sign-in form's rules and requests, apart from its drawing: which mode may
// be submitted, what each submission sends, and how a sign-in reply is taken in.
import { defaultCurrency } from "../hall/money";
import { translateNow } from "../shell/i18n";
import { clearBusinessData, hasOtherBusinessData } from "../store/records";
import { apiClient } from "./api-client";
import { useAuthState, type AuthBusiness, type AuthUser, type SignInReply } from "./auth-state";
import { ApiError, describeError, isRecord, replyMessage } from "./http";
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

/** The error line for a failed submission: the service's message, else the generic text. */
export function signInErrorText(error: unknown): string {
  const message = error instanceof ApiError ? replyMessage(error.body) : undefined;
  return message ?? translateNow("auth.error.generic");
}

/** A sign-in reply as the service sent it, checked for what the application relies on. */
export function parseSignInReply(body: unknown): SignInReply & { business: AuthBusiness & { id: string } } {
  const ok =
    isRecord(body) &&
    typeof body.accessToken === "string" && body.accessToken !== "" &&
    typeof body.refreshToken === "string" && body.refreshToken !== "" &&
    isRecord(body.business) && typeof body.business.id === "string" && body.business.id !== "";
  if (!ok) throw new ApiError("the sign-in reply lacks its tokens or business", "reply");
  const permissions = Array.isArray(body.permissions) ? body.permissions.filter((p): p is string => typeof p === "string") : [];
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
 * Takes a sign-in reply in. When this device holds the rows of another business
 * (the account record names another one, or the local tables hold its rows), they
 * are deleted and the sync state forgotten before the new account is stored, so
 * one business's data never shows up or gets sent under another's sign-in.
 */
export async function completeSignIn(body: unknown): Promise<void> {
  const reply = parseSignInReply(body);
  const held = useAuthState.getState().business?.id;
  const heldOther = typeof held === "string" && held !== "" && held !== reply.business.id;
  if (heldOther || (await hasOtherBusinessData(reply.business.id))) {
    await clearBusinessData();
    await resetSyncState();
  }
  useAuthState.getState().setAuth(reply);
}

/**
 * Submits the form of `mode`. Resolves "signedIn" once the account is stored,
 * "confirm" when the service asks for the e-mailed code first; fails with the
 * request's error (nothing is stored then).
 */
export async function submitSignIn(mode: SignInMode, f: SignInFields): Promise<"signedIn" | "confirm"> {
  const api = apiClient();
  const email = f.email.trim();
  const login = async () => completeSignIn(await api.post("/auth/login", { email, password: f.password }));
  try {
    switch (mode) {
      case "signIn":
        await login();
        return "signedIn";
      case "signUp": {
        const reply = await api.post("/auth/register", {
          name: f.name.trim(),
          email,
          password: f.password,
          businessName: f.businessName.trim(),
          currency: defaultCurrency,
          businessType: "billiard",
        });
        if (isRecord(reply) && reply.verificationRequired === true) return "confirm";
        await completeSignIn(reply);
        return "signedIn";
      }
      case "confirm":
        await api.post("/auth/verify-email", { email, code: f.code.trim() });
        await login();
        return "signedIn";
    }
  } catch (error) {
    // The texts of ApiError never hold the password or a token.
    console.warn(`[auth] ${mode} failed:`, describeError(error));
    throw error;
  }
}

/** Signs out: the tokens and profile go, local rows and unsent operations stay. */
export function signOut(): void {
  useAuthState.getState().clearAuth();
}
