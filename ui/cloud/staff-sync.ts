// The staff list from the cloud into this terminal's keeping, and a member's own PIN out to the
// cloud (only its salted digest: the PIN never leaves the terminal it was typed on). The list
// is fetched at sign-in, whenever the sync channel is back online, at once when the cloud
// announces a staff change, when a PIN pad opens and after other realtime updates (at most
// every half minute), and every five minutes; between those the kept copy lets the pad work
// offline.
import { useEffect } from "react";
import { PIN_PAD_OPENED } from "../shell/PinPadOperator";
import { setTerminalAccount } from "../store/operator";
import { isStaffRole } from "../store/staff-permissions";
import { recordAudit } from "../store/records-audit";
import { hashPin } from "../store/staff-pin";
import { currentRoster, loadRoster, parseRoster, rosterStore, saveRoster } from "../store/staff-roster";
import { apiClient } from "./api-client";
import { useAuthState } from "./auth-state";
import { SYNC_UPDATE_EVENT, updates } from "./sync-realtime";
import { useSyncState } from "./sync-state";

export const STAFF_REFRESH_MS = 5 * 60_000;
export const STAFF_MIN_GAP_MS = 30_000;

let inFlight: Promise<void> | null = null;
let lastAt = 0;

function signedInBusiness(): string | null {
  const s = useAuthState.getState();
  const id = s.business?.id;
  return typeof id === "string" && id && (s.accessToken || s.refreshToken) ? id : null;
}

/**
 * Fetches the staff list and keeps it. A failure (offline, a refusal) keeps the copy there was;
 * a reply that is not a staff list is ignored. With `soon` a fetch within the last half minute counts.
 */
export function refreshStaff({ soon = false }: { soon?: boolean } = {}): Promise<void> {
  const businessId = signedInBusiness();
  if (!businessId) return Promise.resolve();
  if (inFlight) return inFlight;
  if (soon && Date.now() - lastAt < STAFF_MIN_GAP_MS) return Promise.resolve();
  lastAt = Date.now();
  inFlight = (async () => {
    try {
      const body = await apiClient().get("/business/staff");
      const members = parseRoster(body);
      // A sign-out or another business while the request ran keeps its own list.
      if (!members || signedInBusiness() !== businessId) return;
      await saveRoster(businessId, members);
    } catch (error) {
      console.warn("[staff] the staff list could not be fetched:", error);
    } finally {
      inFlight = null;
    }
  })();
  return inFlight;
}

/** Sets the signed-in member's PIN: the digest goes to the cloud, then into the kept list. */
export async function setOwnPin(pin: string): Promise<void> {
  const businessId = signedInBusiness();
  const userId = useAuthState.getState().user?.id;
  if (!businessId || typeof userId !== "string") throw new Error("not signed in");
  const pinDigest = await hashPin(pin);
  await apiClient().post("/business/members/pin", { pinDigest });
  if (rosterStore.getState().businessId === businessId) {
    const members = currentRoster().map((m) => (m.userId === userId ? { ...m, pinDigest } : m));
    await saveRoster(businessId, members);
  }
  await refreshStaff();
}

/** Keeps the terminal's account, staff list and person in step with the session; mounted once. */
export function useStaffSync(): void {
  const userId = useAuthState((s) => s.user?.id);
  const userName = useAuthState((s) => s.user?.name);
  const role = useAuthState((s) => s.role);
  const businessId = useAuthState((s) => s.business?.id);
  const signedIn = useAuthState((s) => Boolean(s.accessToken || s.refreshToken));
  const status = useSyncState((s) => s.status);

  useEffect(() => {
    if (!signedIn || typeof userId !== "string" || typeof businessId !== "string") {
      setTerminalAccount(null);
      return;
    }
    // A role this version does not know may do no more than an operator.
    const name = typeof userName === "string" && userName ? userName : "—";
    const fresh = setTerminalAccount({ userId, name, role: isStaffRole(role) ? role : "operator" });
    if (fresh) {
      void recordAudit({ action: "signIn", operator: { userId, name }, businessId }).catch((error: unknown) =>
        console.warn("[staff] the sign-in could not be recorded:", error),
      );
    }
    let live = true;
    void loadRoster(businessId)
      .catch((error: unknown) => console.warn("[staff] the kept staff list could not be read:", error))
      .then(() => {
        if (live) void refreshStaff();
      });
    return () => {
      live = false;
    };
  }, [signedIn, userId, userName, role, businessId]);

  useEffect(() => {
    if (status === "online") void refreshStaff({ soon: true });
  }, [status]);

  useEffect(() => {
    const soon = () => void refreshStaff({ soon: true });
    // The cloud marks the update it sends after a staff change (a PIN, a role, a member).
    const onUpdate = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      const staff = typeof detail === "object" && detail !== null && (detail as { staff?: unknown }).staff === true;
      void refreshStaff({ soon: !staff });
    };
    const timer = setInterval(() => void refreshStaff(), STAFF_REFRESH_MS);
    window.addEventListener(PIN_PAD_OPENED, soon);
    updates.addEventListener(SYNC_UPDATE_EVENT, onUpdate);
    return () => {
      clearInterval(timer);
      window.removeEventListener(PIN_PAD_OPENED, soon);
      updates.removeEventListener(SYNC_UPDATE_EVENT, onUpdate);
    };
  }, []);
}
