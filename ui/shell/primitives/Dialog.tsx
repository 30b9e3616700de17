import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useTranslate } from "../i18n";
import { CloseIcon } from "./icons";
import "./dialog.css";

export interface DialogProps {
  title: string;
  /** Cancel, Escape, the close button and a click beside the dialog all call this. */
  onClose: () => void;
  children?: ReactNode;
  /** The button row at the bottom. */
  footer?: ReactNode;
  size?: "sm" | "md" | "lg";
  /** Extra class on the dialog box. */
  className?: string;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[hidden]"));
}

/**
 * A modal dialog: labelled by its title, focus kept inside while it is open
 * (Tab and Shift+Tab wrap), Escape and a click on the backdrop close it, and focus
 * goes back to where it was when it closes. The first field marked `data-autofocus`
 * (else the first field, else the first control) takes focus on opening.
 */
export function Dialog({ title, onClose, children, footer, size = "md", className }: DialogProps) {
  const t = useTranslate();
  const titleId = useId();
  const boxRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  useEffect(() => {
    onCloseRef.current = onClose;
  });

  useEffect(() => {
    const box = boxRef.current;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (box) {
      const preferred =
        box.querySelector<HTMLElement>("[data-autofocus]") ??
        box.querySelector<HTMLElement>(
          ".vb-dialog__body input:not([disabled]), .vb-dialog__body select:not([disabled])",
        ) ??
        focusables(box)[0] ??
        box;
      preferred.focus();
    }
    return () => {
      // The opener may have been redrawn meanwhile; only a node still in the page takes focus back.
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (e.key !== "Tab" || !boxRef.current) return;
    const list = focusables(boxRef.current);
    if (list.length === 0) {
      e.preventDefault();
      return;
    }
    const first = list[0]!;
    const last = list[list.length - 1]!;
    const active = document.activeElement;
    if (e.shiftKey && (active === first || !boxRef.current.contains(active))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !boxRef.current.contains(active))) {
      e.preventDefault();
      first.focus();
    }
  };

  const closeLabel = t("common.close", "Close");
  return createPortal(
    <div
      className="vb-dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={boxRef}
        className={`vb-dialog vb-dialog--${size} ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <header className="vb-dialog__header">
          <h2 id={titleId} className="vb-dialog__title">
            {title}
          </h2>
          <button
            type="button"
            className="vb-dialog__close"
            aria-label={closeLabel}
            title={closeLabel}
            onClick={() => onCloseRef.current()}
          >
            <CloseIcon size={18} />
          </button>
        </header>
        <div className="vb-dialog__body">{children}</div>
        {footer && <footer className="vb-dialog__footer">{footer}</footer>}
      </div>
    </div>,
    document.body,
  );
}
