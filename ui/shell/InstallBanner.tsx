import { useEffect, useState } from "react";
import { CloseIcon } from "./primitives";

// Web build only, and in English by design: the offer to install the application.

interface BeforeInstallPromptEvent extends Event {
  prompt(): Promise<void>;
  readonly userChoice: Promise<{ outcome: "accepted" | "dismissed" }>;
}

/** iPhone, iPad or iPod browsers that are not already running the installed app. */
export function isIosBrowserNotInstalled(nav: Navigator = navigator, win: Window = window): boolean {
  const ios = /iPhone|iPad|iPod/i.test(nav.userAgent) || (nav.platform === "MacIntel" && nav.maxTouchPoints > 1);
  const standalone =
    (nav as Navigator & { standalone?: boolean }).standalone === true ||
    (typeof win.matchMedia === "function" && win.matchMedia("(display-mode: standalone)").matches);
  return ios && !standalone;
}

export function InstallBanner() {
  const [offer, setOffer] = useState<BeforeInstallPromptEvent | null>(null);
  const [ios] = useState(() => isIosBrowserNotInstalled());
  const [closed, setClosed] = useState(false);

  useEffect(() => {
    const onOffer = (e: Event) => {
      e.preventDefault();
      setOffer(e as BeforeInstallPromptEvent);
    };
    const onInstalled = () => {
      setOffer(null);
      setClosed(true);
    };
    window.addEventListener("beforeinstallprompt", onOffer);
    window.addEventListener("appinstalled", onInstalled);
    return () => {
      window.removeEventListener("beforeinstallprompt", onOffer);
      window.removeEventListener("appinstalled", onInstalled);
    };
  }, []);

  if (closed || (!offer && !ios)) return null;

  const install = async () => {
    if (!offer) return;
    try {
      await offer.prompt();
      await offer.userChoice;
    } catch {
      // The browser withdrew the offer; nothing to tell the user.
    }
    setOffer(null);
    setClosed(true);
  };

  return (
    <div className="vb-install" role="dialog" aria-label="Install Velmor Billiard">
      <div className="vb-install__text">
        <strong className="vb-install__title">Install Velmor Billiard</strong>
        <span className="vb-install__line">Ring up sales one tap away, even when the connection drops.</span>
        {ios ? (
          <div className="vb-install__ios">
            <strong>Add to Home Screen</strong>
            <span>
              In Safari, tap Share, then choose <b>Add to Home Screen</b>.
            </span>
          </div>
        ) : (
          <button
            type="button"
            className="vb-btn vb-btn--primary vb-btn--sm vb-install__button"
            onClick={() => void install()}
          >
            Install app
          </button>
        )}
      </div>
      <button type="button" className="vb-toast__close" aria-label="Close" onClick={() => setClosed(true)}>
        <CloseIcon size={14} />
      </button>
    </div>
  );
}
