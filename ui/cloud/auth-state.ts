import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { newUuid } from "../shell/ids";

// The account record. The access token lives only in memory: after every start
// the session gate buys a new one with the persisted refresh token.

export const AUTH_STORAGE_KEY = "velmor-billiard-auth";

/** The user's profile as the cloud sent it; `email` is shown on the settings screen. */
export interface AuthUser {
  id?: string;
  name?: string;
  email?: string;
  [field: string]: unknown;
}

/** The business as the cloud sent it; `id` scopes every local row and query. */
export interface AuthBusiness {
  id?: string;
  name?: string;
  currency?: string;
  [field: string]: unknown;
}

/** A sign-in reply of POST /auth/login or /auth/register. */
export interface SignInReply {
  accessToken: string;
  refreshToken: string;
  user?: AuthUser | null;
  business?: AuthBusiness | null;
  role?: string | null;
  permissions?: readonly string[] | null;
}

export interface AuthFields {
  accessToken: string | null;
  refreshToken: string | null;
  user: AuthUser | null;
  business: AuthBusiness | null;
  role: string | null;
  permissions: string[];
  deviceId: string;
  hasHydrated: boolean;
}

export interface AuthActions {
  setAuth(reply: SignInReply): void;
  setTokens(accessToken: string, refreshToken: string, permissions?: readonly string[] | null): void;
  clearAuth(): void;
  isAuthenticated(): boolean;
  hasPermission(permission: string): boolean;
}

export type AuthState = AuthFields & AuthActions;

/** Signed in means an access or a refresh token is held: the one rule of every guard and screen. */
export function selectSignedIn(s: Pick<AuthFields, "accessToken" | "refreshToken">): boolean {
  return Boolean(s.accessToken) || Boolean(s.refreshToken);
}

type PersistedAuth = Pick<AuthFields, "refreshToken" | "user" | "business" | "role" | "permissions" | "deviceId">;

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** A lowercase hyphenated UUID v4, also where `crypto.randomUUID` is missing (non-secure pages). */
export function newDeviceId(): string {
  return newUuid();
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function textOrNull(v: unknown): string | null | undefined {
  if (v === null) return null;
  return typeof v === "string" && v !== "" ? v : undefined;
}

function textList(v: unknown): string[] | undefined {
  return Array.isArray(v) && v.every((p) => typeof p === "string") ? [...v] : undefined;
}

/**
 * Stored fields replace the defaults one by one. The store is the page's own
 * localStorage, but a hand-edited or half-written record must not break start-up:
 * a field of the wrong type keeps its default.
 */
export function mergeStoredAuth(stored: unknown, current: AuthState): AuthState {
  if (!isRecord(stored)) return current;
  const next: AuthState = { ...current };
  const refreshToken = textOrNull(stored.refreshToken);
  if (refreshToken !== undefined) next.refreshToken = refreshToken;
  if (stored.user === null || isRecord(stored.user)) next.user = stored.user as AuthUser | null;
  if (stored.business === null || isRecord(stored.business)) next.business = stored.business as AuthBusiness | null;
  const role = textOrNull(stored.role);
  if (role !== undefined) next.role = role;
  const permissions = textList(stored.permissions);
  if (permissions) next.permissions = permissions;
  if (typeof stored.deviceId === "string" && UUID_V4.test(stored.deviceId)) next.deviceId = stored.deviceId;
  return next;
}

export const useAuthState = create<AuthState>()(
  persist(
    (set, get) => ({
      accessToken: null,
      refreshToken: null,
      user: null,
      business: null,
      role: null,
      permissions: [],
      deviceId: newDeviceId(),
      hasHydrated: false,

      setAuth: (reply) =>
        set({
          accessToken: reply.accessToken,
          refreshToken: reply.refreshToken,
          user: reply.user ?? null,
          business: reply.business ?? null,
          role: reply.role ?? null,
          permissions: reply.permissions ? [...reply.permissions] : [],
        }),

      setTokens: (accessToken, refreshToken, permissions) =>
        set(permissions ? { accessToken, refreshToken, permissions: [...permissions] } : { accessToken, refreshToken }),

      clearAuth: () =>
        set({ accessToken: null, refreshToken: null, user: null, business: null, role: null, permissions: [] }),

      isAuthenticated: () => selectSignedIn(get()),

      hasPermission: (permission) => {
        const s = get();
        return s.role === "owner" || s.permissions.includes(permission);
      },
    }),
    {
      name: AUTH_STORAGE_KEY,
      storage: createJSONStorage(() => localStorage),
      partialize: (s): PersistedAuth => ({
        refreshToken: s.refreshToken,
        user: s.user,
        business: s.business,
        role: s.role,
        permissions: s.permissions,
        deviceId: s.deviceId,
      }),
      merge: (stored, current) => mergeStoredAuth(stored, current),
      onRehydrateStorage: () => (_state, error) => {
        if (error) console.warn("[auth] stored account record could not be read:", error);
        // Writing once after the restore keeps the device id made on the very first
        // start, so it never changes again. Deferred: the store is still being
        // created when a synchronous restore calls back.
        queueMicrotask(() => useAuthState.setState({ hasHydrated: true }));
      },
    },
  ),
);

/** True when an access token or a refresh token is held; the sign-in guard's test. */
export function isAuthenticated(): boolean {
  return useAuthState.getState().isAuthenticated();
}

/** True when the role is "owner" or the permission was granted. */
export function hasPermission(permission: string): boolean {
  return useAuthState.getState().hasPermission(permission);
}
