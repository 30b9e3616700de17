// The audit trail: who did what, when, and what a value was before and after.
// An entry is written once, in the same transaction as the action it records,
// and never changed or deleted: not here, not by an incoming change, not by
// reconciliation, and the cloud refuses to.
import { newUuid } from "../shell/ids";
import { ENTITY_COLUMNS, type Entity } from "./entities";
import { openLocalStore } from "./local-store";
import { currentOperator } from "./operator";
import { text, textOrNull } from "./records-rows";
import { nowIso } from "../shell/clock";
import { Write, write } from "./records-write";
import { rosterStore } from "./staff-roster";
import { onRecordSyncHooks, recordSyncHooks } from "./sync-hooks";
import type { BindValue, Row } from "./store-types";

/** The actions the log records; each has its text under "audit.action.<name>". */
export const AUDIT_ACTIONS = [
  "signIn",
  "pinSwitch",
  "approval",
  "shiftOpened",
  "shiftClosed",
  "paymentRefunded",
  "amountOverridden",
  "endedWithoutPayment",
  "tableEdited",
  "tableDeleted",
  "tariffEdited",
  "tariffDeleted",
  "productEdited",
  "productDeleted",
] as const;

export type AuditAction = (typeof AUDIT_ACTIONS)[number];

export const isAuditAction = (v: unknown): v is AuditAction =>
  typeof v === "string" && (AUDIT_ACTIONS as readonly string[]).includes(v);

/** A member named in an entry. */
export interface AuditPerson {
  userId: string;
  name: string;
}

export interface AuditEntryInput {
  action: AuditAction;
  /** The row the action was about. */
  entity?: Entity | null;
  entityId?: string | null;
  /** Values before and after the action (any JSON); leave out what did not change. */
  before?: unknown;
  after?: unknown;
  /**
   * Columns of the row (`entity`, `entityId`) to keep as the value before, read
   * inside the write at the point the entry is added, so before the row changes.
   */
  beforeColumns?: readonly string[];
  /** Likewise for the value after: an entry added after the change reads the row as changed. */
  afterColumns?: readonly string[];
  note?: string | null;
  /** Who did it; the person at the terminal unless given (a sign-in names the one signing in). */
  operator?: AuditPerson | null;
  /** Who allowed it with their PIN; the approval under way (`withApproval`) unless given. */
  approvedBy?: AuditPerson | null;
  /** The business; the signed-in one unless given. */
  businessId?: string;
}

export interface AuditRecord {
  id: string;
  businessId: string;
  at: string;
  operatorId: string | null;
  operatorName: string | null;
  action: string;
  entity: string | null;
  entityId: string | null;
  before: unknown;
  after: unknown;
  note: string | null;
  approvedBy: string | null;
  approverName: string | null;
  terminalId: string | null;
}

// ---------------------------------------------------------------------------
// An approval on the spot

let approval: AuditPerson | null = null;

/**
 * Runs `action` as allowed by `approver` (a manager who typed their PIN): every
 * audit entry written meanwhile names them as its approver.
 */
export async function withApproval<T>(approver: AuditPerson, action: () => Promise<T>): Promise<T> {
  const before = approval;
  approval = approver;
  try {
    return await action();
  } finally {
    approval = before;
  }
}

/** The approver of the action under way, if any. */
export const currentApproval = (): AuditPerson | null => approval;

// ---------------------------------------------------------------------------
// Writing entries

const MAX_JSON = 20_000;

/** A value as the column keeps it: JSON text, cut to a sane size, or null for none. */
function jsonOrNull(value: unknown): string | null {
  if (value === undefined || value === null) return null;
  let out: string;
  try {
    out = JSON.stringify(value);
  } catch {
    return null;
  }
  return out.length > MAX_JSON ? JSON.stringify({ truncated: out.slice(0, MAX_JSON) }) : out;
}

function person(given: AuditPerson | null | undefined, fallback: AuditPerson | null): AuditPerson | null {
  if (given !== undefined) return given;
  return fallback;
}

/**
 * The SQL of a before or after value, its bound values appended to `values`: the
 * named columns of the entry's row as they stand at this point of the write, or
 * the value given.
 */
function valueSql(
  entry: AuditEntryInput,
  columns: readonly string[] | undefined,
  given: unknown,
  values: BindValue[],
): string {
  const entity = entry.entity;
  const known = entity ? (columns ?? []).filter((c) => ENTITY_COLUMNS[entity].includes(c)) : [];
  if (entity && entry.entityId && known.length > 0) {
    values.push(entry.entityId);
    // Entity and column names come from the fixed entity list, never from input.
    return `(SELECT json_object(${known.map((c) => `'${c}', ${c}`).join(", ")}) FROM ${entity} WHERE id = ?)`;
  }
  values.push(jsonOrNull(given));
  return "?";
}

/**
 * The business an entry belongs to when it names none: the signed-in one, else the one whose
 * staff list the terminal holds (the same sign-in, read before the sync hooks were handed in).
 * "" when neither is known yet.
 */
function knownBusiness(): string {
  return recordSyncHooks().businessId() || rosterStore.getState().businessId || "";
}

/**
 * Adds an audit entry to `w`, in its transaction: the entry exists exactly when
 * the action it records was written. Returns the entry's id.
 */
export function auditOps(w: Write, entry: AuditEntryInput): string {
  const id = w.touch("audit_log", newUuid());
  const hooks = recordSyncHooks();
  const me = currentOperator();
  const operator = person(entry.operator, me ? { userId: me.userId, name: me.name } : null);
  const approver = person(entry.approvedBy, approval);
  // The business of the row the entry is about, as it stands in the write; else the signed-in one.
  const ofRow = !entry.businessId && entry.entity && entry.entityId;
  const businessSql = ofRow ? `COALESCE(NULLIF((SELECT business_id FROM ${entry.entity} WHERE id = ?), ''), ?)` : "?";
  const known = knownBusiness();
  const values: BindValue[] = [
    id,
    ...(ofRow ? [entry.entityId!] : []),
    entry.businessId || known,
    w.at,
    operator?.userId ?? null,
    operator?.name ?? null,
    entry.action,
    entry.entity ?? null,
    entry.entityId ?? null,
  ];
  const before = valueSql(entry, entry.beforeColumns, entry.before, values);
  const after = valueSql(entry, entry.afterColumns, entry.after, values);
  values.push(
    entry.note ?? null,
    approver?.userId ?? null,
    approver?.name ?? null,
    hooks.deviceId() || null,
    w.at,
    w.at,
  );
  w.run(
    "INSERT INTO audit_log (id, business_id, at, operator_id, operator_name, action, entity, entity_id, before_value, " +
      `after_value, note, approved_by, approver_name, terminal_id, created_at, updated_at) VALUES (?, ${businessSql}, ?, ?, ?, ?, ?, ?, ${before}, ${after}, ?, ?, ?, ?, ?, ?)`,
    values,
  );
  w.upsertRow("audit_log", id);
  if (!entry.businessId && !known) {
    // Nothing named a business when the entry was added: a row the write makes only after it (a
    // new tariff saved under its id) gives its own at the end, to the entry and to what it hands
    // over. An entry of no business would be refused by the cloud and read as another hall's
    // data: with none known by then, the NOT NULL column refuses the whole write instead.
    w.atEnd(() => {
      const fromRow = ofRow ? `NULLIF((SELECT business_id FROM ${entry.entity} WHERE id = ?), '')` : "NULL";
      w.run(
        `UPDATE audit_log SET business_id = COALESCE(NULLIF(business_id, ''), ${fromRow}) WHERE id = ?`,
        ofRow ? [entry.entityId!, id] : [id],
      );
      w.run(
        "UPDATE sync_outbox SET payload = json_set(payload, '$.business_id', (SELECT business_id FROM audit_log WHERE id = ?)) " +
          "WHERE entity = 'audit_log' AND entity_id = ?",
        [id, id],
      );
    });
  }
  return id;
}

interface HeldEntry {
  entry: AuditEntryInput;
  /** When it happened: the entry keeps that time, not the time it was written. */
  at: string;
  done: (id: string) => void;
  failed: (error: unknown) => void;
}

// Entries recorded before the terminal knows its business wait here, in order, and are written
// as soon as it does, so none is written without one and none is dropped.
const held: HeldEntry[] = [];
const HELD_RETRY_MS = 1000;
let heldTimer: ReturnType<typeof setInterval> | undefined;
let stopListening: (() => void) | undefined;

/** Whether the sync hooks know the business: before they do, a write queues nothing for the cloud. */
const hooksKnowBusiness = () => recordSyncHooks().businessId() !== "";

function writeHeld(): void {
  if (!hooksKnowBusiness()) return;
  if (heldTimer !== undefined) clearInterval(heldTimer);
  heldTimer = undefined;
  stopListening?.();
  stopListening = undefined;
  for (const h of held.splice(0)) void writeEntry(h.entry, h.at).then(h.done, h.failed);
}

async function writeEntry(entry: AuditEntryInput, at?: string): Promise<string> {
  const w = at === undefined ? write() : new Write(at);
  const id = auditOps(w, entry);
  await w.commit();
  return id;
}

/**
 * Records an entry on its own (sign-ins, PIN switches, approvals). Returns its id once it is
 * written: at once when the sync hooks know the business, else as soon as they do (written
 * earlier, it would carry no business, or none of its sync operations would be queued).
 */
export function recordAudit(entry: AuditEntryInput): Promise<string> {
  if (hooksKnowBusiness()) {
    writeHeld();
    return writeEntry(entry);
  }
  // Who did it and who approved it are taken now, not when the entry is finally written.
  const me = currentOperator();
  const fixed: AuditEntryInput = {
    ...entry,
    operator: person(entry.operator, me ? { userId: me.userId, name: me.name } : null),
    approvedBy: person(entry.approvedBy, approval),
  };
  return new Promise<string>((done, failed) => {
    held.push({ entry: fixed, at: nowIso(), done, failed });
    stopListening ??= onRecordSyncHooks(writeHeld);
    heldTimer ??= setInterval(writeHeld, HELD_RETRY_MS);
  });
}

/** How many entries wait for the business to be known. */
export const heldAuditCount = (): number => held.length;

/** Test hook: forgets the entries waiting (a test's entries never reach the next test's store). */
export function resetHeldAudit(): void {
  held.length = 0;
  if (heldTimer !== undefined) clearInterval(heldTimer);
  heldTimer = undefined;
  stopListening?.();
  stopListening = undefined;
}

// ---------------------------------------------------------------------------
// Reading the log

export interface AuditFilter {
  /** A member's user id, or "" for everyone. */
  person?: string;
  /** An action, or "" for every one. */
  action?: string;
  /** YYYY-MM-DD bounds on the UTC date of the entry, either may be "". */
  from?: string;
  to?: string;
  limit?: number;
}

function parseJson(value: unknown): unknown {
  if (typeof value !== "string" || value === "") return null;
  try {
    return JSON.parse(value) as unknown;
  } catch {
    return value;
  }
}

export function auditFromRow(r: Row): AuditRecord {
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    at: text(r.at),
    operatorId: textOrNull(r.operator_id),
    operatorName: textOrNull(r.operator_name),
    action: text(r.action),
    entity: textOrNull(r.entity),
    entityId: textOrNull(r.entity_id),
    before: parseJson(r.before_value),
    after: parseJson(r.after_value),
    note: textOrNull(r.note),
    approvedBy: textOrNull(r.approved_by),
    approverName: textOrNull(r.approver_name),
    terminalId: textOrNull(r.terminal_id),
  };
}

/** Entries of the business, newest first, that pass the filter. */
export async function listAudit(businessId: string, filter: AuditFilter = {}): Promise<AuditRecord[]> {
  const parts = ["business_id = ?"];
  const values: BindValue[] = [businessId];
  if (filter.person) {
    parts.push("(operator_id = ? OR approved_by = ?)");
    values.push(filter.person, filter.person);
  }
  if (filter.action) {
    parts.push("action = ?");
    values.push(filter.action);
  }
  if (filter.from) {
    parts.push("at >= ?");
    values.push(filter.from);
  }
  if (filter.to) {
    parts.push("substr(at, 1, 10) <= ?");
    values.push(filter.to);
  }
  const limit = Math.max(1, Math.min(5000, Math.floor(filter.limit ?? 500)));
  const db = await openLocalStore();
  const rows = await db.select(
    `SELECT * FROM audit_log WHERE ${parts.join(" AND ")} ORDER BY at DESC, rowid DESC LIMIT ?`,
    [...values, limit],
  );
  return rows.map(auditFromRow);
}

/** The people named in the business's log (as operator or approver), by id, with the last name seen. */
export async function listAuditPeople(businessId: string): Promise<AuditPerson[]> {
  const db = await openLocalStore();
  const rows = await db.select(
    // With MAX, SQLite takes the other columns from the row that holds the maximum: the last name seen.
    "SELECT id, name, MAX(at) AS last FROM (SELECT operator_id AS id, operator_name AS name, at FROM audit_log " +
      "WHERE business_id = ? AND operator_id IS NOT NULL UNION ALL SELECT approved_by, approver_name, at FROM audit_log " +
      "WHERE business_id = ? AND approved_by IS NOT NULL) GROUP BY id ORDER BY name",
    [businessId, businessId],
  );
  return rows.map((r) => ({ userId: text(r.id), name: text(r.name) }));
}
