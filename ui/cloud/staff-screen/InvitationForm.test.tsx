// @vitest-environment jsdom
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { describe, expect, it } from "vitest";
import { useAuthState } from "../auth-state";
import { SignInScreen } from "../SignInScreen";
import { reply } from "../testing/fake-cloud";
import { signInSetup } from "../testing/sign-in-setup";

const env = signInSetup();

function renderScreen() {
  render(
    <MemoryRouter initialEntries={["/login"]}>
      <Routes>
        <Route path="/login" element={<SignInScreen />} />
        <Route path="/" element={<p>the hall</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

const joined = {
  accessToken: "acc-op",
  refreshToken: "ref-op",
  user: { id: "u-pavel", email: "pavel@hall.test", name: "Pavel Counter" },
  business: { id: "biz-1", name: "Corner Pocket" },
  role: "operator",
  permissions: ["games.run"],
};

async function openAndFill(fields: { code?: string; password?: string; name?: string } = {}) {
  const user = userEvent.setup();
  renderScreen();
  await user.type(screen.getByLabelText("Email"), "pavel@hall.test");
  await user.click(screen.getByTestId("sign-in-invitation"));
  expect(screen.getByTestId("sign-in-form").hidden).toBe(true);
  // The address typed for signing in comes along.
  expect((screen.getByTestId("invitation-email") as HTMLInputElement).value).toBe("pavel@hall.test");
  await user.type(screen.getByTestId("invitation-code"), fields.code ?? "123456");
  await user.type(screen.getByTestId("invitation-password"), fields.password ?? "break-and-run-9");
  if (fields.name) await user.type(screen.getByTestId("invitation-name"), fields.name);
  return user;
}

describe("I have an invitation", () => {
  it("accepts with the code and signs in to the inviting business", async () => {
    env.cloud.on("/auth/accept-invitation", () => reply(200, joined));
    const user = await openAndFill({ name: " Pavel Counter " });
    await user.click(screen.getByTestId("invitation-submit"));
    await screen.findByText("the hall");
    expect(env.cloud.seen.find((r) => r.path === "/auth/accept-invitation")!.body).toEqual({
      email: "pavel@hall.test",
      code: "123456",
      password: "break-and-run-9",
      name: "Pavel Counter",
    });
    const auth = useAuthState.getState();
    expect(auth).toMatchObject({ accessToken: "acc-op", refreshToken: "ref-op", role: "operator" });
    expect(auth.business?.id).toBe("biz-1");
  });

  it("takes only a six-digit code and a password of 8 or more", async () => {
    const user = await openAndFill({ code: "12a34-5", password: "short" });
    // Letters never get into the code field.
    expect((screen.getByTestId("invitation-code") as HTMLInputElement).value).toBe("12345");
    expect(screen.getByTestId("invitation-submit")).toHaveProperty("disabled", true);
    await user.type(screen.getByTestId("invitation-code"), "6");
    expect(screen.getByTestId("invitation-submit")).toHaveProperty("disabled", true);
    await user.type(screen.getByTestId("invitation-password"), "-enough");
    expect(screen.getByTestId("invitation-submit")).toHaveProperty("disabled", false);
  });

  it.each([
    [400, "INVALID_CODE", "The invitation code is wrong or has expired."],
    [429, "TOO_MANY_ATTEMPTS", "Too many failed sign-in attempts. Try again later."],
    [429, "TOO_MANY_REQUESTS", "Too many requests. Wait a moment and try again."],
    [401, "INVALID_CREDENTIALS", "Wrong password for the account of this address."],
    [409, "EMAIL_TAKEN", "This address already has an account: enter its password."],
  ])("a %i %s reads as a clear text and signs nothing in", async (status, code, text) => {
    env.cloud.on("/auth/accept-invitation", () => reply(status, { statusCode: status, code, message: "refused" }));
    const user = await openAndFill();
    await user.click(screen.getByTestId("invitation-submit"));
    expect((await screen.findByTestId("invitation-error")).textContent).toBe(text);
    expect(useAuthState.getState().accessToken).toBeNull();
    // The typed values stay for another try.
    expect((screen.getByTestId("invitation-code") as HTMLInputElement).value).toBe("123456");
  });

  it("goes back to the sign-in form", async () => {
    const user = await openAndFill();
    await user.click(screen.getByTestId("invitation-back"));
    expect(screen.queryByTestId("invitation-form")).toBeNull();
    expect(screen.getByTestId("sign-in-form").hidden).toBe(false);
  });
});
