// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { defaultBaseUrl, parseServerAddress, readBaseUrl, saveServerAddress, SERVER_STORAGE_KEY, storedServerText } from "./base-url";

afterEach(() => localStorage.clear());

describe("server address", () => {
  it.each([
    ["https://cloud.example.com/api/v1", "https://cloud.example.com/api/v1"],
    ["  http://192.168.1.20:8787/api/v1//  ", "http://192.168.1.20:8787/api/v1"],
    ["HTTPS://Cloud.Example.com", "HTTPS://Cloud.Example.com"],
    ["http://[::1]:8787/api/v1", "http://[::1]:8787/api/v1"],
    ["", undefined],
    ["cloud.example.com/api/v1", undefined],
    ["ftp://cloud.example.com/api/v1", undefined],
    ["javascript:alert(1)", undefined],
    ["http:cloud.example.com", undefined],
    ["http://", undefined],
    ["http://owner:secret@cloud.example.com/api/v1", undefined],
    ["https://cloud.example.com/api/v1?tenant=1", undefined],
    ["https://cloud.example.com/api/v1#x", undefined],
    ["http://exa mple.com", undefined],
  ])("%j is read as %j", (text, expected) => {
    expect(parseServerAddress(text)).toBe(expected);
  });

  it("defaults to the page's own origin in the web build and to the build setting on the desktop", () => {
    expect(defaultBaseUrl(true, "https://hall.example.com")).toBe("https://hall.example.com/api/v1");
    expect(defaultBaseUrl(false, "velmor://app")).toBe("http://127.0.0.1:8787/api/v1");
    // A web page without an http origin (opened from a file) has nothing beside it to call.
    expect(defaultBaseUrl(true, "null")).toBe("http://127.0.0.1:8787/api/v1");
  });

  it("stores a valid address, forgets it when emptied, and refuses anything else without touching the stored one", () => {
    expect(saveServerAddress(" https://cloud.example.com/api/v1/ ")).toBe(true);
    expect(localStorage.getItem(SERVER_STORAGE_KEY)).toBe("https://cloud.example.com/api/v1");
    expect(readBaseUrl()).toBe("https://cloud.example.com/api/v1");
    expect(saveServerAddress("cloud.example.com")).toBe(false);
    expect(storedServerText()).toBe("https://cloud.example.com/api/v1");
    expect(saveServerAddress("   ")).toBe(true);
    expect(localStorage.getItem(SERVER_STORAGE_KEY)).toBeNull();
    expect(readBaseUrl()).toBe("http://127.0.0.1:8787/api/v1");
  });

  it("passes over a stored text that is no usable address", () => {
    localStorage.setItem(SERVER_STORAGE_KEY, "file:///etc/passwd");
    expect(readBaseUrl()).toBe("http://127.0.0.1:8787/api/v1");
  });
});
