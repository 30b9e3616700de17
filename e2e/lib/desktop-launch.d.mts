import type { ChildProcess, SpawnOptions } from "node:child_process";
import type { WebDriver } from "selenium-webdriver";

export const APP_ID: string;

export function billiardBinary(buildDir?: string): string;

/** Per-run XDG directories: where the program keeps its database, web storage and caches. */
export interface XdgDirs {
  root: string;
  config: string;
  data: string;
  cache: string;
  runtime: string;
  /** The database file the program opens for "sqlite:velmor.db". */
  databaseFile: string;
}

export function makeXdgDirs(root: string, config?: string): XdgDirs;

export function desktopEnvironment(options: {
  xdg: Pick<XdgDirs, "config" | "data" | "cache" | "runtime">;
  display?: string;
  extraPath?: readonly string[];
  env?: Record<string, string | undefined>;
}): NodeJS.ProcessEnv;

export interface Spawned {
  child: ChildProcess;
  /** The last 64 KiB of what the process printed. */
  output(): string;
  /** Its exit code or signal. */
  exited: Promise<number | string>;
  /** SIGTERM to its group, SIGKILL after `graceMs`. */
  stop(graceMs?: number): Promise<void>;
}

export function spawnTracked(command: string, args: readonly string[], options?: SpawnOptions): Spawned;

export interface LaunchedDesktop {
  driver: WebDriver;
  webDriver: Spawned;
}

export function launchDesktop(options: {
  env: NodeJS.ProcessEnv;
  cwd?: string;
  binary?: string;
  args?: readonly string[];
  startTimeoutMs?: number;
  scriptTimeoutMs?: number;
}): Promise<LaunchedDesktop>;

export function quitDesktop(launched: LaunchedDesktop): Promise<void>;
