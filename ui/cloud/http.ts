// JSON over fetch with a time-out, and the one error type every cloud request
// fails with. Error texts name the status or the network failure and the
// service's own message; they never carry a request body, so no password or
// token can reach a log through them.

export type ApiErrorKind = "status" | "network" | "timeout" | "reply";

export class ApiError extends Error {
  override readonly name = "ApiError";
  constructor(
    message: string,
    readonly kind: ApiErrorKind,
    /** The HTTP status of a reply that was not a success. */
    readonly status?: number,
    /** The parsed JSON body of that reply, when it had one. */
    readonly body?: unknown,
  ) {
    super(message);
  }
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The service's `message`: a text as sent, a list of texts joined with ", "; undefined when there is none. */
export function replyMessage(body: unknown): string | undefined {
  if (!isRecord(body)) return undefined;
  const { message } = body;
  if (typeof message === "string") return message.trim() === "" ? undefined : message;
  if (Array.isArray(message)) {
    const texts = message.filter((m): m is string => typeof m === "string" && m.trim() !== "");
    return texts.length > 0 ? texts.join(", ") : undefined;
  }
  return undefined;
}

/**
 * A definite refusal of the credentials: 401 or 403 with a JSON object that has a
 * numeric `statusCode`, a text `code`, or a `message` that is a text or a list.
 * Anything else (network failures, time-outs, a bare 401 from a proxy) is transient.
 */
export function isAuthRejection(error: unknown): boolean {
  if (!(error instanceof ApiError) || error.kind !== "status") return false;
  if (error.status !== 401 && error.status !== 403) return false;
  const body = error.body;
  if (!isRecord(body)) return false;
  return (
    typeof body.statusCode === "number" ||
    typeof body.code === "string" ||
    typeof body.message === "string" ||
    Array.isArray(body.message)
  );
}

/** A failure as one line of text for console messages. */
export function describeError(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export interface JsonRequest {
  method: string;
  headers?: Readonly<Record<string, string>>;
  /** Sent as JSON when given. */
  body?: unknown;
  timeoutMs: number;
}

function parseJson(text: string): unknown {
  if (text.trim() === "") return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/**
 * Sends one request and returns the reply's JSON body (null for an empty success).
 * A reply outside 2xx, a network failure, a time-out (covering the body too) and a
 * success whose body is not JSON all fail with an ApiError.
 */
export async function fetchJson(url: string, request: JsonRequest): Promise<unknown> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, request.timeoutMs);
  const headers: Record<string, string> = { Accept: "application/json", ...request.headers };
  if (request.body !== undefined) headers["Content-Type"] = "application/json";
  const where = `${request.method} ${new URL(url, "http://localhost").pathname}`;
  try {
    let response: Response;
    let text: string;
    try {
      response = await fetch(url, {
        method: request.method,
        headers,
        body: request.body === undefined ? undefined : JSON.stringify(request.body),
        signal: controller.signal,
        credentials: "omit",
      });
      text = await response.text();
    } catch (error) {
      if (timedOut) throw new ApiError(`${where} timed out after ${request.timeoutMs} ms`, "timeout");
      throw new ApiError(`${where} failed: ${describeError(error)}`, "network");
    }
    const body = parseJson(text);
    if (!response.ok) {
      const message = replyMessage(body);
      throw new ApiError(
        `${where} answered ${response.status}${message ? `: ${message}` : ""}`,
        "status",
        response.status,
        body,
      );
    }
    if (body === undefined && text.trim() !== "") throw new ApiError(`${where} answered with a body that is not JSON`, "reply");
    return body ?? null;
  } finally {
    clearTimeout(timer);
  }
}
