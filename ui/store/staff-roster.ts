// The business's members as this terminal last heard of them from the cloud: name, role and PIN
// digest, so that the PIN pad works offline. Kept in the local database's sync_meta, beside the
// pull cursor, under one key per business; it is never a synced entity, so no device can push a
// member or a role. Only the cloud's reply replaces it.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { openLocalStore } from "./local-store";
import { isStaffRole, type StaffRole } from "./staff-permissions";
import { isStoredPin } from "./staff-pin";

export interface StaffMember {
  userId: string;
  name: string;
  role: StaffRole;
  /** The PIN's salted digest; null before the member set one. */
  pinDigest: string | null;
}

const META_PREFIX = "staff_roster:";
// A cloud reply larger than a hall ever needs is refused rather than kept.
const MAX_MEMBERS = 1000;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The members of a GET /business/staff reply (or of a kept copy). An entry that is not a member
 * with an id, a name and a known role is left out; a digest this terminal cannot check reads as
 * no PIN. Null when the reply is not a list of members at all.
 */
export function parseRoster(body: unknown): StaffMember[] | null {
  const list = isRecord(body) ? body.members : undefined;
  if (!Array.isArray(list) || list.length > MAX_MEMBERS) return null;
  const out: StaffMember[] = [];
  const seen = new Set<string>();
  for (const m of list) {
    if (!isRecord(m)) continue;
    const userId = typeof m.id === "string" ? m.id : typeof m.userId === "string" ? m.userId : "";
    if (!userId || userId.length > 128 || seen.has(userId)) continue;
    if (typeof m.name !== "string" || !isStaffRole(m.role)) continue;
    seen.add(userId);
    out.push({
      userId,
      name: m.name.slice(0, 100),
      role: m.role,
      pinDigest: isStoredPin(m.pinDigest) ? (m.pinDigest as string) : null,
    });
  }
  return out;
}

interface RosterState {
  businessId: string | null;
  members: StaffMember[];
  /** When the cloud's list was last kept (ms); 0 when it never was. */
  refreshedAt: number;
}

export const rosterStore = createStore<RosterState>()(() => ({ businessId: null, members: [], refreshedAt: 0 }));

export function currentRoster(): StaffMember[] {
  return rosterStore.getState().members;
}

export function useRoster(): StaffMember[] {
  return useStore(rosterStore, (s) => s.members);
}

export function rosterMember(userId: string | null | undefined): StaffMember | undefined {
  if (!userId) return undefined;
  return rosterStore.getState().members.find((m) => m.userId === userId);
}

/** Reads the kept list of `businessId` into the roster store (empty when none is kept). */
export async function loadRoster(businessId: string): Promise<StaffMember[]> {
  const db = await openLocalStore();
  const rows = await db.select<{ value: string }>("SELECT value FROM sync_meta WHERE key = ?", [
    META_PREFIX + businessId,
  ]);
  let members: StaffMember[] = [];
  let refreshedAt = 0;
  try {
    const kept = rows[0] ? (JSON.parse(rows[0].value) as unknown) : null;
    members = parseRoster(kept) ?? [];
    if (isRecord(kept) && typeof kept.at === "number") refreshedAt = kept.at;
  } catch {
    // A damaged copy reads as none; the next refresh writes a good one.
  }
  rosterStore.setState({ businessId, members, refreshedAt });
  return members;
}

/** Keeps `members` as the list of `businessId` and shows it. */
export async function saveRoster(businessId: string, members: StaffMember[], at = Date.now()): Promise<void> {
  const value = JSON.stringify({
    at,
    members: members.map((m) => ({ id: m.userId, name: m.name, role: m.role, pinDigest: m.pinDigest })),
  });
  const db = await openLocalStore();
  await db.execute(
    "INSERT INTO sync_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
    [META_PREFIX + businessId, value],
  );
  rosterStore.setState({ businessId, members, refreshedAt: at });
}
