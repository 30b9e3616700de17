// The cloud's refusals of staff changes and invitation acceptances as texts of the
// dictionaries; anything else reads as any other failed cloud request does.
import type { Translate } from "../../shell/i18n";
import { cloudErrorText } from "../cloud-errors";
import { ApiError, isRecord } from "../http";

const STAFF_CODES: Readonly<Record<string, string>> = {
  FORBIDDEN: "staff.error.forbidden",
  ALREADY_MEMBER: "staff.error.alreadyMember",
  LAST_OWNER: "staff.error.lastOwner",
  TOO_MANY_INVITATIONS: "staff.error.tooManyInvitations",
  INVITATION_NOT_FOUND: "staff.error.invitationGone",
  MEMBER_NOT_FOUND: "staff.error.memberGone",
};

const ACCEPT_CODES: Readonly<Record<string, string>> = {
  INVALID_CODE: "invite.error.code",
  EMAIL_TAKEN: "invite.error.emailTaken",
  INVALID_CREDENTIALS: "invite.error.password",
  TOO_MANY_ATTEMPTS: "auth.error.tooManyAttempts",
};

function codeOf(error: unknown): string | undefined {
  return error instanceof ApiError && isRecord(error.body) && typeof error.body.code === "string"
    ? error.body.code
    : undefined;
}

/** A refused member or invitation change. */
export function staffErrorText(error: unknown, t: Translate): string {
  const code = codeOf(error);
  if (code !== undefined && Object.hasOwn(STAFF_CODES, code)) return t(STAFF_CODES[code]!);
  if (error instanceof ApiError && error.kind === "status") {
    if (error.status === 403) return t("staff.error.forbidden");
    if (error.status === 429) return t("staff.error.tooManyInvitations");
    if (error.status === 404 && code !== undefined) return t("staff.error.memberGone");
  }
  return cloudErrorText(error, t);
}

/** A refused invitation acceptance on the sign-in screen. */
export function acceptErrorText(error: unknown, t: Translate): string {
  const code = codeOf(error);
  if (code !== undefined && Object.hasOwn(ACCEPT_CODES, code)) return t(ACCEPT_CODES[code]!);
  return cloudErrorText(error, t);
}
