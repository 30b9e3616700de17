// Operations as they arrive from the cloud: checked one by one, their keys read
// as columns, and ordered so that each row is written once, parents first.
import { entityRank, isEntity, type Entity } from "../store/entities";
import type { BindValue } from "../store/store-types";
import { isRecord } from "./http";

/** An operation checked and ready to apply. */
export interface Incoming {
  entity: Entity;
  entityId: string;
  operation: "upsert" | "delete";
  payload: Record<string, unknown>;
  /** The cloud's version of the change, when it gave one. */
  version?: number;
}

/** "tableId" → "table_id"; snake_case keys are unchanged. */
export function snakeCase(key: string): string {
  return key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

export function describe(op: unknown): string {
  if (!isRecord(op)) return String(op);
  return `${String(op.operation)} on ${String(op.entity)}/${String(op.entityId)}`;
}

/**
 * Checks one received operation. Operations on entities this client does not
 * keep are dropped silently; malformed ones with a warning.
 */
export function check(raw: unknown): Incoming | undefined {
  if (!isRecord(raw) || !isEntity(raw.entity)) {
    if (isRecord(raw) && typeof raw.entity === "string") return undefined;
    console.warn("[SyncApplicator] Skipping a malformed operation:", describe(raw));
    return undefined;
  }
  const { entity, entityId, operation, payload } = raw;
  const problem =
    typeof entityId !== "string" || entityId === ""
      ? "no entityId"
      : operation !== "upsert" && operation !== "delete"
        ? "unknown operation"
        : operation === "upsert" && !isRecord(payload)
          ? "payload is not an object"
          : operation === "upsert" && isRecord(payload) && payload.id !== undefined && payload.id !== entityId
            ? "payload id differs from entityId"
            : undefined;
  if (problem !== undefined) {
    console.warn(`[SyncApplicator] Failed to apply ${describe(raw)}: ${problem}`);
    return undefined;
  }
  const version = raw.version;
  const numeric =
    typeof version === "number"
      ? version
      : typeof version === "string" && /^\d{1,15}$/.test(version)
        ? Number(version)
        : NaN;
  return {
    entity,
    entityId: entityId as string,
    operation: operation as "upsert" | "delete",
    payload: isRecord(payload) ? payload : {},
    ...(Number.isSafeInteger(numeric) && numeric > 0 ? { version: numeric } : {}),
  };
}

export function bindable(value: unknown): BindValue | undefined {
  if (value === null) return null;
  if (typeof value === "boolean") return value ? 1 : 0;
  if (typeof value === "number") return Number.isFinite(value) ? value : undefined;
  if (typeof value === "string") return value;
  if (typeof value === "object") return JSON.stringify(value);
  return undefined;
}

export const rowKey = (entity: string, id: string) => `${entity}\u0000${id}`;

/**
 * The last operation per row (each carries the row's whole state), upserts
 * parents first, then deletes children first.
 */
export function ordered(ops: Incoming[]): Incoming[] {
  const last = new Map<string, Incoming>();
  for (const op of ops) {
    const key = rowKey(op.entity, op.entityId);
    last.delete(key);
    last.set(key, op);
  }
  const list = [...last.values()];
  const upserts = list.filter((op) => op.operation === "upsert");
  const deletes = list.filter((op) => op.operation === "delete");
  upserts.sort((a, b) => entityRank(a.entity) - entityRank(b.entity));
  deletes.sort((a, b) => entityRank(b.entity) - entityRank(a.entity));
  return [...upserts, ...deletes];
}
