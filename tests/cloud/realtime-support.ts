// Starts velmor-cloud for the realtime tests and talks to its HTTP API just enough to get
// accounts and pushes.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";

export interface Cloud {
  origin: string;
  port: number;
  api: string;
  log: () => string;
  stop: () => Promise<void>;
}

export async function startCloud(extraArgs: string[] = []): Promise<Cloud> {
  const bin = process.env.VELMOR_CLOUD_BIN;
  if (!bin) throw new Error("VELMOR_CLOUD_BIN is not set");
  const dir = mkdtempSync(join(tmpdir(), "velmor-rt-"));
  const child: ChildProcess = spawn(
    bin,
    ["--listen", "127.0.0.1:0", "--db", `sqlite:${join(dir, "cloud.db")}`, ...extraArgs],
    { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, VELMOR_CLOUD_TESTING: "1" } },
  );
  let output = "";
  const port = await new Promise<number>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`velmor-cloud did not start:\n${output}`)), 20000);
    const onData = (chunk: Buffer) => {
      output += chunk.toString();
      const m = /listening on https?:\/\/[^\s:]+:(\d+)/.exec(output);
      if (m?.[1]) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout?.on("data", onData);
    child.stderr?.on("data", onData);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`velmor-cloud exited with ${code}:\n${output}`));
    });
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    port,
    api: `${origin}/api/v1`,
    log: () => output,
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export interface Account {
  accessToken: string;
  businessId: string;
}

export async function register(cloud: Cloud, label: string): Promise<Account> {
  const res = await fetch(`${cloud.api}/auth/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      name: `Owner ${label}`,
      email: `${label}-${randomUUID()}@example.test`,
      password: "correct horse battery",
      businessName: `Hall ${label}`,
      currency: "EUR",
      businessType: "billiard",
    }),
  });
  const body = (await res.json()) as { accessToken?: string; business?: { id?: string } };
  if (res.status !== 201 || !body.accessToken || !body.business?.id) {
    throw new Error(`register failed: ${res.status} ${JSON.stringify(body)}`);
  }
  return { accessToken: body.accessToken, businessId: body.business.id };
}

export interface PushedTable {
  id: string;
  name: string;
}

// One table upsert from `deviceId`; answers the table's id once the push reply has arrived.
export async function pushTable(cloud: Cloud, account: Account, deviceId: string, name: string): Promise<PushedTable> {
  const id = randomUUID();
  const res = await fetch(`${cloud.api}/sync/push`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Authorization: `Bearer ${account.accessToken}`,
      "X-Velmor-Device": deviceId,
    },
    body: JSON.stringify({
      deviceId,
      operations: [
        {
          entity: "billiard_tables",
          entityId: id,
          operation: "upsert",
          payload: { id, name, status: "available" },
          clientTs: new Date().toISOString(),
          opId: randomUUID(),
        },
      ],
    }),
  });
  const body = (await res.json()) as { results?: { status?: string }[] };
  if (res.status !== 200 || body.results?.[0]?.status !== "applied") {
    throw new Error(`push failed: ${res.status} ${JSON.stringify(body)}`);
  }
  return { id, name };
}

export function delay(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}
