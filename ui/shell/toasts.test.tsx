// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toaster } from "./Toaster";
import { clearToasts, dismissToast, showToast, toast, useToasts } from "./toasts";

const messages = () => useToasts.getState().toasts.map((t) => t.message);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  clearToasts();
  vi.useRealTimers();
});

describe("toasts", () => {
  it("stack in order of arrival and each vanishes 3500 ms after it was raised", () => {
    showToast("success", "first");
    vi.advanceTimersByTime(300);
    toast.error("second");
    vi.advanceTimersByTime(400);
    toast.info("third");
    expect(messages()).toEqual(["first", "second", "third"]);

    vi.advanceTimersByTime(3500 - 700 - 1);
    expect(messages()).toEqual(["first", "second", "third"]);
    vi.advanceTimersByTime(1); // 3500 ms after the first
    expect(messages()).toEqual(["second", "third"]);
    vi.advanceTimersByTime(300);
    expect(messages()).toEqual(["third"]);
    vi.advanceTimersByTime(400);
    expect(messages()).toEqual([]);
  });

  it("honours its own duration, and a zero duration stays until closed", () => {
    toast.warning("expiry", 6000);
    const sticky = showToast("info", "sticky", 0);
    vi.advanceTimersByTime(5999);
    expect(messages()).toEqual(["expiry", "sticky"]);
    vi.advanceTimersByTime(1);
    expect(messages()).toEqual(["sticky"]);
    vi.advanceTimersByTime(60_000);
    expect(messages()).toEqual(["sticky"]);
    dismissToast(sticky);
    expect(messages()).toEqual([]);
  });

  it("gives every toast its own id", () => {
    const ids = Array.from({ length: 200 }, () => showToast("info", "x"));
    expect(new Set(ids).size).toBe(200);
    for (const id of ids) expect(id).toMatch(/^[0-9a-z]+$/);
  });

  it("draws icon, message, close button and a bar only when it expires", () => {
    render(<Toaster />);
    act(() => {
      toast.success("Saved");
      showToast("error", "Failed", 0);
    });
    // Drawn newest first: the stack hangs from the top, so a new notice is never the one cut off.
    const shown = screen.getAllByText(/Saved|Failed/).map((el) => el.closest(".vb-toast")!);
    expect(shown.map((el) => el.className)).toEqual(["vb-toast vb-toast--error", "vb-toast vb-toast--success"]);
    expect(shown[1]!.querySelector("svg")).not.toBeNull();
    expect((shown[1]!.querySelector(".vb-toast__bar") as HTMLElement).style.animationDuration).toBe("3500ms");
    expect(shown[0]!.querySelector(".vb-toast__bar")).toBeNull();

    fireEvent.click(shown[1]!.querySelector("button")!);
    expect(messages()).toEqual(["Failed"]);
    expect(screen.queryByText("Saved")).toBeNull();
  });
});
