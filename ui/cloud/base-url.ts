// Where the cloud API lives. The web build is served by velmor-cloud itself, so
// its API sits beside it on the same origin; the desktop build takes the
// machine's setting handed in by the host (the installer's server file or
// VELMOR_API_URL), else the address named at build time. A text stored under
// "velmor-billiard-server" replaces any of them: the sign-in screen's "Server"
// field writes it, for a device that reaches its cloud elsewhere.
import { fetchJson, isRecord } from "./http";

export const SERVER_STORAGE_KEY = "velmor-billiard-server";

/** Where the API's routes sit under a server's root. */
const API_PATH = "/api/v1";

/** How long the health route of one candidate address may take to answer. */
export const HEALTH_TIMEOUT_MS = 5000;

declare global {
  /** The machine-wide server address, set by the desktop host before the page's scripts run. */
  var __VELMOR_INSTALLED_SERVER__: unknown;
}

/**
 * A name that is plainly on the hall's own network: an IP literal, "localhost", or a
 * name without a dot. Typed without a scheme, such a server is reached over plain
 * http first; anything else over https first.
 */
function isLocalName(hostname: string): boolean {
  return (
    hostname.startsWith("[") ||
    /^\d{1,3}(\.\d{1,3}){3}$/.test(hostname) ||
    hostname === "localhost" ||
    !hostname.includes(".")
  );
}

/** `text` as an http or https URL a request may be sent under, or undefined. */
function readUrl(text: string): URL | undefined {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return undefined;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return undefined;
  if (url.hostname === "" || url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "")
    return undefined;
  // An empty query or fragment ("…/v1?") leaves no trace in the URL but would in every request.
  if (/[?#]/.test(text)) return undefined;
  return url;
}

/** Scheme, host and a port that is not the scheme's default, in lower case, then the path without trailing "/". */
function baseOf(url: URL): string {
  return `${url.protocol}//${url.host}${url.pathname.replace(/\/+$/, "")}`;
}

/**
 * Every base URL of the API that `text`, typed by a person, may mean, the most
 * likely first: "cloud.example.com", "192.168.1.20:8787", "[::1]:8787" or a bare
 * "::1", with or without "http://" or "https://", with or without "/api/v1", with
 * trailing slashes. [] when the text cannot name an http or https server the
 * client may send requests under: another scheme, a user name or password
 * (browsers refuse to fetch those), a query or fragment (it would end up in the
 * middle of every request's address), blanks inside.
 */
export function serverCandidates(text: string): string[] {
  let rest = text.trim().replace(/\/+$/, "");
  if (rest === "" || /\s/.test(rest)) return [];
  let schemes: string[];
  const typed = /^([a-z][a-z0-9+.-]*):\/\//i.exec(rest);
  if (typed) {
    schemes = [typed[1]!.toLowerCase()];
    rest = rest.slice(typed[0].length);
  } else {
    // A bare IPv6 address gets its brackets; otherwise a colon may only start a port
    // ("http:host" or "javascript:…" is no address typed by hand).
    const bare = /^([0-9a-f:.]+)(\/.*)?$/i.exec(rest);
    if (bare && (bare[1]!.match(/:/g) ?? []).length >= 2) rest = `[${bare[1]}]${bare[2] ?? ""}`;
    else if (/^[^/[]*:(?!\d+(\/|$))/.test(rest)) return [];
    schemes = ["https", "http"];
  }
  if (rest === "" || rest.startsWith("/")) return [];
  const readings = schemes.map((s) => readUrl(`${s}://${rest}`));
  if (readings.some((u) => u === undefined)) return [];
  const urls = readings as URL[];
  // Without a scheme, a server plainly on the hall's own network is asked over plain http first.
  if (!typed && isLocalName(urls[0]!.hostname)) urls.reverse();
  const out: string[] = [];
  for (const url of urls) {
    const base = baseOf(url);
    if (base.toLowerCase().endsWith(API_PATH)) out.push(base);
    else out.push(base + API_PATH, base);
  }
  return out;
}

/**
 * The base URL a text names when nothing is asked of the network: its most likely
 * reading. Undefined when it names no usable server (see serverCandidates).
 */
export function parseServerAddress(text: string): string | undefined {
  return serverCandidates(text)[0];
}

/**
 * A complete base URL ("http://…" or "https://…" and its path) in its normal form,
 * taken as it stands: a stored address was found under exactly this path.
 */
export function normaliseBaseUrl(text: string): string | undefined {
  const value = text.trim();
  if (!/^https?:\/\/[^/\s]/i.test(value) || /\s/.test(value)) return undefined;
  const url = readUrl(value);
  return url ? baseOf(url) : undefined;
}

/** What looking for a cloud under a typed address came to. */
export type ServerLookup = { kind: "found"; baseUrl: string } | { kind: "invalid" } | { kind: "none" };

/** Whether a velmor-cloud answers its health route under `baseUrl`. */
async function answersHealth(baseUrl: string, timeoutMs: number): Promise<boolean> {
  try {
    const body = await fetchJson(`${baseUrl}/health`, { method: "GET", timeoutMs });
    return isRecord(body) && body.status === "ok";
  } catch {
    return false;
  }
}

/**
 * Finds the cloud a typed address means: asks the health route of every reading
 * of it at once and takes the most likely one that answers as velmor-cloud does.
 */
export async function findServer(text: string, timeoutMs: number = HEALTH_TIMEOUT_MS): Promise<ServerLookup> {
  const candidates = serverCandidates(text);
  if (candidates.length === 0) return { kind: "invalid" };
  const answers = await Promise.all(candidates.map((c) => answersHealth(c, timeoutMs)));
  const found = candidates.find((_, i) => answers[i]);
  return found === undefined ? { kind: "none" } : { kind: "found", baseUrl: found };
}

/** The machine's server address handed in by the desktop host, read like a typed one. */
export function installedBaseUrl(): string | undefined {
  const value = globalThis.__VELMOR_INSTALLED_SERVER__;
  return typeof value === "string" ? parseServerAddress(value) : undefined;
}

/**
 * The base URL used when none is stored: the page's own origin in the web build;
 * on the desktop the machine's setting, else the build setting.
 */
export function defaultBaseUrl(
  webBuild: boolean = __VELMOR_WEB_BUILD__,
  origin: string | undefined = globalThis.location?.origin,
): string {
  if (webBuild && origin && /^https?:/.test(origin)) return `${origin}${API_PATH}`;
  return installedBaseUrl() ?? __VELMOR_DEFAULT_API_URL__.replace(/\/+$/, "");
}

/** The stored server address as typed into the field; "" when none is stored. */
export function storedServerText(): string {
  try {
    return globalThis.localStorage?.getItem(SERVER_STORAGE_KEY)?.trim() ?? "";
  } catch {
    // Storage can be refused (private modes, sandboxed frames); the default still works.
    return "";
  }
}

/**
 * Stores the base URL the "Server" field was found to mean (see findServer): an
 * empty text returns the device to the default. Returns false, storing nothing,
 * for a text that is no complete http or https base URL.
 */
export function saveServerAddress(text: string): boolean {
  if (text.trim() === "") {
    try {
      globalThis.localStorage?.removeItem(SERVER_STORAGE_KEY);
    } catch {
      // nothing can have been stored either
    }
    return true;
  }
  const value = normaliseBaseUrl(text);
  if (value === undefined) return false;
  globalThis.localStorage?.setItem(SERVER_STORAGE_KEY, value);
  return true;
}

/** The current base URL of the cloud API, without a trailing "/". */
export function readBaseUrl(): string {
  // A stored text that is no usable address (written by hand or by an older version) is passed over.
  return normaliseBaseUrl(storedServerText()) ?? defaultBaseUrl();
}

/** `path` (beginning with "/") under `baseUrl`, with the query's defined values appended. */
export function apiUrl(
  baseUrl: string,
  path: string,
  query?: Readonly<Record<string, string | number | undefined>>,
): string {
  let url = baseUrl + (path.startsWith("/") ? path : `/${path}`);
  if (query) {
    const params = new URLSearchParams();
    for (const [name, value] of Object.entries(query)) if (value !== undefined) params.append(name, String(value));
    const text = params.toString();
    if (text) url += (url.includes("?") ? "&" : "?") + text;
  }
  return url;
}
