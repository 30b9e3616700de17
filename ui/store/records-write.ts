// Writes and their hand-overs: how a record operation puts one hall write
// together, hands its sync operations to the outbox in the same transaction and
// commits it.
import { nowIso } from "../shell/clock";
import { newUuid } from "../shell/ids";
import { ENTITY_COLUMNS, type Entity } from "./entities";
import { openLocalStore } from "./local-store";
import { markWritten, recordSyncHooks } from "./sync-hooks";
import type { BatchStatement, BindValue } from "./store-types";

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
    this.run("DELETE FROM sync_deferred WHERE entity=? AND entity_id=?", [entity, id]);
    return true;
  }

  /** Hands over an upsert whose payload the operation built. */
  upsertBuilt(entity: Entity, id: string, payload: Record<string, BindValue>, clientTs = this.at): this {
    if (!this.handOver(entity, id)) return this;
    return this.run(
      "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, ?, ?, 'upsert', ?, ?)",
      [newUuid(), entity, id, JSON.stringify(payload), clientTs],
    );
  }

  /**
   * Hands over an upsert of the row as it stands once the statements before this
   * one have run, read inside the same transaction; a row that is gone hands over
   * nothing. `overrides` replace columns of the row read back.
   */
  upsertRow(entity: Entity, id: string, overrides: Record<string, BindValue> = {}): this {
    if (!this.handOver(entity, id)) return this;
    const values: BindValue[] = [newUuid()];
    const fields = ENTITY_COLUMNS[entity].map((column) => {
      if (column in overrides) {
        values.push(overrides[column]!);
        return `'${column}', ?`;
      }
      return `'${column}', ${column}`;
    });
    values.push(this.at, id);
    return this.run(
      `INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) ` +
        `SELECT ?, '${entity}', id, 'upsert', json_object(${fields.join(", ")}), ? FROM ${entity} WHERE id = ?`,
      values,
    );
  }

  /** Hands over a delete, whose payload holds only the id. */
  delete(entity: Entity, id: string): this {
    if (!this.handOver(entity, id)) return this;
    return this.run(
      "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, ?, ?, 'delete', ?, ?)",
      [newUuid(), entity, id, JSON.stringify({ id }), this.at],
    );
  }

  /** Runs the write as one transaction; the sync engine hears of what it queued once it committed. */
  async commit() {
    const db = await openLocalStore();
    const results = await db.batch(this.statements, "atomic");
    // Once more now that the rows are in: a reconciliation that began while this
    // write was on its way must spare them too.
    for (const [entity, id] of this.touched) markWritten(entity, id);
    if (this.queued > 0) recordSyncHooks().written(this.queued);
    return results;
  }
}

export const write = () => new Write(nowIso());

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
 * hands the row over as it stands afterwards; a patch with no field present writes nothing.
 */
export async function updateFromPatch<P extends object>(
  entity: Entity,
  id: string,
  patch: P,
  spec: readonly (readonly [keyof P, string, ((v: never) => BindValue)?])[],
): Promise<void> {
  const columns = patchColumns(patch, spec);
  if (columns.length === 0) return;
  const w = write();
  w.touch(entity, id);
  w.run(`UPDATE ${entity} SET ${columns.map(([c]) => `${c}=?`).join(", ")}, updated_at=? WHERE id=?`, [
    ...columns.map(([, v]) => v),
    w.at,
    id,
  ]);
  w.upsertRow(entity, id);
  await w.commit();
}
