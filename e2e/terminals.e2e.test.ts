// Two copies of the real desktop program at one hall, signed in to one account on a
// local velmor-cloud; B reaches the cloud through a proxy that can cut it off. Both end
// the same game while B is offline: one income row everywhere, and the terminal whose
// end lost is told what the other recorded. A sets a table's light while B, offline,
// starts a game on it: the light settings survive. The header's sync indicator says
// offline with what waits while the cloud is down, and synced once it is back.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type CloudProcess, startCloud } from "../tests/support/cloud-process.mjs";
import { startFaultProxy, type FaultProxy } from "../tests/convergence/proxy";
import ru from "../ui/shell/locales/ru";
import {
  businessId,
  find,
  inPage,
  pointAtCloud,
  realtimeConnected,
  selectRows,
  signIn,
  signUp,
  type Owner,
} from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { waitUntil } from "./lib/proc";

const OWNER: Owner = { name: "Marat Owner", hall: "Front and Bar", email: "marat@hall.test", password: "bank-shot-27" };
const SETTLE_MS = 60000;

interface Device {
  name: string;
  harness: DesktopHarness;
  app: DesktopApp;
}

let cloud: CloudProcess;
let proxy: FaultProxy;
let a: Device;
let b: Device;
let business: string;

async function openDevice(name: string, baseUrl: string): Promise<Device> {
  const harness = await DesktopHarness.start();
  try {
    const app = await harness.launch({ env: { VELMOR_WEB_CONSOLE: "1" } });
    expect(await app.waitForDatabase()).toBe("ready");
    await pointAtCloud(app, baseUrl);
    return { name, harness, app };
  } catch (error) {
    await harness.stop();
    throw error;
  }
}

const rows = <T = Record<string, unknown>>(device: Device, query: string, values: unknown[] = []) =>
  selectRows<T>(device.app, query, values);
const one = async (device: Device, query: string, values: unknown[] = []) => (await rows(device, query, values))[0];

function logs(): string {
  return [a, b]
    .filter(Boolean)
    .map((d) => `--- device ${d.name} ---\n${d.app.log().slice(-4000)}`)
    .concat(`--- velmor-cloud ---\n${cloud?.log().slice(-4000) ?? ""}`)
    .join("\n");
}

async function withLogs<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw new Error(`${error instanceof Error ? error.message : String(error)}\n${logs()}`, { cause: error });
  }
}

/** The cloud's current rows of one entity, as a third device would pull them. */
async function cloudRows(entity: string): Promise<Record<string, unknown>[]> {
  const login = await fetch(`${cloud.baseUrl}/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: OWNER.email, password: OWNER.password }),
  });
  const { accessToken } = (await login.json()) as { accessToken: string };
  const out = new Map<string, Record<string, unknown>>();
  let since = "0";
  for (;;) {
    const reply = await fetch(`${cloud.baseUrl}/sync/pull?since_version=${since}`, {
      headers: { authorization: `Bearer ${accessToken}`, "x-velmor-device": "e2e-reader" },
    });
    const page = (await reply.json()) as {
      operations: { entity: string; entityId: string; operation: string; payload: Record<string, unknown> }[];
      currentVersion: string;
    };
    for (const op of page.operations) {
      if (op.entity !== entity) continue;
      if (op.operation === "delete") out.delete(op.entityId);
      else out.set(op.entityId, op.payload);
    }
    if (page.operations.length < 500 || page.currentVersion === since) break;
    since = page.currentVersion;
  }
  return [...out.values()];
}

async function createTable(device: Device, name: string): Promise<string> {
  return inPage<string>(
    device.app,
    `await h.records.createTable({ businessId: args.business, name: args.name, type: "pool" });
     return (await h.records.listTables(args.business)).find((t) => t.name === args.name).id;`,
    { business, name },
  );
}

const startGame = (device: Device, tableId: string) =>
  inPage<string>(
    device.app,
    "return h.records.startSession({ businessId: args.business, tableId: args.tableId, tariffId: null, scheduledEndAt: null, isUnlimited: true });",
    { business, tableId },
  );

const endGame = (device: Device, game: string, tableId: string, amount: number, paymentMethod: string) =>
  inPage(
    device.app,
    `await h.records.endSession(args.game, args.tableId, { businessId: args.business, tableName: "Table 1", durationMinutes: 40, amount: args.amount, paymentMethod: args.paymentMethod });`,
    { business, game, tableId, amount, paymentMethod },
  );

const outboxEmpty = async (device: Device) =>
  Number((await one(device, "SELECT COUNT(*) AS n FROM sync_outbox"))!.n) === 0;

/** Until both outboxes are empty and `check` holds on both devices. */
async function settle(what: string, check: (device: Device) => Promise<boolean>): Promise<void> {
  await waitUntil(
    async () => (await outboxEmpty(a)) && (await outboxEmpty(b)) && (await check(a)) && (await check(b)),
    {
      timeoutMs: SETTLE_MS,
      intervalMs: 500,
      what,
    },
  );
}

beforeAll(async () => {
  cloud = await startCloud({ logLimit: 200000 });
  proxy = await startFaultProxy(() => cloud.port);
  [a, b] = await Promise.all([openDevice("A", cloud.baseUrl), openDevice("B", proxy.baseUrl)]);
  await withLogs(async () => {
    await signUp(a.app, OWNER);
    await signIn(b.app, OWNER);
    business = await businessId(a.app);
    expect(await businessId(b.app)).toBe(business);
    for (const device of [a, b]) {
      await waitUntil(() => realtimeConnected(device.app), {
        timeoutMs: 20000,
        what: `device ${device.name}'s realtime channel`,
      });
    }
  });
}, 180000);

afterAll(async () => {
  for (const device of [a, b]) await device?.harness.stop();
  await proxy?.close();
  await cloud?.dispose();
});

describe("two terminals at one hall", () => {
  it("end the same game, one of them offline: one income row everywhere, and the terminal that lost is told", async () => {
    await withLogs(async () => {
      const table = await createTable(a, "Table 1");
      const game = await startGame(a, table);
      await settle(
        "the game open on both",
        async (d) =>
          (await rows(d, "SELECT id FROM billiard_sessions WHERE id = ? AND ended_at IS NULL", [game])).length === 1,
      );

      proxy.setOffline(true);
      await endGame(a, game, table, 1500, "cash");
      await waitUntil(() => outboxEmpty(a), { timeoutMs: 20000, what: "A's end to reach the cloud" });
      await endGame(b, game, table, 2000, "card");
      proxy.setOffline(false);

      // B's end reaches the cloud last and is kept; A, whose end lost, hears of it.
      await settle("one end of the game on both", async (d) => {
        const s = await one(d, "SELECT amount FROM billiard_sessions WHERE id = ?", [game]);
        return s?.amount === 2000;
      });
      for (const device of [a, b]) {
        const session = (await one(
          device,
          "SELECT amount, payment_method, finance_transaction_id FROM billiard_sessions WHERE id = ?",
          [game],
        ))!;
        const ledger = await rows(device, "SELECT id, amount FROM finance_transactions");
        expect({ device: device.name, session, ledger }).toEqual({
          device: device.name,
          session: { amount: 2000, payment_method: "card", finance_transaction_id: ledger[0]?.id },
          ledger: [{ id: session.finance_transaction_id, amount: 2000 }],
        });
      }
      const inCloud = await cloudRows("finance_transactions");
      expect(inCloud.map((r) => r.amount)).toEqual([2000]);
      // Ended here once more (a dialog left open): refused in the operator's language, nothing written.
      await expect(endGame(a, game, table, 999, "cash")).rejects.toThrow(ru["billiard.error.gameAlreadyEnded"]);
      expect(await rows(a, "SELECT amount FROM finance_transactions")).toEqual([{ amount: 2000 }]);
      const lead = ru["sync.notice.endedElsewhere"].split("{amount}")[0]!.replace("{table}", "Table 1");
      const page = await a.app.waitForText(lead, 20000);
      const notice = page.split("\n").find((line) => line.includes(lead))!;
      expect(notice).toMatch(new RegExp(`2\\s000.*${ru["payment.card"]}`));
      await a.app.screenshot("terminals-ended-elsewhere");
    });
  }, 150000);

  it("keep the light settings one gave a table while the other, offline, started a game on it", async () => {
    await withLogs(async () => {
      const table = await createTable(a, "Table 2");
      await settle(
        "table 2 on both",
        async (d) => (await rows(d, "SELECT id FROM billiard_tables WHERE id = ?", [table])).length === 1,
      );

      proxy.setOffline(true);
      const config = JSON.stringify({ url: "http://127.0.0.1:9/relay", method: "GET" });
      await inPage(
        a.app,
        "await h.records.updateTable(args.table, { lightDriver: 'http_relay', lightConfig: args.config });",
        { table, config },
      );
      await waitUntil(() => outboxEmpty(a), { timeoutMs: 20000, what: "A's light settings to reach the cloud" });
      const game = await startGame(b, table);
      proxy.setOffline(false);

      await settle("the light settings and the game on both", async (d) => {
        const t = await one(d, "SELECT light_driver, light_config, status FROM billiard_tables WHERE id = ?", [table]);
        const g = await one(d, "SELECT ended_at FROM billiard_sessions WHERE id = ?", [game]);
        return (
          t?.light_driver === "http_relay" && t.light_config === config && t.status === "playing" && g !== undefined
        );
      });
      const [inCloud] = (await cloudRows("billiard_tables")).filter((r) => r.id === table);
      expect(inCloud).toMatchObject({ light_driver: "http_relay", light_config: config, status: "playing" });
    });
  }, 150000);

  it("show offline with what waits in the header while velmor-cloud is down, and synced once it is back", async () => {
    await withLogs(async () => {
      const indicator = async () => {
        const el = await find(a.app, '[data-testid="sync-indicator"]');
        return { kind: await el.getAttribute("data-sync"), text: (await el.getAttribute("textContent")) ?? "" };
      };
      await waitUntil(async () => (await indicator()).kind === "synced" || undefined, {
        timeoutMs: 30000,
        what: "the indicator to say synced",
      });
      expect((await indicator()).text).toBe(ru["sync.indicator.synced"]);

      await cloud.stop();
      await createTable(a, "Table 3");
      await inPage(
        a.app,
        "await h.records.upsertTariff({ businessId: args.business, name: 'Night', durationMinutes: 60, price: 900, sortOrder: 3 });",
        { business },
      );
      const offline = await waitUntil(
        async () => {
          const now = await indicator();
          return now.kind === "offline" && /\d/.test(now.text) ? now : undefined;
        },
        { timeoutMs: 30000, what: "the indicator to say offline with a pending count" },
      );
      const pending = Number((await one(a, "SELECT COUNT(*) AS n FROM sync_outbox"))!.n);
      expect(pending).toBeGreaterThanOrEqual(2);
      expect(offline.text).toBe(ru["sync.indicator.offlinePending"].replace("{count}", String(pending)));
      await a.app.screenshot("terminals-indicator-offline-clean");

      (await find(a.app, '[data-testid="sync-indicator"]')).click();
      const details = await find(a.app, '[data-testid="sync-details"]');
      expect(await (await find(a.app, '[data-testid="sync-pending-count"]')).getText()).toBe(String(pending));
      expect(await details.getText()).toContain(ru["sync.details.lastError"]);
      await a.app.screenshot("terminals-sync-details-clean");
      await a.app.driver.actions().sendKeys("\uE00C").perform();

      // The same in the dark theme (the page is loaded again with the setting; the outbox stays).
      await a.app.script(
        `const ui = JSON.parse(localStorage.getItem("velmor-billiard-ui") || '{"state":{},"version":0}');
         ui.state = { ...ui.state, theme: "dark", followSystemTheme: false };
         localStorage.setItem("velmor-billiard-ui", JSON.stringify(ui));
         window.__velmorOldPage = true; setTimeout(() => location.reload(), 0);`,
      );
      await waitUntil(
        async () =>
          (await a.app.script<boolean>("return document.readyState === 'complete' && !window.__velmorOldPage;")) ||
          undefined,
        {
          what: "the page to load again",
        },
      );
      await waitUntil(async () => (await indicator()).kind === "offline" || undefined, {
        timeoutMs: 30000,
        what: "offline after the reload",
      });
      await a.app.screenshot("terminals-indicator-offline-dark");

      await cloud.restart();
      await waitUntil(async () => (await indicator()).kind === "synced" || undefined, {
        timeoutMs: 90000,
        intervalMs: 500,
        what: "the indicator to say synced after the cloud came back",
      });
      expect((await indicator()).text).toBe(ru["sync.indicator.synced"]);
      expect(await outboxEmpty(a)).toBe(true);
      await a.app.screenshot("terminals-indicator-synced-dark");
    });
  }, 240000);
});
