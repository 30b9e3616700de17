// Table lights through the real desktop program: the page asks the host to switch a
// light and the host talks to a real broker on loopback; bad arguments are refused
// with a text, unknown drivers switch nothing, and the serial port list answers.
import { writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { connect } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { freePort, spawnTracked, waitUntil, type Spawned } from "./lib/proc";

const TOGGLE = "billiard_toggle_light";
const TOPIC = "velmor/e2e/table-3/light";

let harness: DesktopHarness;
let app: DesktopApp;
let broker: Spawned | undefined;
let subscriber: Spawned | undefined;
let brokerPort: number;
let relayServer: Server | undefined;
let relayUrl: string;
const relayRequests: string[] = [];

function portAccepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function startBroker(dir: string): Promise<void> {
  brokerPort = await freePort();
  const conf = join(dir, "mosquitto.conf");
  writeFileSync(conf, `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  broker = spawnTracked("mosquitto", ["-c", conf]);
  await waitUntil(() => portAccepts(brokerPort), { timeoutMs: 30000, what: `mosquitto on 127.0.0.1:${brokerPort}` });
  // -d prints the broker's SUBACK: only after it can a publish be sure to reach us. Line
  // buffering, because into a pipe mosquitto_sub would hold its debug lines back.
  subscriber = spawnTracked("stdbuf", [
    "-oL",
    "mosquitto_sub",
    "-h",
    "127.0.0.1",
    "-p",
    String(brokerPort),
    "-t",
    TOPIC,
    "-v",
    "-d",
  ]);
  await waitUntil(() => subscriber?.output().includes("SUBACK"), {
    timeoutMs: 30000,
    what: "mosquitto_sub to subscribe",
  });
}

/** The subscriber's message lines ("<topic> <payload>"), without its debug lines. */
function received(): string[] {
  return (subscriber?.output() ?? "").split("\n").filter((line) => line.startsWith(`${TOPIC} `));
}

beforeAll(async () => {
  harness = await DesktopHarness.start();
  await startBroker(harness.scratchDir("mqtt"));
  // A relay that only records what reaches it: where a light must not be switched.
  relayServer = createServer((req, res) => {
    relayRequests.push(`${req.method ?? ""} ${req.url ?? ""}`);
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end("ok");
  });
  await new Promise<void>((r) => relayServer?.listen(0, "127.0.0.1", () => r()));
  const address = relayServer.address();
  relayUrl = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;

  app = await harness.launch();
  const state = await app.waitForDatabase(60000);
  if (state !== "ready") throw new Error(`the database gate did not open: ${await app.bodyText()}\n${app.log()}`);
});

afterAll(async () => {
  await subscriber?.stop();
  await broker?.stop();
  await harness?.stop();
  await new Promise((r) => (relayServer ? relayServer.close(r) : r(undefined)));
});

describe("table lights", () => {
  it.each([
    { on: true, line: `${TOPIC} ON` },
    { on: false, line: `${TOPIC} OFF` },
  ])("an MQTT switch with on=$on reaches a subscriber on the broker", async ({ on, line }) => {
    const before = received().length;
    const config = JSON.stringify({
      broker: `127.0.0.1:${brokerPort}`,
      topic: TOPIC,
      payload_on: "ON",
      payload_off: "OFF",
    });
    expect(await app.invoke(TOGGLE, { driver: "mqtt", config, on })).toBeNull();
    const lines = await waitUntil(() => (received().length > before ? received() : undefined), {
      timeoutMs: 30000,
      what: `"${line}" at the subscriber (output so far: ${subscriber?.output() ?? ""})`,
    });
    expect(lines.slice(before)).toEqual([line]);
  });

  it.each([
    {
      name: "an empty config with the JSON reader's message",
      args: { driver: "mqtt", config: "", on: true },
      contains: [] as string[],
    },
    {
      name: "`on` sent as a text, naming the argument and the command",
      args: { driver: "http_relay", config: JSON.stringify({ url: "RELAY" }), on: "true" },
      contains: ["`on`", TOGGLE],
    },
  ])("refuses $name and switches nothing", async ({ args, contains }) => {
    const sentBefore = relayRequests.length;
    const config = args.config.replace("RELAY", relayUrl);
    const outcome = await app.invokeOutcome(TOGGLE, { ...args, config });
    expect(outcome.ok).toBe(false);
    const error = outcome.ok ? "" : outcome.error;
    expect(error.trim().length).toBeGreaterThan(0);
    for (const part of contains) expect(error).toContain(part);
    await expect(app.invoke(TOGGLE, { ...args, config })).rejects.toThrow(error);
    expect(relayRequests.length).toBe(sentBefore);
  });

  it("matches driver ids exactly: HTTP_RELAY is unknown and switches nothing", async () => {
    expect(await app.invoke(TOGGLE, { driver: "HTTP_RELAY", config: "{}", on: true })).toBeNull();
    const sentBefore = relayRequests.length;
    const relay = JSON.stringify({ url: relayUrl });
    expect(await app.invoke(TOGGLE, { driver: "HTTP_RELAY", config: relay, on: true })).toBeNull();
    expect(relayRequests.length).toBe(sentBefore);
    // The same settings under the right id do reach the relay, so the silence above is the id's doing.
    expect(await app.invoke(TOGGLE, { driver: "http_relay", config: relay, on: true })).toBeNull();
    expect(relayRequests.slice(sentBefore)).toEqual(["GET /?pin=1&state=1"]);
  });

  it("lists the serial ports as an array", async () => {
    const ports = await app.invoke("billiard_list_serial_ports", {});
    expect(Array.isArray(ports)).toBe(true);
    for (const port of ports as unknown[]) expect(typeof port).toBe("string");
  });
});
