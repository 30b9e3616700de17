// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { InstallBanner } from "./InstallBanner";
import { addWebAppLinks, registerServiceWorker, serviceWorkerUrl } from "./pwa";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete window.__VELMOR_HOST__;
  Reflect.deleteProperty(navigator, "serviceWorker");
});

function stubServiceWorker(register: (url: string, options: RegistrationOptions) => Promise<unknown>) {
  const spy = vi.fn(register);
  Object.defineProperty(navigator, "serviceWorker", { value: { register: spy }, configurable: true });
  return spy;
}

describe("service worker registration", () => {
  it("registers the root worker for the whole site, telling it where the application lives", () => {
    const register = stubServiceWorker(async () => ({}));
    registerServiceWorker();
    expect(register).toHaveBeenCalledWith(serviceWorkerUrl(), { scope: "/" });
    expect(serviceWorkerUrl("/billiard/")).toBe("/sw.js?base=%2Fbilliard%2F");
  });

  it("does nothing inside the desktop host", () => {
    window.__VELMOR_HOST__ = { invoke: async () => null };
    const register = stubServiceWorker(async () => ({}));
    registerServiceWorker();
    expect(register).not.toHaveBeenCalled();
  });

  it("warns with the error when registration fails", async () => {
    const failure = new Error("SecurityError");
    stubServiceWorker(() => Promise.reject(failure));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    registerServiceWorker();
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[pwa] service worker registration failed:", failure));
  });

  it("links the manifest and icons under the application's folder once", () => {
    addWebAppLinks(document, "/billiard/");
    addWebAppLinks(document, "/billiard/");
    const manifest = document.querySelectorAll('link[rel="manifest"]');
    expect(manifest).toHaveLength(1);
    expect(manifest[0]!.getAttribute("href")).toBe("/billiard/manifest.webmanifest");
    expect(document.querySelector('link[rel="icon"][sizes="192x192"]')!.getAttribute("href")).toBe(
      "/billiard/icon-192.png",
    );
  });
});

function offerInstall(outcome: "accepted" | "dismissed" = "accepted") {
  const prompt = vi.fn(async () => {});
  const event = Object.assign(new Event("beforeinstallprompt", { cancelable: true }), {
    prompt,
    userChoice: Promise.resolve({ outcome }),
  });
  act(() => {
    window.dispatchEvent(event);
  });
  return { prompt, event };
}

describe("install banner", () => {
  it("stays hidden until the browser offers installation", () => {
    render(<InstallBanner />);
    expect(screen.queryByText("Install Velmor Billiard")).toBeNull();
  });

  it("offers the browser's prompt and goes away once the user has answered", async () => {
    render(<InstallBanner />);
    const { prompt, event } = offerInstall("dismissed");
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByText("Ring up sales one tap away, even when the connection drops.")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Install app" }));
    });
    expect(prompt).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Install Velmor Billiard")).toBeNull();
  });

  it("hides on its close button and when the app gets installed", () => {
    render(<InstallBanner />);
    offerInstall();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByText("Install Velmor Billiard")).toBeNull();
    cleanup();

    render(<InstallBanner />);
    offerInstall();
    act(() => {
      window.dispatchEvent(new Event("appinstalled"));
    });
    expect(screen.queryByText("Install Velmor Billiard")).toBeNull();
  });

  it("tells iPhone users how to add it to the home screen instead", () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
    );
    render(<InstallBanner />);
    expect(screen.getByText("Install Velmor Billiard")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Install app" })).toBeNull();
    const box = screen.getAllByText("Add to Home Screen");
    expect(box).toHaveLength(2); // the heading and the bold step
    expect(box[1]!.tagName).toBe("B");
    expect(box[1]!.parentElement!.textContent).toBe("In Safari, tap Share, then choose Add to Home Screen.");
  });
});
