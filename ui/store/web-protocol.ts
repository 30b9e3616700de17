// Messages between the in-browser Local store and its database worker.
import type { BindValue, ExecuteResult, Row } from "./local-store";

export type WorkerMethod = "init" | "select" | "execute";

export interface WorkerRequest {
  id: number;
  method: WorkerMethod;
  /** The SQL text; absent for "init". */
  query?: string;
  bindValues: BindValue[];
}

export interface InitResult {
  storage: "opfs";
}

export type WorkerResult = InitResult | Row[] | ExecuteResult;

export interface WorkerFailure {
  message: string;
  /** Present only when the failure was an error object. */
  stack?: string;
}

export type WorkerReply =
  | { id: number; ok: true; result: WorkerResult }
  | { id: number; ok: false; error: WorkerFailure };
