import type { ButtonHTMLAttributes, ReactNode } from "react";
import { Spinner } from "./Spinner";

export type ButtonLook = "primary" | "secondary" | "ghost" | "danger" | "outline";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  look?: ButtonLook;
  size?: ButtonSize;
  leftIcon?: ReactNode;
  rightIcon?: ReactNode;
  /** A spinner replaces the left icon, the right icon is hidden and the button is disabled. */
  loading?: boolean;
  fullWidth?: boolean;
}

export function Button({
  look = "primary",
  size = "md",
  leftIcon,
  rightIcon,
  loading = false,
  fullWidth = false,
  disabled,
  className,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  const classes = ["vb-btn", `vb-btn--${look}`, `vb-btn--${size}`, fullWidth ? "vb-btn--full" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <button type={type} className={classes} disabled={disabled || loading} aria-busy={loading || undefined} {...rest}>
      {loading ? <Spinner size={16} /> : leftIcon}
      {children !== undefined && children !== null && <span className="vb-btn__label">{children}</span>}
      {!loading && rightIcon}
    </button>
  );
}
