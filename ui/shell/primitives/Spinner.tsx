import { useEffect, useState } from "react";

export type SpinnerSize = 16 | 24 | 32;

export function Spinner({
  size = 24,
  label,
  decorative = false,
}: {
  size?: SpinnerSize;
  label?: string;
  decorative?: boolean;
}) {
  return (
    <span
      className="vb-spinner"
      role={decorative ? undefined : "status"}
      aria-label={decorative ? undefined : label}
      aria-live={decorative ? undefined : "polite"}
      aria-hidden={decorative ? true : undefined}
      style={{ width: size, height: size, borderWidth: size >= 32 ? 3 : 2 }}
    />
  );
}

/** How long a start-up gate shows an empty window before its spinner appears. */
export const STARTUP_SPINNER_DELAY_MS = 400;

/**
 * A spinner alone in the middle of the window: what every start-up gate shows until it opens.
 * A gate usually opens within a moment, so the ring is only put on screen once it has not: a
 * quick start neither flashes it nor keeps the compositor busy animating it.
 */
export function CentredSpinner() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setShown(true), STARTUP_SPINNER_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  return (
    <div className="vb-centred" role="status" aria-busy="true" data-testid="startup-spinner">
      {shown && <Spinner size={32} decorative />}
    </div>
  );
}
