// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { CentredSpinner, STARTUP_SPINNER_DELAY_MS } from "./Spinner";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

it("a start-up gate is busy at once but puts its turning ring on screen only after the delay", () => {
  const { container } = render(<CentredSpinner />);
  expect(screen.getByRole("status").getAttribute("aria-busy")).toBe("true");
  expect(container.querySelector(".vb-spinner")).toBeNull();

  act(() => vi.advanceTimersByTime(STARTUP_SPINNER_DELAY_MS - 1));
  expect(container.querySelector(".vb-spinner")).toBeNull();
  act(() => vi.advanceTimersByTime(1));
  const ring = container.querySelector(".vb-spinner");
  expect(ring).not.toBeNull();
  // The ring is decoration: the gate itself is the one status region.
  expect(ring?.getAttribute("role")).toBeNull();
  expect(screen.getAllByRole("status")).toHaveLength(1);
});
