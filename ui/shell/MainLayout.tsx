import { Outlet, useNavigate } from "react-router-dom";
import { useTranslate } from "./i18n";
import { SettingsIcon } from "./primitives";
import { ProductMark } from "./ProductMark";
import { Toaster } from "./Toaster";

/** Header with the mark, the product name and the settings button; the routed screen below. */
export function MainLayout() {
  const t = useTranslate();
  const navigate = useNavigate();
  const settingsLabel = t("settings.title");
  return (
    <div className="vb-layout">
      <header className="vb-header">
        <div className="vb-header__brand">
          <ProductMark size={28} />
          <span className="vb-header__name">{t("app.name")}</span>
        </div>
        <button
          type="button"
          className="vb-icon-btn"
          aria-label={settingsLabel}
          title={settingsLabel}
          onClick={() => navigate("/settings")}
        >
          <SettingsIcon size={20} />
        </button>
      </header>
      <main className="vb-layout__main">
        <Outlet />
      </main>
      <Toaster />
    </div>
  );
}
