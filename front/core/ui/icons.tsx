// The window's icons: line drawings on a 24-unit grid, stroked in the text colour, so an icon
// follows its button's colour and the dark scheme by itself. Drawn inline rather than taken from a
// font: a desktop's fonts may lack a symbol (a stock Debian desktop has no "ⓘ").

import type { ReactNode } from 'react';

const SHAPES = {
  // Settings.
  gear: (
    <>
      <path d="M10.1 5.16L10.58 2.51L13.42 2.51L13.9 5.16A7.1 7.1 0 0 1 15.5 5.82L17.71 4.28L19.72 6.29L18.18 8.5A7.1 7.1 0 0 1 18.84 10.1L21.49 10.58L21.49 13.42L18.84 13.9A7.1 7.1 0 0 1 18.18 15.5L19.72 17.71L17.71 19.72L15.5 18.18A7.1 7.1 0 0 1 13.9 18.84L13.42 21.49L10.58 21.49L10.1 18.84A7.1 7.1 0 0 1 8.5 18.18L6.29 19.72L4.28 17.71L5.82 15.5A7.1 7.1 0 0 1 5.16 13.9L2.51 13.42L2.51 10.58L5.16 10.1A7.1 7.1 0 0 1 5.82 8.5L4.28 6.29L6.29 4.28L8.5 5.82A7.1 7.1 0 0 1 10.1 5.16Z" />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  // About.
  info: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v5.5M12 7.75h.01" />
    </>
  ),
  // Today.
  sun: (
    <>
      <circle cx="12" cy="12" r="3.75" />
      <path d="M12 3v2.25M12 18.75V21M3 12h2.25M18.75 12H21M5.64 5.64l1.6 1.6M16.76 16.76l1.6 1.6M5.64 18.36l1.6-1.6M16.76 7.24l1.6-1.6" />
    </>
  ),
  // Find leads.
  compass: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M15.75 8.25l-2.1 5.4-5.4 2.1 2.1-5.4z" />
    </>
  ),
  // Leads.
  people: (
    <>
      <circle cx="9" cy="8" r="3.25" />
      <path d="M3 19.5v-.75A4.75 4.75 0 0 1 7.75 14h2.5A4.75 4.75 0 0 1 15 18.75v.75" />
      <path d="M15.5 4.9a3.25 3.25 0 0 1 0 6.2M17.75 14.2A4.75 4.75 0 0 1 21 18.75v.75" />
    </>
  ),
  // Approval queue.
  clipboard: (
    <>
      <path d="M8.5 5H7a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V7a2 2 0 0 0-2-2h-1.5" />
      <rect x="8.5" y="3" width="7" height="4" rx="1" />
      <path d="M9 14l2 2 4-4.5" />
    </>
  ),
  // Replies.
  chat: <path d="M20 15a2 2 0 0 1-2 2H9l-4.5 3.5V6.5a2 2 0 0 1 2-2H18a2 2 0 0 1 2 2z" />,
  // Analytics.
  chart: <path d="M4 4v14.5A1.5 1.5 0 0 0 5.5 20H20M9 16v-4M13.5 16V7.5M18 16v-6" />,
  // Clients.
  briefcase: (
    <>
      <rect x="3" y="7" width="18" height="13" rx="2" />
      <path d="M9 7V5.5A1.5 1.5 0 0 1 10.5 4h3A1.5 1.5 0 0 1 15 5.5V7M3 12.5h18" />
    </>
  ),
  calendar: (
    <>
      <rect x="3.5" y="5" width="17" height="15.5" rx="2" />
      <path d="M3.5 10h17M8 3v4M16 3v4" />
    </>
  ),
  // Money.
  banknote: (
    <>
      <rect x="2.5" y="6" width="19" height="12" rx="2" />
      <circle cx="12" cy="12" r="2.5" />
      <path d="M6 12h.01M18 12h.01" />
    </>
  ),
  // Galleries.
  photo: (
    <>
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <circle cx="9" cy="9.5" r="1.75" />
      <path d="M21 15.5l-4.5-4.5L6 20" />
    </>
  ),
  // Setup: the steps to go through.
  checklist: <path d="M11 6.5h9M11 12h9M11 17.5h9M3.5 6.5l1.5 1.5 2.5-3M3.5 12l1.5 1.5 2.5-3M4 17.5h3" />,
  close: <path d="M6 6l12 12M18 6L6 18" />,
  check: <path d="M5 12.5l4.5 4.5L19 7" />,
  plus: <path d="M12 5v14M5 12h14" />,
  trash: <path d="M4 7h16M9.5 7V5a1 1 0 0 1 1-1h3a1 1 0 0 1 1 1v2M6 7l.9 12.1a1 1 0 0 0 1 .9h8.2a1 1 0 0 0 1-.9L18 7M10 11v5.5M14 11v5.5" />,
  refresh: <path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3l2.2 1.8M19.5 4.5v4h-4" />,
  external: <path d="M14 4h6v6M20 4l-8.5 8.5M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10" />,
  search: (
    <>
      <circle cx="11" cy="11" r="6.5" />
      <path d="M20 20l-4.4-4.4" />
    </>
  ),
  // Points right; turn it with CSS for the other directions.
  chevron: <path d="M9.5 6l6 6-6 6" />,
} satisfies Record<string, ReactNode>;

export type IconName = keyof typeof SHAPES;

// Decorative: the button or link around it carries the name, so the icon adds no text.
export function Icon({ name, size = 18 }: { name: IconName; size?: number }) {
  return (
    <svg
      className="icon"
      viewBox="0 0 24 24"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      strokeWidth={1.75}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {SHAPES[name]}
    </svg>
  );
}
