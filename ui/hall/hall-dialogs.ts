import { useCallback, useRef, useState } from "react";
import type { BilliardReservation } from "../store/records";
import type { StartPrefill } from "./games/start-dialog";

// The hall page's one open dialog, and which dialogs are waiting on a write. Every
// opening gets its own number: an action remembers the dialog it was started from,
// marks only that one busy, and on success closes only that one, so a slow answer
// for table A never closes, or greys out, the dialog since opened for table C.

export type HallDialog =
  | { kind: "none" }
  | { kind: "start"; tableId: string; prefill: StartPrefill | null }
  | { kind: "end"; tableId: string; sessionId: string }
  | { kind: "transfer"; tableId: string; sessionId: string }
  | { kind: "tableSettings"; tableId: string }
  | { kind: "reservation"; tableId: string | null; editing: BilliardReservation | null }
  | { kind: "createTable" }
  /** The question before a booking is cancelled, from the list or from a reserved card (`tableId`). */
  | { kind: "cancelReservation"; tableId: string | null; reservation: BilliardReservation };

export type OpenDialog = HallDialog & { id: number };

const NONE: OpenDialog = { kind: "none", id: 0 };

export interface HallDialogs {
  dialog: OpenDialog;
  open(dialog: Exclude<HallDialog, { kind: "none" }>): void;
  close(): void;
  /** Closes the dialog `id` if it is still the one shown. */
  closeIf(id: number): void;
  isBusy(id: number): boolean;
  /** Runs `work` with the dialog `id` busy meanwhile. */
  whileBusy<T>(id: number, work: () => Promise<T>): Promise<T>;
}

export function useHallDialogs(): HallDialogs {
  const [dialog, setDialog] = useState<OpenDialog>(NONE);
  const [busy, setBusy] = useState<ReadonlySet<number>>(() => new Set());
  const counter = useRef(0);

  const open = useCallback((next: Exclude<HallDialog, { kind: "none" }>) => {
    counter.current += 1;
    setDialog({ ...next, id: counter.current });
  }, []);
  const close = useCallback(() => setDialog(NONE), []);
  const closeIf = useCallback((id: number) => setDialog((shown) => (shown.id === id ? NONE : shown)), []);
  const whileBusy = useCallback(async <T>(id: number, work: () => Promise<T>): Promise<T> => {
    setBusy((s) => new Set(s).add(id));
    try {
      return await work();
    } finally {
      setBusy((s) => {
        const next = new Set(s);
        next.delete(id);
        return next;
      });
    }
  }, []);

  return { dialog, open, close, closeIf, isBusy: (id: number) => busy.has(id), whileBusy };
}
