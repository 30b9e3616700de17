// The real desktop program under Xvfb, driven through WebKitWebDriver: the
// database gate, the host channel as the page sees it, the link opener, and
// what survives a restart.
import Database from "better-sqlite3";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DesktopHarness, installUrlRecorder, type DesktopApp } from "./lib/desktop";
import { waitUntil } from "./lib/proc";
import { MIGRATIONS } from "../ui/store/migrations";

/** Every schema version the program brings a new database to. */
const SCHEMA_VERSIONS = MIGRATIONS.map((m) => m.version);

const DB = "sqlite:velmor.db";
const NOW = "2025-01-31T18:05:09.120Z";
const TABLE_ID = "5d0c6a3e-1f2b-4c9a-8e7d-3b2a1c0d9e8f";
const SETTINGS = { state: { theme: "dark", followSystemTheme: false, locale: "ar" }, version: 0 };

let harness: DesktopHarness;
let recorderDir: string;
let openedLog: string;
let plainServer: Server;
let plainUrl: string;

beforeAll(async () => {
  harness = await DesktopHarness.start();
  recorderDir = harness.scratchDir("bin");
  openedLog = join(harness.scratchDir("opened"), "urls.txt");
  installUrlRecorder(recorderDir, openedLog);
  // A page outside the application for a plain link to navigate to.
  plainServer = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>Elsewhere</title><p>plain link target</p>");
  });
  await new Promise<void>((r) => plainServer.listen(0, "127.0.0.1", () => r()));
  const address = plainServer.address();
  plainUrl = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}/elsewhere`;
});

afterAll(async () => {
  await harness?.stop();
  await new Promise((r) => (plainServer ? plainServer.close(r) : r(undefined)));
});

const opened = () => (existsSync(openedLog) ? readFileSync(openedLog, "utf8").split("\n").filter(Boolean) : []);

async function startReady(extra: Parameters<DesktopHarness["launch"]>[0] = {}): Promise<DesktopApp> {
  const app = await harness.launch({ extraPath: [recorderDir], ...extra });
  const state = await app.waitForDatabase(60000);
  if (state !== "ready") {
    await app.screenshot("desktop-gate-not-ready");
    throw new Error(`the database gate did not open: ${await app.bodyText()}\n${app.log()}`);
  }
  return app;
}

// What a document can reach of the host channel: the page entry, the channel world's handler, and
// the answer to a call forged as the channel's own DOM event.
const CHANNEL_PROBE = `
  const done = arguments[arguments.length - 1];
  const seen = [];
  document.addEventListener("velmor-host-reply", (e) => seen.push(String(e.detail)));
  document.dispatchEvent(new CustomEvent("velmor-host-call", {
    detail: '987654321 {"cmd":"plugin:sql|select","args":{"db":"sqlite:velmor.db","query":"SELECT 42 AS n","values":[]}}',
  }));
  const handlers = window.webkit && window.webkit.messageHandlers;
  setTimeout(() => done({ host: typeof window.__VELMOR_HOST__, handler: typeof (handlers && handlers.velmor), seen }), 1000);
`;
const NO_CHANNEL = { host: "undefined", handler: "undefined", seen: [] };

async function probeChannel(app: DesktopApp): Promise<unknown> {
  return app.driver.executeAsyncScript(CHANNEL_PROBE);
}

function readDatabase<T>(file: string, read: (db: Database.Database) => T): T {
  const db = new Database(file, { readonly: true, fileMustExist: true });
  try {
    return read(db);
  } finally {
    db.close();
  }
}

describe("velmor-billiard", () => {
  it("opens the gate on a new database, answers through the host channel, and hands out only web links", async () => {
    const app = await startReady();
    await app.screenshot("desktop-first-start");
    expect(await app.bodyText()).not.toContain("Local database failed to start");

    // The host channel as the page sees it.
    expect(await app.invoke("plugin:sql|load", { db: DB })).toBe(DB);
    const unknown = await app.invokeOutcome("billiard_no_such_command", {});
    expect(unknown).toEqual({ ok: false, error: "Command billiard_no_such_command not found" });

    await app.invoke("plugin:sql|execute", {
      db: DB,
      query: "INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      values: [TABLE_ID, "biz", "Table 1", NOW, NOW],
    });
    await app.invoke("plugin:sql|execute", {
      db: DB,
      query:
        "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      values: ["0b6f2c1e-9a8d-4e7f-b6c5-d4e3f2a1b0c9", "biz", TABLE_ID, NOW, 0, NOW, NOW],
    });
    const fk = await app.invokeOutcome("plugin:sql|execute", {
      db: DB,
      query: "DELETE FROM billiard_tables WHERE id = ?",
      values: [TABLE_ID],
    });
    expect(fk.ok).toBe(false);
    expect(fk.ok ? "" : fk.error).toContain("FOREIGN KEY constraint failed");

    // Bad input answers with a text and leaves the channel working.
    const bad: [string, Record<string, unknown>][] = [
      ["plugin:sql|execute", { db: 5, query: "SELECT 1", values: [] }],
      ["plugin:sql|select", { db: DB, values: [] }],
      ["plugin:sql|select", { db: DB, query: "", values: [] }],
      ["plugin:sql|select", { db: DB, query: "SELECT ?, ?", values: [1, 2, 3] }],
      ["plugin:sql|select", { db: "sqlite:never-loaded.db", query: "SELECT 1", values: [] }],
    ];
    for (const [cmd, args] of bad) {
      const outcome = await app.invokeOutcome(cmd, args);
      expect(outcome.ok, `${cmd} ${JSON.stringify(args)}`).toBe(false);
      expect(outcome.ok ? "" : outcome.error.length).toBeGreaterThan(0);
    }
    expect(
      await app.invoke("plugin:sql|select", {
        db: DB,
        query: "SELECT count(*) AS n FROM billiard_sessions",
        values: [],
      }),
    ).toEqual([{ n: 1 }]);

    // The channel answers the application's own top document, and nothing else: not a frame of
    // the application's origin, not a frame of another one.
    expect(await probeChannel(app)).toEqual({ host: "object", handler: "undefined", seen: ['987654321:[{"n":42}]'] });
    await app.script(
      `
      for (const [id, src] of arguments[0]) {
        const frame = document.createElement("iframe");
        frame.id = id; frame.src = src;
        document.body.appendChild(frame);
      }`,
      [
        ["e2e-frame-own", "velmor://app/"],
        ["e2e-frame-other", plainUrl],
      ],
    );
    for (const id of ["e2e-frame-own", "e2e-frame-other"]) {
      await app.driver.switchTo().frame(await app.driver.findElement(By.id(id)));
      await waitUntil(async () => (await app.script("return document.readyState")) === "complete", {
        timeoutMs: 15000,
        what: `frame ${id} to load`,
      });
      expect(await probeChannel(app), id).toEqual(NO_CHANNEL);
      await app.driver.switchTo().defaultContent();
    }
    await app.script("for (const f of document.querySelectorAll('iframe[id^=\"e2e-frame\"]')) f.remove();");

    // Settings the interface persists, for the restart below.
    await app.script("localStorage.setItem('velmor-billiard-ui', arguments[0]);", JSON.stringify(SETTINGS));

    // Links: only http(s), mailto and tel addresses reach the desktop's handler.
    const refused = await app.invokeOutcome("plugin:opener|open_url", { url: "file:///etc/passwd" });
    expect(refused.ok).toBe(false);
    await app.script(
      `
      for (const [id, href, target] of arguments[0]) {
        const a = document.createElement("a");
        a.id = id; a.href = href; a.textContent = id;
        if (target) a.target = target;
        a.style.cssText = "position:fixed;left:10px;z-index:99999;display:block;padding:4px;background:#fff";
        a.style.top = (10 + 30 * document.querySelectorAll("a[id^='e2e-']").length) + "px";
        document.body.appendChild(a);
      }`,
      [
        ["e2e-file", "file:///etc/passwd", "_blank"],
        ["e2e-js", "javascript:document.title='hijacked'", "_blank"],
        ["e2e-web", "https://example.com/velmor-e2e?x=1", "_blank"],
        ["e2e-plain", plainUrl, ""],
      ],
    );
    const startUrl = await app.driver.getCurrentUrl();
    for (const id of ["e2e-file", "e2e-js", "e2e-web"]) await app.driver.findElement(By.id(id)).click();
    await waitUntil(() => opened().length > 0, { timeoutMs: 15000, what: "the URL handler to be called" });
    await new Promise((r) => setTimeout(r, 500));
    expect(opened()).toEqual(["https://example.com/velmor-e2e?x=1"]);
    expect(await app.driver.getCurrentUrl()).toBe(startUrl);
    expect((await app.driver.getAllWindowHandles()).length).toBe(1);
    expect(await app.script("return document.title")).not.toBe("hijacked");

    await app.driver.findElement(By.id("e2e-plain")).click();
    await app.waitForText("plain link target");
    expect(await app.driver.getCurrentUrl()).toBe(plainUrl);
    // A page that is not the application's never sees the host channel, and the document the window
    // navigated away to gets no answer.
    expect(await probeChannel(app)).toEqual(NO_CHANNEL);
    expect(opened()).toEqual(["https://example.com/velmor-e2e?x=1"]);
    await harness.quit(app);

    readDatabase(harness.xdg.databaseFile, (db) => {
      expect(db.prepare("SELECT version FROM schema_version").pluck().all()).toEqual(SCHEMA_VERSIONS);
      expect(db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").pluck().all()).toEqual([
        "audit_log",
        "bar_products",
        "bar_stock_movements",
        "bar_tab_lines",
        "bar_tabs",
        "billiard_reservations",
        "billiard_sessions",
        "billiard_tables",
        "billiard_tariffs",
        "finance_transactions",
        "schema_version",
        "shifts",
        "sqlite_sequence",
        "sync_deferred",
        "sync_meta",
        "sync_outbox",
      ]);
      expect(
        db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'").pluck().get(),
      ).toBe(20);
    });
  });

  it("keeps the data and the interface settings across a restart", async () => {
    const app = await startReady();
    expect(await app.script("return localStorage.getItem('velmor-billiard-ui')")).toBe(JSON.stringify(SETTINGS));
    expect(await app.script("return [document.documentElement.lang, document.documentElement.dir]")).toEqual([
      "ar",
      "rtl",
    ]);
    expect(await app.invoke("plugin:sql|load", { db: DB })).toBe(DB);
    expect(
      await app.invoke("plugin:sql|select", {
        db: DB,
        query: "SELECT id, name, status FROM billiard_tables",
        values: [],
      }),
    ).toEqual([{ id: TABLE_ID, name: "Table 1", status: "idle" }]);
    await app.screenshot("desktop-second-start");
    await harness.quit(app);
    readDatabase(harness.xdg.databaseFile, (db) => {
      expect(db.prepare("SELECT version FROM schema_version").pluck().all()).toEqual(SCHEMA_VERSIONS);
    });
  });

  it("shows only the start failure when the configuration directory cannot be made", async () => {
    const blocker = join(harness.scratchDir("blocked"), "regular-file");
    writeFileSync(blocker, "not a directory\n");
    const app = await harness.launch({ env: { XDG_CONFIG_HOME: join(blocker, "config") } });
    expect(await app.waitForDatabase(60000)).toBe("failed");
    await app.waitForText("Local database failed to start: ");
    const load = await app.invokeOutcome("plugin:sql|load", { db: DB });
    expect(load.ok).toBe(false);
    const message = load.ok ? "" : load.error;
    expect(message.length).toBeGreaterThan(0);
    expect((await app.bodyText()).trim()).toBe(`Local database failed to start: ${message}`);
    await app.screenshot("desktop-start-failure");
    await harness.quit(app);
  });
});
