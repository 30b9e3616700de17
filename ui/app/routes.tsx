import { lazy, Suspense, useEffect, type ReactNode } from "react";
import { Navigate, Route, Routes, useLocation } from "react-router-dom";
import { selectSignedIn, useAuthState } from "../cloud/auth-state";
import { MainLayout } from "../shell/MainLayout";
import { CentredSpinner } from "../shell/primitives";
import { SettingsScreen } from "./SettingsScreen";
import { SignInScreen } from "../cloud/SignInScreen";
import { FirstSyncBar, SyncIndicator } from "../cloud/SyncStatus";
import { useStaffSync } from "../cloud/staff-sync";
import { PermissionPrompt } from "../hall/permission/PermissionPrompt";
import { TerminalLock } from "../shell/PinPadOperator";

/** Every working screen sits behind this: signed in means an access or a refresh token is held. */
export function RequireAuth({ children }: { children: ReactNode }) {
  const signedIn = useAuthState(selectSignedIn);
  if (!signedIn) return <Navigate to="/login" replace />;
  return <>{children}</>;
}

// The hall's code is a chunk of its own, so that the sign-in screen does not wait for it to be
// loaded and parsed. A signed-in start asks for it at once, beside the rest of the interface; a
// signed-out one once the sign-in screen is on show, while the user types.
const loadHallPage = () => import("../hall/HallPage");
const HallPage = lazy(() => loadHallPage().then((m) => ({ default: m.HallPage })));

export function preloadHallPage(): void {
  loadHallPage().catch(() => undefined);
}

/** The hall of the signed-in account's business. */
function HallRoute() {
  const businessId = useAuthState((s) => s.business?.id ?? "");
  return (
    <Suspense fallback={<CentredSpinner />}>
      <HallPage businessId={businessId} />
    </Suspense>
  );
}

/** The people at the terminal: the staff list kept in step, the lock over the page, the approval prompt. */
function StaffLayer() {
  useStaffSync();
  const signedIn = useAuthState(selectSignedIn);
  if (!signedIn) return null;
  return (
    <>
      <TerminalLock />
      <PermissionPrompt />
    </>
  );
}

let firstScreenLogged = false;

/**
 * Writes the path of the screen on show on the document element
 * (data-velmor-screen) once it has been drawn, and logs the first one: start-up
 * measurements (which read the console through the host) and end-to-end runs wait
 * for them.
 */
function ScreenMark() {
  const { pathname } = useLocation();
  const signedIn = useAuthState(selectSignedIn);
  // A path about to be redirected draws nothing.
  const drawn = pathname === "/login" || (signedIn && (pathname === "/" || pathname === "/settings"));
  useEffect(() => {
    if (!drawn) return;
    // The effect runs once React has committed the screen, which may be before the frame showing
    // it has been drawn; the mark waits for that frame and then for a task after it.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        document.documentElement.setAttribute("data-velmor-screen", pathname);
        if (!firstScreenLogged) {
          firstScreenLogged = true;
          console.info("[shell] first screen drawn:", pathname);
          preloadHallPage();
        }
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [drawn, pathname]);
  return null;
}

export function AppRoutes() {
  return (
    <>
      <ScreenMark />
      <StaffLayer />
      <Routes>
        <Route path="/login" element={<SignInScreen />} />
        <Route
          element={
            <RequireAuth>
              <MainLayout status={<SyncIndicator />} banner={<FirstSyncBar />} />
            </RequireAuth>
          }
        >
          <Route index element={<HallRoute />} />
        </Route>
        <Route
          path="/settings"
          element={
            <RequireAuth>
              <SettingsScreen />
            </RequireAuth>
          }
        />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </>
  );
}
