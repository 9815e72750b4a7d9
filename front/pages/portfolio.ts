// The photographer's portfolio galleries as the settings keep them: his links, the index the
// gallery scan writes, and the names and labels pages and e-mails show for a link.

import type { Settings } from '../core/settings/settings';

export interface GalleryIndexEntry {
  url: string;
  label: string;
  title: string;
  fits: string;
  photos: number;
}

// A gallery URL as a readable name: its last path segment with "-" and "_" as blanks; the host
// when the path has none; a text that is no URL unchanged.
export function galleryName(url: string): string {
  let address: URL;
  try {
    address = new URL(url.trim());
  } catch {
    return url;
  }
  const last = address.pathname.split('/').filter(Boolean).at(-1);
  return last ? last.replace(/[-_]+/g, ' ').trim() : address.hostname;
}

// His gallery links (`styleUrls`), trimmed, blanks left out.
export const galleryLinks = (settings: Pick<Settings, 'styleUrls'>): string[] =>
  (settings.styleUrls ?? []).map((l) => (typeof l === 'string' ? l.trim() : '')).filter(Boolean);

// Links compare with exactly one trailing "/".
export const galleryKey = (link: string) => `${link.trim().replace(/\/+$/, '')}/`;

// The index the gallery scan wrote.
export const galleryIndex = (settings: Settings) => (settings.galleryIndex ?? []) as GalleryIndexEntry[];

// The phrase of a gallery's button: "See more of my ___ work".
export function galleryLabel(url: string, settings: Settings): string {
  const entry = galleryIndex(settings).find((e) => galleryKey(String(e.url ?? '')) === galleryKey(url));
  return entry?.label || galleryName(url).replace(/ and /g, ' & ');
}
