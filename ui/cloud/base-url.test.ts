// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  defaultBaseUrl,
  findServer,
  parseServerAddress,
  readBaseUrl,
  saveServerAddress,
  SERVER_STORAGE_KEY,
  serverCandidates,
  storedServerText,
} from "./base-url";

afterEach(() => {
  localStorage.clear();
  delete (globalThis as { __VELMOR_INSTALLED_SERVER__?: unknown }).__VELMOR_INSTALLED_SERVER__;
});

describe("server address", () => {
  // What a person types, and every base URL it may mean, the most likely first.
  it.each([
    ["https://cloud.example.com/api/v1", ["https://cloud.example.com/api/v1"]],
    ["  http://192.168.1.20:8787/api/v1//  ", ["http://192.168.1.20:8787/api/v1"]],
    ["HTTPS://Cloud.Example.com/", ["https://cloud.example.com/api/v1", "https://cloud.example.com"]],
    [
      "https://cloud.example.com:443/hall/",
      ["https://cloud.example.com/hall/api/v1", "https://cloud.example.com/hall"],
    ],
    [
      "cloud.example.com",
      [
        "https://cloud.example.com/api/v1",
        "https://cloud.example.com",
        "http://cloud.example.com/api/v1",
        "http://cloud.example.com",
      ],
    ],
    [
      "cloud.example.com:8443/api/v1/",
      ["https://cloud.example.com:8443/api/v1", "http://cloud.example.com:8443/api/v1"],
    ],
    // On the hall's own network plain http comes first.
    [
      "127.0.0.1:8787",
      [
        "http://127.0.0.1:8787/api/v1",
        "http://127.0.0.1:8787",
        "https://127.0.0.1:8787/api/v1",
        "https://127.0.0.1:8787",
      ],
    ],
    ["velmor-cloud:80/api/v1", ["http://velmor-cloud/api/v1", "https://velmor-cloud:80/api/v1"]],
    ["localhost:8787/api/v1", ["http://localhost:8787/api/v1", "https://localhost:8787/api/v1"]],
    ["http://[::1]:8787/api/v1", ["http://[::1]:8787/api/v1"]],
    [
      "[::1]:8787",
      ["http://[::1]:8787/api/v1", "http://[::1]:8787", "https://[::1]:8787/api/v1", "https://[::1]:8787"],
    ],
    ["fd00::20/api/v1", ["http://[fd00::20]/api/v1", "https://[fd00::20]/api/v1"]],
    ["https://[FD00::20]:8443", ["https://[fd00::20]:8443/api/v1", "https://[fd00::20]:8443"]],
    ["", []],
    ["   ", []],
    ["/api/v1", []],
    ["ftp://cloud.example.com/api/v1", []],
    ["javascript:alert(1)", []],
    ["http:cloud.example.com", []],
    ["http://", []],
    ["http://owner:secret@cloud.example.com/api/v1", []],
    ["owner@cloud.example.com", []],
    ["https://cloud.example.com/api/v1?tenant=1", []],
    ["https://cloud.example.com/api/v1?", []],
    ["https://cloud.example.com/api/v1#x", []],
    ["http://exa mple.com", []],
    ["cloud.example.com:port", []],
  ])("%j may mean %j", (text, expected) => {
    expect(serverCandidates(text)).toEqual(expected);
    expect(parseServerAddress(text)).toBe(expected[0]);
  });

  it("finds the service by its health route, preferring the most likely reading that answers", async () => {
    const asked: string[] = [];
    const up = new Set(["http://127.0.0.1:8787/api/v1/health", "https://127.0.0.1:8787/health"]);
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        asked.push(url);
        if (url.includes("192.0.2.")) throw new TypeError("Failed to fetch");
        if (url.includes("//web.example.com")) return new Response("<html>hello</html>", { status: 200 });
        if (up.has(url)) return new Response(JSON.stringify({ status: "ok" }), { status: 200 });
        return new Response(JSON.stringify({ statusCode: 404, message: "Not Found" }), { status: 404 });
      }),
    );
    try {
      expect(await findServer("127.0.0.1:8787/")).toEqual({ kind: "found", baseUrl: "http://127.0.0.1:8787/api/v1" });
      expect(asked).toHaveLength(4); // every reading at once, not one after another
      expect(await findServer("https://127.0.0.1:8787")).toEqual({ kind: "found", baseUrl: "https://127.0.0.1:8787" });
      // A web server that answers something else, an address that refuses, a typo of no address.
      expect(await findServer("web.example.com")).toEqual({ kind: "none" });
      expect(await findServer("192.0.2.7:8787")).toEqual({ kind: "none" });
      expect(await findServer("http:/x")).toEqual({ kind: "invalid" });
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("gives up on a candidate that does not answer in time", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(
        (_url: string, init?: RequestInit) =>
          new Promise<Response>((_, reject) =>
            init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
          ),
      ),
    );
    try {
      expect(await findServer("https://cloud.example.com/api/v1", 20)).toEqual({ kind: "none" });
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("defaults to the page's own origin in the web build and to the build setting on the desktop", () => {
    expect(defaultBaseUrl(true, "https://hall.example.com")).toBe("https://hall.example.com/api/v1");
    expect(defaultBaseUrl(false, "velmor://app")).toBe("http://127.0.0.1:8787/api/v1");
    // A web page without an http origin (opened from a file) has nothing beside it to call.
    expect(defaultBaseUrl(true, "null")).toBe("http://127.0.0.1:8787/api/v1");
  });

  it("takes the machine's server handed in by the host over the build setting, and a stored address over both", () => {
    globalThis.__VELMOR_INSTALLED_SERVER__ = "hallserver:8787";
    expect(defaultBaseUrl(false)).toBe("http://hallserver:8787/api/v1");
    expect(readBaseUrl()).toBe("http://hallserver:8787/api/v1");
    localStorage.setItem(SERVER_STORAGE_KEY, "https://cloud.example.com/api/v1");
    expect(readBaseUrl()).toBe("https://cloud.example.com/api/v1");
    // The web build talks to the service that served it.
    expect(defaultBaseUrl(true, "https://hall.example.com")).toBe("https://hall.example.com/api/v1");
    // A machine setting that names no server is passed over.
    for (const bad of ["ftp://x", "", 42]) {
      globalThis.__VELMOR_INSTALLED_SERVER__ = bad;
      expect(defaultBaseUrl(false)).toBe("http://127.0.0.1:8787/api/v1");
    }
  });

  it("stores a valid address, forgets it when emptied, and refuses anything else without touching the stored one", () => {
    expect(saveServerAddress(" https://cloud.example.com/api/v1/ ")).toBe(true);
    expect(localStorage.getItem(SERVER_STORAGE_KEY)).toBe("https://cloud.example.com/api/v1");
    expect(readBaseUrl()).toBe("https://cloud.example.com/api/v1");
    // Only a complete address is stored, exactly under the path it was found at.
    expect(saveServerAddress("cloud.example.com")).toBe(false);
    expect(saveServerAddress("HTTPS://Cloud.Example.com:443/")).toBe(true);
    expect(storedServerText()).toBe("https://cloud.example.com");
    expect(readBaseUrl()).toBe("https://cloud.example.com");
    expect(saveServerAddress("https://cloud.example.com/api/v1/ ")).toBe(true);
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
