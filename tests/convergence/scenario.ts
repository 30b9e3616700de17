// One run of the convergence test for one seed: a real velmor-cloud, several
// device processes each behind its fault proxy, rounds of random hall work
// interleaved with faults, then healing, settling and the checks.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  checkAuditKept,
  checkLedger,
  checkShifts,
  checkWritesSurvive,
  cloudAsTables,
  rowKey,
  type CloudState,
  type RowWrite,
} from "./checks";
import { Fleet, delay, waitFor } from "./fleet";
import type { RecordOp, Snapshot, WrittenOp } from "./protocol";
import { HallModel, REFUSAL, chooseOp, prng } from "./workload";

/** Whether the random mix contests games between terminals (the hall's write checks are in). */
export const CONTESTED_GAMES = true;

export interface ScenarioOptions {
  seed: number;
  /** The bundled device program (device.mjs). */
  bundle: string;
  devices?: number;
  rounds?: number;
  stepsPerRound?: number;
  /** How long healing may take before the run counts as not converged. */
  settleTimeoutMs?: number;
  /**
   * Devices also end games other devices started and start games on tables
   * other devices use (see workload.ts): needs the hall's checks of an open game
   * and a free table, and one income row per game.
   */
  contested?: boolean;
}

export interface ScenarioReport {
  seed: number;
  steps: number;
  operations: number;
  faults: Record<string, number>;
  settleMs: number[];
  rows: number;
  ms: number;
  /** Where the time of the steps went: faults (starting the cloud again), reading devices, operations. */
  stepMs: { faults: number; snapshots: number; operations: number };
}

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g;

function describeOp(op: RecordOp): string {
  const { kind, ...args } = op;
  return `${kind} ${JSON.stringify(args)}`;
}

export async function runScenario(options: ScenarioOptions): Promise<ScenarioReport> {
  const started = Date.now();
  const seed = options.seed;
  const rng = prng(seed);
  const deviceCount = options.devices ?? 3;
  const rounds = options.rounds ?? 2;
  const stepsPerRound = options.stepsPerRound ?? 80;
  const settleTimeoutMs = options.settleTimeoutMs ?? 60_000;
  const contested = options.contested ?? CONTESTED_GAMES;
  const dir = mkdtempSync(join(tmpdir(), "velmor-convergence-"));
  const events: string[] = [];
  const note = (line: string) => events.push(`${String(Date.now() - started).padStart(6)} ms  ${line}`);
  const failures: string[] = [];
  const faults: Record<string, number> = {};
  const fault = (kind: string, line: string) => {
    faults[kind] = (faults[kind] ?? 0) + 1;
    note(line);
  };

  const fleet = new Fleet(options.bundle, dir);
  const { devices, proxies } = fleet;
  const cloud = () => fleet.cloud!;
  const restarting = new Map<number, Promise<void>>();
  const settleMs: number[] = [];
  let operations = 0;
  let step = 0;
  let rows = 0;
  const stepMs = { faults: 0, snapshots: 0, operations: 0 };
  const timed = async <T>(part: keyof typeof stepMs, run: () => Promise<T>): Promise<T> => {
    const t0 = Date.now();
    try {
      return await run();
    } finally {
      stepMs[part] += Date.now() - t0;
    }
  };

  // The events that name a row of a failure, then the last events of the run.
  const relevantEvents = (): string[] => {
    const ids = new Set(failures.slice(0, 60).flatMap((f) => f.match(UUID) ?? []));
    return events.filter((e) => (e.match(UUID) ?? []).some((id) => ids.has(id))).slice(-60);
  };
  const report = (): string =>
    [
      `convergence failed for seed ${seed} (run it again with SEED=${seed}); files kept in ${dir} (events.log, cloud.log, and per device its database and output.log)`,
      ...failures.slice(0, 60).map((f) => `  - ${f}`),
      failures.length > 60 ? `  … and ${failures.length - 60} more` : "",
      "events naming those rows:",
      ...relevantEvents().map((e) => `  ${e}`),
      "last events:",
      ...events.slice(-50).map((e) => `  ${e}`),
      ...devices.map((d) => `${d.name} output (last lines):\n${d.log().split("\n").slice(-25).join("\n")}`),
      `velmor-cloud output (last lines):\n${(fleet.cloud?.log() ?? "").split("\n").slice(-25).join("\n")}`,
    ].join("\n");

  try {
    await fleet.start(deviceCount, `owner-${seed}-${process.pid}@example.test`);

    const model = new HallModel();
    const writes = new Map<string, RowWrite[]>();
    let cloudRestartAt: number | undefined;
    const offlineUntil = new Map<number, number>();
    const laggingUntil = new Map<number, number>();
    let before: CloudState | undefined;

    const restartDevice = (i: number) => {
      const device = devices[i]!;
      const restart = device
        .restart()
        .catch((error: unknown) => {
          failures.push(`${device.name} could not start again: ${String(error)}`);
        })
        .finally(() => restarting.delete(i));
      restarting.set(i, restart);
    };

    const maybeFault = async () => {
      if (cloudRestartAt !== undefined && step >= cloudRestartAt) {
        await cloud().restart();
        cloudRestartAt = undefined;
        note(`step ${step}: velmor-cloud started again`);
      }
      for (const [i, until] of offlineUntil) {
        if (step < until) continue;
        proxies[i]!.setOffline(false);
        offlineUntil.delete(i);
        note(`step ${step}: device ${i} online again`);
      }
      for (const [i, until] of laggingUntil) {
        if (step < until) continue;
        proxies[i]!.setRealtimeLag(0);
        laggingUntil.delete(i);
        note(`step ${step}: device ${i}'s realtime lag over`);
      }
      const kind = rng.weighted({
        none: 100,
        cloudKill: cloudRestartAt === undefined ? 3 : 0,
        dropSocket: 5,
        restartDevice: 3,
        losePushReply: 5,
        losePullReply: 3,
        delayPushReply: 4,
        offline: 3,
        realtimeLag: 3,
      });
      const i = rng.int(0, deviceCount - 1);
      switch (kind) {
        case "cloudKill":
          await cloud().kill();
          cloudRestartAt = step + rng.int(1, 10);
          fault(kind, `step ${step}: velmor-cloud killed (SIGKILL), back at step ${cloudRestartAt}`);
          break;
        case "dropSocket":
          fault(kind, `step ${step}: device ${i}'s realtime socket dropped (${proxies[i]!.dropSockets()} open)`);
          break;
        case "restartDevice":
          if (restarting.has(i)) break;
          fault(kind, `step ${step}: device ${i} killed (SIGKILL) and started again from its files`);
          restartDevice(i);
          break;
        case "losePushReply": {
          const n = rng.int(1, 2);
          proxies[i]!.loseReplies("push", n);
          fault(kind, `step ${step}: device ${i}'s next ${n} push repl${n === 1 ? "y" : "ies"} will be lost`);
          break;
        }
        case "delayPushReply": {
          const ms = rng.int(200, 2500);
          proxies[i]!.delayReplies("push", 1, ms);
          fault(kind, `step ${step}: device ${i}'s next push reply will arrive ${ms} ms late`);
          break;
        }
        case "losePullReply":
          proxies[i]!.loseReplies("pull", 1);
          fault(kind, `step ${step}: device ${i}'s next pull reply will be lost`);
          break;
        case "offline":
          if (offlineUntil.has(i)) break;
          offlineUntil.set(i, step + rng.int(2, 20));
          proxies[i]!.setOffline(true);
          fault(kind, `step ${step}: device ${i} offline until step ${offlineUntil.get(i)}`);
          break;
        case "realtimeLag": {
          if (laggingUntil.has(i)) break;
          const ms = rng.int(100, 1500);
          laggingUntil.set(i, step + rng.int(3, 20));
          proxies[i]!.setRealtimeLag(ms);
          fault(
            kind,
            `step ${step}: device ${i}'s realtime announcements ${ms} ms late until step ${laggingUntil.get(i)}`,
          );
          break;
        }
      }
    };

    const recordWrites = (i: number, written: readonly WrittenOp[]) => {
      for (const w of written) {
        const key = rowKey(w.entity, w.entityId);
        const list = writes.get(key) ?? [];
        list.push({ ...w, device: i, step });
        writes.set(key, list);
      }
    };

    const work = async () => {
      const candidates = devices.map((_, i) => i).filter((i) => devices[i]!.ready && !restarting.has(i));
      const i = rng.pick(candidates);
      if (i === undefined) return;
      const device = devices[i]!;
      let local: Snapshot;
      try {
        local = await timed("snapshots", () => device.snapshot());
      } catch (error) {
        if (restarting.has(i) || !device.running) return;
        throw error;
      }
      const op = chooseOp(rng, model, i, local, contested);
      if (!op) return;
      try {
        const { result, written } = await timed("operations", () => device.op(op));
        operations++;
        const touched = written
          .map((w) => `${w.operation === "delete" ? "delete " : ""}${w.entity}/${w.entityId}`)
          .join(", ");
        note(`step ${step}: device ${i} ${describeOp(op)} → ${touched || "nothing handed over"}`);
        if (op.kind === "startSession" && typeof result === "string") model.games.set(result, i);
        if (op.kind === "endSession") model.endedGames.add(op.sessionId);
        recordWrites(i, written);
      } catch (error) {
        // Another terminal ended the game or took the table first, and this one had heard.
        if (contested && REFUSAL.test(String(error))) {
          faults.refused = (faults.refused ?? 0) + 1;
          note(`step ${step}: device ${i} ${describeOp(op)} refused: ${String(error)}`);
          return;
        }
        failures.push(`step ${step}: device ${i} ${describeOp(op)} failed: ${String(error)}`);
      }
    };

    for (let round = 1; round <= rounds; round++) {
      const roundStart = step;
      note(`round ${round}`);
      for (let n = 0; n < stepsPerRound; n++, step++) {
        await timed("faults", maybeFault);
        await work();
        await delay(rng.int(0, 15));
      }

      // Heal: the cloud back, every device online with nothing more to lose, every device running.
      note(`step ${step}: healing`);
      if (!cloud().running) await cloud().restart();
      cloudRestartAt = undefined;
      offlineUntil.clear();
      laggingUntil.clear();
      for (const proxy of proxies) proxy.clearFaults();
      await Promise.all(restarting.values());
      for (const d of devices) if (!d.running) await d.start();
      await waitFor("every device to sign in again", () => devices.every((d) => d.online), 30_000);

      const { diffs, snapshots, cloud: cloudState, ms } = await fleet.settle(settleTimeoutMs);
      settleMs.push(ms);
      note(`round ${round}: settled after ${ms} ms`);
      if (diffs.length > 0)
        failures.push(`round ${round}: the devices did not converge (${ms} ms of pushing and pulling)`, ...diffs);

      snapshots.forEach((s, i) => {
        const name = `device ${i}`;
        if (s.deferredCount > 0) failures.push(`${name}: ${s.deferredCount} pulled operation(s) still deferred`);
        for (const e of s.syncErrors) failures.push(`${name}: the cloud refused ${e.entity}/${e.entityId}: ${e.error}`);
        if (s.unhandledRejections > 0)
          failures.push(`${name}: ${s.unhandledRejections} unhandled promise rejection(s)`);
        failures.push(...checkLedger(name, s), ...checkShifts(name, s));
      });
      // What devices handed over on their own while settling (a table's status repaired after a pull).
      for (const [i, d] of devices.entries()) recordWrites(i, await d.written());
      failures.push(...checkWritesSurvive(writes, cloudState, before, round, roundStart));
      failures.push(...checkLedger("the cloud", { tables: cloudAsTables(cloudState) }));
      failures.push(...checkShifts("the cloud", { tables: cloudAsTables(cloudState) }));
      failures.push(...checkAuditKept(writes, cloudState, snapshots));
      // One time row per ended game; its bar row, if any, is checked with the tab above.
      const ledgerRows = [...cloudState.values()].filter(
        (r) =>
          r.entity === "finance_transactions" &&
          !r.deleted &&
          r.payload.type === "income" &&
          r.payload.category !== "bar",
      ).length;
      if (ledgerRows !== model.endedGames.size) {
        failures.push(`the cloud holds ${ledgerRows} time ledger rows for ${model.endedGames.size} ended games`);
      }
      rows = [...cloudState.values()].filter((r) => !r.deleted).length;
      before = cloudState;
      if (failures.length > 0) break;
    }
  } catch (error) {
    failures.push(`the run broke off: ${error instanceof Error ? (error.stack ?? error.message) : String(error)}`);
  } finally {
    await Promise.allSettled(restarting.values());
    await fleet.close();
  }
  if (failures.length > 0) {
    writeFileSync(join(dir, "events.log"), events.join("\n") + "\n");
    writeFileSync(join(dir, "cloud.log"), fleet.cloud?.log() ?? "");
    throw new Error(report());
  }
  rmSync(dir, { recursive: true, force: true });
  return { seed, steps: step, operations, faults, settleMs, rows, ms: Date.now() - started, stepMs };
}
