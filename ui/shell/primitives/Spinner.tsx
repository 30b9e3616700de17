export type SpinnerSize = 16 | 24 | 32;

export function Spinner({ size = 24, label }: { size?: SpinnerSize; label?: string }) {
  return (
    <span
      className="vb-spinner"
      role="status"
      aria-label={label}
      aria-live="polite"
      style={{ width: size, height: size, borderWidth: size >= 32 ? 3 : 2 }}
    />
  );
}

/** A spinner alone in the middle of the window: what every start-up gate shows until it opens. */
export function CentredSpinner() {
  return (
    <div className="vb-centred vb-centred--startup" data-testid="startup-spinner">
      <Spinner size={32} />
    </div>
  );
}
