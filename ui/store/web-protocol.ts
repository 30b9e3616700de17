// Messages between the in-browser Local store and its database worker.
import type { BatchItemResult, BatchMode, BindValue, ExecuteResult, Row } from "./store-types";

export type WorkerMethod = "init" | "select" | "execute" | "batch";

/** One statement of a "batch" request, its bind list already normalised. */
export interface WorkerStatement {
  query: string;
  values: BindValue[];
}

export interface WorkerRequest {
  id: number;
  method: WorkerMethod;
  /** The SQL text of "select" and "execute". */
  query?: string;
  bindValues: BindValue[];
  /** The statements of "batch", run in order in one transaction. */
  statements?: WorkerStatement[];
  /** How "batch" runs; "atomic" when absent. */
  mode?: BatchMode;
}

export interface InitResult {
  storage: "opfs";
}

export type WorkerResult = InitResult | Row[] | ExecuteResult | BatchItemResult[];

export interface WorkerFailure {
  message: string;
  /** Present only when the failure was an error object. */
  stack?: string;
}

export type WorkerReply =
  { id: number; ok: true; result: WorkerResult } | { id: number; ok: false; error: WorkerFailure };
