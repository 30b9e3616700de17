import { freeTable as freeTableRecord } from "../../store/records";

/** Frees a table recorded as playing that has no open game (one that holds a game stays playing). */
export function freeTable(tableId: string): Promise<void> {
  return freeTableRecord(tableId);
}
