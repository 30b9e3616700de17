// The program as the package installed it (VELMOR_BILLIARD_BIN=/usr/bin/velmor-billiard; the
// build's program otherwise): it starts under WebKitWebDriver on a virtual screen on the sign-in
// screen; signed in offline, it backs the hall up through the real save dialog; with the window
// closed the backup restores from a terminal, and with the window open the restore is refused.
// Its folders and files are the user's alone (another login on the PC, VELMOR_OTHER_USER when
// the check runs as root, reads none of them); a second start brings the window forward instead of
// opening another; and with VELMOR_PACKAGE_CLOUD (the installed velmor-cloud, which the
// machine's /etc/velmor-billiard/server names) a new user's program creates an account there
// without anyone typing a server.
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, lstatSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { find, findHall, inPage, selectRows, signUp } from "../e2e/lib/account";
import { APP_ID, billiardBinary, DesktopHarness, type DesktopApp } from "../e2e/lib/desktop";
import { freePort, waitUntil } from "../e2e/lib/proc";
import en from "../ui/shell/locales/en";
import ru from "../ui/shell/locales/ru";

const BIZ = "5c1e7a2b-8d3f-4e6a-9b0c-2d4f6a8b0c1e";

let harness: DesktopHarness;
let app: DesktopApp | undefined;
let documents: string;

beforeAll(async () => {
  harness = await DesktopHarness.start();
  // The save dialog opens in the user's documents folder, which XDG_CONFIG_HOME names.
  documents = harness.scratchDir("documents");
  writeFileSync(join(harness.xdg.config, "user-dirs.dirs"), `XDG_DOCUMENTS_DIR="${documents}"\n`);
});

afterAll(async () => {
  await harness?.stop();
});

function xdotool(...args: string[]): string {
  return execFileSync("xdotool", args, {
    env: { ...process.env, DISPLAY: harness.display.display },
    encoding: "utf8",
  }).trim();
}

/** The program from a terminal, with the same data directories as the window. */
function terminal(...args: string[]) {
  return spawnSync(billiardBinary(), args, { env: harness.environment(), encoding: "utf8", timeout: 30000 });
}

/** Every folder and file under `dir` (itself included) whose mode lets anyone but its owner in. */
function notPrivate(dir: string): string[] {
  const open: string[] = [];
  const walk = (path: string) => {
    const st = lstatSync(path);
    if (st.isSymbolicLink()) return;
    const mode = st.mode & 0o777;
    if (st.isDirectory()) {
      if (mode !== 0o700) open.push(`${path} ${mode.toString(8)}`);
      for (const name of readdirSync(path)) walk(join(path, name));
    } else if ((mode & 0o077) !== 0) {
      open.push(`${path} ${mode.toString(8)}`);
    }
  };
  walk(dir);
  return open;
}

const OTHER_USER = process.env.VELMOR_OTHER_USER;

/** Whether the other login on this PC can read `file` (undefined when the check has no other login). */
function otherUserReads(file: string): boolean | undefined {
  if (!OTHER_USER) return undefined;
  return spawnSync("runuser", ["-u", OTHER_USER, "--", "cat", file], { stdio: "ignore" }).status === 0;
}

function windowsNamed(title: string): string[] {
  try {
    return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool ends with 1 when nothing matches
  }
}

describe("the installed desktop program", () => {
  it("starts on the sign-in screen", async () => {
    if (process.env.VELMOR_BILLIARD_BIN) expect(billiardBinary()).toBe(process.env.VELMOR_BILLIARD_BIN);
    app = await harness.launch();
    expect(await app.waitForDatabase()).toBe("ready");
    const text = await app.waitForText(ru["app.name"]);
    expect(text).toContain(ru["app.tagline"]);
    await app.screenshot("installed-sign-in");
  });

  it("keeps its folders and files to the user who runs it, and tightens ones left open", async () => {
    app ??= await harness.launch();
    await app.waitForDatabase();
    // The web storage is written on a timer; the page stores its settings at start.
    await app.script(`localStorage.setItem("velmor-billiard-ui", localStorage.getItem("velmor-billiard-ui") ?? "{}");`);
    const configDir = join(harness.xdg.config, APP_ID);
    const dataDir = join(harness.xdg.data, APP_ID);
    await waitUntil(() => existsSync(join(dataDir, "localstorage")) || undefined, { what: "the web storage on disk" });
    for (const dir of [configDir, dataDir, join(harness.xdg.cache, APP_ID)]) expect(notPrivate(dir)).toEqual([]);

    // A home folder others may enter, as Debian makes them: only the program's own modes stand
    // between the other login and the hall.
    chmodSync(harness.xdg.root, 0o755);
    for (const dir of [harness.xdg.config, harness.xdg.data, harness.xdg.cache]) chmodSync(dir, 0o755);
    // The other login does read what is not the program's: the check below fails for the modes alone.
    const control = join(harness.xdg.root, "readable-by-all.txt");
    writeFileSync(control, "x\n", { mode: 0o644 });
    if (OTHER_USER) expect(otherUserReads(control)).toBe(true);
    for (const file of [
      harness.xdg.databaseFile,
      ...readdirSync(join(dataDir, "localstorage")).map((f) => join(dataDir, "localstorage", f)),
    ]) {
      expect(otherUserReads(file) ?? false, file).toBe(false);
    }

    // Left readable by an older version, the folders are tightened at the next start.
    await harness.quit(app);
    chmodSync(configDir, 0o755);
    chmodSync(harness.xdg.databaseFile, 0o644);
    chmodSync(dataDir, 0o755);
    app = await harness.launch();
    await app.waitForDatabase();
    for (const dir of [configDir, dataDir]) expect(notPrivate(dir)).toEqual([]);
  });

  it("a second start brings the open window forward instead of opening another", async () => {
    app ??= await harness.launch();
    await app.waitForDatabase();
    const title = "Velmor Billiard";
    const before = windowsNamed(title);
    expect(before).toHaveLength(1);
    const second = terminal();
    expect(second.status).toBe(0);
    expect(second.stderr).toContain("running already");
    expect(windowsNamed(title)).toEqual(before);
    // A terminal command still runs beside the window.
    const backup = terminal("backup", join(documents, "beside-the-window.db"));
    expect(backup.stderr).toBe("");
    expect(backup.status).toBe(0);
  });

  it("backs the hall up through the save dialog and restores it with the window closed", async () => {
    app ??= await harness.launch();
    const closedPort = await freePort();
    await app.script(
      `localStorage.setItem("velmor-billiard-server", arguments[0]);
       localStorage.setItem("velmor-billiard-ui", JSON.stringify({ version: 0, state: { theme: "clean", followSystemTheme: false, locale: "en" } }));
       localStorage.setItem("velmor-billiard-auth", JSON.stringify({ version: 0, state: {
         refreshToken: "e2e-refresh", role: "owner", permissions: [],
         user: { id: "u1", email: "owner@hall.example", name: "Owner" },
         business: { id: arguments[1], name: "Cue Club", currency: "KZT" },
         deviceId: "2e8fad5b-d9cb-469f-a165-70867728950a" } }));`,
      `http://127.0.0.1:${closedPort}/api/v1`,
      BIZ,
    );
    await inPage(
      app,
      `await h.records.createTable({ businessId: args.biz, name: "Table 1", type: "pool", sortOrder: 0 });
       await h.records.createTable({ businessId: args.biz, name: "Table 2", type: "snooker", sortOrder: 1 });`,
      { biz: BIZ },
    );
    const [first] = await selectRows<{ id: string }>(app, "SELECT id FROM billiard_tables WHERE name = 'Table 1'");
    await inPage(app, `await h.records.updateTable(args.id, { lightDriver: "mqtt", lightConfig: args.config });`, {
      id: first!.id,
      config: JSON.stringify({ broker: "192.168.1.20", port: 1883, topic: "hall/table-1" }),
    });
    await harness.quit(app);
    app = await harness.launch();
    await find(app, `button[aria-label="${en["settings.title"]}"]`);
    await app.waitForText("Table 2");
    await app.screenshot("installed-hall-before-backup");

    // A table's light settings, as the README shows them.
    await (await find(app, `button[aria-label="${en["billiard.tableCard.settings"]}"]`)).click();
    await find(app, '[data-testid="light-source"]');
    await app.screenshot("installed-table-settings");
    await app.driver.actions().sendKeys("\uE00C").perform(); // Escape
    await waitUntil(
      async () => (await app!.driver.findElements(By.css('[data-testid="light-source"]'))).length === 0 || undefined,
      {
        what: "the table settings to close",
      },
    );

    // While the window runs, a restore is refused and changes nothing.
    const refused = terminal("restore", join(documents, "anything.db"));
    expect(refused.status).toBe(1);
    expect(refused.stderr).toContain("Velmor Billiard is running");

    await (await find(app, `button[aria-label="${en["settings.title"]}"]`)).click();
    const button = await find(app, '[data-testid="backup-button"]');
    await button.click();
    const title = en["settings.backup"].replace(/…$/, "");
    const dialog = await waitUntil(
      async () => xdotool("search", "--sync", "--onlyvisible", "--name", `^${title}$`).split("\n")[0] || undefined,
      { what: "the save dialog" },
    );
    const today = await app.script<string>(
      "const d = new Date(); return [d.getFullYear(), String(d.getMonth() + 1).padStart(2, '0'), String(d.getDate()).padStart(2, '0')].join('-');",
    );
    const saved = join(documents, `velmor-billiard-${today}.db`);
    await waitUntil(
      async () => {
        if (existsSync(saved)) return true;
        xdotool("windowfocus", "--sync", dialog);
        xdotool("key", "--clearmodifiers", "Return");
        return undefined;
      },
      { timeoutMs: 20000, what: `the file ${saved}` },
    );
    const shown = await app
      .waitForText(en["settings.backupSaved"].replace(" {path}", ""))
      .catch(async (error: unknown) => {
        await app!.screenshot("installed-backup-failure");
        throw new Error(
          `${String(error)}\n--- page ---\n${await app!.bodyText()}\n--- program ---\n${app!.log().slice(-3000)}`,
        );
      });
    expect(shown).toContain(en["settings.backupSaved"].replace("{path}", saved));
    expect(lstatSync(saved).mode & 0o777).toBe(0o600);
    expect(otherUserReads(saved) ?? false).toBe(false);
    await app.script(
      "arguments[0].scrollIntoView({ block: 'end' });",
      await find(app, '[data-testid="backup-outcome"]'),
    );
    await app.screenshot("installed-settings");

    // A third table after the backup; the restore takes the hall back to two.
    await inPage(
      app,
      `await h.records.createTable({ businessId: args.biz, name: "Table 3", type: "pool", sortOrder: 2 });`,
      { biz: BIZ },
    );
    await harness.quit(app);
    app = undefined;
    const restored = terminal("restore", saved);
    expect(restored.stderr).toBe("");
    expect(restored.status).toBe(0);
    expect(restored.stdout).toContain(`restored ${saved}`);

    app = await harness.launch();
    await find(app, `button[aria-label="${en["settings.title"]}"]`);
    const tables = await selectRows<{ name: string }>(app, "SELECT name FROM billiard_tables ORDER BY sort_order");
    expect(tables.map((t) => t.name)).toEqual(["Table 1", "Table 2"]);
    // The backup's queued operations were dropped with the cursor: the cloud's state comes first.
    expect(await selectRows(app, "SELECT COUNT(*) AS n FROM sync_outbox")).toEqual([{ n: 0 }]);
    await app.screenshot("installed-hall");
  });

  it.runIf(process.env.VELMOR_PACKAGE_CLOUD)(
    "a new user's program takes the machine's server and creates an account there",
    async () => {
      const cloud = process.env.VELMOR_PACKAGE_CLOUD!;
      const fresh = await DesktopHarness.start();
      try {
        const own = await fresh.launch();
        expect(await own.waitForDatabase()).toBe("ready");
        await (await find(own, '[data-testid="sign-in-advanced"]')).click();
        // The machine's file names the service as an owner would type it; the page shows it whole.
        expect(await (await find(own, 'input[name="server"]')).getAttribute("placeholder")).toBe(`${cloud}/api/v1`);
        await signUp(own, {
          name: "Aida",
          hall: "Cue Club",
          email: `owner-${Date.now()}@hall.example`,
          password: "long-password",
        });
        await findHall(own);
        expect(await own.script<string | null>("return localStorage.getItem('velmor-billiard-server');")).toBeNull();
        await own.screenshot("installed-machine-server-hall");
      } finally {
        await fresh.stop();
      }
    },
  );
});
