import { failureText } from "../invoke";
import { showToast } from "../shell/toasts";

// Every write of the hall page goes through here: the write, then the reload of the
// views it changed, then the success toast; a failure is caught once, shown as a
// toast, and leaves whatever the operator had open as it was.

export interface HallAction {
  /** The write. Its result is the success toast's text (none for a silent success). */
  work(): Promise<string | null | void>;
  /** Reloads the views the write touched. */
  reload(): Promise<unknown>;
  /** Runs after a success, before the toast (closes the dialog the action came from). */
  onSuccess?(): void;
  /** The failure toast's text; the failure's own text by default. */
  failure?(error: unknown): string;
  /** Reload also after a failure (an edit shown in place goes back to what is stored). */
  reloadOnFailure?: boolean;
}

/** Runs one action; resolves to whether the write succeeded. Never rejects. */
export async function runAction(action: HallAction): Promise<boolean> {
  let message: string | null | void;
  try {
    message = await action.work();
  } catch (error) {
    showToast("error", action.failure ? action.failure(error) : failureText(error));
    if (action.reloadOnFailure) await action.reload().catch(() => undefined);
    return false;
  }
  // The write stands; a view that cannot reload shows its own error.
  await action.reload().catch(() => undefined);
  action.onSuccess?.();
  if (message) showToast("success", message);
  return true;
}
