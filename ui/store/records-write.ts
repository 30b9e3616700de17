// Writes and their hand-overs: how a record operation puts one hall write
// together, hands its sync operations to the outbox in the same transaction and
// commits it.
import { nowIso } from "../shell/clock";
import { translateNow } from "../shell/i18n";
import { newUuid } from "../shell/ids";
import { ENTITY_COLUMNS, type Entity } from "./entities";
import { repairedHandOvers, repairTableStatusStatements } from "./records-table-status";
import { openLocalStore } from "./local-store";
import { OUTBOX_INSERT, forgetKeptStatement, outboxEntryStatement } from "./outbox";
import { markWritten, recordSyncHooks } from "./sync-hooks";
import type { BatchStatement, BindValue } from "./store-types";

/**
 * Why a write was refused, each the name of a check on the guard table below;
 * another terminal may have changed the rows since the screen drew them.
 */
export type Refusal =
  | "game_not_open"
  | "table_has_game"
  | "table_in_maintenance"
  | "tab_changed"
  | "tab_closed"
  | "shift_open"
  | "shift_closed"
  | "payment_refunded";

const REFUSAL_TEXT: Readonly<Record<Refusal, string>> = {
  game_not_open: "billiard.error.gameAlreadyEnded",
  table_has_game: "billiard.error.tableHasGame",
  table_in_maintenance: "billiard.error.tableInMaintenance",
  tab_changed: "billiard.error.tabChanged",
  tab_closed: "billiard.error.tabClosed",
  shift_open: "shift.error.alreadyOpen",
  shift_closed: "shift.error.alreadyClosed",
  payment_refunded: "shift.error.alreadyRefunded",
};

// A write that must not go ahead inserts a row here, in its own transaction: the
// row breaks the check named after the reason, which fails that statement and so
// rolls the whole write back. Checking and writing thus happen in one transaction,
// with no read before it that another write could outdate. The table is the
// connection's own (TEMP): it never holds a row, and no migration carries it.
const GUARD_TABLE =
  "CREATE TEMP TABLE IF NOT EXISTS write_refusal (" +
  (Object.keys(REFUSAL_TEXT) as Refusal[]).map((r) => `${r} INTEGER CONSTRAINT ${r} CHECK (${r} IS NULL)`).join(", ") +
  ")";
const REFUSED = new RegExp(`CHECK constraint failed: (${Object.keys(REFUSAL_TEXT).join("|")})\\b`);

/** A write refused because the rows no longer allow it; nothing of it was written. */
export class WriteRefused extends Error {
  constructor(readonly reason: Refusal) {
    super(translateNow(REFUSAL_TEXT[reason]));
    this.name = "WriteRefused";
  }
}

/** The refusal a failed batch reports, if its failure was one. */
export function refusalOf(error: unknown): Refusal | undefined {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return REFUSED.exec(text)?.[1] as Refusal | undefined;
}

/** One hall write being put together: its statements, in order, and what it hands over. */
export class Write {
  readonly statements: BatchStatement[] = [];
  /** Sync operations queued in the outbox by this write. */
  queued = 0;
  private readonly signedIn = recordSyncHooks().signedIn();

  constructor(readonly at: string) {}

  run(query: string, values: readonly BindValue[] = []): this {
    this.statements.push({ query, values });
    return this;
  }

  private readonly touched: [Entity, string][] = [];
  private guarded = false;
  private readonly finishers: (() => void)[] = [];

  /**
   * Calls `finish` as the write commits, after every statement added before it, so that what
   * `finish` adds sees every row the write made.
   */
  atEnd(finish: () => void): this {
    this.finishers.push(finish);
    return this;
  }

  /**
   * Refuses the whole write, at this point of its statements, when `condition`
   * (an SQL expression with `values` bound) holds.
   */
  refuseIf(reason: Refusal, condition: string, values: readonly BindValue[] = []): this {
    if (!this.guarded) {
      this.run(GUARD_TABLE);
      this.guarded = true;
    }
    return this.run(`INSERT INTO write_refusal (${reason}) SELECT 1 WHERE ${condition}`, values);
  }

  /** Marks a row as written (reconciliation spares it) and returns its id. */
  touch(entity: Entity, id: string): string {
    markWritten(entity, id);
    this.touched.push([entity, id]);
    return id;
  }

  /**
   * Counts a hand-over. A pulled operation kept back for this row is older than
   * the change being made, so it is dropped with it.
   */
  private handOver(entity: Entity, id: string): boolean {
    if (!this.signedIn) return false;
    this.queued++;
    this.statements.push(forgetKeptStatement(entity, id));
    return true;
  }

  /** Hands over an upsert whose payload the operation built. */
  upsertBuilt(entity: Entity, id: string, payload: Record<string, BindValue>, clientTs = this.at): this {
    if (!this.handOver(entity, id)) return this;
    this.statements.push(
      outboxEntryStatement({
        opId: newUuid(),
        entity,
        entityId: id,
        operation: "upsert",
        payload: JSON.stringify(payload),
        clientTs,
      }),
    );
    return this;
  }

  /**
   * Hands over an upsert of a row this write created: every column as it stands
   * once the statements before this one have run, read inside the same
   * transaction. A row that is gone hands over nothing.
   */
  upsertRow(entity: Entity, id: string): this {
    return this.upsertColumns(entity, id, ENTITY_COLUMNS[entity]);
  }

  /**
   * Hands over an upsert of the columns this write changed, with the row's id,
   * business and update time, as they stand once the statements before this one
   * have run. The cloud keeps the columns an upsert leaves out, so another
   * terminal's change to another column of the row survives this one.
   */
  upsertChanged(entity: Entity, id: string, changed: readonly string[]): this {
    return this.upsertColumns(entity, id, changedColumns(entity, changed));
  }

  /**
   * For a statement that inserts a row or, when it is there, updates `changed`:
   * hands over the whole row when this write created it, else the changed columns.
   */
  upsertInsertedOrChanged(entity: Entity, id: string, changed: readonly string[]): this {
    if (!this.handOver(entity, id)) return this;
    const payload = `CASE WHEN created_at = ? THEN ${payloadOf(ENTITY_COLUMNS[entity])} ELSE ${payloadOf(changedColumns(entity, changed))} END`;
    return this.run(
      `${OUTBOX_INSERT} ` + `SELECT ?, '${entity}', id, 'upsert', ${payload}, ? FROM ${entity} WHERE id = ?`,
      [newUuid(), this.at, this.at, id],
    );
  }

  private upsertColumns(entity: Entity, id: string, columns: readonly string[]): this {
    if (!this.handOver(entity, id)) return this;
    return this.run(
      `${OUTBOX_INSERT} ` + `SELECT ?, '${entity}', id, 'upsert', ${payloadOf(columns)}, ? FROM ${entity} WHERE id = ?`,
      [newUuid(), this.at, id],
    );
  }

  /** Hands over a delete, whose payload holds only the id. */
  delete(entity: Entity, id: string): this {
    if (!this.handOver(entity, id)) return this;
    this.statements.push(
      outboxEntryStatement({
        opId: newUuid(),
        entity,
        entityId: id,
        operation: "delete",
        payload: JSON.stringify({ id }),
        clientTs: this.at,
      }),
    );
    return this;
  }

  /** Runs the write as one transaction; the sync engine hears of what it queued once it committed. */
  async commit() {
    for (const finish of this.finishers.splice(0)) finish();
    const db = await openLocalStore();
    // Every write ends by bringing the tables' status in line with their games.
    const repairAt = this.statements.length;
    const repair = repairTableStatusStatements(this.at, this.signedIn);
    let results;
    try {
      results = await db.batch([...this.statements, ...repair], "atomic");
    } catch (error) {
      const refusal = refusalOf(error);
      if (refusal !== undefined) throw new WriteRefused(refusal);
      throw error;
    }
    if (this.signedIn) this.queued += repairedHandOvers(results.slice(repairAt));
    // Once more now that the rows are in: a reconciliation that began while this
    // write was on its way must spare them too.
    for (const [entity, id] of this.touched) markWritten(entity, id);
    if (this.queued > 0) recordSyncHooks().written(this.queued);
    return results;
  }
}

export const write = () => new Write(nowIso());

/** What a partial hand-over carries: the changed columns with the row's id, business and update time. */
function changedColumns(entity: Entity, changed: readonly string[]): string[] {
  return ENTITY_COLUMNS[entity].filter(
    (c) => c === "id" || c === "business_id" || c === "updated_at" || changed.includes(c),
  );
}

/** A JSON object of the named columns of the row in scope, as SQL. */
export const payloadOf = (columns: readonly string[]) =>
  `json_object(${columns.map((c) => `'${c}', ${c}`).join(", ")})`;

export const bool01 = (v: boolean) => (v ? 1 : 0);

/** A patch's fields that are present, also when null, as column/value pairs in the column order given. */
function patchColumns<P extends object>(
  patch: P,
  columns: readonly (readonly [keyof P, string, ((v: never) => BindValue)?])[],
): [string, BindValue][] {
  const out: [string, BindValue][] = [];
  for (const [field, column, convert] of columns) {
    if (!Object.prototype.hasOwnProperty.call(patch, field)) continue;
    const value = patch[field] as unknown;
    if (value === undefined) continue;
    out.push([column, value === null ? null : convert ? convert(value as never) : (value as BindValue)]);
  }
  return out;
}

/**
 * Updates the present fields of `patch` on one row, with its update time, and
 * hands over the columns it changed; a patch with no field present writes nothing.
 */
export async function updateFromPatch<P extends object>(
  entity: Entity,
  id: string,
  patch: P,
  spec: readonly (readonly [keyof P, string, ((v: never) => BindValue)?])[],
  beforeUpdate?: (w: Write, columns: readonly [string, BindValue][]) => void,
): Promise<void> {
  const columns = patchColumns(patch, spec);
  if (columns.length === 0) return;
  const w = write();
  w.touch(entity, id);
  // What else the write records about the change (its audit entry), with the row as it was.
  beforeUpdate?.(w, columns);
  w.run(`UPDATE ${entity} SET ${columns.map(([c]) => `${c}=?`).join(", ")}, updated_at=? WHERE id=?`, [
    ...columns.map(([, v]) => v),
    w.at,
    id,
  ]);
  w.upsertChanged(
    entity,
    id,
    columns.map(([c]) => c),
  );
  await w.commit();
}
