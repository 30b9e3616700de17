// The start of every sign-in screen test: the interface in English, a fresh migrated store,
// the fake cloud installed and nobody signed in; afterwards all of it undone.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { useUiSettings } from "../../shell/ui-settings";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import { installFakeCloud, resetCloudModules, setAccount, type FakeCloud } from "./fake-cloud";

export interface SignInSetup {
  /** The current test's fake cloud and store (set before each test). */
  readonly cloud: FakeCloud;
  readonly store: SqliteTestStore;
}

/** Registers the set-up and tear-down hooks; call once at the top of a test file. */
export function signInSetup(): SignInSetup {
  const current = {} as { cloud: FakeCloud; store: SqliteTestStore };
  beforeEach(async () => {
    useUiSettings.setState({ locale: "en" });
    current.cloud = installFakeCloud();
    current.store = useSqliteStore();
    await runMigrations();
    setAccount({});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    current.store.close();
    resetLocalStore();
    resetCloudModules();
    vi.restoreAllMocks();
  });
  return current;
}
