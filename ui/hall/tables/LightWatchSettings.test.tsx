// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLocale } from "../../shell/i18n";
import { DEFAULT_UI_SETTINGS, mergeStoredSettings, UI_SETTINGS_KEY, useUiSettings } from "../../shell/ui-settings";
import { LightWatchSettings } from "./LightWatchSettings";

beforeEach(async () => {
  await setLocale("en");
  useUiSettings.setState({ ...DEFAULT_UI_SETTINGS });
  window.__VELMOR_HOST__ = { invoke: async () => null };
});

afterEach(() => {
  cleanup();
  delete window.__VELMOR_HOST__;
  useUiSettings.setState({ ...DEFAULT_UI_SETTINGS });
  localStorage.clear();
});

describe("light settings block", () => {
  it("sets the read interval and the automatic off, and keeps them", () => {
    render(<LightWatchSettings />);
    const interval = screen.getByLabelText("Check the lights every") as HTMLSelectElement;
    const autoOff = screen.getByLabelText("Switch the light off after a fixed game's time is up") as HTMLSelectElement;
    expect(interval.value).toBe("30");
    expect(autoOff.value).toBe("0");
    expect([...autoOff.options].map((o) => o.text)[0]).toBe("Never");

    fireEvent.change(interval, { target: { value: "10" } });
    fireEvent.change(autoOff, { target: { value: "5" } });
    expect(useUiSettings.getState()).toMatchObject({ lightReadSeconds: 10, lightAutoOffMinutes: 5 });
    expect(JSON.parse(localStorage.getItem(UI_SETTINGS_KEY)!).state).toMatchObject({
      lightReadSeconds: 10,
      lightAutoOffMinutes: 5,
    });
    expect(autoOff.selectedOptions[0]!.text).toBe("5 min later");
  });

  it("is not shown outside the desktop program, where no light is switched", () => {
    delete window.__VELMOR_HOST__;
    const { container } = render(<LightWatchSettings />);
    expect(container.innerHTML).toBe("");
  });

  it.each([
    [{ lightReadSeconds: 10, lightAutoOffMinutes: 15 }, 10, 15],
    [{ lightReadSeconds: 1, lightAutoOffMinutes: -5 }, 30, 0], // out of range: the defaults
    [{ lightReadSeconds: "10", lightAutoOffMinutes: 2.5 }, 30, 0], // wrong types
    [{}, 30, 0],
  ])("reads stored %j as every %i s, off after %i min", (stored, seconds, minutes) => {
    expect(mergeStoredSettings(stored, { ...DEFAULT_UI_SETTINGS })).toMatchObject({
      lightReadSeconds: seconds,
      lightAutoOffMinutes: minutes,
    });
  });
});
