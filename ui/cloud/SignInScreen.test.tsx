// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { MemoryRouter, Route, Routes, useNavigate } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useUiSettings } from "../shell/ui-settings";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import { useAuthState } from "./auth-state";
import { SessionGate } from "./SessionGate";
import { SignInScreen } from "./SignInScreen";
import { deferred, installFakeCloud, reply, resetCloudModules, setAccount, type FakeCloud } from "./testing/fake-cloud";

let cloud: FakeCloud;
let store: SqliteTestStore;

beforeEach(async () => {
  useUiSettings.setState({ locale: "en" });
  cloud = installFakeCloud();
  store = useSqliteStore();
  await runMigrations();
  setAccount({});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  store.close();
  resetLocalStore();
  resetCloudModules();
  vi.restoreAllMocks();
});

function Hall() {
  const navigate = useNavigate();
  return (
    <button type="button" onClick={() => navigate(-1)}>
      hall
    </button>
  );
}

function renderScreen() {
  render(
    <StrictMode>
      <MemoryRouter initialEntries={["/before", "/login"]} initialIndex={1}>
        <Routes>
          <Route path="/login" element={<SignInScreen />} />
          <Route path="/" element={<Hall />} />
          <Route path="/before" element={<p>before</p>} />
        </Routes>
      </MemoryRouter>
    </StrictMode>,
  );
}

const submit = () => screen.getByTestId("sign-in-submit");
const signInReply = { accessToken: "acc", refreshToken: "ref", user: { email: "owner@hall.test" }, business: { id: "biz-1", name: "Hall" }, role: "owner", permissions: [] };

describe("SignInScreen", () => {
  it("shows the mark, name and tagline; enables the button only for a valid form", async () => {
    const user = userEvent.setup();
    renderScreen();
    expect(screen.getByRole("heading", { name: "Velmor Billiard" })).toBeTruthy();
    expect(screen.getByText("Run your billiard hall: tables, timers, tariffs and bookings")).toBeTruthy();
    expect(screen.getByRole("main").contains(screen.getByTestId("sign-in-form"))).toBe(true);
    expect(document.activeElement).toBe(screen.getByLabelText("Email"));
    expect(submit()).toHaveProperty("disabled", true);

    await user.type(screen.getByLabelText("Email"), "owner.example.com");
    await user.type(screen.getByLabelText("Password"), "x");
    expect(submit()).toHaveProperty("disabled", true);
    await user.keyboard("{Enter}");
    expect(cloud.seen).toHaveLength(0);

    await user.click(screen.getByText("Don't have an account? Create one"));
    expect(document.activeElement).toBe(screen.getByLabelText("Your name"));
    // The typed values stay across modes.
    expect(screen.getByLabelText("Email")).toHaveProperty("value", "owner.example.com");
    await user.type(screen.getByLabelText("Your name"), "A");
    await user.type(screen.getByLabelText("Hall name"), "Cue Club");
    await user.clear(screen.getByLabelText("Email"));
    await user.type(screen.getByLabelText("Email"), "owner@hall.test");
    await user.clear(screen.getByLabelText("Password"));
    await user.type(screen.getByLabelText("Password"), "1234567");
    expect(submit()).toHaveProperty("disabled", true); // one-letter name, 7-character password
    await user.type(screen.getByLabelText("Your name"), "l");
    expect(submit()).toHaveProperty("disabled", true); // still 7 characters
    await user.type(screen.getByLabelText("Password"), "8");
    expect(submit()).toHaveProperty("disabled", false);
  });

  it("signs in on Enter with a spinner, then replaces the login entry with the hall", async () => {
    const user = userEvent.setup();
    const answer = deferred<Response>();
    cloud.on("/auth/login", () => answer.promise);
    renderScreen();
    await user.type(screen.getByLabelText("Email"), "  owner@hall.test ");
    await user.type(screen.getByLabelText("Password"), " pass word {Enter}");
    expect(submit().getAttribute("aria-busy")).toBe("true");
    expect(cloud.seen[0]!.body).toEqual({ email: "owner@hall.test", password: " pass word " });
    await act(async () => answer.resolve(reply(200, signInReply)));
    await user.click(await screen.findByText("hall"));
    // Back from the hall skips the sign-in screen.
    expect(await screen.findByText("before")).toBeTruthy();
    expect(useAuthState.getState().business?.id).toBe("biz-1");
  });

  it.each([
    [{ statusCode: 400, message: ["email must be an email", "password must be longer"] }, "email must be an email, password must be longer"],
    [{ statusCode: 401, message: "Invalid email or password", code: "INVALID_CREDENTIALS" }, "Invalid email or password"],
    [undefined, "Something went wrong. Check your details and connection."],
  ])("shows the failure %o as %s and stays in its mode", async (body, text) => {
    const user = userEvent.setup();
    cloud.on("/auth/login", () => reply(body === undefined ? 502 : (body.statusCode as number), body));
    renderScreen();
    await user.type(screen.getByLabelText("Email"), "owner@hall.test");
    await user.type(screen.getByLabelText("Password"), "wrong-password");
    await user.click(submit());
    expect((await screen.findByTestId("sign-in-error")).textContent).toBe(text);
    expect(screen.getByTestId("sign-in-form").dataset.mode).toBe("signIn");
    expect(submit()).toHaveProperty("disabled", false);
    expect(useAuthState.getState().refreshToken).toBeNull();
    // Switching modes clears the error line.
    await user.click(screen.getByText("Don't have an account? Create one"));
    expect(screen.queryByTestId("sign-in-error")).toBeNull();
  });

  it("creates an account, asks for the e-mailed code, then signs in with the e-mail and password typed before", async () => {
    const user = userEvent.setup();
    cloud.on("/auth/register", () => reply(201, { verificationRequired: true }));
    cloud.on("/auth/verify-email", (req) =>
      (req.body as { code: string }).code === "123456" ? reply(200, { verified: true }) : reply(400, { statusCode: 400, message: "Invalid code", code: "INVALID_CODE" }),
    );
    cloud.on("/auth/login", () => reply(200, signInReply));
    renderScreen();
    await user.click(screen.getByText("Don't have an account? Create one"));
    await user.type(screen.getByLabelText("Your name"), " Aida ");
    await user.type(screen.getByLabelText("Hall name"), " Cue Club ");
    await user.type(screen.getByLabelText("Email"), "owner@hall.test");
    await user.type(screen.getByLabelText("Password"), "long-password{Enter}");

    const code = await screen.findByLabelText("Code from the email");
    expect(document.activeElement).toBe(code);
    expect(code.getAttribute("inputmode")).toBe("numeric");
    expect(screen.queryByText("Already have an account? Sign in")).toBeNull();
    expect(cloud.seen[0]!.body).toEqual({
      name: "Aida", email: "owner@hall.test", password: "long-password", businessName: "Cue Club", currency: "KZT", businessType: "billiard",
    });

    await user.type(code, "000000{Enter}");
    expect((await screen.findByTestId("sign-in-error")).textContent).toBe("Invalid code");
    await user.clear(code);
    await user.type(code, " 123456 {Enter}");
    await screen.findByText("hall");
    expect(cloud.seen.map((r) => [r.path, r.body])).toEqual([
      ["/auth/register", expect.anything()],
      ["/auth/verify-email", { email: "owner@hall.test", code: "000000" }],
      ["/auth/verify-email", { email: "owner@hall.test", code: "123456" }],
      ["/auth/login", { email: "owner@hall.test", password: "long-password" }],
    ]);
    expect(useAuthState.getState().accessToken).toBe("acc");
  });
});

describe("SessionGate", () => {
  it("shows a spinner until the restore has finished, then the application", async () => {
    setAccount({ refreshToken: "r1" });
    useAuthState.setState({ hasHydrated: false });
    const answer = deferred<Response>();
    cloud.on("/auth/refresh", () => answer.promise);
    render(
      <StrictMode>
        <SessionGate>
          <p>application</p>
        </SessionGate>
      </StrictMode>,
    );
    expect(screen.getByTestId("startup-spinner")).toBeTruthy();
    act(() => useAuthState.setState({ hasHydrated: true }));
    await act(async () => {});
    expect(screen.queryByText("application")).toBeNull();
    await act(async () => answer.resolve(reply(502)));
    expect(await screen.findByText("application")).toBeTruthy();
    expect(cloud.count("/auth/refresh")).toBe(1);
    expect(useAuthState.getState().refreshToken).toBe("r1");
  });

  it.each([
    ["signed out", {}],
    ["holding an access token", { accessToken: "a1", refreshToken: "r1" }],
  ])("with nothing to restore (%s) the application is drawn at the first render", (_, tokens) => {
    setAccount(tokens);
    useAuthState.setState({ hasHydrated: true });
    render(
      <SessionGate>
        <p>application</p>
      </SessionGate>,
    );
    // No spinner in between: the very first render already holds the application.
    expect(screen.getByText("application")).toBeTruthy();
    expect(screen.queryByTestId("startup-spinner")).toBeNull();
    expect(cloud.seen).toHaveLength(0);
  });

  it("opens at once when the device is offline", async () => {
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    setAccount({ refreshToken: "r1" });
    render(
      <SessionGate>
        <p>application</p>
      </SessionGate>,
    );
    expect(await screen.findByText("application")).toBeTruthy();
    expect(cloud.seen).toHaveLength(0);
  });
});
