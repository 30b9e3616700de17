// An acknowledged push survives the process being killed, on SQLite and on PostgreSQL; SIGTERM
// finishes the request in flight and exits 0.
import { afterAll, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import {
  type Op,
  type PushReply,
  delay,
  post,
  pull,
  pullAll,
  register,
  secretsFoundInLogs,
  startCloud,
  stopAll,
  storeFactory,
  storeKinds,
  table,
  upsert,
} from "./support";

afterAll(async () => {
  await stopAll();
  expect(secretsFoundInLogs()).toEqual([]);
});

describe.each(storeKinds)("durability on %s", (kind) => {
  it("keeps every acknowledged operation, exactly once, across SIGKILL", async () => {
    const stores = await storeFactory(kind);
    try {
      const db = stores.make();
      const cloud = await startCloud({ db });
      // Two businesses, so that on PostgreSQL two groups commit side by side when the kill lands.
      const accounts = [await register(cloud), await register(cloud)];
      const acked = accounts.map((): Op[] => []);
      const unanswered = accounts.map((): Op[][] => []);
      let stop = false;
      // Three devices per business stream small batches at once, so that the kill lands mid-commit.
      const stream = async (b: number, device: string) => {
        const account = accounts[b]!;
        while (!stop) {
          const batch = Array.from({ length: 1 + Math.floor(Math.random() * 3) }, () =>
            upsert("billiard_tables", table(device)),
          );
          try {
            const res = await post<PushReply>(
              cloud,
              "/sync/push",
              { deviceId: device, operations: batch },
              { token: account.accessToken, device },
            );
            if (res.status !== 200) throw new Error(res.text);
            expect(res.body.results.every((r) => r.status === "applied")).toBe(true);
            acked[b]!.push(...batch);
          } catch {
            unanswered[b]!.push(batch);
            return;
          }
        }
      };
      const streams = accounts.flatMap((_, b) => ["dev-1", "dev-2", "dev-3"].map((d) => stream(b, d)));
      while (acked[0]!.length + acked[1]!.length < 300) await delay(20);
      await cloud.kill();
      stop = true;
      await Promise.all(streams);

      // Started again on the same port and store, as a supervisor would.
      const again = await cloud.restart();
      for (const [b, account] of accounts.entries()) {
        const after = await pullAll(again, account);
        const counts = new Map<string, number>();
        for (const op of after) counts.set(op.entityId, (counts.get(op.entityId) ?? 0) + 1);
        for (const op of acked[b]!) expect(counts.get(op.entityId), op.entityId).toBe(1);
        expect([...counts.values()].every((n) => n === 1)).toBe(true);
        // A batch whose reply was lost is sent again: whatever had been committed is a duplicate.
        for (const batch of unanswered[b]!) {
          const res = await post<PushReply>(
            again,
            "/sync/push",
            { deviceId: "dev-x", operations: batch },
            { token: account.accessToken },
          );
          expect(res.status).toBe(200);
          for (const r of res.body.results) expect(["applied", "duplicate"]).toContain(r.status);
        }
        const final = await pullAll(again, account);
        expect(new Set(final.map((o) => o.entityId)).size).toBe(final.length);
        expect(final.length).toBe(acked[b]!.length + unanswered[b]!.flat().length);
        // The versions the business handed out have no gap: the last is the number of rows.
        expect((await pull(again, account, "0")).currentVersion).toBe(String(final.length));
      }
      await again.stop();
    } finally {
      stores.close();
    }
  });
});

describe("shutdown", () => {
  it("answers the request in flight on SIGTERM, then exits 0", async () => {
    const stores = await storeFactory("sqlite");
    try {
      const cloud = await startCloud({ db: stores.make() });
      const idle = await fetch(`${cloud.api}/health`);
      expect(idle.status).toBe(200);
      // Registration hashes a password, so it is still running when the signal arrives.
      const password = `pw-${randomUUID()}`;
      const inFlight = post(cloud, "/auth/register", {
        name: "Late",
        email: `late-${randomUUID()}@example.test`,
        password,
        businessName: "Hall",
        currency: "EUR",
        businessType: "billiard",
      });
      await delay(100);
      const code = cloud.stop();
      const res = await inFlight;
      expect(res.status).toBe(201);
      expect(await code).toBe(0);
      expect(cloud.log()).toMatch(/stopped/);
      await expect(fetch(`${cloud.api}/health`)).rejects.toThrow();
    } finally {
      stores.close();
    }
  });
});
