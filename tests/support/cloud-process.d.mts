import type { ChildProcess } from "node:child_process";

export interface CloudStartOptions {
  /** The binary; default cloudBinary(). */
  bin?: string;
  /** A --db URL; default a SQLite file in a temporary data directory made here. */
  db?: string;
  /** Where the default SQLite file goes, instead of a new temporary directory (kept by dispose). */
  dataDir?: string;
  /** The loopback port; default a free one chosen by the service. */
  port?: number;
  /** More flags after --listen and --db. */
  args?: string[];
  /** Added to this process's environment. */
  env?: Record<string, string>;
  /** Each chunk the service writes to stdout or stderr, as it comes. */
  onOutput?: (text: string) => void;
  /** How many characters of output log() keeps (the last ones); default all. */
  logLimit?: number;
  /** How long the start may take until /api/v1/health answers; default 30000. */
  startTimeoutMs?: number;
}

export interface CloudProcess {
  readonly bin: string;
  readonly db: string;
  /** The data directory of the default SQLite store; undefined when a --db URL was given. */
  readonly dataDir: string | undefined;
  /** Kept across restarts. */
  readonly port: number;
  /** http(s)://127.0.0.1:PORT */
  readonly origin: string;
  /** origin + "/api/v1" */
  readonly baseUrl: string;
  /** The same as baseUrl. */
  readonly api: string;
  /** The current process (a new one after restart). */
  readonly child: ChildProcess;
  readonly pid: number | undefined;
  /** Resolves with the current process's exit code (null when a signal ended it). */
  readonly exited: Promise<number | null>;
  readonly running: boolean;
  /** Everything the service wrote, over every start (the last logLimit characters). */
  log(): string;
  /** What the current (or last) start wrote. */
  logSinceStart(): string;
  /** SIGTERM, SIGKILL after graceMs (default 15000); resolves with the exit code. */
  stop(graceMs?: number): Promise<number | null>;
  /** SIGKILL, and wait for the end. */
  kill(): Promise<void>;
  /** Stops the service if it runs, then starts it again on the same port and store; args and env may change. */
  restart(changes?: { args?: string[]; env?: Record<string, string> }): Promise<CloudProcess>;
  /** Stops the service and removes the temporary data directory made for it. */
  dispose(): Promise<void>;
}

/** VELMOR_CLOUD_BIN, else build/cloud/velmor-cloud (VELMOR_BUILD_DIR replaces build/). */
export function cloudBinary(): string;

/** Starts velmor-cloud and resolves once /api/v1/health answers. */
export function startCloud(options?: CloudStartOptions): Promise<CloudProcess>;
