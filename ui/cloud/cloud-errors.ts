// A failed cloud request as the person at the screen should read it: always a
// text of the dictionaries, never the service's own English. The service names
// its refusals with a `code`; statuses and network failures that carry none get
// a text of their own. The raw failure stays in the console for whoever debugs it.
import { fillPlaceholders, type Translate } from "../shell/i18n";
import { ApiError, isRecord } from "./http";

/** The dictionary key of each refusal code the service sends. */
const CODE_KEYS: Readonly<Record<string, string>> = {
  INVALID_CREDENTIALS: "auth.error.credentials",
  EMAIL_TAKEN: "auth.error.emailTaken",
  INVALID_CODE: "auth.error.code",
  EMAIL_NOT_VERIFIED: "auth.error.notVerified",
  TOO_MANY_ATTEMPTS: "auth.error.tooManyAttempts",
  TOO_MANY_REQUESTS: "auth.error.tooManyRequests",
  BUSY: "auth.error.busy",
  INVALID_REFRESH_TOKEN: "auth.error.sessionEnded",
};

/** The form labels of the fields the service's validation messages begin with. */
const FIELD_LABELS: Readonly<Record<string, string>> = {
  name: "auth.name",
  businessName: "auth.businessName",
  email: "auth.email",
  password: "auth.password",
  code: "auth.code",
};

/** The labels of the fields a validation reply names ("password must be …"), in form order, without repeats. */
function refusedFields(body: unknown, t: Translate): string[] {
  if (!isRecord(body)) return [];
  const messages = Array.isArray(body.message) ? body.message : [body.message];
  const named = new Set<string>();
  for (const m of messages) {
    if (typeof m !== "string") continue;
    const field = /^(\w+)\s/.exec(m)?.[1];
    if (field !== undefined && Object.hasOwn(FIELD_LABELS, field)) named.add(field);
  }
  return Object.keys(FIELD_LABELS)
    .filter((f) => named.has(f))
    .map((f) => t(FIELD_LABELS[f]!));
}

/** The dictionary text for a failed request to the cloud, in the language of `t`. */
export function cloudErrorText(error: unknown, t: Translate): string {
  if (!(error instanceof ApiError)) return t("auth.error.generic");
  switch (error.kind) {
    case "network":
      return t("auth.serverUnreachable");
    case "timeout":
      return t("auth.error.timeout");
    case "reply":
      return t("auth.error.generic");
    case "status":
      break;
  }
  const code = isRecord(error.body) && typeof error.body.code === "string" ? error.body.code : undefined;
  if (code === "VALIDATION_FAILED" || (code === undefined && error.status === 400)) {
    const fields = refusedFields(error.body, t);
    if (fields.length > 0) return fillPlaceholders(t("auth.error.fields"), { fields: fields.join(", ") });
    return t("auth.error.generic");
  }
  if (code !== undefined && Object.hasOwn(CODE_KEYS, code)) return t(CODE_KEYS[code]!);
  const status = error.status ?? 0;
  // Something answers, but not with the routes of a Velmor cloud: a web server, a proxy, another service.
  if (status === 404 || status === 405 || status === 501) return t("auth.serverUnreachable");
  if (status === 429) return t("auth.error.tooManyRequests");
  if (status === 502 || status === 503 || status === 504) return t("auth.error.busy");
  if (status >= 500) return t("auth.error.server");
  return t("auth.error.generic");
}
