// Social profiles, one canonical address per network, whatever form a source gives: a handle, a
// mobile link, a share link.

import type { Socials } from './types';

export const SOCIAL_KINDS = ['instagram', 'facebook', 'tiktok', 'linkedin', 'x', 'youtube', 'pinterest', 'yelp'] as const;

export type SocialKind = (typeof SOCIAL_KINDS)[number];

export const SOCIAL_LABELS: Record<SocialKind, string> = {
  instagram: 'Instagram',
  facebook: 'Facebook',
  tiktok: 'TikTok',
  linkedin: 'LinkedIn',
  x: 'X',
  youtube: 'YouTube',
  pinterest: 'Pinterest',
  yelp: 'Yelp',
};

// Each network's hosts, the first its own; any subdomain of them matches.
const HOSTS: Record<SocialKind, readonly string[]> = {
  instagram: ['instagram.com'],
  facebook: ['facebook.com', 'fb.com'],
  tiktok: ['tiktok.com'],
  linkedin: ['linkedin.com'],
  x: ['x.com', 'twitter.com'],
  youtube: ['youtube.com', 'youtu.be'],
  pinterest: ['pinterest.com'],
  yelp: ['yelp.com'],
};

// Every network's hosts, for telling a profile link from a site of one's own.
export const SOCIAL_HOSTS: readonly string[] = Object.values(HOSTS).flat();

// The profile address a bare handle stands for.
const PROFILE: Record<SocialKind, (handle: string) => string> = {
  instagram: (h) => `https://www.instagram.com/${h}/`,
  facebook: (h) => `https://www.facebook.com/${h}`,
  tiktok: (h) => `https://www.tiktok.com/@${h}`,
  linkedin: (h) => `https://www.linkedin.com/company/${h}`,
  x: (h) => `https://x.com/${h}`,
  youtube: (h) => `https://www.youtube.com/@${h}`,
  pinterest: (h) => `https://www.pinterest.com/${h}/`,
  yelp: (h) => `https://www.yelp.com/biz/${h}`,
};

// Paths on the networks that are never a profile: share dialogs, posts, searches, legal pages.
const NON_PROFILE_PATHS =
  /^\/(sharer|share|dialog|plugins|tr|intent|home|login|signup|explore|hashtag|search|p|reel|reels|tv|stories|watch|embed|pin|status|policies|legal|privacy|help)(\/|\.php|\?|$)/i;

const WEB_SCHEME = /^https?:\/\//i;
// Text with a domain-like part followed by a path is an address, not a handle.
const DOMAIN_PATH = /\.[a-z]{2,}\//i;
const HANDLE = /^[A-Za-z0-9_.-]+$/;
const MOBILE_LABEL = /^(m|mobile|web)\./;

function isSocialKind(kind: string): kind is SocialKind {
  return (SOCIAL_KINDS as readonly string[]).includes(kind);
}

function onHost(host: string, hosts: readonly string[]): boolean {
  return hosts.some((h) => host === h || host.endsWith(`.${h}`));
}

// The canonical profile address of `value` on the network `kind`, or '' when it is none.
export function normalizeSocial(kind: string, value: unknown): string {
  if (typeof value !== 'string') return '';
  const text = value.trim().replace(/&amp;/gi, '&');
  if (!text) return '';
  if (!isSocialKind(kind)) return WEB_SCHEME.test(text) ? text : '';

  if (!WEB_SCHEME.test(text) && !DOMAIN_PATH.test(text)) {
    const handle = text.replace(/^@/, '').replace(/[/?#].*$/s, '');
    return HANDLE.test(handle) ? PROFILE[kind](handle) : '';
  }

  let url: URL;
  try {
    url = new URL(WEB_SCHEME.test(text) ? text : `https://${text}`);
  } catch {
    return '';
  }
  const host = url.hostname.toLowerCase();
  if (!onHost(host.replace(/^(www|m|mobile|web)\./, ''), HOSTS[kind])) return '';
  const path = url.pathname.replace(/\/+$/, '');
  const profilePhp = kind === 'facebook' && /^\/profile\.php$/i.test(path);
  if (!path || (!profilePhp && NON_PROFILE_PATHS.test(path))) return '';
  if (kind === 'yelp' && !/^\/biz\//i.test(path)) return '';
  return `https://${host.replace(MOBILE_LABEL, 'www.')}${path}${profilePhp ? url.search : ''}`;
}

// `existing` with each new profile added whose kind it lacks; a kind already there is kept.
export function mergeSocials(existing: Socials | null | undefined, incoming: Record<string, unknown> | null | undefined): Socials {
  const merged: Socials = { ...existing };
  for (const [kind, value] of Object.entries(incoming ?? {})) {
    if (merged[kind]) continue;
    const url = normalizeSocial(kind, value);
    if (url) merged[kind] = url;
  }
  return merged;
}

const escapeDots = (host: string) => host.replace(/\./g, '\\.');

// A link to any network's host (any subdomain), up to a quote, blank, angle bracket or closing
// parenthesis. The look-behind keeps "notinstagram.com" out.
const NETWORK_LINK = new RegExp(
  `(?<![a-z0-9.-])(?:https?:)?(?:\\/\\/)?(?:[a-z0-9-]+\\.)*(?:${Object.values(HOSTS).flat().map(escapeDots).join('|')})(?![a-z0-9-])[^"'\\s<>)]*`,
  'gi',
);

// The profiles a page links to: per network, the first link in page order that is a profile.
export function socialsFromHtml(html: string): Socials {
  const found: Socials = {};
  for (const [link] of html.matchAll(NETWORK_LINK)) {
    for (const kind of SOCIAL_KINDS) {
      if (found[kind]) continue;
      const url = normalizeSocial(kind, link);
      if (url) found[kind] = url;
    }
    if (SOCIAL_KINDS.every((kind) => found[kind])) break;
  }
  return found;
}
