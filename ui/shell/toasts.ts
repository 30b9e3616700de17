import { create } from "zustand";

export type ToastType = "success" | "error" | "info" | "warning";

export interface Toast {
  id: string;
  type: ToastType;
  message: string;
  /** Milliseconds until it goes away; zero or less keeps it until closed. */
  duration: number;
}

export const DEFAULT_TOAST_DURATION = 3500;

interface ToastStore {
  /** Oldest first. */
  toasts: Toast[];
}

export const useToasts = create<ToastStore>()(() => ({ toasts: [] }));

const timers = new Map<string, ReturnType<typeof setTimeout>>();

function newToastId(): string {
  const existing = new Set(useToasts.getState().toasts.map((t) => t.id));
  for (;;) {
    const id = Math.random().toString(36).slice(2, 10);
    if (id && !existing.has(id)) return id;
  }
}

/** Removes a toast at once (its close button). */
export function dismissToast(id: string): void {
  const timer = timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(id);
  useToasts.setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

/** Appends a notification and schedules its removal; returns its id. */
export function showToast(type: ToastType, message: string, duration: number = DEFAULT_TOAST_DURATION): string {
  const id = newToastId();
  const ms = Number.isFinite(duration) ? duration : DEFAULT_TOAST_DURATION;
  useToasts.setState((s) => ({ toasts: [...s.toasts, { id, type, message, duration: ms }] }));
  if (ms > 0)
    timers.set(
      id,
      setTimeout(() => dismissToast(id), ms),
    );
  return id;
}

export const toast = {
  success: (message: string, duration?: number) => showToast("success", message, duration),
  error: (message: string, duration?: number) => showToast("error", message, duration),
  info: (message: string, duration?: number) => showToast("info", message, duration),
  warning: (message: string, duration?: number) => showToast("warning", message, duration),
};

/** Clears every toast and its timer (sign-out of a test, mostly). */
export function clearToasts(): void {
  for (const timer of timers.values()) clearTimeout(timer);
  timers.clear();
  useToasts.setState({ toasts: [] });
}
