// The interface proper, loaded by the page's entry (main.ts) once the database has been started.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { selectSignedIn, useAuthState } from "../cloud/auth-state";
import { App } from "./App";
import { exposeForAutomation } from "./automation";
import { isDesktopHost } from "../invoke";
import { addWebAppLinks, registerServiceWorker } from "../shell/pwa";
import { preloadHallPage } from "./routes";
import { prepareStartup } from "../shell/startup";

// Settings and the account record are restored and the language and theme applied
// before anything is drawn; the gates inside <App> take it from there.
const webPage = __VELMOR_WEB_BUILD__ && !isDesktopHost();
if (webPage) addWebAppLinks();

// Touching the account store makes sure its record (and the device id made on the very first
// start) is restored in this step, not by whoever reads it first.
void useAuthState.getState().deviceId;
if (selectSignedIn(useAuthState.getState())) preloadHallPage();
void prepareStartup().finally(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  if (webPage) registerServiceWorker();
  exposeForAutomation();
});
