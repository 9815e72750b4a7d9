// The brand images, drawn inline: an <img> of an SVG file costs the web process a document of
// its own for each image.

export function BrandMark({ size = 28, clear = false }: { size?: number; clear?: boolean }) {
  return (
    <svg viewBox="0 0 64 64" width={size} height={size} aria-hidden="true">
      <defs>
        <linearGradient id="brand-mark" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#d6006f" />
          <stop offset="1" stopColor="#00aeef" />
        </linearGradient>
      </defs>
      {!clear && <rect width="64" height="64" rx="14" fill="url(#brand-mark)" />}
      <path
        d="M16 18 L32 48 L48 18"
        fill="none"
        stroke={clear ? 'url(#brand-mark)' : '#ffffff'}
        strokeWidth="6"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
      <circle cx="32" cy="21" r="4" fill={clear ? 'url(#brand-mark)' : '#ffffff'} />
    </svg>
  );
}

export function WordMark({ height = 18 }: { height?: number }) {
  return (
    <svg viewBox="0 0 240 48" height={height} width={(height * 240) / 48} role="img" aria-label="VISTREL">
      <defs>
        <linearGradient id="brand-word" x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stopColor="#d6006f" />
          <stop offset="1" stopColor="#00aeef" />
        </linearGradient>
      </defs>
      <text
        x="120"
        y="35"
        textAnchor="middle"
        fill="url(#brand-word)"
        fontFamily="system-ui, -apple-system, 'Segoe UI', Cantarell, Ubuntu, sans-serif"
        fontSize="32"
        fontWeight="800"
        letterSpacing="6"
      >
        VISTREL
      </text>
    </svg>
  );
}
