import { useEffect, useState, type ReactNode } from "react";
import { CentredSpinner } from "../shell/primitives";
import { useAuthState } from "./auth-state";
import { openSession } from "./session";

/**
 * Start-up gate: a centred spinner until the account record is restored and, when
 * only a refresh token is held, one attempt to restore the session has finished
 * (at once when the device is offline). Once open it stays open.
 */
export function SessionGate({ children }: { children?: ReactNode }) {
  const hydrated = useAuthState((s) => s.hasHydrated);
  // With an access token, or with no token at all, there is nothing to restore: the gate is open
  // from its first drawing instead of one round of effects later.
  const [open, setOpen] = useState(() => {
    const { hasHydrated, accessToken, refreshToken } = useAuthState.getState();
    return hasHydrated && (Boolean(accessToken) || !refreshToken);
  });

  useEffect(() => {
    if (!hydrated || open) return;
    let current = true;
    void openSession().then(() => {
      if (current) setOpen(true);
    });
    return () => {
      current = false;
    };
  }, [hydrated, open]);

  if (!open) return <CentredSpinner />;
  return <>{children}</>;
}
