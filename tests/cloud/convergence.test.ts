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
import { Fleet, delay } from "../convergence/fleet";
import { runScenario, type ScenarioReport } from "../convergence/scenario";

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
  return `seed ${r.seed}: ${r.operations} operations in ${r.steps} steps, faults: ${faults || "none"}; ` +
    `settled in ${r.settleMs.join(" + ")} ms; ${r.rows} rows; ${(r.ms / 1000).toFixed(1)} s ` +
    `(faults ${r.stepMs.faults} ms, reading devices ${r.stepMs.snapshots} ms, operations ${r.stepMs.operations} ms)`;
}

beforeAll(() => {
  mkdirSync(bundleDir, { recursive: true });
  const built = spawnSync(
    process.execPath,
    [viteBin, "build", "--config", "tests/convergence/vite.config.ts"],
    { cwd: root, env: { ...process.env, VELMOR_DEVICE_OUT: bundleDir }, encoding: "utf8" },
  );
  if (built.status !== 0) throw new Error(`the device program did not build:\n${built.stdout}\n${built.stderr}`);
}, 120_000);

afterAll(() => {
  rmSync(bundleDir, { recursive: true, force: true });
});

describe("convergence under faults", () => {
  if (soakSeconds > 0) {
    it(`holds for random seeds during ${soakSeconds} s`, async () => {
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
    }, (soakSeconds + 600) * 1000);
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

/** Two signed-in devices and a table both hold; `run` stages a race, then everything must settle. */
async function race(run: (fleet: Fleet, tableId: string) => Promise<void>): Promise<void> {
  const dir = mkdtempSync(join(tmpdir(), "velmor-convergence-race-"));
  const fleet = new Fleet(bundle, dir);
  try {
    await fleet.start(2, `race-${randomUUID()}@example.test`);
    const [d0] = fleet.devices;
    const { written } = await d0!.op({ kind: "createTable", name: "T", type: "pool", sortOrder: 0 });
    expect((await fleet.settle(15_000)).diffs).toEqual([]);
    await run(fleet, written[0]!.entityId);
    const settled = await fleet.settle(15_000);
    const logs = fleet.devices.map((d) => `${d.name}:\n${d.log()}`).join("\n");
    expect(settled.diffs, logs).toEqual([]);
    rmSync(dir, { recursive: true, force: true });
  } finally {
    await fleet.close();
  }
}

const rename = (tableId: string, name: string) => ({ kind: "updateTable" as const, tableId, patch: { name } });

describe.skipIf(soakSeconds > 0 || oneSeed !== undefined)("convergence after a staged race", () => {
  it("takes another device's later change of a row whose own push reply was lost", () =>
    race(async ({ devices: [d0, d1], proxies: [p0] }, table) => {
      // The cloud applies d0's rename, d0 never hears so and keeps it queued; d1's later
      // rename reaches d0 while it waits and is held back; d0's resend is a duplicate.
      p0!.loseReplies("push", 1);
      await d0!.op(rename(table, "by d0"));
      await delay(300);
      await d1!.op(rename(table, "by d1"));
      await delay(500);
    }), 120_000);

  it("does not let a late announcement undo a newer row", () =>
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
    }), 120_000);

  it("does not skip other devices' changes after a pull reply was lost", () =>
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
    }), 120_000);
});
