import type { ReactNode } from "react";

// Where other areas plug into the shell. Each export here is replaced by the real
// piece when its area lands; until then it is the smallest thing that keeps the
// start-up order and the routes working.

export { DbGate } from "../store/DbGate";
export { SessionGate } from "../cloud/SessionGate";
export { SignInScreen } from "../cloud/SignInScreen";

/** Starts the sync engine's driver once the gates above are open (sync area). */
export function SyncStarter({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

/** The settings screen's "Pending changes" line (sync area). */
export function SettingsSyncLine() {
  return null;
}
