import type { ComponentType } from "react";
import { CheckCircleIcon, CloseIcon, InfoCircleIcon, WarningIcon, XCircleIcon } from "./primitives";
import { dismissToast, useToasts, type ToastType } from "./toasts";
import { useTranslate } from "./i18n";

const ICONS: Record<ToastType, ComponentType<{ size?: number; className?: string }>> = {
  success: CheckCircleIcon,
  error: XCircleIcon,
  info: InfoCircleIcon,
  warning: WarningIcon,
};

/** The notices in the header band, newest first (nearest the header's tools: a new notice is never the one clipped). */
export function Toaster() {
  const toasts = useToasts((s) => s.toasts);
  const t = useTranslate();
  return (
    <div className="vb-toasts" aria-live="polite">
      {[...toasts].reverse().map((toast) => {
        const Icon = ICONS[toast.type];
        return (
          <div
            key={toast.id}
            className={`vb-toast vb-toast--${toast.type}`}
            role={toast.type === "error" ? "alert" : "status"}
            data-toast-id={toast.id}
          >
            <Icon size={18} className="vb-toast__icon" />
            <div className="vb-toast__message" title={toast.message}>
              {toast.message}
            </div>
            <button
              type="button"
              className="vb-toast__close"
              aria-label={t("common.close")}
              onClick={() => dismissToast(toast.id)}
            >
              <CloseIcon size={14} />
            </button>
            {toast.duration > 0 && (
              <div className="vb-toast__bar" style={{ animationDuration: `${toast.duration}ms` }} />
            )}
          </div>
        );
      })}
    </div>
  );
}
