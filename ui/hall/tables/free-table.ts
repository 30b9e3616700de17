import { updateTable } from "../../store/records";

/** Frees a table recorded as playing that has no open game. */
export function freeTable(tableId: string): Promise<void> {
  return updateTable(tableId, { status: "idle" });
}
