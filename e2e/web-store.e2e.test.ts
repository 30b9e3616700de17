// The web build in Chromium: the database gate opens on OPFS storage, and what
// is written there is still there after a reload and after a browser restart.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { join } from "node:path";
import { artifactsDir, makeTempDir, type TempDir } from "./lib/proc";
import { launchChromium, serveStatic, waitForDatabase, type StaticServer, type WebBrowser } from "./lib/web";
import { openProbe } from "./lib/web-probe";
import { MIGRATIONS } from "../ui/store/migrations";

let server: StaticServer;
let profile: TempDir;
let browser: WebBrowser | undefined;

beforeAll(async () => {
  server = await serveStatic();
  profile = makeTempDir("velmor-chromium-");
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  profile?.remove();
});

async function openApp(b: WebBrowser): Promise<void> {
  await b.page.goto(server.appUrl);
  const state = await waitForDatabase(b.page).catch((error: unknown) => {
    throw new Error(`${String(error)}\n--- console ---\n${b.console.join("\n")}`);
  });
  const text = await b.page.locator("body").innerText();
  expect(state, `${text}\n--- console ---\n${b.console.join("\n")}`).toBe("ready");
  expect(text).not.toContain("Local database failed to start");
}

describe("web build on OPFS", () => {
  it("opens the gate, migrates to the current version and keeps a row across a reload and a browser restart", async () => {
    browser = await launchChromium(profile.path);
    await openApp(browser);
    // The worker reports OPFS storage; the app has already run the migrations on it.
    let db = await openProbe(browser.page, server);
    expect(await db.select("SELECT version FROM schema_version")).toEqual(
      MIGRATIONS.map((m) => ({ version: m.version })),
    );
    const now = "2025-01-31T18:05:09.120Z";
    const tableId = "8c0f3a8e-4c1b-4f7e-9a51-0d7a2b7c9e11";
    const insertTable =
      "INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";
    await db.execute(insertTable, [tableId, "biz", "Table 1", now, now]);

    // Batches on this storage: under savepoints the failing statements alone are undone (the
    // foreign key holds as on the desktop); an atomic batch that fails leaves nothing.
    const insertSession =
      "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)";
    expect(
      await db.batch(
        [
          { query: "UPDATE billiard_tables SET sort_order = ? WHERE id = ?", values: [3, tableId] },
          { query: insertTable, values: [tableId, "biz", "Again", now, now] },
          { query: insertSession, values: ["s1", "biz", "no-such-table", now, now, now] },
          { query: "SELECT name, sort_order FROM billiard_tables", values: [] },
        ],
        "savepoints",
      ),
    ).toEqual([
      { ok: true, rowsAffected: 1, lastInsertId: 1, rows: [] },
      { ok: false, error: "UNIQUE constraint failed: billiard_tables.id" },
      { ok: false, error: "FOREIGN KEY constraint failed" },
      { ok: true, rowsAffected: 0, lastInsertId: 1, rows: [{ name: "Table 1", sort_order: 3 }] },
    ]);
    await expect(
      db.batch([
        { query: insertSession, values: ["s2", "biz", tableId, now, now, now] },
        { query: insertTable, values: [tableId, "biz", "Again", now, now] },
      ]),
    ).rejects.toThrow("UNIQUE constraint failed: billiard_tables.id");
    expect(await db.select("SELECT count(*) AS n FROM billiard_sessions")).toEqual([{ n: 0 }]);

    // A reload of the application: the gate opens on the same storage again.
    await openApp(browser);
    await browser.page.reload();
    expect(await waitForDatabase(browser.page)).toBe("ready");

    db = await openProbe(browser.page, server);
    expect(await db.select("SELECT name, status, light_is_on, sort_order FROM billiard_tables")).toEqual([
      { name: "Table 1", status: "idle", light_is_on: 0, sort_order: 3 },
    ]);

    // A new browser on the same profile.
    await browser.close();
    browser = await launchChromium(profile.path);
    await openApp(browser);
    db = await openProbe(browser.page, server);
    expect(await db.select("SELECT count(*) AS n FROM billiard_tables")).toEqual([{ n: 1 }]);
    expect(await db.select("SELECT version FROM schema_version")).toEqual(
      MIGRATIONS.map((m) => ({ version: m.version })),
    );
  });

  it("shows only the start failure when SQLite cannot load in the worker", async () => {
    const other = makeTempDir("velmor-chromium-");
    const b = await launchChromium(other.path);
    try {
      await b.context.route("**/*.wasm", (route) => route.abort());
      await b.page.goto(server.appUrl);
      expect(await waitForDatabase(b.page)).toBe("failed");
      await b.page.getByText("Local database failed to start: ").waitFor();
      const text = (await b.page.locator("#root").innerText()).trim();
      expect(text).toMatch(/^Local database failed to start: \S/);
      await b.page.screenshot({ path: join(artifactsDir(), "web-start-failure.png") });
    } finally {
      await b.close();
      other.remove();
    }
  });
});
