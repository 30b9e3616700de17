// The Cloud API client: JSON requests to velmor-cloud with the bearer token and
// the device headers, a watch for stalled exchanges, and one renewal of an expired
// access token shared by every request that meets a 401 meanwhile.
//
// A request that may safely be sent twice (a read, or a push, whose operations the
// cloud recognises by their ids) gives up after a few seconds without progress and
// goes once more, patiently: after the network came back, the connection it was
// sent on may be dead without anyone having said so, and the second try takes a new
// one. Other requests wait as long as the second try does.
//
// The browser keeps several idle connections to the cloud, and after a silent
// outage all of them may be dead; a single new try would likely take another dead
// one. So once connections are in doubt (a request stalled, or the realtime
// channel missed its heartbeat), a read goes out as HEDGE_COPIES copies at once:
// the first reply wins and the others are dropped, and with them the dead
// connections they occupied. The doubt ends with the first read that succeeds.
import { useAuthState } from "./auth-state";
import { apiUrl, readBaseUrl } from "./base-url";
import { ApiError, describeError, fetchJson, isAuthRejection } from "./http";
import { finishRefresh, isRefreshUnderWay, markRefreshUnderWay, requestNewTokens, waitForRefresh } from "./refresh";

/** How long a first try of a repeatable request may see no progress. */
export const STALL_MS = 4_000;
/** How long the second try, and any other request, may see no progress. */
export const PATIENT_STALL_MS = 20_000;
/** One try as a whole: a transfer that keeps moving may take this long. */
export const REQUEST_TIMEOUT_MS = 120_000;
export const RENEWAL_TIMEOUT_MS = 10_000;
/** Copies of a read while connections are in doubt: as many as a browser keeps open to one host. */
export const HEDGE_COPIES = 6;

let connectionsInDoubt = false;

/** The connections to the cloud may be dead (the realtime channel missed its heartbeat). */
export function doubtConnections(): void {
  connectionsInDoubt = true;
}

/** Whether reads are hedged now (a test hook too). */
export function connectionsDoubted(): boolean {
  return connectionsInDoubt;
}

/**
 * Runs `copies` tries at once and answers with the first reply, a refusal
 * included (the cloud answered); the rest are then abandoned. Fails only when
 * every try failed without a reply, with the first such failure.
 */
async function race(copies: number, attempt: (signal: AbortSignal) => Promise<unknown>): Promise<unknown> {
  const controllers = Array.from({ length: copies }, () => new AbortController());
  try {
    return await new Promise<unknown>((resolve, reject) => {
      const failures: unknown[] = [];
      for (const controller of controllers) {
        attempt(controller.signal).then(resolve, (failure: unknown) => {
          if (failure instanceof ApiError && (failure.kind === "status" || failure.kind === "reply")) reject(failure);
          failures.push(failure);
          if (failures.length === copies) reject(failures[0]);
        });
      }
    });
  } finally {
    for (const controller of controllers) controller.abort();
  }
}

export type Query = Readonly<Record<string, string | number | undefined>>;

export interface ApiRequest {
  query?: Query;
  /** Sent as JSON when given. */
  body?: unknown;
}

export interface ApiClient {
  /** The base URL this client was created with. */
  readonly baseUrl: string;
  /** The reply's JSON body (null when empty); fails with an ApiError. */
  request(method: string, path: string, request?: ApiRequest): Promise<unknown>;
  get(path: string, query?: Query): Promise<unknown>;
  post(path: string, body?: unknown): Promise<unknown>;
  /**
   * GET that never fails: the reply body, or undefined after the console warning
   * "[api] GET <path> failed: <error>".
   */
  quietGet(path: string, query?: Query): Promise<unknown>;
}

/** The three headers of a signed-in request; none of them without an access token. */
function authHeaders(accessToken: string | null): Record<string, string> {
  if (!accessToken) return {};
  return {
    Authorization: `Bearer ${accessToken}`,
    "X-Velmor-Device": useAuthState.getState().deviceId,
    "X-Velmor-App": "billiard",
  };
}

/**
 * What happens to a failed request: anything but a 401 goes to the caller; a 401
 * renews the access token once (or waits for the renewal under way) and sends the
 * request again with the new token. A request sent again is never renewed twice.
 */
async function renewAndResend(
  failure: unknown,
  sentWith: string | null,
  resend: (accessToken: string) => Promise<unknown>,
): Promise<unknown> {
  if (!(failure instanceof ApiError) || failure.kind !== "status" || failure.status !== 401) throw failure;
  const auth = useAuthState.getState();
  // A renewal finished while this request was on its way: its new token is the retry.
  if (auth.accessToken && auth.accessToken !== sentWith) return resend(auth.accessToken);
  const sentRefreshToken = auth.refreshToken;
  if (!sentRefreshToken) {
    auth.clearAuth();
    throw failure;
  }
  if (isRefreshUnderWay()) return resend(await waitForRefresh());

  markRefreshUnderWay();
  let accessToken: string;
  try {
    const tokens = await requestNewTokens(sentRefreshToken, RENEWAL_TIMEOUT_MS);
    accessToken = tokens.accessToken;
    // A sign-out or another sign-in while the refresh ran keeps its own record.
    if (useAuthState.getState().refreshToken === sentRefreshToken) {
      useAuthState.getState().setTokens(tokens.accessToken, tokens.refreshToken, tokens.permissions);
    }
  } catch (refreshFailure) {
    finishRefresh({ error: refreshFailure });
    if (isAuthRejection(refreshFailure) && useAuthState.getState().refreshToken === sentRefreshToken) {
      useAuthState.getState().clearAuth();
    }
    throw refreshFailure;
  }
  finishRefresh({ accessToken });
  return resend(accessToken);
}

/** Requests whose repetition changes nothing: reads, and pushes (the cloud answers a known operation id "duplicate"). */
function repeatable(method: string, path: string): boolean {
  return method === "GET" || path === "/sync/push";
}

/** A client bound to `baseUrl`, read once here; token refreshes read the stored base URL anew. */
export function createApiClient(baseUrl: string = readBaseUrl()): ApiClient {
  const once = (
    method: string,
    path: string,
    request: ApiRequest,
    accessToken: string | null,
    stallMs: number,
    signal?: AbortSignal,
  ) =>
    fetchJson(apiUrl(baseUrl, path, request.query), {
      method,
      headers: authHeaders(accessToken),
      body: request.body,
      timeoutMs: REQUEST_TIMEOUT_MS,
      stallMs,
      signal,
    });
  const hedged = async (path: string, request: ApiRequest, accessToken: string | null) => {
    try {
      const reply = await race(HEDGE_COPIES, (signal) =>
        once("GET", path, request, accessToken, PATIENT_STALL_MS, signal),
      );
      connectionsInDoubt = false;
      return reply;
    } catch (failure) {
      // A refusal is a reply too: the cloud is reached on a live connection.
      if (failure instanceof ApiError && (failure.kind === "status" || failure.kind === "reply"))
        connectionsInDoubt = false;
      throw failure;
    }
  };
  const send = async (method: string, path: string, request: ApiRequest, accessToken: string | null) => {
    if (!repeatable(method, path)) return once(method, path, request, accessToken, PATIENT_STALL_MS);
    if (connectionsInDoubt && method === "GET") return hedged(path, request, accessToken);
    try {
      return await once(method, path, request, accessToken, STALL_MS);
    } catch (failure) {
      if (!(failure instanceof ApiError) || failure.kind !== "stall") throw failure;
      console.warn(`[api] ${failure.message}; sending it again`);
      connectionsInDoubt = true;
      return method === "GET"
        ? hedged(path, request, accessToken)
        : once(method, path, request, accessToken, PATIENT_STALL_MS);
    }
  };

  const client: ApiClient = {
    baseUrl,
    async request(method, path, request = {}) {
      const accessToken = useAuthState.getState().accessToken;
      try {
        return await send(method, path, request, accessToken);
      } catch (failure) {
        return renewAndResend(failure, accessToken, (renewed) => send(method, path, request, renewed));
      }
    },
    get: (path, query) => client.request("GET", path, { query }),
    post: (path, body) => client.request("POST", path, { body }),
    async quietGet(path, query) {
      try {
        return await client.request("GET", path, { query });
      } catch (error) {
        console.warn(`[api] GET ${path} failed:`, describeError(error));
        return undefined;
      }
    },
  };
  return client;
}

let shared: ApiClient | undefined;

/** The application's client, created on first use with the base URL stored at that moment. */
export function apiClient(): ApiClient {
  shared ??= createApiClient();
  return shared;
}

/** The next `apiClient()` is created anew, on the base URL stored then (a new server address, tests). */
export function resetApiClient(): void {
  shared = undefined;
  connectionsInDoubt = false;
}
