// A game this device ended that the cloud now holds with another terminal's end:
// read before the batch and after it, and told to the screens.
import type { LocalStore } from "../store/store-types";
import type { Incoming } from "./sync-incoming";
import { GAME_ENDED_ELSEWHERE, syncNotices, type EndedElsewhere } from "./sync-state";

export interface EndHere {
  tableId: string;
  endedAt: string;
  amount: unknown;
  paymentMethod: unknown;
  ledgerId: unknown;
}

const END_COLUMNS = "id, table_id, ended_at, amount, payment_method, finance_transaction_id";

async function readEnds(db: LocalStore, ids: readonly string[]): Promise<Map<string, EndHere>> {
  const rows = await db.select<Record<string, unknown>>(
    `SELECT ${END_COLUMNS} FROM billiard_sessions WHERE ended_at IS NOT NULL AND id IN (SELECT value FROM json_each(?))`,
    [JSON.stringify(ids)],
  );
  return new Map(
    rows.map((r) => [
      String(r.id),
      {
        tableId: String(r.table_id),
        endedAt: String(r.ended_at),
        amount: r.amount,
        paymentMethod: r.payment_method,
        ledgerId: r.finance_transaction_id,
      },
    ]),
  );
}

/** The games this device holds as ended that the batch brings an end of. */
export function endedHere(db: LocalStore, ops: readonly Incoming[]): Promise<Map<string, EndHere>> {
  const ids = ops
    .filter(
      (op) =>
        op.entity === "billiard_sessions" &&
        op.operation === "upsert" &&
        (op.payload.ended_at ?? op.payload.endedAt) != null,
    )
    .map((op) => op.entityId);
  return ids.length === 0 ? Promise.resolve(new Map()) : readEnds(db, ids);
}

/**
 * A game this device had ended now holds another terminal's end (the cloud kept
 * that one): the screens are told what was recorded, once the batch committed.
 */
export async function noticeEndsElsewhere(db: LocalStore, before: Map<string, EndHere>): Promise<void> {
  const after = await readEnds(db, [...before.keys()]);
  for (const [sessionId, was] of before) {
    const now = after.get(sessionId);
    if (!now) continue;
    if (now.amount === was.amount && now.paymentMethod === was.paymentMethod && now.ledgerId === was.ledgerId) continue;
    const detail: EndedElsewhere = {
      sessionId,
      tableId: now.tableId,
      amount: Number(now.amount),
      paymentMethod: typeof now.paymentMethod === "string" ? now.paymentMethod : null,
      endedAt: now.endedAt,
    };
    syncNotices.dispatchEvent(new CustomEvent(GAME_ENDED_ELSEWHERE, { detail }));
  }
}
