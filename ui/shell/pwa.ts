import { isDesktopHost } from "../invoke";

// Web build only: the service worker that keeps the shell available offline. The
// site serves it at its root so that it may control the whole origin; it is told
// the folder the application lives in, because that is not where it is served.

export const SERVICE_WORKER_URL = "/sw.js";

export function serviceWorkerUrl(appBase: string = import.meta.env.BASE_URL): string {
  return `${SERVICE_WORKER_URL}?base=${encodeURIComponent(appBase)}`;
}

/**
 * The manifest and icons of the installable web build. They are added from here
 * rather than written in the page because the desktop build ships neither.
 */
export function addWebAppLinks(doc: Document = document, appBase: string = import.meta.env.BASE_URL): void {
  if (doc.querySelector('link[rel="manifest"]')) return;
  const links: Array<[rel: string, href: string, extra?: Record<string, string>]> = [
    ["manifest", "manifest.webmanifest"],
    ["icon", "icon.svg", { type: "image/svg+xml" }],
    ["icon", "icon-192.png", { type: "image/png", sizes: "192x192" }],
    ["apple-touch-icon", "icon-192.png"],
  ];
  for (const [rel, href, extra] of links) {
    const link = doc.createElement("link");
    link.rel = rel;
    link.href = appBase + href;
    for (const [k, v] of Object.entries(extra ?? {})) link.setAttribute(k, v);
    doc.head.append(link);
  }
}

/** Registers the worker after the page has loaded; never inside the desktop host. */
export function registerServiceWorker(): void {
  if (isDesktopHost() || typeof navigator === "undefined" || !("serviceWorker" in navigator)) return;
  const register = () => {
    navigator.serviceWorker.register(serviceWorkerUrl(), { scope: "/" }).catch((error: unknown) => {
      console.warn("[pwa] service worker registration failed:", error);
    });
  };
  if (document.readyState === "complete") register();
  else window.addEventListener("load", register, { once: true });
}
