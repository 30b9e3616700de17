import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, isDesktopHost } from "./invoke";

const g = globalThis as { window?: unknown };

function installHost(impl: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const host = { invoke: vi.fn(impl) };
  g.window = { __VELMOR_HOST__: host };
  return host;
}

afterEach(() => {
  delete g.window;
});

describe("invoke", () => {
  it("knows the desktop host only by its channel", () => {
    expect(isDesktopHost()).toBe(false);
    g.window = {};
    expect(isDesktopHost()).toBe(false);
    g.window = { __VELMOR_HOST__: { invoke: "not a function" } };
    expect(isDesktopHost()).toBe(false);
    installHost(async () => null);
    expect(isDesktopHost()).toBe(true);
  });

  it("passes the command and arguments through and resolves with the result", async () => {
    const host = installHost(async () => [[1, "a"]]);
    await expect(invoke("plugin:sql|select", { db: "sqlite:velmor.db", values: [] })).resolves.toEqual([[1, "a"]]);
    await invoke("billiard_list_serial_ports");
    expect(host.invoke.mock.calls).toEqual([
      ["plugin:sql|select", { db: "sqlite:velmor.db", values: [] }],
      ["billiard_list_serial_ports", {}],
    ]);
  });

  it.each([
    ["a text", "Command foo not found", "Command foo not found"],
    ["an Error", new Error("FOREIGN KEY constraint failed"), "FOREIGN KEY constraint failed"],
    [
      "an object with a message",
      { message: "MQTT connect failed: Connection refused" },
      "MQTT connect failed: Connection refused",
    ],
    ["any other value", { code: 7 }, '{"code":7}'],
  ])("rejects with an Error carrying the host's text when the channel rejects with %s", async (_kind, reason, text) => {
    installHost(() => Promise.reject(reason));
    const error = await invoke("x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(text);
  });

  it("fails clearly outside the desktop program", async () => {
    await expect(invoke("billiard_toggle_light", { driver: "mqtt" })).rejects.toThrow(
      "The desktop host is not available for command billiard_toggle_light",
    );
  });
});
