// Convergence under faults: three devices, each its own process with its own
// SQLite file, the real record operations and the real sync engine, work on one
// hall through a real velmor-cloud while the cloud is killed and restarted,
// realtime sockets drop or lag, devices crash and come back from their files, go
// offline, and lose push and pull replies the cloud already sent. After healing,
// every device must hold the cloud's rows, every write must have survived unless
// a later one replaced it, and the ledger must match the ended games.
//
// CI runs the fixed seeds below. SEED=n runs one seed; SOAK_SECONDS=n runs random
// seeds until the time is up and stops at the first failure (`make soak`). A
// failure names its seed and shows the last operations and faults.
//
// The random runs meet the narrowest races only now and then; the cases after
// them stage each race the random runs have found, on two devices, every time.
import { spawnSync } from "node:child_process";
import { randomInt, randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { checkLedger, cloudAsTables, rowKey } from "../convergence/checks";
import { Fleet, delay, type Settled } from "../convergence/fleet";
import { CONTESTED_GAMES, runScenario, type ScenarioReport } from "../convergence/scenario";

const root = resolve(import.meta.dirname, "../..");
// Inside the repository so that the bundle's packages resolve from node_modules.
const bundleDir = join(root, "node_modules", ".cache", `velmor-convergence-${process.pid}`);
const bundle = join(bundleDir, "device.mjs");
const viteBin = join(dirname(createRequire(import.meta.url).resolve("vite/package.json")), "bin", "vite.js");

const CI_SEEDS = [1, 2, 3];
const soakSeconds = Number(process.env.SOAK_SECONDS ?? 0);
const oneSeed = process.env.SEED === undefined ? undefined : Number(process.env.SEED);

function summary(r: ScenarioReport): string {
  const faults = Object.entries(r.faults)
    .map(([k, n]) => `${k} ${n}`)
    .join(", ");
  return (
    `seed ${r.seed}: ${r.operations} operations in ${r.steps} steps, faults: ${faults || "none"}; ` +
    `settled in ${r.settleMs.join(" + ")} ms; ${r.rows} rows; ${(r.ms / 1000).toFixed(1)} s ` +
    `(faults ${r.stepMs.faults} ms, reading devices ${r.stepMs.snapshots} ms, operations ${r.stepMs.operations} ms)`
  );
}

beforeAll(() => {
  mkdirSync(bundleDir, { recursive: true });
  const built = spawnSync(process.execPath, [viteBin, "build", "--config", "tests/convergence/vite.config.ts"], {
    cwd: root,
    env: { ...process.env, VELMOR_DEVICE_OUT: bundleDir },
    encoding: "utf8",
  });
  if (built.status !== 0) throw new Error(`the device program did not build:\n${built.stdout}\n${built.stderr}`);
}, 120_000);

afterAll(() => {
  rmSync(bundleDir, { recursive: true, force: true });
});

describe("convergence under faults", () => {
  if (soakSeconds > 0) {
    it(
      `holds for random seeds during ${soakSeconds} s`,
      async () => {
        const end = Date.now() + soakSeconds * 1000;
        let runs = 0;
        while (Date.now() < end) {
          const seed = randomInt(1, 2 ** 31);
          console.log(`soak: seed ${seed}`);
          const report = await runScenario({ seed, bundle, stepsPerRound: 150, rounds: 3 });
          runs++;
          console.log(summary(report));
        }
        console.log(`soak: ${runs} seeds held`);
      },
      (soakSeconds + 600) * 1000,
    );
    return;
  }

  for (const seed of oneSeed !== undefined ? [oneSeed] : CI_SEEDS) {
    it(`holds for seed ${seed}`, async () => {
      const report = await runScenario({ seed, bundle });
      console.log(summary(report));
      expect(report.operations).toBeGreaterThan(0);
    }, 180_000);
  }
});

/**
 * Two signed-in devices and a table both hold; `run` stages a race, then
 * everything must settle, with every device's and the cloud's ledger whole;
 * `check` then looks at the settled state.
 */
async function race(
  run: (fleet: Fleet, tableId: string) => Promise<void>,
  check?: (settled: Settled, tableId: string) => void,
  settleMs = 15_000,
): Promise<void> {
  const dir = mkdtempSync(join(tmpdir(), "velmor-convergence-race-"));
  const fleet = new Fleet(bundle, dir);
  try {
    await fleet.start(2, `race-${randomUUID()}@example.test`);
    const [d0] = fleet.devices;
    const { written } = await d0!.op({ kind: "createTable", name: "T", type: "pool", sortOrder: 0 });
    expect((await fleet.settle(15_000)).diffs).toEqual([]);
    const table = written[0]!.entityId;
    await run(fleet, table);
    const settled = await fleet.settle(settleMs);
    const logs = fleet.devices.map((d) => `${d.name}:\n${d.log().split("\n").slice(-40).join("\n")}`).join("\n");
    expect(settled.diffs, logs).toEqual([]);
    const ledgers = [
      ...settled.snapshots.flatMap((s, i) => checkLedger(`device ${i}`, s)),
      ...checkLedger("the cloud", { tables: cloudAsTables(settled.cloud) }),
    ];
    expect(ledgers).toEqual([]);
    check?.(settled, table);
    rmSync(dir, { recursive: true, force: true });
  } finally {
    await fleet.close();
  }
}

const cloudRow = (settled: Settled, entity: string, id: string) => settled.cloud.get(rowKey(entity, id))?.payload ?? {};
const liveRows = (settled: Settled, entity: string) =>
  [...settled.cloud.values()].filter((r) => r.entity === entity && !r.deleted).map((r) => r.payload);
const startOn = (tableId: string, note: string | null = null) =>
  ({ kind: "startSession", tableId, tariffId: null, minutes: null, note }) as const;
const endOf = (sessionId: string, tableId: string, amount: number, paymentMethod = "cash") =>
  ({
    kind: "endSession",
    sessionId,
    tableId,
    tableName: "T",
    durationMinutes: 30,
    amount,
    paymentMethod,
    note: null,
  }) as const;

const rename = (tableId: string, name: string) => ({ kind: "updateTable" as const, tableId, patch: { name } });

// Cases that need the hall's write rules across terminals (a change hands over only
// its columns; a game ends once and books one income row; a start needs a free table).
const needsTerminalRules = it.skipIf(!CONTESTED_GAMES);

describe.skipIf(soakSeconds > 0 || oneSeed !== undefined)("convergence after a staged race", () => {
  it(
    "takes another device's later change of a row whose own push reply was lost",
    () =>
      race(async ({ devices: [d0, d1], proxies: [p0] }, table) => {
        // The cloud applies d0's rename, d0 never hears so and keeps it queued; d1's later
        // rename reaches d0 while it waits and is held back; d0's resend is a duplicate.
        p0!.loseReplies("push", 1);
        await d0!.op(rename(table, "by d0"));
        await delay(300);
        await d1!.op(rename(table, "by d1"));
        await delay(500);
      }),
    120_000,
  );

  it(
    "does not let a late announcement undo a newer row",
    () =>
      race(async ({ devices: [d0, d1], proxies: [p0] }, table) => {
        // d0 pulls d1's rename before its announcement arrives, changes the row again and
        // has it accepted; the announcement of the older state comes after all that.
        p0!.setRealtimeLag(1500);
        await d1!.op(rename(table, "by d1"));
        await delay(300);
        await d0!.sync();
        await d0!.op(rename(table, "by d0"));
        await delay(300);
        p0!.setRealtimeLag(0);
        await delay(2500);
      }),
    120_000,
  );

  it(
    "does not skip other devices' changes after a pull reply was lost",
    () =>
      race(async ({ devices: [d0, d1], proxies: [, p1] }, table) => {
        // The cloud sent d1 a pull holding d0's rename, d1 never got it; d1's next push must
        // not move its cursor past that rename.
        p1!.setRealtimeLag(8000);
        await d0!.op(rename(table, "by d0"));
        await delay(500);
        p1!.loseReplies("pull", 1);
        await d1!.sync();
        await d1!.op({ kind: "createTable", name: "U", type: "pool", sortOrder: 0 });
        await delay(800);
        p1!.setRealtimeLag(0);
        p1!.dropSockets();
      }),
    120_000,
  );
  it(
    "two devices renaming one table end with the name the cloud ordered last, everywhere",
    () =>
      race(
        async ({ devices: [d0, d1], proxies: [, p1] }, table) => {
          p1!.setOffline(true);
          await d0!.op(rename(table, "by d0"));
          await d1!.op(rename(table, "by d1, offline"));
          await delay(300);
          p1!.setOffline(false);
        },
        (settled, table) => {
          // d1's rename reached the cloud after d0's: it is the one ordered last.
          expect(cloudRow(settled, "billiard_tables", table).name).toBe("by d1, offline");
        },
      ),
    120_000,
  );

  needsTerminalRules(
    "two devices changing different columns of one table both keep their change",
    () =>
      race(
        async ({ devices: [d0, d1], proxies: [, p1] }, table) => {
          // d0 switches the light while d1, offline, renames the table.
          p1!.setOffline(true);
          await d0!.op({ kind: "updateTable", tableId: table, patch: { lightIsOn: true } });
          await delay(300);
          await d1!.op(rename(table, "renamed offline"));
          p1!.setOffline(false);
        },
        (settled, table) => {
          expect(cloudRow(settled, "billiard_tables", table)).toMatchObject({
            name: "renamed offline",
            light_is_on: 1,
          });
        },
      ),
    120_000,
  );

  it(
    "a push reply that arrives after a pull does not cost the other device's later change",
    () =>
      race(
        async ({ devices: [d0, d1], proxies: [p0] }, table) => {
          // The cloud takes d0's rename, then d1's; d0 pulls d1's while its own reply is still
          // on the way, holding it back, and must pull it again once the reply comes.
          p0!.delayReplies("push", 1, 2000);
          await d0!.op(rename(table, "by d0"));
          await delay(300);
          await d1!.op(rename(table, "by d1"));
          await delay(400);
          await d0!.sync();
          await delay(2500);
        },
        (settled, table) => {
          expect(cloudRow(settled, "billiard_tables", table).name).toBe("by d1");
        },
      ),
    120_000,
  );

  it(
    "two devices starting a game on one table, one offline, keep both games",
    () =>
      race(
        async ({ devices: [d0, d1], proxies: [, p1] }, table) => {
          p1!.setOffline(true);
          const a = String((await d0!.op(startOn(table))).result);
          const b = String((await d1!.op(startOn(table))).result);
          p1!.setOffline(false);
          await delay(500);
          await d0!.sync();
          await d1!.sync();
          await d0!.op(endOf(a, table, 10));
          await d1!.op(endOf(b, table, 20));
        },
        (settled, table) => {
          const games = liveRows(settled, "billiard_sessions").filter((s) => s.table_id === table);
          expect(games.map((g) => g.amount).sort()).toEqual([10, 20]);
          expect(liveRows(settled, "finance_transactions")).toHaveLength(2);
          expect(cloudRow(settled, "billiard_tables", table).status).toBe("idle");
        },
      ),
    120_000,
  );

  needsTerminalRules(
    "the same game ended on two devices, one offline, is paid once everywhere",
    () =>
      race(
        async ({ devices: [d0, d1], proxies: [, p1] }, table) => {
          const game = String((await d0!.op(startOn(table))).result);
          await delay(300);
          await d1!.sync();
          p1!.setOffline(true);
          await d0!.op(endOf(game, table, 15, "card"));
          await d1!.op(endOf(game, table, 25, "cash"));
          p1!.setOffline(false);
        },
        (settled) => {
          const ledger = liveRows(settled, "finance_transactions");
          expect(ledger).toHaveLength(1);
          const [game] = liveRows(settled, "billiard_sessions");
          expect(game).toMatchObject({ amount: ledger[0]!.amount, finance_transaction_id: ledger[0]!.id });
        },
      ),
    120_000,
  );

  it(
    "more than 500 operations announced at once reach every device without a poll",
    () =>
      race(async (fleet) => {
        const now = new Date().toISOString();
        const tariffs = Array.from({ length: 620 }, (_, i) => {
          const id = randomUUID();
          return {
            entity: "billiard_tariffs",
            entityId: id,
            operation: "upsert",
            clientTs: now,
            opId: randomUUID(),
            payload: {
              id,
              name: `Tariff ${i}`,
              duration_minutes: 60,
              price: 5,
              sort_order: 0,
              created_at: now,
              updated_at: now,
            },
          };
        });
        await fleet.pushAsAnotherDevice(tariffs);
        // Only the announcement tells the devices (their poll is off while connected).
        const deadline = Date.now() + 10_000;
        for (const d of fleet.devices) {
          for (;;) {
            const s = await d.snapshot();
            if (s.tables.billiard_tariffs.length >= 620) break;
            if (Date.now() > deadline)
              throw new Error(`${d.name} holds ${s.tables.billiard_tariffs.length} of 620 tariffs`);
            await delay(200);
          }
        }
      }),
    120_000,
  );

  needsTerminalRules(
    "two tills offline: each keeps its own shift, a payment refunded on both is reversed once, every audit entry is kept",
    () =>
      race(
        async ({ devices: [d0, d1], proxies: [, p1] }, table) => {
          await d0!.op({ kind: "openShift", openingCash: 10_000 });
          const game = String((await d0!.op(startOn(table))).result);
          const { written } = await d0!.op(endOf(game, table, 25, "cash"));
          const income = written.find((w) => w.entity === "finance_transactions")!.entityId;
          await delay(500);
          await d1!.sync();
          p1!.setOffline(true);
          // Both refund the payment and d1 opens its own till, without hearing of each other.
          await d0!.op({ kind: "refundPayment", incomeId: income, reason: "by d0" });
          await d1!.op({ kind: "openShift", openingCash: 500 });
          await d1!.op({ kind: "refundPayment", incomeId: income, reason: "by d1" });
          await delay(300);
          p1!.setOffline(false);
        },
        (settled) => {
          const shifts = liveRows(settled, "shifts");
          expect(shifts.map((s) => [s.opening_cash, s.closed_at])).toEqual(
            expect.arrayContaining([
              [10_000, null],
              [500, null],
            ]),
          );
          expect(new Set(shifts.map((s) => s.terminal_id)).size).toBe(2);
          const refunds = liveRows(settled, "finance_transactions").filter((r) => r.type === "expense");
          expect(refunds).toHaveLength(1);
          expect(refunds[0]).toMatchObject({ category: "refund", amount_subunits: 2500, payment_method: "cash" });
          const entries = liveRows(settled, "audit_log");
          expect(
            entries
              .filter((e) => e.action === "paymentRefunded")
              .map((e) => e.note)
              .sort(),
          ).toEqual(["by d0", "by d1"]);
          expect(entries.filter((e) => e.action === "shiftOpened")).toHaveLength(2);
          for (const snap of settled.snapshots) expect(snap.tables.audit_log).toHaveLength(entries.length);
        },
      ),
    120_000,
  );

  it(
    "a device back from an offline week of 1,500 games (over 5 MiB queued) hands them all over",
    () =>
      race(
        async ({ devices: [d0], proxies: [p0] }, table) => {
          p0!.setOffline(true);
          const note = "n".repeat(1200);
          for (let i = 0; i < 1500; i++) {
            const game = String((await d0!.op(startOn(table, note))).result);
            await d0!.op(endOf(game, table, 1 + (i % 50)));
          }
          const queued = await d0!.snapshot();
          expect(queued.outboxBytes).toBeGreaterThan(5 * 1024 * 1024);
          p0!.setOffline(false);
        },
        (settled) => {
          expect(liveRows(settled, "billiard_sessions").filter((s) => s.ended_at !== null)).toHaveLength(1500);
          expect(liveRows(settled, "finance_transactions")).toHaveLength(1500);
          for (const s of settled.snapshots) expect(s.tables.finance_transactions).toHaveLength(1500);
        },
        120_000,
      ),
    300_000,
  );
});
