// The one token refresh at a time. The renewal after a 401 and the session
// restore at start share a single "refresh under way" flag and a single queue:
// whoever finds a refresh under way waits for its outcome instead of sending a
// second one with the same refresh token.
import { readBaseUrl } from "./base-url";
import { ApiError, fetchJson, isRecord } from "./http";

export interface TokenReply {
  accessToken: string;
  refreshToken: string;
  permissions?: string[];
}

interface Waiter {
  resolve(accessToken: string): void;
  reject(error: unknown): void;
}

let underWay = false;
let queue: Waiter[] = [];

export function isRefreshUnderWay(): boolean {
  return underWay;
}

export function markRefreshUnderWay(): void {
  underWay = true;
}

/** Waits for the refresh under way: resolves with the new access token, or fails with its failure. */
export function waitForRefresh(): Promise<string> {
  return new Promise<string>((resolve, reject) => queue.push({ resolve, reject }));
}

/** Ends the refresh under way and releases everything queued behind it. */
export function finishRefresh(outcome: { accessToken: string } | { error: unknown }): void {
  underWay = false;
  const waiting = queue;
  queue = [];
  for (const waiter of waiting) {
    if ("accessToken" in outcome) waiter.resolve(outcome.accessToken);
    else waiter.reject(outcome.error);
  }
}

/** Test hook: no refresh under way, nothing queued. */
export function resetRefreshState(): void {
  underWay = false;
  queue = [];
}

function parseTokenReply(body: unknown): TokenReply {
  if (
    !isRecord(body) ||
    typeof body.accessToken !== "string" ||
    body.accessToken === "" ||
    typeof body.refreshToken !== "string" ||
    body.refreshToken === ""
  ) {
    throw new ApiError("POST /auth/refresh answered without tokens", "reply");
  }
  const reply: TokenReply = { accessToken: body.accessToken, refreshToken: body.refreshToken };
  const { permissions } = body;
  if (Array.isArray(permissions) && permissions.every((p) => typeof p === "string"))
    reply.permissions = [...permissions];
  return reply;
}

/**
 * Asks the service for new tokens. Sent by plain fetch, outside the API client,
 * without the bearer and device headers, to the base URL as it is stored now.
 */
export async function requestNewTokens(refreshToken: string, timeoutMs: number): Promise<TokenReply> {
  const body = await fetchJson(`${readBaseUrl()}/auth/refresh`, {
    method: "POST",
    body: { refreshToken },
    timeoutMs,
  });
  return parseTokenReply(body);
}
