// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "./i18n";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import {
  currentOperator,
  lockTerminal,
  operatorStore,
  resetTerminal,
  setIdleLockMinutes,
  setTerminalAccount,
} from "../store/operator";
import { hashPin } from "../store/staff-pin";
import { saveRoster } from "../store/staff-roster";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { OperatorBadge, TerminalLock } from "./PinPadOperator";

const BIZ = "biz-1";
let store: SqliteTestStore;
let digest: string;

beforeAll(async () => {
  digest = await hashPin("5150", 1000);
});

beforeEach(async () => {
  await setLocale("en");
  store = useSqliteStore();
  await runMigrations();
  localStorage.clear();
  resetTerminal({ getItem: () => null, setItem: () => {} });
  await saveRoster(BIZ, [
    { userId: "u-owner", name: "Oscar", role: "owner", pinDigest: null },
    { userId: "u-pavel", name: "Pavel", role: "operator", pinDigest: digest },
  ]);
  setTerminalAccount({ userId: "u-owner", name: "Oscar", role: "owner" });
});

afterEach(() => {
  vi.useRealTimers();
  cleanup();
  store.close();
  resetLocalStore();
});

describe("the lock after idle minutes", () => {
  it("lays the pad over the page after the minutes without input; input starts the count again", () => {
    vi.useFakeTimers();
    setIdleLockMinutes(2);
    render(<TerminalLock />);
    act(() => vi.advanceTimersByTime(90_000));
    fireEvent.keyDown(window, { key: "a" });
    act(() => vi.advanceTimersByTime(90_000));
    expect(screen.queryByTestId("terminal-locked")).toBeNull();
    act(() => vi.advanceTimersByTime(31_000));
    expect(screen.getByTestId("terminal-locked")).toBeTruthy();
    expect(operatorStore.getState().locked).toBe(true);
  });

  it("never locks with 0 minutes, nor when nobody has a PIN to open it", async () => {
    vi.useFakeTimers();
    setIdleLockMinutes(0);
    const view = render(<TerminalLock />);
    act(() => vi.advanceTimersByTime(24 * 3_600_000));
    expect(screen.queryByTestId("terminal-locked")).toBeNull();
    view.unmount();
    vi.useRealTimers();

    await saveRoster(BIZ, [{ userId: "u-owner", name: "Oscar", role: "owner", pinDigest: null }]);
    vi.useFakeTimers();
    setIdleLockMinutes(1);
    render(<TerminalLock />);
    act(() => vi.advanceTimersByTime(120_000));
    expect(screen.queryByTestId("terminal-locked")).toBeNull();
  });
});

describe("the lock over the page", () => {
  it("makes the page and any dialog under it inert, takes the keys, and gives them back once opened", async () => {
    render(
      <>
        <button type="button">under</button>
        <TerminalLock />
      </>,
    );
    const page = screen.getByText("under").parentElement!;
    act(() => void lockTerminal());
    const lock = screen.getByTestId("terminal-locked");
    expect(lock.parentElement).toBe(document.body);
    expect(page.inert).toBe(true);
    expect(document.activeElement?.classList.contains("vb-pinpad")).toBe(true);
    for (const key of "5150") fireEvent.keyDown(document.activeElement!, { key });
    await act(async () => fireEvent.keyDown(document.activeElement!, { key: "Enter" }));
    await vi.waitFor(() => expect(screen.queryByTestId("terminal-locked")).toBeNull());
    expect(page.inert).toBe(false);
    expect(currentOperator()?.userId).toBe("u-pavel");
  });
});

describe("who is on, in the header", () => {
  it("shows the person and switches to whoever types their PIN", async () => {
    render(<OperatorBadge />);
    const badge = screen.getByTestId("operator-badge");
    expect(badge.textContent).toBe("Oscar Owner");
    fireEvent.click(badge);
    // The only member with a PIN is chosen already.
    for (const d of "5150") fireEvent.click(screen.getByTestId(`pin-key-${d}`));
    await act(async () => fireEvent.click(screen.getByTestId("pin-ok")));
    await vi.waitFor(() => expect(currentOperator()?.userId).toBe("u-pavel"));
    expect(screen.getByTestId("operator-badge").textContent).toBe("Pavel Operator");
    expect(screen.queryByTestId("pin-pad")).toBeNull();
  });
});
