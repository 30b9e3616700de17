// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, useLocation } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useAuthState } from "../cloud/auth-state";
import { setLocale } from "../shell/i18n";
import { createViewCache } from "../shell/query";
import { AppRoutes } from "./routes";

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.pathname}</output>;
}

function renderAt(path: string) {
  render(
    <QueryClientProvider client={createViewCache()}>
      <MemoryRouter initialEntries={[path]}>
        <AppRoutes />
        <Where />
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const where = async () => {
  const path = screen.getByTestId("where").textContent;
  // The screen mark names only a screen actually drawn, never a path being redirected; it is set
  // once the frame showing the screen has been drawn.
  await waitFor(() => expect(document.documentElement.getAttribute("data-velmor-screen")).toBe(path));
  return path;
};

beforeEach(async () => {
  await setLocale("en");
  useAuthState.getState().clearAuth();
});
afterEach(() => {
  cleanup();
  document.documentElement.removeAttribute("data-velmor-screen");
});

describe("routes and the sign-in guard", () => {
  it.each([
    ["/", "/login"],
    ["/settings", "/login"],
    ["/somewhere/else", "/login"],
    ["/login", "/login"],
  ])("signed out, %s lands on %s", async (path, landing) => {
    renderAt(path);
    expect(await where()).toBe(landing);
  });

  it.each([
    ["/", "/"],
    ["/settings", "/settings"],
    ["/somewhere/else", "/"],
  ])("with only a refresh token, %s lands on %s", async (path, landing) => {
    useAuthState.setState({ refreshToken: "r" });
    renderAt(path);
    expect(await where()).toBe(landing);
  });

  it("shows the main layout on / with the product name and the settings button", async () => {
    useAuthState.setState({ accessToken: "a" });
    renderAt("/");
    expect(screen.getByText("Velmor Billiard")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Program settings" }));
    expect(await where()).toBe("/settings");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(await where()).toBe("/");
  });

  it("redirects to the sign-in screen as soon as the tokens go", async () => {
    useAuthState.setState({ accessToken: "a", refreshToken: "r" });
    renderAt("/");
    act(() => useAuthState.getState().clearAuth());
    expect(await where()).toBe("/login");
  });
});
