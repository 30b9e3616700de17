// The Local store inside the desktop program: every call is one SQL bridge
// command on the database the host opened for "sqlite:velmor.db".
import { invoke } from "../invoke";
import {
  normaliseBindValues,
  type BatchItemResult,
  type BatchMode,
  type BatchStatement,
  type BindValue,
  type ExecuteResult,
  type LocalStore,
  type Row,
} from "./store-types";

export const DATABASE_URL = "sqlite:velmor.db";

function unexpectedReply(command: string, reply: unknown): Error {
  const text = JSON.stringify(reply) ?? String(reply);
  const shown = text.length > 200 ? `${text.slice(0, 200)}…` : text;
  return new Error(`SQL bridge answered ${command} with an unexpected result: ${shown}`);
}

function isRow(value: unknown): value is Row {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** One entry of a batch reply, or undefined when it is not of the agreed shape. */
function batchItem(value: unknown): BatchItemResult | undefined {
  if (!isRow(value)) return undefined;
  if (value.ok === false) return typeof value.error === "string" ? { ok: false, error: value.error } : undefined;
  const { rowsAffected, lastInsertId, rows } = value;
  if (value.ok !== true || typeof rowsAffected !== "number" || typeof lastInsertId !== "number") return undefined;
  if (!Array.isArray(rows) || !rows.every(isRow)) return undefined;
  return { ok: true, rowsAffected, lastInsertId, rows };
}

export async function openBridgeStore(url: string = DATABASE_URL): Promise<LocalStore> {
  // The handle is the connection text the bridge hands back.
  const db = await invoke<string>("plugin:sql|load", { db: url });
  return {
    select<T = Row>(query: string, bindValues?: readonly (BindValue | undefined)[]) {
      return invoke<T[]>("plugin:sql|select", { db, query, values: normaliseBindValues(bindValues) });
    },
    async execute(query: string, bindValues?: readonly (BindValue | undefined)[]): Promise<ExecuteResult> {
      const reply = await invoke<unknown>("plugin:sql|execute", { db, query, values: normaliseBindValues(bindValues) });
      if (!Array.isArray(reply) || reply.length !== 2) throw unexpectedReply("execute", reply);
      const [rowsAffected, lastInsertId] = reply as [unknown, unknown];
      return { rowsAffected: Number(rowsAffected), lastInsertId: Number(lastInsertId) };
    },
    async batch(statements: readonly BatchStatement[], mode: BatchMode = "atomic"): Promise<BatchItemResult[]> {
      const reply = await invoke<unknown>("plugin:sql|batch", {
        db,
        statements: statements.map((s) => ({ query: s.query, values: normaliseBindValues(s.values) })),
        mode,
      });
      // One result per statement, in order: anything else cannot be matched to the statements.
      if (!Array.isArray(reply) || reply.length !== statements.length) throw unexpectedReply("batch", reply);
      return reply.map((value) => {
        const item = batchItem(value);
        if (item === undefined) throw unexpectedReply("batch", value);
        return item;
      });
    },
  };
}
