// @vitest-environment jsdom
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { MemoryRouter, Route, Routes, useNavigate } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { loadDictionary } from "../shell/i18n";
import { useUiSettings } from "../shell/ui-settings";
import { rowCounts, seedHall } from "../store/testing/hall-rows";
import { WIPE_ORDER } from "../store/entities";
import { useAuthState } from "./auth-state";
import { SessionGate } from "./SessionGate";
import { SignInScreen } from "./SignInScreen";
import { deferred, reply, setAccount } from "./testing/fake-cloud";
import { signInSetup } from "./testing/sign-in-setup";

const env = signInSetup();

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
const signInReply = {
  accessToken: "acc",
  refreshToken: "ref",
  user: { email: "owner@hall.test" },
  business: { id: "biz-1", name: "Hall" },
  role: "owner",
  permissions: [],
};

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
    expect(env.cloud.seen).toHaveLength(0);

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

  it("offers the language before signing in: a choice redraws the screen and keeps what was typed", async () => {
    const user = userEvent.setup();
    renderScreen();
    await user.type(screen.getByLabelText("Email"), "owner@hall.test");
    const picker = screen.getByRole("combobox", { name: "Language" });
    expect(picker).toHaveProperty("value", "en");
    await user.selectOptions(picker, "ru");
    await waitFor(() => expect(useUiSettings.getState().locale).toBe("ru"));
    expect(await screen.findByRole("combobox", { name: "Язык" })).toHaveProperty("value", "ru");
    expect(submit().textContent).toBe("Войти");
    expect(screen.getByLabelText("Эл. почта")).toHaveProperty("value", "owner@hall.test");
    await user.selectOptions(screen.getByRole("combobox", { name: "Язык" }), "en");
    await waitFor(() => expect(submit().textContent).toBe("Sign in"));
  });

  it("signs in on Enter with a spinner, then replaces the login entry with the hall", async () => {
    const user = userEvent.setup();
    const answer = deferred<Response>();
    env.cloud.on("/auth/login", () => answer.promise);
    renderScreen();
    await user.type(screen.getByLabelText("Email"), "  owner@hall.test ");
    await user.type(screen.getByLabelText("Password"), " pass word {Enter}");
    expect(submit().getAttribute("aria-busy")).toBe("true");
    expect(env.cloud.seen[0]!.body).toEqual({ email: "owner@hall.test", password: " pass word " });
    await act(async () => answer.resolve(reply(200, signInReply)));
    await user.click(await screen.findByText("hall"));
    // Back from the hall skips the sign-in screen.
    expect(await screen.findByText("before")).toBeTruthy();
    expect(useAuthState.getState().business?.id).toBe("biz-1");
  });

  it.each([
    [
      { statusCode: 400, message: ["email must be an email", "password must be longer"] },
      "The server did not accept these fields: Email, Password",
    ],
    [
      { statusCode: 401, message: "Invalid email or password", code: "INVALID_CREDENTIALS" },
      "Wrong e-mail or password.",
    ],
    [undefined, "The server is busy. Try again in a moment."],
  ])("shows the failure %o as %s and stays in its mode", async (body, text) => {
    const user = userEvent.setup();
    env.cloud.on("/auth/login", () => reply(body === undefined ? 502 : (body.statusCode as number), body));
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
    env.cloud.on("/auth/register", () => reply(201, { verificationRequired: true }));
    env.cloud.on("/auth/verify-email", (req) =>
      (req.body as { code: string }).code === "123456"
        ? reply(200, { verified: true })
        : reply(400, { statusCode: 400, message: "Invalid code", code: "INVALID_CODE" }),
    );
    env.cloud.on("/auth/login", () => reply(200, signInReply));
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
    expect(env.cloud.seen[0]!.body).toEqual({
      name: "Aida",
      email: "owner@hall.test",
      password: "long-password",
      businessName: "Cue Club",
      currency: "KZT",
      businessType: "billiard",
    });

    await user.type(code, "000000{Enter}");
    expect((await screen.findByTestId("sign-in-error")).textContent).toBe("The code is wrong or has expired.");
    await user.clear(code);
    await user.type(code, " 123456 {Enter}");
    await screen.findByText("hall");
    expect(env.cloud.seen.map((r) => [r.path, r.body])).toEqual([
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
    env.cloud.on("/auth/refresh", () => answer.promise);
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
    expect(env.cloud.count("/auth/refresh")).toBe(1);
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
    expect(env.cloud.seen).toHaveLength(0);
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
    expect(env.cloud.seen).toHaveLength(0);
  });
});

/** Puts `text` into the field at once (typing long texts key by key is slow in jsdom). */
async function fill(user: ReturnType<typeof userEvent.setup>, field: HTMLElement, text: string) {
  await user.click(field);
  await user.paste(text);
}

async function typeSignIn(user: ReturnType<typeof userEvent.setup>) {
  await fill(user, screen.getByLabelText("Email"), "owner@hall.test");
  await fill(user, screen.getByLabelText("Password"), "long-password");
}

describe("SignInScreen: dead ends", () => {
  it.each([
    ["answers 503", () => reply(503, { statusCode: 503, message: "Service unavailable" })],
    ["drops the connection", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])(
    "after the code is taken and the sign-in %s, the retry signs in without confirming again",
    async (_what, failure) => {
      const user = userEvent.setup();
      env.cloud.on("/auth/register", () => reply(201, { verificationRequired: true }));
      // The service takes a code once; a second confirmation with it is refused.
      let used = false;
      env.cloud.on("/auth/verify-email", () => {
        if (used)
          return reply(400, { statusCode: 400, message: "The code is wrong or has expired", code: "INVALID_CODE" });
        used = true;
        return reply(200, { verified: true });
      });
      let logins = 0;
      env.cloud.on("/auth/login", () => (++logins === 1 ? failure() : reply(200, signInReply)));
      renderScreen();
      await user.click(screen.getByText("Don't have an account? Create one"));
      await user.type(screen.getByLabelText("Your name"), "Aida");
      await user.type(screen.getByLabelText("Hall name"), "Cue Club");
      await typeSignIn(user);
      await user.click(submit());
      await user.type(await screen.findByLabelText("Code from the email"), "123456{Enter}");

      await screen.findByTestId("sign-in-error");
      expect(screen.getByTestId("sign-in-form").dataset.mode).toBe("confirm");
      // The code has done its work: the field rests and the button only signs in.
      expect(screen.getByLabelText("Code from the email")).toHaveProperty("disabled", true);
      expect(submit().textContent).toBe("Sign in");
      await user.click(submit());
      await screen.findByText("hall");
      expect(env.cloud.seen.map((r) => r.path)).toEqual([
        "/auth/register",
        "/auth/verify-email",
        "/auth/login",
        "/auth/login",
      ]);
      expect(useAuthState.getState().accessToken).toBe("acc");
    },
  );

  const notVerified = () =>
    reply(403, { statusCode: 403, message: "Confirm your e-mail address first", code: "EMAIL_NOT_VERIFIED" });
  it.each([
    ["signing in", "signIn"],
    ["registering again (409)", "signUp"],
  ])(
    "an account never confirmed leads to the code when %s, saying a new code may be on its way",
    async (_what, mode) => {
      const user = userEvent.setup();
      let confirmed = false;
      env.cloud.on("/auth/register", () =>
        reply(409, { statusCode: 409, message: "This e-mail address is already registered", code: "EMAIL_TAKEN" }),
      );
      env.cloud.on("/auth/login", () => (confirmed ? reply(200, signInReply) : notVerified()));
      env.cloud.on("/auth/verify-email", () => {
        confirmed = true;
        return reply(200, { verified: true });
      });
      renderScreen();
      if (mode === "signUp") {
        await user.click(screen.getByText("Don't have an account? Create one"));
        await user.type(screen.getByLabelText("Your name"), "Aida");
        await user.type(screen.getByLabelText("Hall name"), "Cue Club");
      }
      await typeSignIn(user);
      await user.click(submit());

      const code = await screen.findByLabelText("Code from the email");
      expect(screen.getByTestId("sign-in-unconfirmed").textContent).toMatch(/new one has just been sent/);
      expect(screen.queryByTestId("sign-in-error")).toBeNull();
      await user.type(code, "654321{Enter}");
      await screen.findByText("hall");
      expect(env.cloud.seen.map((r) => r.path).slice(-3)).toEqual(["/auth/login", "/auth/verify-email", "/auth/login"]);
      expect(env.cloud.seen.find((r) => r.path === "/auth/verify-email")!.body).toEqual({
        email: "owner@hall.test",
        code: "654321",
      });
    },
  );

  it.each([
    [
      "a taken address with another password keeps the service's 409",
      409,
      reply(401, { statusCode: 401, message: "Invalid e-mail or password", code: "INVALID_CREDENTIALS" }),
      "This e-mail address is already registered.",
    ],
    [
      "a bare 403 from a proxy is no unconfirmed account",
      0,
      reply(403, { statusCode: 403, message: "Forbidden" }),
      "Something went wrong. Check your details and connection.",
    ],
  ])("%s", async (_what, registerStatus, loginReply, text) => {
    const user = userEvent.setup();
    env.cloud.on("/auth/register", () =>
      reply(registerStatus, {
        statusCode: registerStatus,
        message: "This e-mail address is already registered",
        code: "EMAIL_TAKEN",
      }),
    );
    env.cloud.on("/auth/login", () => loginReply);
    renderScreen();
    if (registerStatus) {
      await user.click(screen.getByText("Don't have an account? Create one"));
      await user.type(screen.getByLabelText("Your name"), "Aida");
      await user.type(screen.getByLabelText("Hall name"), "Cue Club");
    }
    await typeSignIn(user);
    await user.click(submit());
    expect((await screen.findByTestId("sign-in-error")).textContent).toBe(text);
    expect(screen.getByTestId("sign-in-form").dataset.mode).toBe(registerStatus ? "signUp" : "signIn");
  });

  it("the way back from the code field leads to signing in", async () => {
    const user = userEvent.setup();
    env.cloud.on("/auth/login", notVerified);
    renderScreen();
    await typeSignIn(user);
    await user.click(submit());
    await screen.findByLabelText("Code from the email");
    await user.click(screen.getByText("Back to sign in"));
    expect(screen.getByTestId("sign-in-form").dataset.mode).toBe("signIn");
    expect(screen.getByLabelText("Email")).toHaveProperty("value", "owner@hall.test");
  });
});

describe("SignInScreen: the server address", () => {
  // A velmor-cloud at one origin: its health route answers there and nowhere else.
  const serveHealthAt = (base: string) =>
    env.cloud.on("/health", (req) =>
      req.url === `${base}/health` ? reply(200, { status: "ok" }) : Promise.reject(new TypeError("Failed to fetch")),
    );

  it("sits behind Advanced with the default as placeholder; finds the service under the address as typed and stores it whole", async () => {
    const user = userEvent.setup();
    serveHealthAt("http://127.0.0.1:8787/api/v1");
    env.cloud.on("/auth/login", () => reply(200, signInReply));
    renderScreen();
    const toggle = screen.getByTestId("sign-in-advanced");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByRole("textbox", { name: "Server" })).toBeNull(); // hidden until opened
    await user.click(toggle);
    const field = screen.getByLabelText("Server");
    expect(field.getAttribute("placeholder")).toBe("http://127.0.0.1:8787/api/v1");

    await fill(user, field, "http:cloud.example.com");
    await typeSignIn(user);
    await user.click(submit());
    expect(
      await screen.findByText("Enter a server address, such as cloud.example.com or 192.168.1.20:8787"),
    ).toBeTruthy();
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(env.cloud.seen).toHaveLength(0);
    expect(localStorage.getItem("velmor-billiard-server")).toBeNull();

    await user.clear(field);
    await fill(user, field, "127.0.0.1:8787/");
    await user.click(submit());
    await screen.findByText("hall");
    expect(env.cloud.seen.filter((r) => r.path === "/auth/login").map((r) => r.url)).toEqual([
      "http://127.0.0.1:8787/api/v1/auth/login",
    ]);
    expect(localStorage.getItem("velmor-billiard-server")).toBe("http://127.0.0.1:8787/api/v1");
  });

  it("says in the screen's language that no cloud answers, and sends nothing to that address", async () => {
    const user = userEvent.setup();
    serveHealthAt("http://127.0.0.1:8787/api/v1");
    env.cloud.on("/auth/register", () => reply(201, signInReply));
    await act(async () => {
      useUiSettings.setState({ locale: "ru" });
      await loadDictionary("ru");
    });
    renderScreen();
    await user.click(screen.getByTestId("sign-in-advanced"));
    const field = screen.getByLabelText("Сервер");
    // The port of another program on the machine: something may answer, but no velmor-cloud.
    await fill(user, field, "192.168.1.20:8080");
    await fill(user, screen.getByLabelText("Эл. почта"), "owner@hall.test");
    await fill(user, screen.getByLabelText("Пароль"), "long-password");
    await user.click(submit());
    expect(await screen.findByText("По этому адресу не отвечает облако Velmor")).toBeTruthy();
    expect(document.activeElement).toBe(field);
    expect(env.cloud.seen.every((r) => r.path === "/health")).toBe(true);
    expect(localStorage.getItem("velmor-billiard-server")).toBeNull();
    expect(submit()).toHaveProperty("disabled", false);
  });

  it("shows a stored address opened; emptying the field goes back to the default", async () => {
    const user = userEvent.setup();
    localStorage.setItem("velmor-billiard-server", "http://192.168.1.20:8787/api/v1");
    serveHealthAt("http://192.168.1.20:8787/api/v1");
    env.cloud.on("/auth/login", () => reply(401, { statusCode: 401, message: "Invalid e-mail or password" }));
    renderScreen();
    expect(screen.getByTestId("sign-in-advanced").getAttribute("aria-expanded")).toBe("true");
    const field = screen.getByLabelText("Server");
    expect(field).toHaveProperty("value", "http://192.168.1.20:8787/api/v1");
    await typeSignIn(user);
    await user.click(submit());
    await screen.findByTestId("sign-in-error");
    await user.clear(field);
    await user.click(submit());
    await waitFor(() => expect(env.cloud.count("/auth/login")).toBe(2));
    expect(env.cloud.seen.filter((r) => r.path === "/auth/login").map((r) => r.url)).toEqual([
      "http://192.168.1.20:8787/api/v1/auth/login",
      "http://127.0.0.1:8787/api/v1/auth/login",
    ]);
    expect(localStorage.getItem("velmor-billiard-server")).toBeNull();
  });
});

describe("SignInScreen: unsent work of another hall", () => {
  beforeEach(() => {
    seedHall(env.store.db, "biz-a", "a");
    for (const opId of ["o1", "o2", "o3"]) {
      env.store.db
        .prepare(
          "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, 'billiard_tables', 't-a', 'upsert', '{}', ?)",
        )
        .run(opId, "2026-12-14T09:00:00.000Z");
    }
  });
  const outbox = () => env.store.db.prepare("SELECT COUNT(*) FROM sync_outbox").pluck().get();

  it("asks before the wipe; Cancel keeps everything and stores nothing, confirming wipes and signs in", async () => {
    const user = userEvent.setup();
    env.cloud.on("/auth/login", () => reply(200, signInReply)); // business biz-1, not biz-a
    renderScreen();
    await typeSignIn(user);
    await user.click(submit());

    const dialog = await screen.findByRole("dialog", { name: "Sign in to another hall?" });
    expect(within(dialog).getByTestId("sign-in-loss").textContent).toBe(
      "Changes of the previous hall that have not reached the cloud: 3. They will be lost.",
    );
    expect(document.activeElement).toBe(within(dialog).getByText("Cancel").closest("button"));
    await user.click(within(dialog).getByText("Cancel"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(submit()).toHaveProperty("disabled", false);
    expect(rowCounts(env.store.db)).toEqual(WIPE_ORDER.map(() => 1));
    expect(outbox()).toBe(3);
    expect(useAuthState.getState().refreshToken).toBeNull();
    expect(screen.getByTestId("sign-in-screen")).toBeTruthy();

    await user.click(submit());
    await user.click(within(await screen.findByRole("dialog")).getByText("Discard and sign in"));
    await screen.findByText("hall");
    expect(rowCounts(env.store.db)).toEqual(WIPE_ORDER.map(() => 0));
    expect(outbox()).toBe(0);
    expect(useAuthState.getState().business?.id).toBe("biz-1");
  });
});
