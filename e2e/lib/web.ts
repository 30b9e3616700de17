// Serves the web build from a small static server on 127.0.0.1 and drives it in
// Debian's Chromium through playwright-core. The browser profile lives in a
// directory the test owns, so a reload, or a new browser on the same profile,
// keeps the origin-private file system (where the in-browser database lives).
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { extname, join, normalize, relative, sep } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { expect } from "vitest";
import { AUTH_STORAGE_KEY, accountRecordText, type AccountRecordOptions } from "./account-record.mjs";
import { makeTempDir, sourceDir } from "./proc";

export const WEB_BASE = "/billiard/";

/** The web build: CTest passes it, otherwise the default build's. */
export function webBuildDir(): string {
  return process.env.VELMOR_UI_WEB_DIST ?? join(sourceDir, "build", "ui-web");
}

const MEDIA_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".webmanifest": "application/manifest+json",
  ".wasm": "application/wasm",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

export function mediaType(path: string): string {
  return MEDIA_TYPES[extname(path).toLowerCase()] ?? "application/octet-stream";
}

export interface StaticServer {
  /** Origin, for example http://127.0.0.1:41234 */
  origin: string;
  /** The application's address: origin + base path. */
  appUrl: string;
  /** Extra in-memory pages the test adds (path → HTML), served with text/html. */
  pages: Map<string, string>;
  close(): Promise<void>;
}

/**
 * Serves `root` under `base` (the build's base path). No cross-origin isolation
 * headers: the database's OPFS storage does not need them, and the production
 * server does not send them either.
 */
export async function serveStatic({ root = webBuildDir(), base = WEB_BASE } = {}): Promise<StaticServer> {
  if (!existsSync(join(root, "index.html"))) {
    throw new Error(`No web build at ${root} (build it with: npx vite build --mode web)`);
  }
  const pages = new Map<string, string>();
  const handler = (req: IncomingMessage, res: ServerResponse) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const page = pages.get(path);
    if (page !== undefined) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      res.end(page);
      return;
    }
    // Like velmor-cloud: the service worker at the root, so it may control the origin.
    if (path === "/sw.js" && existsSync(join(root, "sw.js"))) {
      res.writeHead(200, { "Content-Type": mediaType("sw.js"), "Cache-Control": "no-cache" });
      createReadStream(join(root, "sw.js")).pipe(res);
      return;
    }
    if (path === base.slice(0, -1)) {
      res.writeHead(301, { Location: base });
      res.end();
      return;
    }
    if (!path.startsWith(base)) {
      res.writeHead(404).end("not found");
      return;
    }
    let file = normalize(join(root, path.slice(base.length)));
    const inside = relative(root, file);
    if (inside.startsWith("..") || inside.split(sep).includes("..")) {
      res.writeHead(403).end("forbidden");
      return;
    }
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
    if (!existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end("not found");
      return;
    }
    res.writeHead(200, {
      "Content-Type": mediaType(file),
      "Content-Length": statSync(file).size,
      "Cache-Control": "no-cache",
    });
    if (req.method === "HEAD") res.end();
    else createReadStream(file).pipe(res);
  };
  const server: Server = createServer(handler);
  await new Promise<void>((resolveListen, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolveListen());
  });
  const address = server.address();
  if (typeof address !== "object" || address === null) throw new Error("static server has no address");
  const origin = `http://127.0.0.1:${address.port}`;
  return {
    origin,
    appUrl: origin + base,
    pages,
    close: () =>
      new Promise<void>((resolveClose) => {
        server.closeAllConnections();
        server.close(() => resolveClose());
      }),
  };
}

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface WebBrowser {
  context: BrowserContext;
  page: Page;
  /** Console lines the pages wrote ("type: text"), for failure messages. */
  console: string[];
  close(): Promise<void>;
}

/** Starts headless Chromium on a persistent profile in `userDataDir`, with one page. */
export async function launchChromium(userDataDir: string): Promise<WebBrowser> {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.VELMOR_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const lines: string[] = [];
  const watch = (page: Page) => {
    page.on("console", (m) => lines.push(`${m.type()}: ${m.text()}`));
    page.on("pageerror", (e) => lines.push(`pageerror: ${e.message}`));
  };
  context.pages().forEach(watch);
  context.on("page", watch);
  const page = context.pages()[0] ?? (await context.newPage());
  return { context, page, console: lines, close: () => context.close() };
}

/** Waits until the database gate has opened or failed (it marks the document element) and says which. */
export async function waitForDatabase(page: Page, timeoutMs = 30000): Promise<"ready" | "failed"> {
  const handle = await page.waitForFunction(
    () => {
      const state = document.documentElement.getAttribute("data-velmor-db");
      return state === "ready" || state === "failed" ? state : undefined;
    },
    undefined,
    { timeout: timeoutMs },
  );
  return (await handle.jsonValue()) as "ready" | "failed";
}

export interface WebPage {
  server: StaticServer;
  browser: WebBrowser;
  /** Closes the browser and the server and removes the profile. */
  close(): Promise<void>;
}

/**
 * Serves the web build and opens Chromium on a fresh profile (named after `profilePrefix`) with one
 * page of `viewport` that reduces motion, so colours are judged as they stand and not halfway
 * through a dialog's fade-in.
 */
export async function openWebPage(
  profilePrefix: string,
  viewport: { width: number; height: number },
): Promise<WebPage> {
  const server = await serveStatic();
  const profile = makeTempDir(profilePrefix);
  let browser: WebBrowser | undefined;
  const close = async () => {
    try {
      await browser?.close();
      await server.close();
    } finally {
      profile.remove();
    }
  };
  try {
    browser = await launchChromium(profile.path);
    await browser.page.setViewportSize(viewport);
    await browser.page.emulateMedia({ reducedMotion: "reduce" });
    return { server, browser, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/** A stored sign-in: the key the web build keeps it under and the record's text. */
export interface StoredAccount {
  key: string;
  record: string;
}

/**
 * A held sign-in of the owner Aigerim with a refresh token no cloud knows: with the cloud
 * unreachable the session restore fails at once and the hall opens offline.
 */
export function offlineAccount(options: AccountRecordOptions): StoredAccount {
  return {
    key: AUTH_STORAGE_KEY,
    record: accountRecordText({
      refreshToken: "offline",
      user: { id: "u1", name: "Aigerim", email: "owner@example.test" },
      ...options,
    }),
  };
}

/**
 * Signs `account` in offline with the theme and language chosen, then loads the hall and waits for
 * it. With `stay`, a page already on the application is only reloaded.
 */
export async function openHallOffline(
  page: Page,
  appUrl: string,
  account: StoredAccount,
  look: { theme: string; locale: string },
  { stay = false } = {},
): Promise<void> {
  if (!stay || !page.url().startsWith(appUrl)) await page.goto(appUrl);
  await page.evaluate(
    ({ account, theme, locale }) => {
      localStorage.setItem(account.key, account.record);
      localStorage.setItem(
        "velmor-billiard-ui",
        JSON.stringify({ state: { theme, followSystemTheme: false, locale }, version: 0 }),
      );
      // The default cloud address is not listening here: the session restore fails at once and the hall opens offline.
      localStorage.setItem("velmor-billiard-server", "http://127.0.0.1:9/api/v1");
    },
    { account, theme: look.theme, locale: look.locale },
  );
  await page.reload();
  expect(await waitForDatabase(page)).toBe("ready");
  await page.waitForSelector('[data-testid="hall-page"]', { timeout: 30000 });
  // The web build's install offer is not part of the hall.
  await page.addStyleTag({ content: ".vb-install { display: none !important; }" });
}
