// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../shell/i18n";
import { clearToasts, useToasts } from "../shell/toasts";
import { DEFAULT_UI_SETTINGS, useUiSettings } from "../shell/ui-settings";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import { createTable, listTables } from "../store/records";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { useAuthState } from "./auth-state";
import { GAME_ENDED_ELSEWHERE, initialState, syncNotices, useSyncState, type SyncState } from "./sync-state";
import { FIRST_SYNC_SHOWN_AFTER_MS, FirstSyncBar, SyncIndicator, indicatorKind } from "./SyncStatus";

vi.mock("./sync-engine", () => ({ startSyncDriver: () => () => {} }));
const { SyncStarter } = await import("./SyncStarter");

const setSync = (patch: Partial<SyncState>) => act(() => useSyncState.setState(patch));

beforeEach(async () => {
  useUiSettings.setState({ ...DEFAULT_UI_SETTINGS });
  await setLocale("en");
  useSyncState.setState(initialState());
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  clearToasts();
});

describe("the header's sync indicator", () => {
  it.each([
    ["offline", 0, "offline", "Offline"],
    ["offline", 3, "offline", "Offline · 3 pending"],
    ["syncing", 0, "syncing", "Syncing…"],
    ["online", 2, "syncing", "Syncing…"],
    ["online", 0, "synced", "Synced"],
    ["error", 5, "failing", "Sync failing"],
  ] as const)("status %s with %i pending shows %s: %s", (status, pendingCount, kind, label) => {
    expect(indicatorKind({ status, pendingCount })).toBe(kind);
    useSyncState.setState({ status, pendingCount });
    render(<SyncIndicator />);
    const button = screen.getByTestId("sync-indicator");
    expect(button.dataset.sync).toBe(kind);
    expect(button.textContent).toBe(label);
  });

  it("follows the engine and opens the details: last success, pending, the last error with its time, refused changes", () => {
    render(<SyncIndicator />);
    setSync({ status: "error", pendingCount: 4, lastSyncAt: "2026-12-14T09:58:00.000Z" });
    setSync({
      lastError: { at: "2026-12-14T10:00:00.000Z", text: "Push failed: the cloud answered 500" },
      syncErrors: [
        {
          entity: "billiard_tables",
          entityId: "t-1",
          error: "table_id names no table",
          at: "2026-12-14T09:59:00.000Z",
        },
        { entity: "billiard_sessions", entityId: "s-9", error: "apply failed", at: "2026-12-14T10:00:00.000Z" },
      ],
    });
    fireEvent.click(screen.getByTestId("sync-indicator"));
    const dialog = screen.getByRole("dialog", { name: "Sync details" });
    expect(within(dialog).getByTestId("sync-pending-count").textContent).toBe("4");
    expect(within(dialog).getByTestId("sync-last-success").textContent).toMatch(/\d/);
    expect(within(dialog).getByTestId("sync-last-error").textContent).toContain("Push failed: the cloud answered 500");
    expect(within(dialog).getByTestId("sync-last-error").querySelector("time")?.getAttribute("dateTime")).toBe(
      "2026-12-14T10:00:00.000Z",
    );
    // Newest refusal first.
    expect(
      [...within(dialog).getByTestId("sync-refused").querySelectorAll("li")].map(
        (li) => li.querySelector("code")?.textContent,
      ),
    ).toEqual(["billiard_sessions/s-9", "billiard_tables/t-1"]);

    setSync({ status: "online", pendingCount: 0, lastError: null, syncErrors: [] });
    expect(within(dialog).getByTestId("sync-last-error").textContent).toBe("No errors");
    expect(within(dialog).queryByTestId("sync-refused")).toBeNull();
    expect(screen.getByTestId("sync-indicator").textContent).toBe("Synced");
  });

  it("speaks the operator's language", async () => {
    await act(() => setLocale("ru"));
    useSyncState.setState({ status: "offline", pendingCount: 2 });
    render(<SyncIndicator />);
    expect(screen.getByTestId("sync-indicator").textContent).toBe("Нет связи · ожидают: 2");
  });
});

describe("a first sync's progress", () => {
  it("shows Syncing: N of M only once a first sync has run for a second, and goes with it", () => {
    vi.useFakeTimers();
    render(<FirstSyncBar />);
    setSync({ firstSync: { done: 0, total: 8000 } });
    act(() => vi.advanceTimersByTime(FIRST_SYNC_SHOWN_AFTER_MS - 10));
    expect(screen.queryByTestId("first-sync")).toBeNull();
    act(() => vi.advanceTimersByTime(20));
    setSync({ firstSync: { done: 1500, total: 8000 } });
    expect(screen.getByTestId("first-sync").textContent).toBe("Syncing: 1500 of 8000");
    setSync({ firstSync: null });
    expect(screen.queryByTestId("first-sync")).toBeNull();
    // A first sync that ends within the second never shows.
    setSync({ firstSync: { done: 0, total: 10 } });
    act(() => vi.advanceTimersByTime(500));
    setSync({ firstSync: null });
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryByTestId("first-sync")).toBeNull();
  });
});

describe("a game ended differently on another terminal", () => {
  let store: SqliteTestStore;

  beforeEach(async () => {
    store = useSqliteStore();
    await runMigrations();
    useAuthState.setState({ business: { id: "biz-1", name: "Cue Club", currency: "KZT" } });
  });

  afterEach(() => {
    store.close();
    resetLocalStore();
  });

  it("tells the operator what the other terminal recorded: the table, the amount and the method", async () => {
    await createTable({ businessId: "biz-1", name: "Table 7", type: "pool" });
    const [table] = await listTables("biz-1");
    render(
      <SyncStarter formatAmount={(n) => `${n} ₸`}>
        <p>hall</p>
      </SyncStarter>,
    );
    syncNotices.dispatchEvent(
      new CustomEvent(GAME_ENDED_ELSEWHERE, {
        detail: {
          sessionId: "s1",
          tableId: table!.id,
          amount: 2500,
          paymentMethod: "card",
          endedAt: "2026-12-14T10:00:00.000Z",
        },
      }),
    );
    // A notice that is not one is ignored.
    syncNotices.dispatchEvent(new CustomEvent(GAME_ENDED_ELSEWHERE, { detail: { tableId: 5 } }));
    await vi.waitFor(() => expect(useToasts.getState().toasts).toHaveLength(1));
    expect(useToasts.getState().toasts[0]).toMatchObject({
      type: "warning",
      message: "Table 7: this game was ended on another terminal — 2500 ₸, Card",
    });
  });
});
