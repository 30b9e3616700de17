import type { ReactNode } from "react";
import { Button, type ButtonLook } from "./Button";

export interface PageAction {
  label: string;
  icon?: ReactNode;
  look?: ButtonLook;
  disabled?: boolean;
  onClick?: () => void;
}

/**
 * Title with an optional description (hidden in narrow windows) and small action
 * buttons at its right; the content below scrolls. A ghost action with an icon
 * shows its label only in wide windows.
 */
export function PageFrame({
  title,
  description,
  actions = [],
  nav,
  children,
}: {
  title: string;
  description?: string;
  actions?: readonly PageAction[];
  /** Shown in the header row between the title and the actions (a screen's tabs). */
  nav?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className="vb-page">
      <header className="vb-page__header">
        <div className="vb-page__titles">
          <h1 className="vb-page__title">{title}</h1>
          {description && <p className="vb-page__description">{description}</p>}
        </div>
        {nav}
        {actions.length > 0 && (
          <div className="vb-page__actions">
            {actions.map((a) => {
              const look = a.look ?? "primary";
              const iconOnlyWhenNarrow = look === "ghost" && a.icon !== undefined;
              return (
                <Button
                  key={a.label}
                  size="sm"
                  look={look}
                  leftIcon={a.icon}
                  disabled={a.disabled}
                  onClick={a.onClick}
                  aria-label={iconOnlyWhenNarrow ? a.label : undefined}
                  className={iconOnlyWhenNarrow ? "vb-btn--label-wide-only" : undefined}
                >
                  {a.label}
                </Button>
              );
            })}
          </div>
        )}
      </header>
      <div className="vb-page__content">{children}</div>
    </section>
  );
}
