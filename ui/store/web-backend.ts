// The Local store in a browser: SQLite in a dedicated worker (web/db-worker.ts),
// reached by numbered requests whose replies are matched by id, not by order.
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
import type { WorkerFailure, WorkerReply, WorkerRequest, WorkerResult } from "./web-protocol";

/** The part of a dedicated worker the backend uses (a test may hand in a fake). */
export interface WorkerLike {
  postMessage(message: WorkerRequest): void;
  terminate(): void;
  addEventListener(type: "message" | "error" | "messageerror", listener: (event: Event) => void): void;
}

export type WorkerFactory = () => WorkerLike;

function startWorker(): WorkerLike {
  return new Worker(new URL("../../web/db-worker.ts", import.meta.url), { type: "module", name: "velmor-db" });
}

interface Waiting {
  resolve(result: WorkerResult): void;
  reject(error: Error): void;
}

function replyError(failure: WorkerFailure | undefined): Error {
  const error = new Error(
    typeof failure?.message === "string" ? failure.message : "SQLite worker failed without a message",
  );
  if (typeof failure?.stack === "string") error.stack = failure.stack;
  return error;
}

function workerFailure(event: Event): Error {
  const message = (event as Partial<ErrorEvent>).message;
  return new Error(
    typeof message === "string" && message !== ""
      ? `SQLite worker failed: ${message}`
      : "SQLite worker failed to process a database message",
  );
}

function isReply(data: unknown): data is WorkerReply {
  return (
    typeof data === "object" &&
    data !== null &&
    typeof (data as { id?: unknown }).id === "number" &&
    typeof (data as { ok?: unknown }).ok === "boolean"
  );
}

/**
 * Starts the database worker and waits until it has opened the database. A
 * worker that crashes or sends what cannot be decoded leaves the backend failed:
 * waiting and later calls all fail with the same error.
 */
export async function createWebDb(makeWorker: WorkerFactory = startWorker): Promise<LocalStore> {
  const worker = makeWorker();
  const waiting = new Map<number, Waiting>();
  let nextId = 1;
  let failed: Error | undefined;

  const fail = (error: Error) => {
    failed ??= error;
    const callers = [...waiting.values()];
    waiting.clear();
    for (const caller of callers) caller.reject(failed);
  };

  worker.addEventListener("message", (event: Event) => {
    const reply: unknown = (event as MessageEvent).data;
    if (!isReply(reply)) return;
    const caller = waiting.get(reply.id);
    if (caller === undefined) return;
    waiting.delete(reply.id);
    if (reply.ok) caller.resolve(reply.result);
    else caller.reject(replyError(reply.error));
  });
  worker.addEventListener("error", (event: Event) => {
    // Keep the browser from also reporting it as uncaught; the store reports it.
    event.preventDefault?.();
    fail(workerFailure(event));
  });
  worker.addEventListener("messageerror", (event: Event) => fail(workerFailure(event)));

  const request = (message: Omit<WorkerRequest, "id">) =>
    new Promise<WorkerResult>((resolve, reject) => {
      if (failed !== undefined) {
        reject(failed);
        return;
      }
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      try {
        worker.postMessage({ id, ...message });
      } catch (error) {
        waiting.delete(id);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });

  try {
    await request({ method: "init", bindValues: [] });
  } catch (error) {
    worker.terminate();
    throw error;
  }

  return {
    async select<T = Row>(query: string, bindValues?: readonly (BindValue | undefined)[]) {
      return (await request({ method: "select", query, bindValues: normaliseBindValues(bindValues) })) as T[];
    },
    async execute(query: string, bindValues?: readonly (BindValue | undefined)[]) {
      return (await request({
        method: "execute",
        query,
        bindValues: normaliseBindValues(bindValues),
      })) as ExecuteResult;
    },
    async batch(statements: readonly BatchStatement[], mode: BatchMode = "atomic") {
      const list = statements.map((s) => ({ query: s.query, values: normaliseBindValues(s.values) }));
      return (await request({ method: "batch", bindValues: [], statements: list, mode })) as BatchItemResult[];
    },
  };
}
