// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthState } from "../cloud/auth-state";
import { useSyncState } from "../cloud/sync-engine";
import { setLocale } from "../shell/i18n";
import { BACKUP_COMMAND, SettingsScreen } from "./SettingsScreen";
import { setFontStylesheetLoader } from "../shell/theme";
import { DEFAULT_UI_SETTINGS, useUiSettings } from "../shell/ui-settings";

function renderSettings() {
  render(
    <MemoryRouter initialEntries={["/", "/settings"]} initialIndex={1}>
      <Routes>
        <Route path="/settings" element={<SettingsScreen />} />
        <Route path="/login" element={<p>login screen</p>} />
        <Route path="/" element={<p>hall</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

const tile = (label: string) => screen.getByText(label).closest("button")!;

beforeEach(async () => {
  setFontStylesheetLoader(async (font) => `/${font}.css`);
  useUiSettings.setState({ ...DEFAULT_UI_SETTINGS });
  await setLocale("en");
  useAuthState.getState().setAuth({
    accessToken: "a",
    refreshToken: "r",
    user: { email: "owner@hall.kz" },
    business: { id: "b1", name: "Cue Club" },
  });
});
afterEach(() => {
  cleanup();
  setFontStylesheetLoader(null);
});

describe("settings screen", () => {
  it("shows the account and highlights the current theme with a check mark", () => {
    renderSettings();
    expect(screen.getByRole("banner").contains(screen.getByRole("heading", { name: "Program settings" }))).toBe(true);
    expect(screen.getByRole("main").contains(screen.getByTestId("account-business"))).toBe(true);
    expect(screen.getByTestId("account-business").textContent).toBe("Cue Club");
    expect(screen.getByTestId("account-email").textContent).toBe("owner@hall.kz");
    expect(screen.getAllByTestId("theme-check")).toHaveLength(1);
    expect(tile("Clean").getAttribute("aria-pressed")).toBe("true");
    expect(tile("Clean").querySelectorAll(".vb-theme-tile__swatch")).toHaveLength(3);

    fireEvent.click(tile("Glass"));
    expect(useUiSettings.getState().theme).toBe("glass");
    expect(document.documentElement.dataset.theme).toBe("glass");
    expect(tile("Glass").getAttribute("aria-pressed")).toBe("true");
    expect(tile("Clean").getAttribute("aria-pressed")).toBe("false");
  });

  it("highlights no tile for a stored theme no theme has", () => {
    useUiSettings.setState({ theme: "neon" });
    renderSettings();
    expect(screen.queryByTestId("theme-check")).toBeNull();
  });

  it("dims the grid and ignores clicks while following the system", () => {
    renderSettings();
    fireEvent.click(screen.getByRole("switch", { name: "Match system" }));
    expect(useUiSettings.getState().followSystemTheme).toBe(true);
    expect(document.querySelector(".vb-theme-grid--dimmed")).not.toBeNull();
    fireEvent.click(tile("Bold"));
    expect(useUiSettings.getState().theme).toBe("clean");
  });

  it("lists the thirteen languages and switches at once", async () => {
    renderSettings();
    const select = screen.getByTestId("locale-select") as HTMLSelectElement;
    expect(select.options).toHaveLength(13);
    expect(select.value).toBe("en");
    fireEvent.change(select, { target: { value: "ar" } });
    // The direction turns with the texts, once the Arabic dictionary is in memory.
    await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).not.toBe("Program settings"));
    expect(document.documentElement.dir).toBe("rtl");
  });

  it("signs out to the sign-in screen, keeping the device id", () => {
    const device = useAuthState.getState().deviceId;
    renderSettings();
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(screen.getByText("login screen")).toBeTruthy();
    expect(useAuthState.getState()).toMatchObject({
      accessToken: null,
      refreshToken: null,
      business: null,
      deviceId: device,
    });
  });
});

describe("sync section", () => {
  it("shows the number of changes that have not reached the cloud, as it changes", async () => {
    useSyncState.setState({ pendingCount: 3 });
    renderSettings();
    expect(screen.getByTestId("sync-pending").textContent).toBe("Pending changes: 3");
    act(() => useSyncState.setState({ pendingCount: 0 }));
    expect(screen.getByTestId("sync-pending").textContent).toBe("Pending changes: 0");
  });
});

describe("backup", () => {
  afterEach(() => {
    delete window.__VELMOR_HOST__;
  });

  it("is offered only inside the desktop program", () => {
    renderSettings();
    expect(screen.queryByTestId("backup-button")).toBeNull();
  });

  it.each([
    {
      reply: () => Promise.resolve({ status: "saved", path: "/home/hall/velmor-billiard-2026-12-15.db" }),
      outcome: { role: "status", text: "Backup saved: /home/hall/velmor-billiard-2026-12-15.db" },
    },
    { reply: () => Promise.resolve({ status: "cancelled" }), outcome: null },
    // The channel rejects with the host's failure text as a plain string.
    {
      reply: () => Promise.reject('cannot write the backup to "/media/usb/b.db": No space left on device'),
      outcome: {
        role: "alert",
        text: 'Backup failed: cannot write the backup to "/media/usb/b.db": No space left on device',
      },
    },
  ])("asks the host for a copy and tells how it went: $outcome.text", async ({ reply, outcome }) => {
    let answer!: (value: unknown) => void;
    const calls: [string, unknown][] = [];
    window.__VELMOR_HOST__ = {
      invoke: vi.fn((cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        return new Promise((resolve) => (answer = resolve)).then(reply);
      }),
    };
    renderSettings();
    const button = screen.getByRole("button", { name: "Back up the hall's data…" });
    fireEvent.click(button);
    // One dialog at a time: the button waits for the operator's choice.
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(true));
    fireEvent.click(button);
    expect(calls).toEqual([[BACKUP_COMMAND, { title: "Back up the hall's data" }]]);
    answer(null);
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    const shown = screen.queryByTestId("backup-outcome");
    expect(shown && { role: shown.getAttribute("role"), text: shown.textContent }).toEqual(outcome);
  });
});
