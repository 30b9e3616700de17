import { useId, type SelectHTMLAttributes } from "react";
import { ChevronDownIcon } from "./icons";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectProps extends Omit<SelectHTMLAttributes<HTMLSelectElement>, "children"> {
  label?: string;
  options: readonly SelectOption[];
  /** An entry shown while nothing is chosen; it cannot be chosen itself. */
  placeholder?: string;
}

export function Select({ label, options, placeholder, id, className, value, ...rest }: SelectProps) {
  const autoId = useId();
  const selectId = id ?? autoId;
  return (
    <div className={`vb-field ${className ?? ""}`}>
      {label && (
        <label className="vb-field__label" htmlFor={selectId}>
          {label}
        </label>
      )}
      <div className="vb-select">
        <select
          id={selectId}
          value={placeholder !== undefined && (value === undefined || value === "") ? "" : value}
          {...rest}
        >
          {placeholder !== undefined && (
            <option value="" disabled hidden>
              {placeholder}
            </option>
          )}
          {options.map((o) => (
            <option key={o.value} value={o.value} disabled={o.disabled}>
              {o.label}
            </option>
          ))}
        </select>
        <ChevronDownIcon className="vb-select__chevron" />
      </div>
    </div>
  );
}
