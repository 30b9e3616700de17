// The pull side of the sync engine: fetches what other devices changed and
// applies it with the cursor, deletes local rows the cloud no longer holds, and
// catches up after a sign-in or a refused push.
import { nowIso } from "../shell/clock";
import { invalidateViews } from "../shell/query";
import { RECONCILE_ORDER, isEntity, type Entity } from "../store/entities";
import { openLocalStore } from "../store/local-store";
import {
  META_SYNCED_AT,
  META_VERSION,
  OUTBOX_GUARD,
  moveCursorStatement,
  outboxCount,
  readSyncMeta,
  setMetaStatement,
} from "../store/outbox";
import { recordWrites } from "../store/sync-hooks";
import { apiClient } from "./api-client";
import { describeError, isRecord } from "./http";
import { applyOperations } from "./sync-applicator";
import { FULL_PULL_BATCH, noteFailure, setState } from "./sync-state";

const VERSION_TEXT = /^\d+$/;

/** A version in a push or pull reply, as text; undefined when the value is not one. */
export function versionOf(value: unknown): string | undefined {
  if (typeof value === "string" && VERSION_TEXT.test(value)) return value;
  if (typeof value === "number" && Number.isSafeInteger(value) && value >= 0) return String(value);
  return undefined;
}

// ---------------------------------------------------------------------------
// Pull

let pulling: Promise<unknown[]> | undefined;
let pullAgain = false;

/** A first sync (from version 0) under way: the business's version it counts towards, once known. */
let firstSyncRun: { total: number | null } | undefined;

/** A version that no business reaches: a pull from it brings nothing but the business's current version. */
const BEYOND_EVERY_VERSION = "999999999999999999";

async function businessVersion(): Promise<number | null> {
  try {
    const reply = await apiClient().get("/sync/pull", { since_version: BEYOND_EVERY_VERSION });
    const version = isRecord(reply) ? versionOf(reply.currentVersion) : undefined;
    return version === undefined ? null : Number(version);
  } catch {
    return null;
  }
}

interface Fetched {
  since: string;
  operations: unknown[];
  currentVersion: string;
}

/** One page of the cloud's changes after `since`; undefined (the failure noted) when it did not come. */
async function fetchPage(since: string): Promise<Fetched | undefined> {
  try {
    const reply = await apiClient().get("/sync/pull", { since_version: since });
    const version = isRecord(reply) ? versionOf(reply.currentVersion) : undefined;
    if (!isRecord(reply) || !Array.isArray(reply.operations) || version === undefined) {
      throw new Error("the pull reply lacks operations or currentVersion");
    }
    return { since, operations: reply.operations, currentVersion: version };
  } catch (error) {
    console.warn("[SyncEngine] Pull failed:", describeError(error));
    noteFailure("Pull failed", describeError(error), error);
    return undefined;
  }
}

// Pulled batches are applied one after another, never side by side: a batch that
// keeps a child for its table must have committed before a batch that brings the
// table looks for kept children.
let applying: Promise<unknown> = Promise.resolve();

function applyInTurn(...args: Parameters<typeof applyOperations>): ReturnType<typeof applyOperations> {
  const turn = applying.then(() => applyOperations(...args));
  applying = turn.catch(() => {});
  return turn;
}

/** Whether another page follows this one at once: it was full and moved the cursor. */
const hasMore = (page: Fetched) => page.currentVersion !== page.since && page.operations.length >= FULL_PULL_BATCH;

/**
 * Applies a page. With `moveCursor`, the cursor moves with the rows, but only
 * from where the page began: a push that took it back meanwhile (to pull a
 * held-back change again) keeps its pull. Without, it is a look ahead: the rows
 * it brings come again later, in the same state or newer.
 */
async function applyPage(page: Fetched, moveCursor: boolean, more = false): Promise<void> {
  const at = nowIso();
  const moved = moveCursor && page.currentVersion !== page.since;
  const outcome = await applyInTurn(page.operations, {
    since: page.since,
    alongside: moved
      ? [moveCursorStatement(page.since, page.currentVersion), setMetaStatement(META_SYNCED_AT, at)]
      : [],
  });
  setState(moved ? { status: "online", lastSyncVersion: page.currentVersion, lastSyncAt: at } : { status: "online" });
  if (firstSyncRun) {
    // The hall shows its tables as soon as they are here; the rest reloads at the end.
    if (outcome.entities.has("billiard_tables")) await invalidateViews(["billiard_tables"]);
    if (moved && more && firstSyncRun.total !== null) {
      const done = Number(page.currentVersion);
      setState({ firstSync: { done, total: Math.max(firstSyncRun.total, done) } });
    }
  } else if (outcome.entities.size > 0) {
    await invalidateEntities(outcome.entities);
  }
}

function fromCursor(): Promise<Fetched | undefined> {
  return readSyncMeta().then(
    (meta) => fetchPage(meta.lastSyncVersion),
    (error: unknown) => {
      console.warn("[SyncEngine] Pull failed:", describeError(error));
      noteFailure("Pull failed", describeError(error));
      return undefined;
    },
  );
}

/** A look-ahead page after `from`, applied without moving the cursor. */
async function pullAhead(from: string): Promise<void> {
  setState({ status: "syncing" });
  const page = await fetchPage(from);
  if (page) await applyPage(page, false);
}

/** Pages fetched ahead of the one being applied, and applied together in one transaction. */
const MAX_PAGES_AHEAD = 40;

/**
 * Fetches page after page from the cursor while the replies are full, at most
 * MAX_PAGES_AHEAD ahead of the applier, and applies what has arrived in one
 * transaction at a time: fetching and applying overlap, and a long catch-up
 * commits a few times instead of once per page. Resolves to the last page, or
 * undefined when a fetch failed (what came before it is applied).
 */
async function pullPages(): Promise<Fetched | undefined> {
  const pages: (Fetched | undefined)[] = [];
  let ended = false;
  let stopped = false;
  let wake: (() => void) | undefined;
  let space: (() => void) | undefined;
  const signal = () => {
    wake?.();
    wake = undefined;
  };
  const fetcher = (async () => {
    let page = await fromCursor();
    for (;;) {
      pages.push(page);
      signal();
      if (!page || !hasMore(page)) break;
      while (pages.length >= MAX_PAGES_AHEAD && !stopped) await new Promise<void>((r) => (space = r));
      if (stopped) break;
      page = await fetchPage(page.currentVersion);
    }
    ended = true;
    signal();
  })();
  let last: Fetched | undefined;
  try {
    for (;;) {
      if (pages.length === 0) {
        if (ended) return last;
        await new Promise<void>((r) => (wake = r));
        continue;
      }
      const group = pages.splice(0, MAX_PAGES_AHEAD);
      space?.();
      space = undefined;
      const arrived = group.filter((p): p is Fetched => p !== undefined);
      if (arrived.length > 0) {
        last = {
          since: arrived[0]!.since,
          operations: arrived.length === 1 ? arrived[0]!.operations : arrived.flatMap((p) => p.operations),
          currentVersion: arrived[arrived.length - 1]!.currentVersion,
        };
        await applyPage(last, true, hasMore(arrived[arrived.length - 1]!));
      }
      if (arrived.length < group.length) return undefined;
    }
  } finally {
    // A failed apply stops the fetcher before its next page.
    stopped = true;
    pages.length = 0;
    space?.();
    await fetcher.catch(() => {});
  }
}

/**
 * Pulls what changed since the stored cursor and applies it, page after page
 * while the cloud's reply is full; the cursor moves in the same transaction as
 * the rows. One pull runs at a time: a call made while one runs makes it pull
 * once more afterwards, and gets that result. Returns the operations of the
 * last batch applied (empty on failure).
 */
export function runPull(): Promise<unknown[]> {
  if (pulling) {
    pullAgain = true;
    return pulling;
  }
  pulling = (async () => {
    try {
      for (;;) {
        setState({ status: "syncing" });
        const last = await pullPages();
        if (!last) return [];
        if (!pullAgain) return last.operations;
        pullAgain = false;
      }
    } finally {
      pulling = undefined;
    }
  })();
  return pulling;
}

async function invalidateEntities(entities: Iterable<Entity>): Promise<void> {
  await Promise.all([...entities].map((entity) => invalidateViews([entity])));
}

/**
 * A pull under way may bring rows as they stood before a push that has just
 * completed: it then pulls once more from its cursor. Nothing when none runs.
 */
export function repeatRunningPull(): void {
  if (pulling) pullAgain = true;
}

/** Test hook (through resetSyncEngine): no pull under way or asked for. */
export function resetPull(): void {
  pulling = undefined;
  pullAgain = false;
  firstSyncRun = undefined;
  applying = Promise.resolve();
}

// ---------------------------------------------------------------------------
// Reconciliation and catching up

/**
 * Deletes local rows the cloud no longer holds. Skipped while operations wait in
 * the outbox; a row queued for the cloud, or written after the cloud's lists were
 * asked for, is never deleted.
 */
export async function reconcile(): Promise<void> {
  // Noted from before the outbox is looked at: a write on its way then is spared.
  const written = recordWrites();
  try {
    if ((await outboxCount()) > 0) return;
    const reply = await apiClient().quietGet("/sync/checksum");
    if (!isRecord(reply) || !Array.isArray(reply.entities)) return;
    const entries = new Map<Entity, { scoped: boolean; ids: unknown }>();
    for (const e of reply.entities) {
      if (isRecord(e) && isEntity(e.entity)) entries.set(e.entity, { scoped: e.scoped === true, ids: e.ids });
    }
    const db = await openLocalStore();
    const notes: string[] = [];
    for (const entity of RECONCILE_ORDER) {
      const entry = entries.get(entity);
      if (!entry?.scoped || !Array.isArray(entry.ids)) continue;
      try {
        const cloudIds = new Set(entry.ids.map((id) => String(id)));
        const local = await db.select<{ id: unknown }>(`SELECT id FROM ${entity}`);
        const gone = local.map((r) => String(r.id)).filter((id) => !cloudIds.has(id) && !written.has(entity, id));
        if (gone.length === 0) continue;
        const results = await db.batch(
          gone.map((id) => ({
            query: `DELETE FROM ${entity} WHERE id = ? AND ${OUTBOX_GUARD}`,
            values: [id, entity, id],
          })),
          "savepoints",
        );
        const removed = results.reduce((n, r) => n + (r.ok ? r.rowsAffected : 0), 0);
        const failure = results.find((r) => !r.ok);
        if (failure && !failure.ok) console.warn(`[reconcile] failed for ${entity}:`, failure.error);
        if (removed > 0) notes.push(`${entity}: ${removed}`);
      } catch (error) {
        console.warn(`[reconcile] failed for ${entity}:`, describeError(error));
      }
    }
    if (notes.length > 0) console.info("[reconcile] removed orphaned local rows:", notes.join(", "));
  } finally {
    written.stop();
  }
}

/**
 * After the cloud refused changes: what it holds of those rows that changed since
 * comes with a pull from the cursor, and rows it does not hold at all (a refused
 * new row) go with reconciliation. Nothing is fetched again from version 0.
 */
export async function pullAndReconcile(): Promise<void> {
  try {
    await runPull();
    await reconcile();
    await invalidateViews();
  } catch (error) {
    console.warn("[SyncEngine] Pull after refused changes failed:", describeError(error));
  }
}

/** A device whose tables are empty asks for everything again. */
export async function versionResetCheck(): Promise<void> {
  try {
    const meta = await readSyncMeta();
    if (meta.lastSyncVersion === "0") return;
    const db = await openLocalStore();
    const rows = await db.select("SELECT COUNT(*) AS n FROM billiard_tables");
    if (Number(rows[0]?.n ?? 0) === 0) {
      await db.batch([setMetaStatement(META_VERSION, "0")]);
      setState({ lastSyncVersion: "0" });
    }
  } catch {
    // the check only saves a full pull later; a failure changes nothing
  }
}

/**
 * Pulls until the cloud has nothing more, reconciles, and reloads every view.
 * A first sync (from version 0) that has more than a page to fetch takes the
 * newest page first: every game re-stamps its table, so the tables are among the
 * newest changes and the hall shows them at once instead of after the whole
 * history. It reports its progress in `firstSync` meanwhile.
 */
export async function catchUp(failureTag: string): Promise<void> {
  const first = firstSyncRun === undefined && (await readSyncMeta().catch(() => undefined))?.lastSyncVersion === "0";
  if (first) firstSyncRun = { total: null };
  try {
    if (first && firstSyncRun) {
      const total = await businessVersion();
      firstSyncRun.total = total;
      if (total !== null && total > FULL_PULL_BATCH) {
        setState({ firstSync: { done: 0, total } });
        await pullAhead(String(total - FULL_PULL_BATCH));
      }
    }
    await runPull();
    await reconcile();
    await invalidateViews();
  } catch (error) {
    console.warn(failureTag, describeError(error));
  } finally {
    if (first) {
      firstSyncRun = undefined;
      setState({ firstSync: null });
    }
  }
}
