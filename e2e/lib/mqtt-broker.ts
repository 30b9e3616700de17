// A real mosquitto broker on a free loopback port, and mosquitto_sub subscribers
// that keep every message they see, for tests and benchmarks that switch lights
// over MQTT.
import { writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { freePort, spawnTracked, waitUntil, type Spawned } from "./proc";

export interface MqttBroker {
  port: number;
  /** "127.0.0.1:<port>", as a light's broker field takes it. */
  address: string;
  process: Spawned;
  stop(): Promise<void>;
}

export interface MqttSubscriber {
  /** The payloads received on the topic so far, oldest first. */
  payloads(): string[];
  /** Waits until at least `count` payloads have arrived and returns them all. */
  waitForCount(count: number, timeoutMs?: number): Promise<string[]>;
  output(): string;
  stop(): Promise<void>;
}

/** Whether something accepts TCP connections on 127.0.0.1:`port`. */
export function portAccepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

/** Starts mosquitto with anonymous access on a free loopback port; its config file goes into `dir`. */
export async function startMosquitto(dir: string): Promise<MqttBroker> {
  const port = await freePort();
  const conf = join(dir, `mosquitto-${port}.conf`);
  writeFileSync(conf, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  const broker = spawnTracked("mosquitto", ["-c", conf]);
  await waitUntil(() => portAccepts(port), {
    timeoutMs: 30000,
    what: `mosquitto on 127.0.0.1:${port} (${broker.output()})`,
  });
  return { port, address: `127.0.0.1:${port}`, process: broker, stop: () => broker.stop() };
}

/**
 * Subscribes to `topic` with mosquitto_sub and resolves once the broker has
 * acknowledged the subscription, so any later publish reaches it.
 */
export async function subscribeMqtt(port: number, topic: string): Promise<MqttSubscriber> {
  // -d prints the broker's SUBACK; stdbuf keeps mosquitto_sub from holding lines back in a pipe.
  const sub = spawnTracked("stdbuf", [
    "-oL",
    "mosquitto_sub",
    "-h",
    "127.0.0.1",
    "-p",
    String(port),
    "-t",
    topic,
    "-v",
    "-d",
  ]);
  await waitUntil(() => sub.output().includes("SUBACK"), {
    timeoutMs: 30000,
    what: `mosquitto_sub on ${topic} to subscribe`,
  });
  const prefix = `${topic} `;
  const payloads = () =>
    sub
      .output()
      .split("\n")
      .filter((line) => line.startsWith(prefix))
      .map((line) => line.slice(prefix.length));
  return {
    payloads,
    waitForCount: (count, timeoutMs = 15000) =>
      waitUntil(() => (payloads().length >= count ? payloads() : undefined), {
        timeoutMs,
        intervalMs: 20,
        what: `${count} message(s) on ${topic} (so far: ${JSON.stringify(payloads())})`,
      }),
    output: () => sub.output(),
    stop: () => sub.stop(),
  };
}
