// Event listing platforms and social hosts: a page there belongs to the platform, so it is never
// an organiser's own site, and a page of earlier photos there is not reviewed.

// Matches the host itself or any subdomain of it.
function hostPattern(...hosts: string[]): RegExp {
  const names = hosts.map((h) => h.replace(/\./g, '\\.')).join('|');
  return new RegExp(`(^|\\.)(${names})$`, 'i');
}

// A brand with country sites (eventbrite.co.uk, ticketmaster.ca, …), and any other hosts of it.
function brandPattern(brand: string, ...hosts: string[]): RegExp {
  const others = hosts.map((h) => `|${h.replace(/\./g, '\\.')}`).join('');
  return new RegExp(`(^|\\.)(${brand}\\.(com|[a-z]{2})(\\.[a-z]{2})?${others})$`, 'i');
}

// One pattern per listing platform, then one per kind of page that hosts others' profiles.
export const PLATFORM_HOSTS: readonly RegExp[] = [
  brandPattern('eventbrite'),
  hostPattern('facebook.com', 'fb.com', 'fb.me'),
  hostPattern('allevents.in'),
  hostPattern('meetup.com'),
  hostPattern('lu.ma', 'luma.com'),
  hostPattern('partiful.com'),
  brandPattern('ticketmaster'),
  hostPattern('seatgeek.com'),
  hostPattern('axs.com'),
  hostPattern('tixr.com'),
  hostPattern('seetickets.us', 'seetickets.com'),
  hostPattern('etix.com'),
  hostPattern('posh.vip'),
  hostPattern('ra.co', 'residentadvisor.net'),
  hostPattern('dice.fm'),
  hostPattern('shotgun.live'),
  hostPattern('19hz.info'),
  hostPattern('edmtrain.com'),
  hostPattern('bandsintown.com'),
  hostPattern('songkick.com'),
  hostPattern('runsignup.com'),
  hostPattern('ultrasignup.com'),
  hostPattern('raceentry.com'),
  hostPattern('bikereg.com'),
  hostPattern('fancons.com'),
  hostPattern('animecons.com'),
  hostPattern('givesmart.com', 'onecause.com'),
  hostPattern('10times.com'),
  // Social networks.
  hostPattern(
    'instagram.com',
    'tiktok.com',
    'x.com',
    'twitter.com',
    'linkedin.com',
    'youtube.com',
    'youtu.be',
    'threads.net',
    'pinterest.com',
    'snapchat.com',
  ),
  // Link-in-bio pages.
  hostPattern('linktr.ee', 'beacons.ai', 'lnk.bio', 'linkin.bio', 'campsite.bio', 'hoo.be', 'bio.site', 'carrd.co'),
  hostPattern('universe.com'),
  hostPattern('livenation.com'),
  // Google, its business pages and its short links.
  brandPattern('google', 'g.page', 'goo.gl'),
  hostPattern('yelp.com'),
];

const SCHEME = /^[a-z][a-z0-9+.-]*:(?!\d)/i;

// The text (trimmed) when it is an http(s) address with a host, https:// put in front when it has
// no scheme and `addScheme` is on; '' for anything else (mailto:, javascript:, a host without a
// dot such as "none").
export function webAddress(url: string | null | undefined, addScheme = true): string {
  return parseWeb(url, addScheme)?.text ?? '';
}

function parseWeb(url: string | null | undefined, addScheme: boolean): { text: string; host: string } | null {
  let text = (url ?? '').trim();
  if (!text) return null;
  if (!SCHEME.test(text)) {
    if (!addScheme) return null;
    text = `https://${text}`;
  }
  try {
    const parsed = new URL(text);
    const web = parsed.protocol === 'http:' || parsed.protocol === 'https:';
    return web && parsed.hostname.includes('.') ? { text, host: parsed.hostname.toLowerCase() } : null;
  } catch {
    return null;
  }
}

// Whether the address (or bare host) is on a listing platform or social host.
export function onPlatformHost(url: string | null | undefined): boolean {
  const host = parseWeb(url, true)?.host.replace(/\.$/, '');
  return !!host && PLATFORM_HOSTS.some((p) => p.test(host));
}

// The address when it can be an organiser's own site, else ''.
export function ownSiteOrNothing(url: string | null | undefined): string {
  const text = (url ?? '').trim();
  return parseWeb(text, true) && !onPlatformHost(text) ? text : '';
}
