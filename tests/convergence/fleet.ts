// A hall for the convergence tests: a real velmor-cloud with one account, and
// device processes each behind its own fault proxy, all signed in. Settling
// makes every device push and pull until they all hold the cloud's rows.
import { randomUUID } from "node:crypto";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { startCloud, type CloudProcess } from "../support/cloud-process.mjs";
import { diffDeviceAndCloud, readCloudState, type CloudState } from "./checks";
import { DeviceProcess } from "./device-process";
import type { Snapshot } from "./protocol";
import { startFaultProxy, type FaultProxy } from "./proxy";

export const delay = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what: string, test: () => boolean, timeoutMs: number): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!test()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(50);
  }
}

async function register(baseUrl: string, email: string, password: string): Promise<string> {
  const res = await fetch(`${baseUrl}/auth/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      name: "Hall Owner",
      email,
      password,
      businessName: "Convergence Hall",
      currency: "USD",
      businessType: "billiard",
    }),
  });
  const body = (await res.json()) as Record<string, unknown>;
  if (res.status !== 201 || typeof body.accessToken !== "string") {
    throw new Error(`registration answered ${res.status}: ${JSON.stringify(body)}`);
  }
  return body.accessToken;
}

export interface Settled {
  /** Empty when every device holds exactly the cloud's rows and has nothing queued. */
  diffs: string[];
  snapshots: Snapshot[];
  cloud: CloudState;
  ms: number;
}

export class Fleet {
  readonly devices: DeviceProcess[] = [];
  readonly proxies: FaultProxy[] = [];
  cloud: CloudProcess | undefined;
  /** An access token of the account, for reading the cloud's state. */
  private token = "";

  constructor(
    private readonly bundle: string,
    private readonly dir: string,
  ) {}

  /** Starts the cloud and `count` devices and waits until all are signed in. */
  async start(count: number, email: string): Promise<void> {
    const cloud = await startCloud({ logLimit: 200_000 });
    this.cloud = cloud;
    const password = "convergence-password";
    this.token = await register(cloud.baseUrl, email, password);
    for (let i = 0; i < count; i++) {
      const proxy = await startFaultProxy(() => cloud.port);
      this.proxies.push(proxy);
      const deviceDir = mkdtempSync(join(this.dir, `device-${i}-`));
      this.devices.push(new DeviceProcess(`device ${i}`, this.bundle, deviceDir, proxy, { email, password }));
    }
    await Promise.all(this.devices.map((d) => d.start()));
    await waitFor("every device to sign in", () => this.devices.every((d) => d.online), 30_000);
  }

  /** Pushes `operations` in one request as a device of the account that is none of the fleet's. */
  async pushAsAnotherDevice(operations: unknown[]): Promise<Record<string, unknown>> {
    const deviceId = randomUUID();
    const res = await fetch(`${this.cloud!.baseUrl}/sync/push`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Authorization: `Bearer ${this.token}`,
        "X-Velmor-Device": deviceId,
      },
      body: JSON.stringify({ deviceId, operations }),
    });
    const body = (await res.json()) as Record<string, unknown>;
    if (res.status !== 200) throw new Error(`the push answered ${res.status}: ${JSON.stringify(body)}`);
    return body;
  }

  cloudState(): Promise<CloudState> {
    return readCloudState(this.cloud!.baseUrl, this.token);
  }

  /**
   * Pushes and pulls on every device (what the retry timer and the 60-second poll
   * would do, without their wait) until none has anything queued and all agree
   * with the cloud twice running; gives up after `timeoutMs`, or earlier when the
   * same differences stay pull after pull with nothing queued anywhere.
   */
  async settle(timeoutMs: number): Promise<Settled> {
    const started = Date.now();
    let stable = 0;
    let unchanged = 0;
    let result: Settled = { diffs: [], snapshots: [], cloud: new Map(), ms: 0 };
    for (;;) {
      const previous = result.diffs.join("\n");
      await Promise.all(this.devices.map((d) => d.sync()));
      const snapshots = await Promise.all(this.devices.map((d) => d.snapshot()));
      const cloud = await this.cloudState();
      const diffs = snapshots.flatMap((s, i) => [
        ...(s.pendingCount > 0 ? [`device ${i}: ${s.pendingCount} operation(s) still queued`] : []),
        ...diffDeviceAndCloud(`device ${i}`, s, cloud),
      ]);
      result = { diffs, snapshots, cloud, ms: Date.now() - started };
      stable = diffs.length === 0 ? stable + 1 : 0;
      if (stable >= 2) return result;
      unchanged = diffs.join("\n") === previous && snapshots.every((s) => s.pendingCount === 0) ? unchanged + 1 : 0;
      if (unchanged >= 15 || Date.now() - started > timeoutMs) return result;
      await delay(200);
    }
  }

  async close(): Promise<void> {
    await Promise.allSettled(this.devices.map((d) => d.quit()));
    await Promise.allSettled(this.proxies.map((p) => p.close()));
    await this.cloud?.dispose().catch(() => {});
  }
}
