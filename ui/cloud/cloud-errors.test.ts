import { describe, expect, it } from "vitest";
import { lookup, type LocaleKey, type Translate } from "../shell/i18n";
import en from "../shell/locales/en";
import ru from "../shell/locales/ru";
import { cloudErrorText } from "./cloud-errors";
import { ApiError } from "./http";

const inRussian: Translate = (key, fallback) => lookup({ ru }, "ru", key, fallback);
const inEnglish: Translate = (key, fallback) => lookup({ en }, "en", key, fallback);

const refusal = (status: number, body?: unknown) =>
  new ApiError(`POST /auth/x answered ${status}`, "status", status, body);

describe("cloudErrorText", () => {
  // Every reply the service (or something in its place) may give, and the dictionary text shown for it.
  it.each([
    [
      "wrong password",
      refusal(401, { statusCode: 401, message: "Invalid e-mail or password", code: "INVALID_CREDENTIALS" }),
      "auth.error.credentials",
    ],
    [
      "address taken",
      refusal(409, { statusCode: 409, message: "This e-mail address is already registered", code: "EMAIL_TAKEN" }),
      "auth.error.emailTaken",
    ],
    [
      "wrong code",
      refusal(400, { statusCode: 400, message: "The code is wrong or has expired", code: "INVALID_CODE" }),
      "auth.error.code",
    ],
    [
      "unconfirmed",
      refusal(403, { statusCode: 403, message: "Confirm your e-mail address first", code: "EMAIL_NOT_VERIFIED" }),
      "auth.error.notVerified",
    ],
    [
      "locked out",
      refusal(429, { statusCode: 429, message: "Too many failed sign-in attempts.", code: "TOO_MANY_ATTEMPTS" }),
      "auth.error.tooManyAttempts",
    ],
    [
      "rate limit",
      refusal(429, { statusCode: 429, message: "Too many requests", code: "TOO_MANY_REQUESTS" }),
      "auth.error.tooManyRequests",
    ],
    ["a proxy's bare 429", refusal(429), "auth.error.tooManyRequests"],
    ["busy", refusal(503, { statusCode: 503, message: "The service is busy.", code: "BUSY" }), "auth.error.busy"],
    ["a gateway in front of a stopped service", refusal(502, undefined), "auth.error.busy"],
    ["an internal error", refusal(500, { statusCode: 500, message: "Internal server error" }), "auth.error.server"],
    // Something answers at the address, but not with our routes: the owner's "Not Found".
    ["no such route", refusal(404, { statusCode: 404, message: "Not Found" }), "auth.serverUnreachable"],
    ["a web server's 405", refusal(405, "<html>"), "auth.serverUnreachable"],
    ["nothing listens", new ApiError("POST /auth/login failed: Failed to fetch", "network"), "auth.serverUnreachable"],
    ["no answer in time", new ApiError("POST /auth/login timed out after 20000 ms", "timeout"), "auth.error.timeout"],
    [
      "a reply without tokens",
      new ApiError("the sign-in reply lacks its tokens or business", "reply"),
      "auth.error.generic",
    ],
    [
      "an unknown code",
      refusal(400, { statusCode: 400, message: "Something new", code: "SOMETHING_NEW" }),
      "auth.error.generic",
    ],
    ["a proxy's bare 403", refusal(403, { statusCode: 403, message: "Forbidden" }), "auth.error.generic"],
    ["not a request failure", new Error("database is locked"), "auth.error.generic"],
    ["not even an Error", "boom", "auth.error.generic"],
  ] as [string, unknown, LocaleKey][])("%s", (_what, failure, key) => {
    expect(cloudErrorText(failure, inRussian)).toBe(ru[key]);
    expect(cloudErrorText(failure, inEnglish)).toBe(en[key]);
  });

  it("names the refused fields of a validation reply with the form's own labels, in form order", () => {
    const failure = refusal(400, {
      statusCode: 400,
      code: "VALIDATION_FAILED",
      message: [
        "password must be at least 8 characters long",
        "name must be at most 100 characters",
        "password must be at most 200 characters",
        "currency must be a code of three letters",
      ],
    });
    expect(cloudErrorText(failure, inRussian)).toBe("Сервер не принял эти поля: Ваше имя, Пароль");
    expect(cloudErrorText(failure, inEnglish)).toBe("The server did not accept these fields: Your name, Password");
    // A validation reply naming no field of the form, or with no list at all.
    expect(
      cloudErrorText(
        refusal(400, {
          statusCode: 400,
          code: "VALIDATION_FAILED",
          message: ["currency must be a code of three letters"],
        }),
        inRussian,
      ),
    ).toBe(ru["auth.error.generic"]);
    expect(
      cloudErrorText(refusal(400, { statusCode: 400, message: "The body must be a JSON object" }), inRussian),
    ).toBe(ru["auth.error.generic"]);
  });

  it("never shows the service's English in another language", () => {
    const texts = [
      refusal(401, { statusCode: 401, message: "Invalid e-mail or password", code: "INVALID_CREDENTIALS" }),
      refusal(404, { statusCode: 404, message: "Not Found" }),
      refusal(418, { statusCode: 418, message: "I'm a teapot" }),
    ].map((f) => cloudErrorText(f, inRussian));
    for (const text of texts) expect(text).toMatch(/[а-я]/);
  });
});
