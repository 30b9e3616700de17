// One device of the convergence test, run as its own Node process (the store and
// the sync engine are singletons of their modules): a real SQLite file behind the
// unit-test Local store, the real record operations and the real sync engine with
// socket.io-client, pointed at the device's proxy. The test drives it over IPC.
//
// Started again on the same files it is a device restarted from what it
// persisted: the database (rows, outbox, cursor) and web storage (account record,
// device id). The access token lives only in memory, so it buys a new one.
import "./web-storage";
import { isAuthenticated, useAuthState, type SignInReply } from "../../ui/cloud/auth-state";
import { SERVER_STORAGE_KEY } from "../../ui/cloud/base-url";
import { describeError, fetchJson, isAuthRejection } from "../../ui/cloud/http";
import { requestNewTokens } from "../../ui/cloud/refresh";
import { isWebSocketConnected, runPull, runPush, startSyncDriver, useSyncState } from "../../ui/cloud/sync-engine";
import { runMigrations } from "../../ui/store/migrations";
import { setOperator } from "../../ui/store/operator";
import { outboxCount, readSyncMeta } from "../../ui/store/outbox";
import * as records from "../../ui/store/records";
import { createSqliteStore, useSqliteStore as installStore } from "../../ui/store/testing/sqlite-store";
import {
  ENTITY_NAMES,
  type Command,
  type DeviceConfig,
  type DeviceMessage,
  type RecordOp,
  type Reply,
  type Snapshot,
  type Tables,
  type WrittenOp,
} from "./protocol";

const config = JSON.parse(process.env.VELMOR_DEVICE_CONFIG ?? "{}") as DeviceConfig;
const send = (message: DeviceMessage) => process.send?.(message);
const delay = (ms: number) => new Promise((r) => setTimeout(r, ms));

// In the desktop program a rejection nobody handles is a console line; here it is
// counted too, because the engine is not meant to leave any.
let unhandled = 0;
process.on("unhandledRejection", (reason) => {
  unhandled++;
  console.error("[device] unhandled rejection:", reason instanceof Error ? (reason.stack ?? reason.message) : reason);
});

const store = installStore(createSqliteStore(config.dbPath));

/**
 * Every sync operation a record operation writes into the outbox, as it was
 * written: the test matches the cloud's final rows against them by opId. The
 * table and its trigger live in the device's own file, so that what a device
 * handed over on its own (a table's status repaired after a pull) and pushed
 * just before it was killed is still reported after it starts again: the
 * capture commits with the outbox entry or not at all. The program itself never
 * reads them.
 */
function captureOutbox(): void {
  store.db.exec(
    "CREATE TABLE IF NOT EXISTS test_written_ops (op_id TEXT, entity TEXT, entity_id TEXT, operation TEXT, payload TEXT);" +
      "CREATE TRIGGER IF NOT EXISTS test_written_ops_capture AFTER INSERT ON sync_outbox BEGIN " +
      "INSERT INTO test_written_ops VALUES (new.op_id, new.entity, new.entity_id, new.operation, new.payload); END;",
  );
}

function takeWritten(): WrittenOp[] {
  const rows = store.db.transaction(() => {
    const taken = store.db.prepare("SELECT * FROM test_written_ops ORDER BY rowid").all() as Record<string, string>[];
    store.db.exec("DELETE FROM test_written_ops");
    return taken;
  })();
  return rows.map((r) => ({
    opId: r.op_id!,
    entity: r.entity!,
    entityId: r.entity_id!,
    operation: r.operation === "delete" ? "delete" : "upsert",
    payload: JSON.parse(r.payload!) as Record<string, unknown>,
  }));
}

const businessId = () => String(useAuthState.getState().business?.id ?? "");
const minutesFromNow = (minutes: number) => new Date(Date.now() + minutes * 60_000).toISOString();

async function runOp(op: RecordOp): Promise<unknown> {
  switch (op.kind) {
    case "createTable":
      return records.createTable({ businessId: businessId(), name: op.name, type: op.type, sortOrder: op.sortOrder });
    case "updateTable":
      return records.updateTable(op.tableId, op.patch);
    case "deleteTable":
      return records.deleteTable(op.tableId);
    case "upsertTariff":
      return records.upsertTariff({
        id: op.id,
        businessId: businessId(),
        name: op.name,
        durationMinutes: op.durationMinutes,
        price: op.price,
        sortOrder: op.sortOrder,
      });
    case "deleteTariff":
      return records.deleteTariff(op.tariffId);
    case "startSession":
      return records.startSession({
        businessId: businessId(),
        tableId: op.tableId,
        tariffId: op.tariffId,
        scheduledEndAt: op.minutes === null ? null : minutesFromNow(op.minutes),
        isUnlimited: op.minutes === null,
        note: op.note,
      });
    case "extendSession":
      return records.extendSession(op.sessionId, op.minutes);
    case "transferSession":
      return records.transferSession(op.sessionId, op.fromTableId, op.toTableId);
    case "endSession": {
      // The end dialog's checkout: the time bill and the tab as this device shows it.
      const lines = await records.listTabLines({ sessionId: op.sessionId });
      return records.checkoutGame(
        op.sessionId,
        op.tableId,
        {
          businessId: businessId(),
          tableName: op.tableName,
          durationMinutes: op.durationMinutes,
          amount: op.amount,
          paymentMethod: op.paymentMethod,
          note: op.note,
        },
        { lines },
      );
    }
    case "upsertProduct":
      return records.upsertProduct({
        id: op.id,
        businessId: businessId(),
        name: op.name,
        category: "drinks",
        priceSubunits: op.priceSubunits,
        trackStock: op.trackStock,
      });
    case "receiveStock":
      return records.receiveStock(businessId(), op.productId, op.quantity);
    case "addTabLine":
      return records.addTabLine(businessId(), { sessionId: op.sessionId }, op.productId, op.quantity);
    case "openWalkInTab":
      return records.openWalkInTab(businessId(), op.name);
    case "addWalkInLine":
      return records.addTabLine(businessId(), { tabId: op.tabId }, op.productId, op.quantity);
    case "payWalkInTab": {
      // The pay dialog: the tab as this device shows it.
      const lines = await records.listTabLines({ tabId: op.tabId });
      return records.payWalkInTab(op.tabId, businessId(), op.paymentMethod, { lines });
    }
    case "createReservation":
      return records.createReservation({
        businessId: businessId(),
        tableId: op.tableId,
        clientName: op.clientName,
        clientPhone: null,
        reservedFrom: minutesFromNow(op.fromOffsetMin),
        reservedUntil: minutesFromNow(op.fromOffsetMin + op.minutes),
        tariffId: op.tariffId,
        status: "pending",
        note: null,
      });
    case "updateReservation":
      return records.updateReservation(op.reservationId, op.patch);
    case "cancelReservation":
      return records.cancelReservation(op.reservationId);
    case "openShift":
      return records.openShift(op.openingCash, businessId());
    case "closeShift":
      return records.closeShift(op.countedCash, op.shiftId);
    case "refundPayment":
      return records.refundPayment(op.incomeId, op.reason);
  }
}

function readTables(): Tables {
  const tables = {} as Tables;
  for (const entity of ENTITY_NAMES) {
    tables[entity] = store.db.prepare(`SELECT * FROM ${entity} ORDER BY id`).all() as Record<string, unknown>[];
  }
  return tables;
}

async function snapshot(): Promise<Snapshot> {
  const sync = useSyncState.getState();
  return {
    tables: readTables(),
    pendingCount: await outboxCount(),
    outboxBytes: Number(store.db.prepare("SELECT COALESCE(SUM(length(payload)), 0) FROM sync_outbox").pluck().get()),
    deferredCount: Number(store.db.prepare("SELECT COUNT(*) FROM sync_deferred").pluck().get()),
    lastSyncVersion: (await readSyncMeta()).lastSyncVersion,
    syncErrors: sync.syncErrors.map(({ entity, entityId, error }) => ({ entity, entityId, error })),
    unhandledRejections: unhandled,
    deviceId: useAuthState.getState().deviceId,
    signedIn: isAuthenticated(),
    hasAccessToken: Boolean(useAuthState.getState().accessToken),
    realtimeConnected: isWebSocketConnected(),
  };
}

async function handle(command: Command): Promise<Reply> {
  // The test store keeps every statement it ran; a device runs many.
  store.calls.length = 0;
  switch (command.cmd) {
    case "op": {
      // What the device handed over on its own since the last operation (the status
      // repair after an applied pull) is reported with this one.
      const result = await runOp(command.op);
      return { id: command.id, ok: true, result, written: takeWritten() };
    }
    case "written":
      return { id: command.id, ok: true, written: takeWritten() };
    case "snapshot":
      return { id: command.id, ok: true, snapshot: await snapshot() };
    case "sync":
      // What the retry timer and the 60-second poll would do, without waiting for them.
      await runPush();
      await runPull();
      return { id: command.id, ok: true };
    case "quit":
      stopDriver?.();
      store.close();
      setTimeout(() => process.exit(0), 10);
      return { id: command.id, ok: true };
  }
}

/**
 * Buys an access token as the session gate does: with the stored refresh token,
 * or by signing in with the password when there is none or it is refused. Keeps
 * trying while the cloud cannot be reached.
 */
async function signIn(): Promise<void> {
  for (;;) {
    const refreshToken = useAuthState.getState().refreshToken;
    try {
      if (refreshToken) {
        try {
          const tokens = await requestNewTokens(refreshToken, 10_000);
          if (useAuthState.getState().refreshToken === refreshToken) {
            useAuthState.getState().setTokens(tokens.accessToken, tokens.refreshToken, tokens.permissions);
          }
          return;
        } catch (error) {
          if (!isAuthRejection(error)) throw error;
          console.warn("[device] refresh token refused, signing in with the password:", describeError(error));
        }
      }
      const reply = await fetchJson(`${config.baseUrl}/auth/login`, {
        method: "POST",
        body: { email: config.email, password: config.password },
        timeoutMs: 10_000,
      });
      useAuthState.getState().setAuth(reply as SignInReply);
      return;
    } catch (error) {
      console.warn("[device] sign-in failed, trying again:", describeError(error));
      await delay(200);
    }
  }
}

let stopDriver: (() => void) | undefined;

async function main(): Promise<void> {
  localStorage.setItem(SERVER_STORAGE_KEY, config.baseUrl);
  await runMigrations();
  captureOutbox();
  process.on("message", (command: Command) => {
    handle(command).then(send, (error: unknown) => send({ id: command.id, ok: false, error: describeError(error) }));
  });
  stopDriver = startSyncDriver();
  // Each device has its own person at the terminal, so rows name who made them.
  const me = useAuthState.getState().deviceId;
  setOperator({ userId: `member-${me.slice(0, 8)}`, name: `Member ${me.slice(0, 4)}`, role: "owner" });
  const online = () => signIn().then(() => send({ online: true }));
  // A device that kept its account record works at once (offline until the token comes);
  // a new one takes no hall action before it is signed in, or its changes would stay local.
  if (isAuthenticated()) {
    send({ ready: true, deviceId: useAuthState.getState().deviceId });
    await online();
  } else {
    await online();
    send({ ready: true, deviceId: useAuthState.getState().deviceId });
  }
}

main().catch((error: unknown) => {
  console.error("[device] start failed:", error instanceof Error ? (error.stack ?? error.message) : error);
  process.exit(1);
});
