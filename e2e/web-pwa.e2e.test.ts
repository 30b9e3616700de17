// The installable web build in Debian's Chromium: the service worker registers for
// the whole site, the manifest says what the store listing needs, and with the
// server gone a reload still shows the application from the worker's cache.
import { createReadStream, existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join, normalize, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { makeTempDir, type TempDir } from "./lib/proc";
import { launchChromium, mediaType, waitForDatabase, WEB_BASE, webBuildDir, type WebBrowser } from "./lib/web";

const CACHE = "velmor-billiard-shell-v1";

/**
 * What velmor-cloud does with --web-root: the build under /billiard/, its worker at
 * /sw.js, and the API beside them on the same origin (here one route that counts
 * its calls, to show the worker never answers it from the cache).
 */
async function serveLikeTheCloud(root: string, port = 0) {
  let apiCalls = 0;
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (path === "/api/v1/health") {
      apiCalls += 1;
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ status: "ok", n: apiCalls }));
      return;
    }
    let file: string | undefined;
    if (path === "/sw.js") file = join(root, "sw.js");
    else if (path.startsWith(WEB_BASE)) file = normalize(join(root, path.slice(WEB_BASE.length) || "index.html"));
    if (!file || relative(root, file).startsWith("..") || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end("not found");
      return;
    }
    const headers: Record<string, string> = { "Content-Type": mediaType(file), "Cache-Control": "no-cache" };
    if (path === "/sw.js") headers["Service-Worker-Allowed"] = "/";
    res.writeHead(200, headers);
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((resolve) => server.listen(port, "127.0.0.1", resolve));
  const address = server.address();
  if (typeof address !== "object" || address === null) throw new Error("no address");
  return {
    port: address.port,
    origin: `http://127.0.0.1:${address.port}`,
    apiCalls: () => apiCalls,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

let profile: TempDir;
let browser: WebBrowser;
let server: Awaited<ReturnType<typeof serveLikeTheCloud>>;

beforeAll(async () => {
  profile = makeTempDir("velmor-pwa-");
  server = await serveLikeTheCloud(webBuildDir());
  browser = await launchChromium(profile.path);
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  profile?.remove();
});

const appName = () =>
  browser.page.waitForFunction(() => document.body.innerText.includes("Velmor"), undefined, { timeout: 30000 });

describe("web build", () => {
  it("registers the service worker from the site root with scope /", async () => {
    const { page } = browser;
    await page.goto(server.origin + WEB_BASE);
    await appName();
    const registration = await page.evaluate(async () => {
      const r = await navigator.serviceWorker.ready;
      return { scope: r.scope, script: r.active?.scriptURL ?? "" };
    });
    expect(registration.scope).toBe(`${server.origin}/`);
    expect(registration.script).toBe(`${server.origin}/sw.js?base=%2Fbilliard%2F`);
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, undefined, { timeout: 15000 });
    expect(browser.console.filter((l) => l.includes("[pwa]"))).toEqual([]);
  });

  it("links a manifest with the listing's fields, and the page carries title and theme colour", async () => {
    const { page } = browser;
    expect(await page.title()).toBe("Velmor Billiard");
    expect(await page.getAttribute('meta[name="theme-color"]', "content")).toBe("#3b6ff0");
    const href = await page.evaluate(() => (document.querySelector('link[rel="manifest"]') as HTMLLinkElement).href);
    expect(href).toBe(`${server.origin}/billiard/manifest.webmanifest`);
    const manifest = JSON.parse(readFileSync(join(webBuildDir(), "manifest.webmanifest"), "utf8"));
    expect(await page.evaluate(async (url) => (await fetch(url)).json(), href)).toEqual(manifest);
    expect(manifest).toMatchObject({
      name: "Velmor Billiard",
      short_name: "Billiard",
      description: "Velmor Billiard — tables, timers, tariffs and reservations for your billiard hall.",
      start_url: "/billiard/",
      scope: "/billiard/",
      display: "standalone",
      orientation: "any",
      background_color: "#ffffff",
      theme_color: "#3b6ff0",
    });
    const sizes = (manifest.icons as Array<{ sizes: string; src: string }>).map((i) => i.sizes);
    expect(sizes).toEqual(expect.arrayContaining(["192x192", "512x512", "any"]));
    for (const icon of manifest.icons as Array<{ src: string }>) {
      expect(await page.evaluate(async (src) => (await fetch(src)).status, icon.src), icon.src).toBe(200);
    }
  });

  it("keeps one cache with the shell, and never the cloud API", async () => {
    const { page } = browser;
    const first = await page.evaluate(async () => (await (await fetch("/api/v1/health")).json()) as { n: number });
    const second = await page.evaluate(async () => (await (await fetch("/api/v1/health")).json()) as { n: number });
    expect(second.n).toBe(first.n + 1);
    const cached = await page.evaluate(async () => {
      const names = await caches.keys();
      const urls: string[] = [];
      for (const name of names)
        for (const req of await (await caches.open(name)).keys()) urls.push(new URL(req.url).pathname);
      return { names, urls };
    });
    expect(cached.names).toEqual([CACHE]);
    expect(cached.urls).toEqual(
      expect.arrayContaining(["/billiard/", "/billiard/index.html", "/billiard/manifest.webmanifest"]),
    );
    expect(cached.urls.filter((u) => u.startsWith("/api/"))).toEqual([]);
  });

  it("shows the application from the cache after the server has stopped", async () => {
    const { page } = browser;
    // A load under the worker's control puts the scripts, styles and the database engine in its
    // cache; the worker stores each answer a moment after passing it on, so wait for all of them.
    await page.reload();
    await appName();
    expect(await waitForDatabase(page)).toBe("ready");
    await page.waitForFunction(
      async (cache) => {
        const urls = new Set((await (await caches.open(cache)).keys()).map((k) => k.url));
        const loaded = performance
          .getEntriesByType("resource")
          .map((e) => e.name)
          .filter((u) => new URL(u).pathname.startsWith("/billiard/assets/"));
        const engine = [...urls].some((u) => u.endsWith(".wasm"));
        return engine && loaded.length > 0 && loaded.every((u) => urls.has(u));
      },
      CACHE,
      { timeout: 15000, polling: 200 },
    );
    await server.close();
    await page.reload();
    await appName();
    // The in-browser database starts from cached files too.
    expect(await waitForDatabase(page)).toBe("ready");
    const text = await page.evaluate(() => document.body.innerText);
    expect(text).toContain("Velmor");
    expect(text).not.toContain("not found");
  });
});
