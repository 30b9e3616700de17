import { useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import { Outlet, useNavigate } from "react-router-dom";
import { useTranslate } from "./i18n";
import { SettingsIcon } from "./primitives";
import { OperatorBadge } from "./PinPadOperator";
import { ProductMark } from "./ProductMark";
import { Toaster } from "./Toaster";

/**
 * Keeps the notices' lane to the header's free band: from the end of the product's name
 * to the start of the header's tools, whose width changes (the person at the terminal,
 * the sync state, the language's words). Sets the lane's insets on `root`.
 */
function useToastLane(
  root: RefObject<HTMLDivElement | null>,
  brand: RefObject<HTMLDivElement | null>,
  tools: RefObject<HTMLDivElement | null>,
): void {
  useLayoutEffect(() => {
    const place = () => {
      const r = root.current;
      const b = brand.current?.getBoundingClientRect();
      const e = tools.current?.getBoundingClientRect();
      if (!r || !b || !e) return;
      const rtl = document.documentElement.dir === "rtl";
      const width = document.documentElement.clientWidth;
      const start = rtl ? width - b.left : b.right;
      const end = rtl ? e.right : width - e.left;
      r.style.setProperty("--vb-toast-inset-start", `${Math.ceil(start) + 12}px`);
      r.style.setProperty("--vb-toast-inset-end", `${Math.ceil(end) + 12}px`);
    };
    place();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(place);
    for (const el of [root.current, brand.current, tools.current]) if (el) watch.observe(el);
    return () => watch.disconnect();
  }, [root, brand, tools]);
}

/**
 * Header with the mark, the product name, `status` (the sync indicator) and the
 * settings button; `banner` (a first sync's progress) under it; the routed screen below.
 */
export function MainLayout({ status, banner }: { status?: ReactNode; banner?: ReactNode }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const settingsLabel = t("settings.title");
  const root = useRef<HTMLDivElement | null>(null);
  const brand = useRef<HTMLDivElement | null>(null);
  const tools = useRef<HTMLDivElement | null>(null);
  useToastLane(root, brand, tools);
  return (
    <div className="vb-layout" ref={root}>
      <header className="vb-header">
        <div className="vb-header__brand" ref={brand}>
          <ProductMark size={24} />
          <span className="vb-header__name">{t("app.name")}</span>
        </div>
        <div className="vb-header__tools" ref={tools}>
          <OperatorBadge />
          {status}
          <button
            type="button"
            className="vb-icon-btn"
            aria-label={settingsLabel}
            title={settingsLabel}
            onClick={() => navigate("/settings")}
          >
            <SettingsIcon size={20} />
          </button>
        </div>
      </header>
      {banner}
      <main className="vb-layout__main">
        <Outlet />
      </main>
      <Toaster />
    </div>
  );
}
