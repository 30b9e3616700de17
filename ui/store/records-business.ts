// The whole business: the hall's rows of every entity at once.
import { WIPE_ORDER } from "./entities";
import { openLocalStore } from "./local-store";
import type { BatchStatement } from "./store-types";

/** The statements that delete every row of the five hall entities, children before their tables. */
export function clearBusinessDataStatements(): BatchStatement[] {
  return WIPE_ORDER.map((entity) => ({ query: `DELETE FROM ${entity}` }));
}

/**
 * Deletes every row of the five hall entities, whatever business it belongs to,
 * in one transaction, together with `alongside` (the sync state's reset, so the
 * device never holds one business's rows with the other's queue or cursor). Used
 * when an account of another business signs in on this device. Nothing is handed
 * to the sync engine: the rows stay in the cloud with their business.
 */
export async function clearBusinessData(alongside: readonly BatchStatement[] = []): Promise<void> {
  const db = await openLocalStore();
  await db.batch([...clearBusinessDataStatements(), ...alongside], "atomic");
}

/** Whether any of the five hall entities holds a row of a business other than `businessId`. */
export async function hasOtherBusinessData(businessId: string): Promise<boolean> {
  const db = await openLocalStore();
  const rows = await db.select(
    WIPE_ORDER.map((entity) => `SELECT 1 AS found FROM ${entity} WHERE business_id <> ?`).join(" UNION ALL ") +
      " LIMIT 1",
    WIPE_ORDER.map(() => businessId),
  );
  return rows.length > 0;
}
