// Where the cloud API lives. The web build is served by velmor-cloud itself, so
// its API sits beside it on the same origin; the desktop build names its default
// at build time (the run build points at the local velmor-cloud). A text stored
// under "velmor-billiard-server" replaces either whole: the sign-in screen's
// "Server" field writes it, for a device that reaches its cloud elsewhere.

export const SERVER_STORAGE_KEY = "velmor-billiard-server";

/**
 * `text` as a base URL of the API (blanks and trailing "/" removed), or undefined
 * when it is not an http or https address the client can send requests under: a
 * query or fragment would end up in the middle of every request's address, and
 * browsers refuse to fetch an address with a user name or password in it.
 */
export function parseServerAddress(text: string): string | undefined {
  const value = text.trim().replace(/\/+$/, "");
  if (value === "") return undefined;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return undefined;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return undefined;
  if (url.hostname === "" || url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "") {
    return undefined;
  }
  // The URL parser would accept "http:host" or "http:/host"; an address typed by hand must say "//".
  if (!/^https?:\/\/[^/]/i.test(value)) return undefined;
  return value;
}

/** The base URL used when none is stored: the page's own origin in the web build, the build setting on the desktop. */
export function defaultBaseUrl(
  webBuild: boolean = __VELMOR_WEB_BUILD__,
  origin: string | undefined = globalThis.location?.origin,
): string {
  if (webBuild && origin && /^https?:/.test(origin)) return `${origin}/api/v1`;
  return __VELMOR_DEFAULT_API_URL__.replace(/\/+$/, "");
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
 * Stores the server address typed into the field: an empty text returns the
 * device to the default. Returns false, storing nothing, for a text that is not
 * an http or https address.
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
  const value = parseServerAddress(text);
  if (value === undefined) return false;
  globalThis.localStorage?.setItem(SERVER_STORAGE_KEY, value);
  return true;
}

/** The current base URL of the cloud API, without a trailing "/". */
export function readBaseUrl(): string {
  // A stored text that is no usable address (written by hand or by an older version) is passed over.
  return parseServerAddress(storedServerText()) ?? defaultBaseUrl();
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
