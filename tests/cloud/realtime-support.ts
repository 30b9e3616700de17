// Starts velmor-cloud for the realtime tests and talks to its HTTP API just enough to get
// accounts and pushes.
import { randomUUID } from "node:crypto";
import { type CloudProcess, startCloud as startCloudProcess } from "../support/cloud-process.mjs";

export interface Cloud {
  origin: string;
  port: number;
  api: string;
  log: () => string;
  stop: () => Promise<void>;
}

// A fresh SQLite store in a temporary directory, removed again by stop().
export async function startCloud(extraArgs: string[] = []): Promise<Cloud> {
  const cloud: CloudProcess = await startCloudProcess({ args: extraArgs, env: { VELMOR_CLOUD_TESTING: "1" } });
  return { origin: cloud.origin, port: cloud.port, api: cloud.api, log: cloud.log, stop: cloud.dispose };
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
