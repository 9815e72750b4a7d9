// The look shared by every published page and branded e-mail, as design tokens.

// The accent of the black-and-white look a fresh profile starts with.
export const MINIMAL_ACCENT = '#000000';

// The black-and-white look a fresh profile is seeded with; tokens not named keep their defaults.
export const MINIMAL_THEME: Readonly<Record<string, string>> = {
  bg: '#ffffff',
  card: '#ffffff',
  ink: '#000000',
  muted: '#666666',
  line: '#e0e0e0',
  good: '#000000',
  bgDark: '#000000',
  cardDark: '#000000',
  inkDark: '#ffffff',
  mutedDark: '#999999',
  lineDark: '#2a2a2a',
  goodDark: '#ffffff',
  accentDark: '#ffffff',
  onAccent: 'var(--bg)',
  btnBg: 'var(--ink)',
  btnColor: 'var(--bg)',
  ghostBg: 'transparent',
  ghostColor: 'var(--ink)',
  ghostBorder: '1px solid var(--ink)',
  ctaBg: 'var(--ink)',
  ctaColor: 'var(--bg)',
  emailBg: '#ffffff',
  emailCard: '#ffffff',
  emailBorder: '#e0e0e0',
  emailInk: '#000000',
  emailMuted: '#666666',
  emailBgDark: '#000000',
  emailCardDark: '#000000',
  emailBorderDark: '#2a2a2a',
  emailInkDark: '#ffffff',
  emailMutedDark: '#999999',
  emailLinkDark: '#ffffff',
};
