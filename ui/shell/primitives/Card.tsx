import type { HTMLAttributes, ReactNode } from "react";

export interface CardProps extends HTMLAttributes<HTMLDivElement> {
  /** Inner spacing from the theme's card padding. */
  padded?: boolean;
  /** Lifts under the pointer. */
  hoverable?: boolean;
}

export function Card({ padded = true, hoverable = false, className, ...rest }: CardProps) {
  const classes = ["vb-card", padded ? "vb-card--padded" : "", hoverable ? "vb-card--hoverable" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return <div className={classes} {...rest} />;
}

export function SectionHeader({
  title,
  description,
  action,
}: {
  title: string;
  description?: string;
  action?: ReactNode;
}) {
  return (
    <div className="vb-section-header">
      <div>
        <h2 className="vb-section-header__title">{title}</h2>
        {description && <p className="vb-section-header__description">{description}</p>}
      </div>
      {action && <div className="vb-section-header__action">{action}</div>}
    </div>
  );
}
