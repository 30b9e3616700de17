// Where the cloud API lives. The build names a default (the run build points at
// the local velmor-cloud); a text stored under "velmor-billiard-server" replaces
// it whole. No screen sets that key: it is for support and for pointing a device
// at another deployment.

export const SERVER_STORAGE_KEY = "velmor-billiard-server";

function storedServer(): string | undefined {
  try {
    const value = globalThis.localStorage?.getItem(SERVER_STORAGE_KEY);
    return typeof value === "string" && value.trim() !== "" ? value.trim() : undefined;
  } catch {
    // Storage can be refused (private modes, sandboxed frames); the default still works.
    return undefined;
  }
}

/** The current base URL of the cloud API, without a trailing "/". */
export function readBaseUrl(): string {
  return (storedServer() ?? __VELMOR_DEFAULT_API_URL__).replace(/\/+$/, "");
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
