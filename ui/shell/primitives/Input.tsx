import { useId, type InputHTMLAttributes, type ReactNode } from "react";

export interface InputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "size"> {
  label?: string;
  hint?: string;
  /** Shown below in the error colour, in place of the hint. */
  error?: string | null;
  leftAdornment?: ReactNode;
  rightAdornment?: ReactNode;
  size?: "md" | "lg";
}

export function Input({
  label,
  hint,
  error,
  leftAdornment,
  rightAdornment,
  size = "md",
  id,
  className,
  ...rest
}: InputProps) {
  const autoId = useId();
  const inputId = id ?? autoId;
  const noteId = `${inputId}-note`;
  const note = error ? error : hint;
  return (
    <div className={`vb-field ${className ?? ""}`}>
      {label && (
        <label className="vb-field__label" htmlFor={inputId}>
          {label}
        </label>
      )}
      <div className={`vb-input vb-input--${size}${error ? " vb-input--invalid" : ""}`}>
        {leftAdornment && <span className="vb-input__adornment">{leftAdornment}</span>}
        <input
          id={inputId}
          aria-invalid={error ? true : undefined}
          aria-describedby={note ? noteId : undefined}
          {...rest}
        />
        {rightAdornment && <span className="vb-input__adornment">{rightAdornment}</span>}
      </div>
      {note && (
        <div id={noteId} className={error ? "vb-field__error" : "vb-field__hint"}>
          {note}
        </div>
      )}
    </div>
  );
}
