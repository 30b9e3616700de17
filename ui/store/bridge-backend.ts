// The Local store inside the desktop program: every call is one SQL bridge
// command on the database the host opened for "sqlite:velmor.db".
import { invoke } from "../invoke";
import { normaliseBindValues, type BindValue, type ExecuteResult, type LocalStore, type Row } from "./local-store";

export const DATABASE_URL = "sqlite:velmor.db";

export async function openBridgeStore(url: string = DATABASE_URL): Promise<LocalStore> {
  // The handle is the connection text the bridge hands back.
  const db = await invoke<string>("plugin:sql|load", { db: url });
  return {
    select<T = Row>(query: string, bindValues?: readonly (BindValue | undefined)[]) {
      return invoke<T[]>("plugin:sql|select", { db, query, values: normaliseBindValues(bindValues) });
    },
    async execute(query: string, bindValues?: readonly (BindValue | undefined)[]): Promise<ExecuteResult> {
      const reply = await invoke<unknown>("plugin:sql|execute", { db, query, values: normaliseBindValues(bindValues) });
      if (!Array.isArray(reply) || reply.length !== 2) {
        throw new Error(`SQL bridge answered execute with an unexpected result: ${JSON.stringify(reply)}`);
      }
      const [rowsAffected, lastInsertId] = reply as [unknown, unknown];
      return { rowsAffected: Number(rowsAffected), lastInsertId: Number(lastInsertId) };
    },
  };
}
