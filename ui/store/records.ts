// Record operations: the only code that writes the hall's rows.
import { openLocalStore } from "./local-store";

/**
 * The hall's tables, children before parents: sessions and reservations refer to
 * tables, so they are emptied first and the foreign keys never object.
 */
export const BUSINESS_TABLES = [
  "billiard_reservations",
  "billiard_sessions",
  "billiard_tariffs",
  "billiard_tables",
  "finance_transactions",
] as const;

/**
 * Deletes every row of the five hall tables, whatever business it belongs to.
 * Used when an account of another business signs in on this device. Nothing is
 * handed to the sync engine: the rows stay in the cloud with their business.
 */
export async function clearBusinessData(): Promise<void> {
  const db = await openLocalStore();
  for (const table of BUSINESS_TABLES) await db.execute(`DELETE FROM ${table}`);
}

/** Whether any of the five hall tables holds a row of a business other than `businessId`. */
export async function hasOtherBusinessData(businessId: string): Promise<boolean> {
  const db = await openLocalStore();
  for (const table of BUSINESS_TABLES) {
    const rows = await db.select(`SELECT 1 AS found FROM ${table} WHERE business_id <> ? LIMIT 1`, [businessId]);
    if (rows.length > 0) return true;
  }
  return false;
}
