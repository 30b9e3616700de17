import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { HashRouter, MemoryRouter } from "react-router-dom";
import { selectSignedIn, useAuthState } from "../cloud/auth-state";
import { isDesktopHost } from "../invoke";
import { InstallBanner } from "../shell/InstallBanner";
import { viewCache } from "../shell/query";
import { SessionGate } from "../cloud/SessionGate";
import { SyncStarter } from "../cloud/SyncStarter";
import { formatMoney } from "../hall/money";
import { DbGate } from "../store/DbGate";
import { DamagedDatabaseScreen } from "./DamagedDatabaseScreen";
import { AppRoutes } from "./routes";

/**
 * Inside the desktop host there is no address bar: every start begins at "/" (at
 * "/login" when signed out), and the route lives in memory. The web build keeps it in the address's fragment,
 * which any static server and the offline cache answer with the one page.
 */
function ShellRouter({ children }: { children: ReactNode }) {
  // Signed out, the guard would send "/" straight on to "/login"; starting there saves a round.
  const first = selectSignedIn(useAuthState.getState()) ? "/" : "/login";
  return isDesktopHost() ? (
    <MemoryRouter initialEntries={[first]}>{children}</MemoryRouter>
  ) : (
    <HashRouter>{children}</HashRouter>
  );
}

export function App() {
  return (
    <QueryClientProvider client={viewCache}>
      <DbGate damaged={(damage) => <DamagedDatabaseScreen damage={damage} />}>
        <SessionGate>
          <SyncStarter formatAmount={formatMoney}>
            <ShellRouter>
              <AppRoutes />
            </ShellRouter>
          </SyncStarter>
        </SessionGate>
      </DbGate>
      {!isDesktopHost() && <InstallBanner />}
    </QueryClientProvider>
  );
}
