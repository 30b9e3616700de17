// Restoring the signed-in session. The access token lives only in memory, so
// every start buys a new one with the stored refresh token. A restore that fails
// for a passing reason (no network, the service down or slow) keeps the refresh
// token, lets the hall work on local data, and tries again every 15 seconds, at
// once when the network comes back or the window is shown again.
import { useAuthState } from "./auth-state";
import { describeError, isAuthRejection } from "./http";
import { finishRefresh, isRefreshUnderWay, markRefreshUnderWay, requestNewTokens, waitForRefresh } from "./refresh";

export const RESTORE_TIMEOUT_MS = 5_000;
export const RESTORE_RETRY_MS = 15_000;

let inFlight: { refreshToken: string; promise: Promise<void> } | undefined;
let scheduled: ReturnType<typeof setTimeout> | undefined;
let watch: { refreshToken: string; stop(): void } | undefined;

const auth = () => useAuthState.getState();

/** Whether the operating system reports the device offline. */
export function isOffline(): boolean {
  return typeof navigator !== "undefined" && navigator.onLine === false;
}

/** True while the session still waits for an access token bought with `refreshToken`. */
function stillWaiting(refreshToken: string): boolean {
  const s = auth();
  return !s.accessToken && s.refreshToken === refreshToken;
}

function cancelScheduled(): void {
  if (scheduled !== undefined) clearTimeout(scheduled);
  scheduled = undefined;
}

function scheduleRestore(refreshToken: string): void {
  if (scheduled !== undefined) return;
  scheduled = setTimeout(() => {
    scheduled = undefined;
    if (stillWaiting(refreshToken) && !isOffline()) void restoreSession();
  }, RESTORE_RETRY_MS);
}

/**
 * While the session waits for an access token: the network coming back and the
 * window becoming visible restore at once. Dropped, with any scheduled restore,
 * as soon as an access token arrives or the refresh token changes.
 */
function watchForRenewal(refreshToken: string): void {
  if (watch?.refreshToken === refreshToken) return;
  watch?.stop();
  const trigger = () => {
    if (!stillWaiting(refreshToken)) {
      stop();
      return;
    }
    cancelScheduled();
    void restoreSession();
  };
  const onVisibility = () => {
    if (document.visibilityState === "visible") trigger();
  };
  const hasWindow = typeof window !== "undefined";
  if (hasWindow) {
    window.addEventListener("online", trigger);
    document.addEventListener("visibilitychange", onVisibility);
  }
  const unsubscribe = useAuthState.subscribe((s) => {
    if (s.accessToken || s.refreshToken !== refreshToken) stop();
  });
  function stop() {
    if (hasWindow) {
      window.removeEventListener("online", trigger);
      document.removeEventListener("visibilitychange", onVisibility);
    }
    unsubscribe();
    cancelScheduled();
    if (watch?.refreshToken === refreshToken) watch = undefined;
  }
  watch = { refreshToken, stop };
}

function afterFailedRestore(refreshToken: string, error: unknown): void {
  if (!stillWaiting(refreshToken)) return;
  if (isAuthRejection(error)) {
    console.warn("[auth] the stored session was refused; signing out:", describeError(error));
    auth().clearAuth();
    return;
  }
  console.warn("[auth] session restore failed, retrying in 15 s:", describeError(error));
  scheduleRestore(refreshToken);
}

async function runRestore(refreshToken: string): Promise<void> {
  if (isRefreshUnderWay()) {
    // A renewal is already asking with this refresh token: share its outcome.
    try {
      await waitForRefresh();
    } catch (error) {
      afterFailedRestore(refreshToken, error);
    }
    return;
  }
  markRefreshUnderWay();
  try {
    const tokens = await requestNewTokens(refreshToken, RESTORE_TIMEOUT_MS);
    if (auth().refreshToken === refreshToken)
      auth().setTokens(tokens.accessToken, tokens.refreshToken, tokens.permissions);
    finishRefresh({ accessToken: tokens.accessToken });
  } catch (error) {
    // Requests queued behind the restore go out with an access token stored
    // meanwhile (a sign-in), or fail with the restore's failure.
    const current = auth().accessToken;
    finishRefresh(current ? { accessToken: current } : { error });
    afterFailedRestore(refreshToken, error);
  }
}

/**
 * Buys an access token with the stored refresh token. Resolves when the attempt
 * is over, whatever its outcome; concurrent callers with the same refresh token
 * share one attempt. Does nothing while an access token is held or none is stored.
 */
export function restoreSession(): Promise<void> {
  const { accessToken, refreshToken } = auth();
  if (accessToken || !refreshToken) return Promise.resolve();
  if (inFlight?.refreshToken === refreshToken) return inFlight.promise;
  watchForRenewal(refreshToken);
  cancelScheduled();
  const promise = runRestore(refreshToken).finally(() => {
    if (inFlight?.promise === promise) inFlight = undefined;
  });
  inFlight = { refreshToken, promise };
  return promise;
}

/**
 * The session gate's decision once the account record is restored: resolves when
 * the gate may open. Opens at once with an access token, without any token, or
 * when the device is offline (the restore then waits for the network to return);
 * otherwise after one restore attempt.
 */
export function openSession(): Promise<void> {
  const { accessToken, refreshToken } = auth();
  if (accessToken || !refreshToken) return Promise.resolve();
  if (isOffline()) {
    watchForRenewal(refreshToken);
    return Promise.resolve();
  }
  return restoreSession();
}

/** Test hook: forget attempts, timers and listeners. */
export function resetSessionState(): void {
  watch?.stop();
  watch = undefined;
  cancelScheduled();
  inFlight = undefined;
}
