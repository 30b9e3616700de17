// The messages between the convergence test and a device process (Node IPC).
// A command carries an `id`; the device answers it with the same `id`.

import { ENTITIES, type Entity } from "../../ui/store/entities";

export const ENTITY_NAMES = ENTITIES;

export type EntityName = Entity;

export type Rows = Record<string, unknown>[];

/** A device's five hall tables, every row with every column, ordered by id. */
export type Tables = Record<EntityName, Rows>;

/** A sync operation a record operation wrote into the outbox, as the outbox stored it. */
export interface WrittenOp {
  opId: string;
  entity: string;
  entityId: string;
  operation: "upsert" | "delete";
  payload: Record<string, unknown>;
}

/** One record operation of ui/store/records.ts, with its arguments. */
export type RecordOp =
  | { kind: "createTable"; name: string; type: string; sortOrder: number }
  | { kind: "updateTable"; tableId: string; patch: { name?: string; lightIsOn?: boolean; sortOrder?: number } }
  | { kind: "deleteTable"; tableId: string }
  | { kind: "upsertTariff"; id?: string; name: string; durationMinutes: number; price: number; sortOrder: number }
  | { kind: "deleteTariff"; tariffId: string }
  | { kind: "startSession"; tableId: string; tariffId: string | null; minutes: number | null; note: string | null }
  | { kind: "extendSession"; sessionId: string; minutes: number }
  | { kind: "transferSession"; sessionId: string; fromTableId: string; toTableId: string }
  | {
      kind: "endSession";
      sessionId: string;
      tableId: string;
      tableName: string;
      durationMinutes: number;
      amount: number;
      paymentMethod: string;
      note: string | null;
    }
  | {
      kind: "createReservation";
      tableId: string;
      clientName: string;
      fromOffsetMin: number;
      minutes: number;
      tariffId: string | null;
    }
  | {
      kind: "updateReservation";
      reservationId: string;
      patch: { tableId?: string; status?: string; note?: string | null; clientName?: string };
    }
  | { kind: "cancelReservation"; reservationId: string }
  | { kind: "upsertProduct"; id?: string; name: string; priceSubunits: number; trackStock: boolean }
  | { kind: "receiveStock"; productId: string; quantity: number }
  | { kind: "addTabLine"; sessionId: string; productId: string; quantity: number }
  | { kind: "openWalkInTab"; name: string }
  | { kind: "addWalkInLine"; tabId: string; productId: string; quantity: number }
  | { kind: "payWalkInTab"; tabId: string; paymentMethod: string }
  | { kind: "openShift"; openingCash: number }
  | { kind: "closeShift"; shiftId: string; countedCash: number }
  | { kind: "refundPayment"; incomeId: string; reason: string };

export interface DeviceConfig {
  /** The device's SQLite file; kept across restarts. */
  dbPath: string;
  /** Where its web storage is kept (JSON), so a restarted device keeps its account record and device id. */
  storagePath: string;
  /** The API base URL the device talks to (its proxy). */
  baseUrl: string;
  email: string;
  password: string;
}

export type Command =
  | { id: number; cmd: "op"; op: RecordOp }
  | { id: number; cmd: "snapshot" }
  | { id: number; cmd: "sync" }
  | { id: number; cmd: "written" }
  | { id: number; cmd: "quit" };

/** What a device reports of its state. */
export interface Snapshot {
  tables: Tables;
  pendingCount: number;
  /** The bytes of the payloads waiting in the outbox. */
  outboxBytes: number;
  deferredCount: number;
  lastSyncVersion: string;
  /** Operations the cloud refused, as the engine noted them. */
  syncErrors: { entity: string; entityId: string; error: string }[];
  /** Promise rejections nobody handled since the process started. */
  unhandledRejections: number;
  deviceId: string;
  signedIn: boolean;
  hasAccessToken: boolean;
  realtimeConnected: boolean;
}

export type Reply =
  | { id: number; ok: true; result?: unknown; written?: WrittenOp[]; snapshot?: Snapshot }
  | { id: number; ok: false; error: string };

/** Sent once, unasked: the device has its database open and an account record (it may still be offline). */
export interface ReadyMessage {
  ready: true;
  deviceId: string;
}

/** Sent unasked when the device first holds an access token after a start. */
export interface OnlineMessage {
  online: true;
}

export type DeviceMessage = Reply | ReadyMessage | OnlineMessage;
