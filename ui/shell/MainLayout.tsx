import type { ReactNode } from "react";
import { Outlet, useNavigate } from "react-router-dom";
import { useTranslate } from "./i18n";
import { SettingsIcon } from "./primitives";
import { OperatorBadge } from "./PinPadOperator";
import { ProductMark } from "./ProductMark";
import { Toaster } from "./Toaster";

/**
 * Header with the mark, the product name, `status` (the sync indicator) and the
 * settings button; `banner` (a first sync's progress) under it; the routed screen below.
 */
export function MainLayout({ status, banner }: { status?: ReactNode; banner?: ReactNode }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const settingsLabel = t("settings.title");
  return (
    <div className="vb-layout">
      <header className="vb-header">
        <div className="vb-header__brand">
          <ProductMark size={24} />
          <span className="vb-header__name">{t("app.name")}</span>
        </div>
        <div className="vb-header__tools">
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
