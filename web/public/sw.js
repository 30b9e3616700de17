/* global self, caches */
// Keeps the application shell available offline. Served from the site's root so
// that it may control the whole origin; the page passes the folder the application
// lives in as ?base=, otherwise the folder the worker is served from is used.
// Only the application's own files under that folder are handled: the cloud API
// (/api/, /socket.io/, anything carrying credentials) always goes to the network.

const CACHE_NAME = "velmor-billiard-shell-v1";

function basePath() {
  const here = new URL(self.location.href);
  const given = here.searchParams.get("base");
  if (given && given.startsWith("/") && !given.startsWith("//")) {
    return given.endsWith("/") ? given : `${given}/`;
  }
  return new URL("./", here).pathname;
}

const BASE = basePath();
const SHELL = [BASE, `${BASE}index.html`, `${BASE}manifest.webmanifest`];

self.addEventListener("install", (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(CACHE_NAME);
      // One missing file must not leave the worker uninstalled.
      await Promise.all(SHELL.map((path) => cache.add(path).catch(() => undefined)));
      await self.skipWaiting();
    })(),
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    (async () => {
      const names = await caches.keys();
      await Promise.all(names.filter((n) => n !== CACHE_NAME).map((n) => caches.delete(n)));
      await self.clients.claim();
    })(),
  );
});

function handled(request) {
  if (request.method !== "GET") return false;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return false;
  if (!url.pathname.startsWith(BASE)) return false;
  if (url.pathname.startsWith("/api/") || url.pathname.startsWith("/socket.io/")) return false;
  if (request.headers.has("Authorization")) return false;
  return true;
}

async function navigation(request) {
  try {
    return await fetch(request);
  } catch (error) {
    const cache = await caches.open(CACHE_NAME);
    const fallback = (await cache.match(`${BASE}index.html`)) ?? (await cache.match(BASE));
    if (fallback) return fallback;
    throw error;
  }
}

async function staleWhileRevalidate(event) {
  const cache = await caches.open(CACHE_NAME);
  const cached = await cache.match(event.request);
  const fresh = fetch(event.request).then(async (response) => {
    if (response.status === 200) await cache.put(event.request, response.clone());
    return response;
  });
  if (cached) {
    // Refresh in the background; a failed refresh keeps the cached copy.
    event.waitUntil(fresh.catch(() => undefined));
    return cached;
  }
  try {
    return await fresh;
  } catch (error) {
    const late = await cache.match(event.request);
    if (late) return late;
    throw error;
  }
}

self.addEventListener("fetch", (event) => {
  if (!handled(event.request)) return;
  event.respondWith(event.request.mode === "navigate" ? navigation(event.request) : staleWhileRevalidate(event));
});
