// The real desktop program reaches a local velmor-cloud through a link the test
// cuts and restores; another device writes straight to the cloud while the
// terminal is cut off. After each outage (a silent drop of 3 s, as after a
// router reboot that lost its connections; a silent one of 40 s; a closed one of
// 3 minutes) the other device's change must reach the terminal within 10 s of the
// network returning, and meanwhile the terminal must have known it was offline.
// The outages run one after another in one program run.
import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type CloudProcess, startCloud } from "../tests/support/cloud-process.mjs";
import { type CutMode, type Link, startLink } from "../tests/convergence/link";
import { businessId, inPage, pointAtCloud, realtimeConnected, selectRows, signUp, type Owner } from "./lib/account";
import { DesktopHarness, type DesktopApp } from "./lib/desktop";
import { waitUntil } from "./lib/proc";

const OWNER: Owner = { name: "Olga Owner", hall: "Night Hall", email: "olga@hall.test", password: "long-outage-35" };
const BACK_WITHIN_MS = 10_000;

let cloud: CloudProcess;
let link: Link;
let harness: DesktopHarness;
let app: DesktopApp;
let business: string;
let otherToken: string;
const figures: string[] = [];

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

function logs(): string {
  return `--- program ---\n${app?.log().slice(-6000) ?? ""}\n--- velmor-cloud ---\n${cloud?.log().slice(-4000) ?? ""}`;
}

async function withLogs<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw new Error(`${error instanceof Error ? error.message : String(error)}\n${logs()}`, { cause: error });
  }
}

/** The other device: plain requests to the cloud, never through the link. */
async function otherDeviceCreatesTable(name: string): Promise<string> {
  const id = randomUUID();
  const at = new Date().toISOString();
  const res = await fetch(`${cloud.baseUrl}/sync/push`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Authorization: `Bearer ${otherToken}`,
      "X-Velmor-Device": "bar-terminal",
    },
    body: JSON.stringify({
      deviceId: "bar-terminal",
      operations: [
        {
          entity: "billiard_tables",
          entityId: id,
          operation: "upsert",
          payload: {
            id,
            business_id: business,
            name,
            type: "pool",
            status: "idle",
            light_is_on: 0,
            sort_order: 9,
            is_active: 1,
            created_at: at,
            updated_at: at,
          },
          clientTs: at,
          opId: randomUUID(),
        },
      ],
    }),
  });
  const body = (await res.json()) as { results?: { status: string }[] };
  if (res.status !== 200 || body.results?.[0]?.status !== "applied")
    throw new Error(`the other device's push: ${res.status} ${JSON.stringify(body)}`);
  return id;
}

const hasTable = async (id: string) =>
  (await selectRows(app, "SELECT id FROM billiard_tables WHERE id = ?", [id])).length === 1;

/** The sync states the page went through since `since` (ms since the epoch), and what the header's indicator showed. */
async function statusesSince(since: number): Promise<{ states: string[]; shown: string[] }> {
  const [states, shown] = await inPage<[[number, string][], [number, string][]]>(
    app,
    "return [window.__velmorStatusLog ?? [], window.__velmorIndicatorLog ?? []];",
  );
  const after = (log: [number, string][]) => log.filter(([at]) => at >= since).map(([, what]) => what);
  return { states: after(states), shown: after(shown) };
}

beforeAll(async () => {
  cloud = await startCloud({ logLimit: 200000 });
  link = await startLink(() => cloud.port);
  harness = await DesktopHarness.start();
  app = await harness.launch({ env: { VELMOR_WEB_CONSOLE: "1" } });
  await withLogs(async () => {
    expect(await app.waitForDatabase()).toBe("ready");
    await pointAtCloud(app, link.baseUrl);
    await signUp(app, OWNER);
    business = await businessId(app);
    await waitUntil(() => realtimeConnected(app), { timeoutMs: 20000, what: "the realtime channel" });
    // Every change of the sync state, with the time it happened, and of what the header's
    // indicator shows.
    await inPage(
      app,
      `window.__velmorStatusLog = [[Date.now(), h.sync.useSyncState.getState().status]];
       h.sync.useSyncState.subscribe((s, before) => { if (s.status !== before.status) window.__velmorStatusLog.push([Date.now(), s.status]); });
       window.__velmorIndicatorLog = [];
       const note = () => {
         const shown = document.querySelector('[data-testid="sync-indicator"]')?.getAttribute("data-sync");
         const last = window.__velmorIndicatorLog[window.__velmorIndicatorLog.length - 1];
         if (shown && (!last || last[1] !== shown)) window.__velmorIndicatorLog.push([Date.now(), shown]);
       };
       new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-sync"] });
       note();`,
    );
    const signedIn = await fetch(`${cloud.baseUrl}/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: OWNER.email, password: OWNER.password }),
    });
    otherToken = ((await signedIn.json()) as { accessToken: string }).accessToken;
  });
}, 180_000);

afterAll(async () => {
  if (figures.length > 0) console.info(`[outage] back after the network returned: ${figures.join("; ")}`);
  await harness?.stop();
  await link?.close();
  await cloud?.dispose();
});

const outages: { label: string; table: string; ms: number; mode: CutMode }[] = [
  { label: "a silent drop of 3 s", table: "Bar 3 s", ms: 3_000, mode: "silent" },
  { label: "a silent drop of 40 s", table: "Bar 40 s", ms: 40_000, mode: "silent" },
  { label: "a cut of 3 minutes", table: "Bar 3 min", ms: 180_000, mode: "close" },
];

describe("a terminal cut off from the cloud", () => {
  for (const { label, table, ms, mode } of outages) {
    it(
      `is current within ${BACK_WITHIN_MS / 1000} s after ${label}, and showed offline meanwhile`,
      async () => {
        await withLogs(async () => {
          await waitUntil(() => realtimeConnected(app), {
            timeoutMs: 30000,
            what: "the realtime channel before the cut",
          });
          const cutAt = Date.now();
          link.cut(mode);
          await sleep(Math.min(1000, ms / 3));
          const id = await otherDeviceCreatesTable(table);
          if (ms >= 60_000) {
            await sleep(30_000);
            await app.screenshot("outage-offline");
          }
          await sleep(cutAt + ms - Date.now());
          // Nothing reached the terminal through the cut link.
          expect(await hasTable(id)).toBe(false);
          const during = await statusesSince(cutAt);

          link.restore();
          const back = Date.now();
          await waitUntil(() => hasTable(id), {
            timeoutMs: BACK_WITHIN_MS + 20_000,
            intervalMs: 100,
            what: `the other device's table after ${label}`,
          });
          const took = Date.now() - back;
          figures.push(`${label}: ${took} ms`);
          expect(took).toBeLessThan(BACK_WITHIN_MS);
          // The terminal knew: its state, and its header, went offline between the cut and the
          // change's arrival; a cut long enough to notice was shown while it lasted.
          const { states, shown } = await statusesSince(cutAt);
          const seen = `states since the cut: ${states.join(", ")}; shown: ${shown.join(", ")}`;
          expect(states, seen).toContain("offline");
          expect(shown, seen).toContain("offline");
          if (ms >= 40_000) expect(during.shown, seen).toContain("offline");
          await waitUntil(() => realtimeConnected(app), {
            timeoutMs: BACK_WITHIN_MS,
            what: "the realtime channel after the outage",
          });
          await waitUntil(
            async () =>
              (await app.script<string | null>(
                "return document.querySelector('[data-testid=\"sync-indicator\"]')?.getAttribute('data-sync') ?? null;",
              )) === "synced",
            {
              timeoutMs: BACK_WITHIN_MS,
              what: "the header to show synced again",
            },
          );
          if (ms >= 60_000) await app.screenshot("outage-back");
        });
      },
      ms + 90_000,
    );
  }
});
