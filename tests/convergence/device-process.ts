// The test's handle on one device process: starts it on its files, sends it
// commands and waits for the answers, kills it (SIGKILL, as a crash or a power
// cut would) and starts it again on the same files.
import { fork, type ChildProcess } from "node:child_process";
import { appendFileSync } from "node:fs";
import { join } from "node:path";
import type { FaultProxy } from "./proxy";
import type { Command, DeviceConfig, DeviceMessage, RecordOp, Reply, Snapshot, WrittenOp } from "./protocol";

type CommandBody = Command extends infer C ? (C extends Command ? Omit<C, "id"> : never) : never;

const COMMAND_TIMEOUT_MS = 30_000;
const LOG_LINES = 300;

export class DeviceProcess {
  private child: ChildProcess | undefined;
  private exited: Promise<void> = Promise.resolve();
  private nextId = 1;
  private readonly waiting = new Map<number, { resolve(reply: Reply): void; reject(error: Error): void }>();
  private readonly lines: string[] = [];
  private starting: Promise<void> | undefined;
  /** True between the device's "ready" and its end. */
  ready = false;
  /** True once the device holds an access token after its latest start. */
  online = false;
  deviceId = "";
  starts = 0;

  constructor(
    readonly name: string,
    readonly bundle: string,
    readonly dir: string,
    readonly proxy: FaultProxy,
    private readonly account: { email: string; password: string },
  ) {}

  get config(): DeviceConfig {
    return {
      dbPath: join(this.dir, "velmor.db"),
      storagePath: join(this.dir, "web-storage.json"),
      baseUrl: this.proxy.baseUrl,
      email: this.account.email,
      password: this.account.password,
    };
  }

  get running(): boolean {
    return this.child !== undefined && this.child.exitCode === null && this.child.signalCode === null;
  }

  /** The device's last lines of output, over all its starts. */
  log(): string {
    return this.lines.join("\n");
  }

  private keep(prefix: string, chunk: Buffer): void {
    const lines = chunk
      .toString()
      .split("\n")
      .filter((line) => line.trim() !== "")
      .map((line) => `${prefix}${line}`);
    this.lines.push(...lines);
    // All of it beside the device's files, for a run that fails.
    appendFileSync(join(this.dir, "output.log"), lines.map((line) => `${line}\n`).join(""));
    if (this.lines.length > LOG_LINES) this.lines.splice(0, this.lines.length - LOG_LINES);
  }

  /** Starts the process; resolves once it reports ready (it may still be waiting for an access token). */
  start(): Promise<void> {
    this.starts++;
    this.ready = false;
    this.online = false;
    const config = this.config;
    const child = fork(this.bundle, [], {
      env: { ...process.env, VELMOR_DEVICE_CONFIG: JSON.stringify(config), VELMOR_DEVICE_STORAGE: config.storagePath },
      stdio: ["ignore", "pipe", "pipe", "ipc"],
      execArgv: ["--enable-source-maps"],
    });
    this.child = child;
    const start = this.starts;
    child.stdout?.on("data", (chunk: Buffer) => this.keep(`[${this.name}#${start}] `, chunk));
    child.stderr?.on("data", (chunk: Buffer) => this.keep(`[${this.name}#${start}] `, chunk));
    let onReady: () => void;
    let onFail: (error: Error) => void;
    this.starting = new Promise<void>((resolveStart, rejectStart) => {
      onReady = resolveStart;
      onFail = rejectStart;
    });
    child.on("message", (message: DeviceMessage) => {
      if (child !== this.child) return;
      if ("ready" in message) {
        this.ready = true;
        this.deviceId = message.deviceId;
        onReady();
      } else if ("online" in message) {
        this.online = true;
      } else {
        const waiter = this.waiting.get(message.id);
        this.waiting.delete(message.id);
        waiter?.resolve(message);
      }
    });
    this.exited = new Promise<void>((resolveExit) => {
      child.once("exit", (code, signal) => {
        if (child === this.child) {
          this.ready = false;
          this.online = false;
          const failure = new Error(`${this.name} exited (${signal ?? code}) while a command was waiting`);
          for (const waiter of this.waiting.values()) waiter.reject(failure);
          this.waiting.clear();
          onFail(new Error(`${this.name} exited (${signal ?? code}) before it was ready:\n${this.log()}`));
        }
        resolveExit();
      });
    });
    return this.starting;
  }

  /** Ends the process at once, whatever it was doing. */
  async kill(): Promise<void> {
    if (!this.running) return;
    this.child?.kill("SIGKILL");
    await this.exited;
  }

  async restart(): Promise<void> {
    await this.kill();
    await this.start();
  }

  async command(body: CommandBody, timeoutMs = COMMAND_TIMEOUT_MS): Promise<Reply & { ok: true }> {
    const child = this.child;
    if (!child || !this.running) throw new Error(`${this.name} is not running`);
    const id = this.nextId++;
    const reply = await new Promise<Reply>((resolveReply, rejectReply) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        rejectReply(new Error(`${this.name} did not answer ${body.cmd} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiting.set(id, {
        resolve: (r) => {
          clearTimeout(timer);
          resolveReply(r);
        },
        reject: (e) => {
          clearTimeout(timer);
          rejectReply(e);
        },
      });
      child.send({ ...body, id } as Command);
    });
    if (!reply.ok) throw new Error(`${this.name}: ${body.cmd} failed: ${reply.error}`);
    return reply;
  }

  async op(op: RecordOp): Promise<{ result: unknown; written: WrittenOp[] }> {
    const reply = await this.command({ cmd: "op", op });
    return { result: reply.result, written: reply.written ?? [] };
  }

  /** What the device handed over on its own since its last operation. */
  async written(): Promise<WrittenOp[]> {
    return (await this.command({ cmd: "written" })).written ?? [];
  }

  async snapshot(): Promise<Snapshot> {
    const reply = await this.command({ cmd: "snapshot" });
    return reply.snapshot!;
  }

  async sync(): Promise<void> {
    await this.command({ cmd: "sync" }, 60_000);
  }

  async quit(): Promise<void> {
    if (!this.running) return;
    try {
      await this.command({ cmd: "quit" }, 5000);
    } catch {
      // a device that does not answer is killed below
    }
    const timer = setTimeout(() => this.child?.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}
