// A stand-in for the cloud service in unit tests: `fetch` replaced by a function
// that records every request and answers through per-path handlers. Handlers may
// return a promise that the test settles later, or one that only ends when the
// request is aborted (a service that never answers).
import { vi } from "vitest";
import { useAuthState } from "../auth-state";
import { resetApiClient } from "../api-client";
import { resetRefreshState } from "../refresh";
import { resetSessionState } from "../session";

export interface SeenRequest {
  method: string;
  url: string;
  path: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Handler = (req: SeenRequest, signal: AbortSignal | undefined) => Response | Promise<Response>;

export function reply(status: number, body?: unknown): Response {
  return new Response(body === undefined ? "" : JSON.stringify(body), {
    status,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
  });
}

/** A reply that never comes: the promise rejects only when the request is aborted. */
export function never(signal: AbortSignal | undefined): Promise<Response> {
  return new Promise((_, reject) =>
    signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
  );
}

/** A promise with its settle functions outside, for replies the test releases itself. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface FakeCloud {
  seen: SeenRequest[];
  on(path: string, handler: Handler): void;
  count(path: string): number;
}

/** Installs the fake as the global fetch; paths are matched without the base URL and the query. */
export function installFakeCloud(): FakeCloud {
  const handlers = new Map<string, Handler>();
  const seen: SeenRequest[] = [];
  const fake = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const path = new URL(url).pathname.replace(/^.*\/api\/v1/, "");
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((value, name) => (headers[name] = value));
    const body = typeof init?.body === "string" ? (JSON.parse(init.body) as unknown) : undefined;
    const req: SeenRequest = { method: init?.method ?? "GET", url, path, headers, body };
    seen.push(req);
    const handler = handlers.get(path);
    if (!handler) return reply(404, { statusCode: 404, message: "Not Found" });
    return handler(req, init?.signal ?? undefined);
  });
  vi.stubGlobal("fetch", fake);
  return {
    seen,
    on: (path, handler) => handlers.set(path, handler),
    count: (path) => seen.filter((r) => r.path === path).length,
  };
}

export const DEVICE_ID = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";

/** A fresh account record: these tokens, a known device id, restored. */
export function setAccount(fields: {
  accessToken?: string | null;
  refreshToken?: string | null;
  businessId?: string;
}): void {
  useAuthState.setState({
    accessToken: fields.accessToken ?? null,
    refreshToken: fields.refreshToken ?? null,
    user: fields.businessId ? { email: "owner@hall.test" } : null,
    business: fields.businessId ? { id: fields.businessId, name: "Hall" } : null,
    role: fields.businessId ? "owner" : null,
    permissions: [],
    deviceId: DEVICE_ID,
    hasHydrated: true,
  });
}

/** Everything module-level back to a first start. */
export function resetCloudModules(): void {
  resetSessionState();
  resetRefreshState();
  resetApiClient();
  localStorage.clear();
  vi.unstubAllGlobals();
}

/** Lets pending promise callbacks run (fake timers do not advance them). */
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
