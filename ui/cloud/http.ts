// JSON over fetch with a time-out and a watch for stalled exchanges, and the one
// error type every cloud request fails with. Error texts name the status or the
// network failure and the service's own message; they never carry a request
// body, so no password or token can reach a log through them.

/**
 * "stall": nothing arrived for the request's `stallMs` (a dead connection, as
 * after a router lost its state); "timeout": the whole exchange took too long.
 */
export type ApiErrorKind = "status" | "network" | "timeout" | "stall" | "reply";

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

/**
 * The slowest upload a stall watch allows for: before the reply's head, a request
 * body of n bytes adds n / this many seconds to `stallMs`.
 */
export const UPLOAD_BYTES_PER_SECOND = 64 * 1024;

export interface JsonRequest {
  method: string;
  headers?: Readonly<Record<string, string>>;
  /** Sent as JSON when given. */
  body?: unknown;
  /** The whole exchange, however well it progresses. */
  timeoutMs: number;
  /**
   * How long the exchange may see no progress: until the reply's head arrives
   * (plus the body's upload at UPLOAD_BYTES_PER_SECOND), and then between two
   * chunks of the reply's body. Without it only `timeoutMs` applies.
   */
  stallMs?: number;
  /** Ends the request from outside: it then fails as a network failure. */
  signal?: AbortSignal;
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
 * The body as text; `progress` is called for every chunk that arrives. An abort
 * cancels the reading even where the body is not tied to the request's signal.
 */
async function readText(response: Response, signal: AbortSignal, progress: () => void): Promise<string> {
  const reader = response.body?.getReader();
  if (!reader) return response.text();
  const cancel = () => void reader.cancel().catch(() => {});
  signal.addEventListener("abort", cancel);
  try {
    const decoder = new TextDecoder();
    let text = "";
    for (;;) {
      const { done, value } = await reader.read();
      if (signal.aborted) throw new DOMException("The request was aborted", "AbortError");
      if (done) break;
      progress();
      text += decoder.decode(value, { stream: true });
    }
    return text + decoder.decode();
  } finally {
    signal.removeEventListener("abort", cancel);
  }
}

/**
 * Sends one request and returns the reply's JSON body (null for an empty success).
 * A reply outside 2xx, a network failure, a time-out (covering the body too), a
 * stall and a success whose body is not JSON all fail with an ApiError.
 */
export async function fetchJson(url: string, request: JsonRequest): Promise<unknown> {
  const controller = new AbortController();
  let ended: "timeout" | "stall" | undefined;
  const end = (why: "timeout" | "stall") => {
    ended ??= why;
    controller.abort();
  };
  const timer = setTimeout(() => end("timeout"), request.timeoutMs);
  const abandon = () => controller.abort();
  if (request.signal?.aborted) controller.abort();
  request.signal?.addEventListener("abort", abandon);
  let stallTimer: ReturnType<typeof setTimeout> | undefined;
  let watchedMs = 0;
  const watch = (ms: number) => {
    if (request.stallMs === undefined) return;
    clearTimeout(stallTimer);
    watchedMs = ms;
    stallTimer = setTimeout(() => end("stall"), ms);
  };
  const headers: Record<string, string> = { Accept: "application/json", ...request.headers };
  if (request.body !== undefined) headers["Content-Type"] = "application/json";
  const body = request.body === undefined ? undefined : JSON.stringify(request.body);
  const where = `${request.method} ${new URL(url, "http://localhost").pathname}`;
  const firstWait = (request.stallMs ?? 0) + Math.ceil(((body?.length ?? 0) * 1000) / UPLOAD_BYTES_PER_SECOND);
  try {
    let response: Response;
    let text: string;
    try {
      watch(firstWait);
      response = await fetch(url, {
        method: request.method,
        headers,
        body,
        signal: controller.signal,
        credentials: "omit",
      });
      watch(request.stallMs ?? 0);
      text = await readText(response, controller.signal, () => watch(request.stallMs ?? 0));
    } catch (error) {
      if (ended === "timeout") throw new ApiError(`${where} timed out after ${request.timeoutMs} ms`, "timeout");
      if (ended === "stall") throw new ApiError(`${where} stalled: nothing arrived for ${watchedMs} ms`, "stall");
      throw new ApiError(`${where} failed: ${describeError(error)}`, "network");
    }
    const parsed = parseJson(text);
    if (!response.ok) {
      const message = replyMessage(parsed);
      throw new ApiError(
        `${where} answered ${response.status}${message ? `: ${message}` : ""}`,
        "status",
        response.status,
        parsed,
      );
    }
    if (parsed === undefined && text.trim() !== "")
      throw new ApiError(`${where} answered with a body that is not JSON`, "reply");
    return parsed ?? null;
  } finally {
    clearTimeout(timer);
    clearTimeout(stallTimer);
    request.signal?.removeEventListener("abort", abandon);
  }
}
