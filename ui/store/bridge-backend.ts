// The Local store inside the desktop program: every call is one SQL bridge
// command on the database the host opened for "sqlite:velmor.db".
import { invoke } from "../invoke";
import { noteDatabaseFailure } from "./db-damage";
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

/**
 * A select's reply as rows. Asked for columns, the bridge names each column once and sends every
 * row as its values ({columns, rows}); a text of several statements still comes as row objects.
 * A name that occurs twice keeps its last value, as in a row object.
 */
export function rowsOfSelect<T>(reply: unknown): T[] {
  if (Array.isArray(reply)) return reply as T[];
  if (typeof reply === "object" && reply !== null) {
    const { columns, rows } = reply as { columns?: unknown; rows?: unknown };
    if (Array.isArray(columns) && Array.isArray(rows) && columns.every((c) => typeof c === "string")) {
      const names = columns as string[];
      const width = names.length;
      const plain = !names.includes("__proto__");
      const out: Row[] = new Array<Row>(rows.length);
      for (let r = 0; r < rows.length; r++) {
        const values: unknown = rows[r];
        if (!Array.isArray(values) || values.length !== width) throw unexpectedReply("select", values);
        const row: Row = {};
        if (plain) {
          for (let c = 0; c < width; c++) row[names[c] as string] = values[c];
        } else {
          // "__proto__" as a name is an own property, as JSON.parse makes it, not the prototype.
          for (let c = 0; c < width; c++) {
            Object.defineProperty(row, names[c] as string, {
              value: values[c],
              enumerable: true,
              writable: true,
              configurable: true,
            });
          }
        }
        out[r] = row;
      }
      return out as T[];
    }
  }
  throw unexpectedReply("select", reply);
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

/**
 * The store on the bridge's database `url`. It is ready at once: the bridge runs its SQL commands
 * one after another in the order they were sent, so the opening and the first statements go out
 * together instead of the statements waiting for the opening's answer to come back through a page
 * that is busy starting. The bridge hands back the text it was given as the handle; calls made
 * before its answer name the database by that text. A failed opening fails every call with the
 * opening's own error.
 */
export function openBridgeStore(url: string = DATABASE_URL): Promise<LocalStore> {
  let db = url;
  const opened = invoke<string>("plugin:sql|load", { db: url }).then((handle) => {
    db = handle;
  });
  // A failure is answered to each call; left alone here, it is not an unhandled rejection.
  opened.catch(() => undefined);
  // The command goes out now; its answer counts once the opening has succeeded, so a database that
  // could not be opened is reported as that, not as the statement's own failure.
  // A failure that says the file is damaged is also recorded, so the gate can show its screen.
  async function call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    const reply = invoke<T>(cmd, { db, ...args });
    reply.catch(() => undefined);
    try {
      await opened;
      return await reply;
    } catch (error) {
      noteDatabaseFailure(error);
      throw error;
    }
  }
  return Promise.resolve({
    async select<T = Row>(query: string, bindValues?: readonly (BindValue | undefined)[]): Promise<T[]> {
      const reply = await call<unknown>("plugin:sql|select", {
        query,
        values: normaliseBindValues(bindValues),
        shape: "columns",
      });
      return rowsOfSelect<T>(reply);
    },
    async execute(query: string, bindValues?: readonly (BindValue | undefined)[]): Promise<ExecuteResult> {
      const reply = await call<unknown>("plugin:sql|execute", { query, values: normaliseBindValues(bindValues) });
      if (!Array.isArray(reply) || reply.length !== 2) throw unexpectedReply("execute", reply);
      const [rowsAffected, lastInsertId] = reply as [unknown, unknown];
      return { rowsAffected: Number(rowsAffected), lastInsertId: Number(lastInsertId) };
    },
    async batch(statements: readonly BatchStatement[], mode: BatchMode = "atomic"): Promise<BatchItemResult[]> {
      const reply = await call<unknown>("plugin:sql|batch", {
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
  });
}
