// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useSqliteStore } from "./testing/sqlite-store";
import { resetDatabaseBoot } from "./db-boot";
import { DbGate } from "./DbGate";
import { isDbReady, dbReadyStore } from "./db-ready";
import { resetLocalStore } from "./local-store";
import { MIGRATIONS } from "./migrations";

afterEach(() => {
  cleanup();
  resetLocalStore();
  resetDatabaseBoot();
  dbReadyStore.setState({ dbReady: false });
  delete document.documentElement.dataset.velmorDb;
});

describe("DbGate", () => {
  it("shows only a spinner until the schema is current, then its children, migrating once", async () => {
    const store = useSqliteStore();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const batch = store.batch.bind(store);
    const spy = vi.spyOn(store, "batch").mockImplementation(async (statements, mode) => {
      await held;
      return batch(statements, mode);
    });
    render(
      <StrictMode>
        <DbGate>
          <p>hall</p>
        </DbGate>
      </StrictMode>,
    );
    expect(screen.getByRole("status")).toBeTruthy();
    expect(screen.queryByText("hall")).toBeNull();
    expect(isDbReady()).toBe(false);

    await act(async () => release());
    expect(await screen.findByText("hall")).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
    expect(isDbReady()).toBe(true);
    expect(document.documentElement.dataset.velmorDb).toBe("ready");
    // One run of the migrations although StrictMode mounted the gate twice.
    expect(
      spy.mock.calls.filter(([[first]]) => first?.query.startsWith("CREATE TABLE IF NOT EXISTS schema_version")),
    ).toHaveLength(1);
    expect(store.db.prepare("SELECT version FROM schema_version").pluck().all()).toEqual(
      MIGRATIONS.map((m) => m.version),
    );
    store.close();
  });

  it.each([
    [
      "an Error",
      new Error("unable to open database file: Not a directory"),
      "unable to open database file: Not a directory",
    ],
    ["a bare text", "SQLite worker failed: out of memory", "SQLite worker failed: out of memory"],
  ])("shows only the start failure when opening fails with %s", async (_kind, reason, text) => {
    resetLocalStore(() => Promise.reject(reason));
    const { container } = render(
      <DbGate>
        <p>hall</p>
      </DbGate>,
    );
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(`Local database failed to start: ${text}`);
    expect(container.textContent).toBe(alert.textContent);
    expect(isDbReady()).toBe(false);
    expect(document.documentElement.dataset.velmorDb).toBe("failed");
  });

  it("stops on a failing migration statement (a table of another shape) without recording the version", async () => {
    const store = useSqliteStore();
    store.db.exec("CREATE TABLE billiard_tables (id TEXT PRIMARY KEY)");
    render(
      <DbGate>
        <p>hall</p>
      </DbGate>,
    );
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toMatch(/^Local database failed to start: .*business_id/);
    expect(store.db.prepare("SELECT count(*) FROM schema_version").pluck().get()).toBe(0);
    store.close();
  });
});
