// Drives the real desktop program: a private Xvfb display and per-harness XDG
// directories, with the program started through the launcher that the
// benchmarks use too (desktop-launch.mjs).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { WebDriver } from "selenium-webdriver";
import {
  APP_ID,
  billiardBinary,
  desktopEnvironment,
  launchDesktop,
  makeXdgDirs,
  type Spawned,
  type XdgDirs,
} from "./desktop-launch.mjs";
import { artifactsDir, makeTempDir, waitUntil, type TempDir } from "./proc";
import { startXvfb, type XDisplay } from "./xvfb";

export { APP_ID, billiardBinary, makeXdgDirs, type XdgDirs };

const NUDGE_START = `
  if (!window.__velmorNudge) {
    const mark = document.createElement("div");
    mark.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
    document.documentElement.appendChild(mark);
    let odd = false;
    const timer = setInterval(() => {
      odd = !odd;
      mark.style.background = odd ? "rgba(0,0,0,0.004)" : "rgba(0,0,0,0.008)";
    }, 40);
    window.__velmorNudge = { mark, timer };
  }`;
const NUDGE_STOP = `
  if (window.__velmorNudge) {
    clearInterval(window.__velmorNudge.timer);
    window.__velmorNudge.mark.remove();
    window.__velmorNudge = undefined;
  }`;

export interface LaunchOptions {
  /** The binary to start; defaults to billiardBinary(). */
  binary?: string;
  /** Its arguments; defaults to ["--automation"], which lets WebKitWebDriver drive it. */
  args?: string[];
  /** Directories put in front of PATH (for example one holding a recording `xdg-open`). */
  extraPath?: string[];
  /** Further environment for the program; a value of undefined removes the variable. */
  env?: Record<string, string | undefined>;
  /** How long to wait for the session (the program's start). */
  startTimeoutMs?: number;
}

export type InvokeOutcome<T = unknown> = { ok: true; value: T } | { ok: false; error: string };

// Runs in the page: calls the host channel and reports the outcome as data, so a
// failure text arrives exactly as the page saw it.
const INVOKE_SCRIPT = `
const [cmd, args, done] = arguments;
const host = window.__VELMOR_HOST__;
if (!host) { done({ ok: false, error: "window.__VELMOR_HOST__ is missing" }); return; }
host.invoke(cmd, args).then(
  (value) => done({ ok: true, value: value === undefined ? null : value }),
  (error) => done({ ok: false, error: typeof error === "string" ? error : String(error && error.message !== undefined ? error.message : error) }),
);`;

export class DesktopApp {
  constructor(
    readonly driver: WebDriver,
    private readonly webDriverProcess: Spawned,
  ) {}

  /** Calls a host command from inside the page; resolves with the outcome, never throws for a command failure. */
  async invokeOutcome<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<InvokeOutcome<T>> {
    return (await this.driver.executeAsyncScript(INVOKE_SCRIPT, cmd, args)) as InvokeOutcome<T>;
  }

  /** Calls a host command from inside the page; throws an Error carrying the host's failure text. */
  async invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const outcome = await this.invokeOutcome<T>(cmd, args);
    if (!outcome.ok) throw new Error(outcome.error);
    return outcome.value;
  }

  /** Runs a synchronous script in the page (its `arguments` are `args`) and returns its result. */
  script<T = unknown>(body: string, ...args: unknown[]): Promise<T> {
    return this.driver.executeScript(body, ...args) as Promise<T>;
  }

  /** The page's visible text. */
  bodyText(): Promise<string> {
    return this.script<string>("return document.body ? document.body.innerText : '';");
  }

  async waitForText(text: string, timeoutMs = 30000): Promise<string> {
    return waitUntil(
      async () => {
        const body = await this.bodyText();
        return body.includes(text) ? body : undefined;
      },
      { timeoutMs, what: `the text ${JSON.stringify(text)} in the page` },
    );
  }

  /** Waits until the database gate has opened or failed (it marks the document element) and says which. */
  waitForDatabase(timeoutMs = 30000): Promise<"ready" | "failed"> {
    return waitUntil(
      async () => {
        const state = await this.script<string | null>(
          "return document.documentElement.getAttribute('data-velmor-db');",
        );
        return state === "ready" || state === "failed" ? state : undefined;
      },
      { timeoutMs, what: "the database gate" },
    );
  }

  /** Saves a PNG of the window into e2e/artifacts/ and returns its path. */
  async screenshot(name: string): Promise<string> {
    const file = join(artifactsDir(), `${name.replace(/[^\w.-]+/g, "_")}.png`);
    // WebKit takes the picture at the window's next presentation update. Drawing on the CPU (the
    // program's choice on a machine without a GPU), a page that is not changing has none, so a
    // one-pixel mark in the corner is repainted, invisibly, until the picture has been taken.
    await this.driver.executeScript(NUDGE_START);
    try {
      writeFileSync(file, Buffer.from(await this.driver.takeScreenshot(), "base64"));
    } finally {
      await this.driver.executeScript(NUDGE_STOP);
    }
    return file;
  }

  /** What WebKitWebDriver and the program wrote to their outputs. */
  log(): string {
    return this.webDriverProcess.output();
  }

  /** Ends the session (which closes the program), then the driver. */
  async quit(): Promise<void> {
    try {
      await Promise.race([this.driver.quit(), new Promise((r) => setTimeout(r, 10000))]);
    } catch {
      // the program may already be gone; the driver is stopped below either way
    }
    await this.webDriverProcess.stop();
  }
}

/**
 * One test file's desktop fixture: a display and a set of XDG directories that
 * outlive any number of program starts, so a test can quit and start again on the
 * same data.
 */
export class DesktopHarness {
  private readonly apps = new Set<DesktopApp>();

  private constructor(
    readonly display: XDisplay,
    private readonly temp: TempDir,
    readonly xdg: XdgDirs,
  ) {}

  /** `screen` is the display's size, "WIDTHxHEIGHTxDEPTH" (default 1280x800x24). */
  static async start(options: { screen?: string } = {}): Promise<DesktopHarness> {
    const temp = makeTempDir("velmor-desktop-");
    try {
      const display = await startXvfb(options.screen ? { size: options.screen } : {});
      return new DesktopHarness(display, temp, makeXdgDirs(temp.path));
    } catch (error) {
      temp.remove();
      throw error;
    }
  }

  /** A scratch directory inside this harness's temporary tree (removed by stop()). */
  scratchDir(name: string): string {
    const dir = join(this.temp.path, name);
    mkdirSync(dir, { recursive: true });
    return dir;
  }

  /** The environment the program is started with. */
  environment(options: LaunchOptions = {}): NodeJS.ProcessEnv {
    return desktopEnvironment({
      xdg: this.xdg,
      display: this.display.display,
      extraPath: options.extraPath,
      env: options.env,
    });
  }

  /** Starts WebKitWebDriver and, through a new session, the program. */
  async launch(options: LaunchOptions = {}): Promise<DesktopApp> {
    const { driver, webDriver } = await launchDesktop({
      env: this.environment(options),
      cwd: this.temp.path,
      binary: options.binary ?? billiardBinary(),
      args: options.args ?? ["--automation"],
      startTimeoutMs: options.startTimeoutMs ?? 60000,
    });
    const app = new DesktopApp(driver, webDriver);
    this.apps.add(app);
    return app;
  }

  /** Ends one program start. */
  async quit(app: DesktopApp): Promise<void> {
    this.apps.delete(app);
    await app.quit();
  }

  /** Ends every program start, the display, and removes the temporary directories. */
  async stop(): Promise<void> {
    for (const app of [...this.apps]) await this.quit(app);
    await this.display.stop();
    this.temp.remove();
  }
}

/**
 * Puts a stand-in for the desktop's URL handler (`xdg-open`) in `dir`: it appends
 * each address it is given, one per line, to `log` and exits. Put `dir` first on
 * PATH (LaunchOptions.extraPath) and read `log` to see what the program handed out.
 */
export function installUrlRecorder(dir: string, log: string, name = "xdg-open"): string {
  mkdirSync(dir, { recursive: true });
  const script = join(dir, name);
  writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log.replace(/'/g, "'\\''")}'; done\n`, {
    mode: 0o755,
  });
  return script;
}
