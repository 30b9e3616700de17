/** The product mark: a cue ball over the 8 on a rounded tile. */
export function ProductMark({ size = 28 }: { size?: number }) {
  return (
    <svg
      className="vb-mark"
      width={size}
      height={size}
      viewBox="0 0 64 64"
      role="img"
      aria-hidden="true"
      focusable="false"
    >
      <defs>
        <linearGradient id="vb-mark-bg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#3b6ff0" />
          <stop offset="1" stopColor="#1e3a8a" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="14" fill="url(#vb-mark-bg)" />
      <circle cx="28" cy="34" r="17" fill="#0b1020" />
      <circle cx="28" cy="34" r="8" fill="#ffffff" />
      {/* The 8 is drawn rather than set in a font, which would cost the first screen a font lookup of its own. */}
      <g fill="none" stroke="#0b1020" strokeWidth="1.7">
        <ellipse cx="28" cy="31.6" rx="2.1" ry="1.9" />
        <ellipse cx="28" cy="36" rx="2.5" ry="2.4" />
      </g>
      <circle cx="48" cy="17" r="7" fill="#ffffff" />
      <circle cx="46" cy="15" r="2" fill="#e2e8f0" />
    </svg>
  );
}
