// @vitest-environment jsdom
// A damaged database: which failures count as damage, the gate swapping the hall for the damage
// screen (at start and while running), starting again on a new file, and the salvaged operations
// queued once each, oldest first.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { openBridgeStore } from "./bridge-backend";
import { DbGate } from "./DbGate";
import { resetDatabaseBoot, restartDatabase } from "./db-boot";
import { currentDamage, damageOf, dbDamageStore, noteDatabaseFailure } from "./db-damage";
import { dbReadyStore, isDbReady } from "./db-ready";
import { queueSalvagedOperations, type SalvagedOperation } from "./db-recovery";
import { resetLocalStore } from "./local-store";
import { useSqliteStore } from "./testing/sqlite-store";

const g = globalThis as unknown as { window: unknown };
const realWindow = g.window;

afterEach(() => {
  cleanup();
  g.window = realWindow;
  resetLocalStore();
  resetDatabaseBoot();
  dbReadyStore.setState({ dbReady: false });
  dbDamageStore.setState({ damage: undefined, generation: 0 });
});

const MALFORMED = "database disk image is malformed (database damaged: SQLite code 11)";

describe("damage", () => {
  it.each([
    [MALFORMED, { message: "database disk image is malformed", code: 11 }],
    [
      "the database file is damaged: Page 7: btreeInitPage() returns error code 11 (database damaged: SQLite code 11)",
      { message: "the database file is damaged: Page 7: btreeInitPage() returns error code 11", code: 11 },
    ],
    ["disk I/O error (database damaged: SQLite code 522)", { message: "disk I/O error", code: 522 }],
    ["database or disk is full", undefined],
    ["attempt to write a readonly database", undefined],
    ["FOREIGN KEY constraint failed", undefined],
    ["unable to open database file: Not a directory", undefined],
  ])("%s", (text, expected) => {
    expect(damageOf(new Error(text))).toEqual(expected);
    expect(damageOf(text)).toEqual(expected);
  });

  it("is recorded from the bridge's failures, a full disk is not", async () => {
    let answer = "database or disk is full";
    g.window = {
      __VELMOR_HOST__: {
        invoke: async (cmd: string) => {
          if (cmd === "plugin:sql|load") return "sqlite:velmor.db";
          throw answer;
        },
      },
    };
    const store = await openBridgeStore();
    await expect(store.execute("INSERT INTO t VALUES (1)")).rejects.toThrow(/^database or disk is full$/);
    expect(currentDamage()).toBeUndefined();
    answer = MALFORMED;
    // The caller still gets the failure; the gate learns of the damage.
    await expect(store.batch([{ query: "UPDATE t SET a = 1" }])).rejects.toThrow(MALFORMED);
    expect(currentDamage()).toEqual({ message: "database disk image is malformed", code: 11 });
  });
});

describe("the gate with a damage screen", () => {
  const damagedScreen = (d: { message: string }) => <p data-testid="damage">{d.message}</p>;

  it("shows the damage screen when the database cannot start because the file is damaged", async () => {
    resetLocalStore(() => Promise.reject(new Error(MALFORMED)));
    const { rerender } = render(
      <DbGate damaged={damagedScreen}>
        <p>hall</p>
      </DbGate>,
    );
    expect((await screen.findByTestId("damage")).textContent).toBe("database disk image is malformed");
    expect(screen.queryByRole("alert")).toBeNull();
    // A gate without one keeps the plain start failure.
    rerender(
      <DbGate>
        <p>hall</p>
      </DbGate>,
    );
    expect((await screen.findByRole("alert")).textContent).toBe(`Local database failed to start: ${MALFORMED}`);
  });

  it("replaces the running hall on damage and brings it back on a fresh start, prepared first", async () => {
    const store = useSqliteStore();
    render(
      <DbGate damaged={damagedScreen}>
        <p>hall</p>
      </DbGate>,
    );
    expect(await screen.findByText("hall")).toBeTruthy();

    act(() => void noteDatabaseFailure(new Error(MALFORMED)));
    expect(screen.queryByText("hall")).toBeNull();
    expect(screen.getByTestId("damage")).toBeTruthy();
    // Later failures do not replace the first damage.
    noteDatabaseFailure(new Error("disk I/O error (database damaged: SQLite code 10)"));
    expect(currentDamage()?.code).toBe(11);

    let readyWhilePreparing: boolean | undefined;
    await act(async () => {
      await restartDatabase(async () => {
        readyWhilePreparing = isDbReady();
        await queueSalvagedOperations([op(1, "a")]);
      });
    });
    expect(readyWhilePreparing).toBe(false);
    expect(await screen.findByText("hall")).toBeTruthy();
    expect(currentDamage()).toBeUndefined();
    expect(store.db.prepare("SELECT op_id FROM sync_outbox").pluck().all()).toEqual(["op-a"]);
    store.close();
  });
});

function op(seq: number, name: string): SalvagedOperation {
  return {
    seq,
    opId: `op-${name}`,
    entity: "billiard_sessions",
    entityId: `s-${name}`,
    operation: "upsert",
    payload: JSON.stringify({ id: `s-${name}`, note: name }),
    clientTs: `2027-01-02T04:0${seq}:00.000Z`,
  };
}

describe("queueing salvaged operations", () => {
  it("queues each once, oldest first, however often it runs", async () => {
    const store = useSqliteStore();
    render(
      <DbGate>
        <p>hall</p>
      </DbGate>,
    );
    expect(await screen.findByText("hall")).toBeTruthy();
    // Already queued on the new file (an operation made since) keeps its place.
    store.db
      .prepare(
        "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES ('op-b', 'billiard_sessions', 's-b', 'upsert', '{}', 'x')",
      )
      .run();
    const salvaged = [op(9, "c"), op(2, "a"), op(5, "b")];
    await queueSalvagedOperations(salvaged);
    await queueSalvagedOperations(salvaged);
    expect(store.db.prepare("SELECT op_id, payload FROM sync_outbox ORDER BY seq").all()).toEqual([
      { op_id: "op-b", payload: "{}" },
      { op_id: "op-a", payload: JSON.stringify({ id: "s-a", note: "a" }) },
      { op_id: "op-c", payload: JSON.stringify({ id: "s-c", note: "c" }) },
    ]);
    store.close();
  });
});
