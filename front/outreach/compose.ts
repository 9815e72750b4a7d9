// Turns a drafted body into what smtp_send sends: a plain text that always ends with the postal
// footer and, when the settings ask for it, an HTML alternative in the shared e-mail document. Also
// the signature's cleaning and the logo's display size, which the document reads from a cache.

import createDOMPurify, { type DOMPurify } from 'dompurify';
import { escapeHtml } from '../core/lib/html';
import type { Settings } from '../core/settings/settings';
import { THEME_DEFAULTS, type Theme, safeCss, themeOf } from '../core/settings/theme';

// Where a pitch's body puts its link.
export const SNAPSHOT_TOKEN = '{{snapshot}}';

// A first pitch for the e-mail style preview and the design test e-mail.
export const SAMPLE_PITCH = `Hi Maya,

I came across Salt & Ember while looking for dinner spots nearby, and the wood-fired plates on your menu page made me stop scrolling.

A few of the photos on your site are darker and softer than the food deserves, and the dining room shots don't show how warm the room feels in person.

A small set of bright, consistent photos usually fixes that, and they work just as well on your delivery listings and Instagram.

I put together a short, free photo review: ${SNAPSHOT_TOKEN}

Would it be worth a quick chat next week?`;

interface LogoSize {
  width: number;
  height: number;
}

interface ComposedEmail {
  text: string;
  // null: the message goes out as plain text only.
  html: string | null;
}

// ---- the logo's display size ----

const LOGO_SIZES_KEY = 'emailLogoSizes';
const LOGO_HEIGHT = 40;
const LOGO_MAX_WIDTH = 220;
const LOGO_LOAD_LIMIT_MS = 10_000;

// One cache for the page, filled from local storage on first use. Sizes never expire: a new
// logo comes with a new address.
let logoSizes: Map<string, LogoSize> | null = null;

function isSize(v: unknown): v is LogoSize {
  if (typeof v !== 'object' || v === null) return false;
  const { width, height } = v as Record<string, unknown>;
  return typeof width === 'number' && typeof height === 'number' && width > 0 && height > 0;
}

function sizes(): Map<string, LogoSize> {
  if (logoSizes) return logoSizes;
  logoSizes = new Map();
  try {
    const stored: unknown = JSON.parse(localStorage.getItem(LOGO_SIZES_KEY) ?? '{}');
    if (typeof stored === 'object' && stored !== null) {
      for (const [url, size] of Object.entries(stored)) {
        if (isSize(size)) logoSizes.set(url, { width: size.width, height: size.height });
      }
    }
  } catch {
    // Unreadable or unavailable storage: the logos are measured again.
  }
  return logoSizes;
}

function storeSizes(): void {
  try {
    localStorage.setItem(LOGO_SIZES_KEY, JSON.stringify(Object.fromEntries(sizes())));
  } catch {
    // The sizes stay cached for this page.
  }
}

export function cachedLogoSize(url: string): LogoSize | null {
  return sizes().get(url) ?? null;
}

// The image's natural size, or null when it fails, times out or has no size.
function naturalSize(url: string): Promise<LogoSize | null> {
  return new Promise((resolve) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const done = (size: LogoSize | null) => {
      clearTimeout(timer);
      resolve(size && size.width > 0 && size.height > 0 ? size : null);
    };
    try {
      const img = new Image();
      timer = setTimeout(() => done(null), LOGO_LOAD_LIMIT_MS);
      img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight });
      img.onerror = () => done(null);
      img.src = url;
    } catch {
      done(null);
    }
  });
}

// 40 px high, unless that makes it wider than 220 px.
function displaySize(natural: LogoSize): LogoSize {
  const width = Math.max(1, Math.round((natural.width / natural.height) * LOGO_HEIGHT));
  if (width <= LOGO_MAX_WIDTH) return { width, height: LOGO_HEIGHT };
  return { width: LOGO_MAX_WIDTH, height: Math.max(1, Math.round((natural.height / natural.width) * LOGO_MAX_WIDTH)) };
}

// Run before composing: the document only shows a logo whose size is cached. Never rejects.
export async function measureLogo(url: string): Promise<LogoSize | null> {
  if (!url) return null;
  const known = cachedLogoSize(url);
  if (known) return known;
  const natural = await naturalSize(url);
  if (!natural) return null;
  const size = displaySize(natural);
  sizes().set(url, size);
  storeSizes();
  return size;
}

// ---- text and HTML ----

function breaksToHtml(escaped: string): string {
  return escaped.replace(/\r?\n/g, '<br>');
}

// An address as written in a sentence loses what ends the sentence: "(see https://x.com/a)." links
// "https://x.com/a". A closing bracket stays when the address opened one itself.
function withoutTrailing(escapedUrl: string): string {
  let url = escapedUrl;
  for (;;) {
    const quote = /(?:&quot;|&#39;)$/.exec(url);
    if (quote) url = url.slice(0, -quote[0].length);
    else if (/[.,;:!?]$/.test(url)) url = url.slice(0, -1);
    else if (url.endsWith(')') && (url.match(/\(/g) ?? []).length < (url.match(/\)/g) ?? []).length) url = url.slice(0, -1);
    else return url;
  }
}

// Paragraphs at blank lines, single line breaks kept, and web addresses made into links.
export function textToHtmlParagraphs(text: string, linkColor: string, gap = 16): string {
  const trimmed = text.trim();
  if (!trimmed) return '';
  const linkStyle = `color:${escapeHtml(linkColor)};word-break:break-all`;
  return trimmed
    .split(/(?:\r?\n){2,}/)
    .map((paragraph) => {
      // Linked after escaping, so an address's "&" is already "&amp;" in both href and text.
      const linked = escapeHtml(paragraph).replace(/https?:\/\/\S+/g, (found) => {
        const url = withoutTrailing(found);
        return `<a href="${url}" class="em-link" style="${linkStyle}">${url}</a>${found.slice(url.length)}`;
      });
      return `<p style="margin:0 0 ${gap}px">${breaksToHtml(linked)}</p>`;
    })
    .join('');
}

// A signature pasted from another mail program or a web page. Only plain formatting, links and
// web images survive; everything else is dropped before it can reach a recipient.
const SIGNATURE_TAGS = [
  'a', 'b', 'strong', 'i', 'em', 'u', 'br', 'p', 'div', 'span', 'font', 'img',
  'table', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'ul', 'ol', 'li',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
];
const SIGNATURE_ATTRS = [
  'href', 'src', 'alt', 'title', 'width', 'height', 'style', 'color', 'face', 'size',
  'align', 'valign', 'border', 'cellpadding', 'cellspacing', 'bgcolor', 'colspan', 'rowspan', 'dir',
];
const LINK_SCHEMES = /^(?:https?|mailto):/i;
const IMAGE_SCHEMES = /^https?:/i;

let purifier: DOMPurify | null = null;

function signaturePurifier(): DOMPurify {
  if (purifier) return purifier;
  const p = typeof window === 'undefined' ? null : createDOMPurify(window);
  // Without a DOM the library hands the HTML back untouched: refuse rather than send it on.
  if (!p?.isSupported) throw new Error('Cleaning a signature needs a page to parse it in.');
  // A link elsewhere than the web or an address stays, leading nowhere.
  p.addHook('uponSanitizeAttribute', (_node, attr) => {
    if (attr.attrName === 'href' && !LINK_SCHEMES.test(attr.attrValue)) attr.attrValue = '#';
    if (attr.attrName === 'src' && !IMAGE_SCHEMES.test(attr.attrValue)) attr.keepAttr = false;
  });
  // An image left without a web address would show as a broken box.
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'IMG' && !node.hasAttribute('src')) node.remove();
  });
  purifier = p;
  return p;
}

export function sanitizeSignatureHtml(html: string): string {
  // Addresses are judged by the hooks above; the library's own URI check stays as a second guard.
  return signaturePurifier().sanitize(html, { ALLOWED_TAGS: SIGNATURE_TAGS, ALLOWED_ATTR: SIGNATURE_ATTRS });
}

const ENTITIES: Readonly<Record<string, string>> = { nbsp: ' ', amp: '&', lt: '<', gt: '>' };

// The plain-text copy of an HTML signature: lines where the blocks end, links as "text (URL)".
export function htmlToText(html: string): string {
  return (
    html
      .replace(/<style\b[\s\S]*?<\/style\s*>/gi, '')
      .replace(/<br\b[^>]*>|<\/(?:p|div|tr|li|h[1-6])\s*>/gi, '\n')
      .replace(
        /<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))[^>]*>([\s\S]*?)<\/a\s*>/gi,
        (_all, dq?: string, sq?: string, bare?: string, inner = '') => {
          const url = dq ?? sq ?? bare ?? '';
          const text = inner.replace(/<[^>]*>/g, '').trim();
          if (!text) return url;
          return url.includes(text) || /^mailto:/i.test(url) ? text : `${text} (${url})`;
        },
      )
      .replace(/<[^>]*>/g, '')
      // One pass, so "&amp;lt;" stays the text "&lt;".
      .replace(/&(nbsp|amp|lt|gt);/g, (_all, name: string) => ENTITIES[name] ?? '')
      .replace(/[ \t]+\n/g, '\n')
      .replace(/\n{3,}/g, '\n\n')
      .trim()
  );
}

export function unsubscribeFooter(s: Pick<Settings, 'fromName' | 'postalAddress'>): string {
  return [
    '—',
    `${s.fromName || 'Your name'} · ${s.postalAddress || 'Your postal address'}`,
    'Not interested? Reply "unsubscribe" and you won\'t hear from me again.',
  ].join('\n');
}

// ---- the e-mail document ----

// "letter" for pitches; "card" for client e-mail, the digest and the design preview.
type EmailLook = 'letter' | 'card';

interface EmailDocumentOptions {
  look: EmailLook;
  bodyHtml: string;
  logoUrl?: string | null;
  logoAlt?: string;
  // As themeOf gives it.
  theme?: Theme;
  signatureHtml?: string;
  footHtml?: string;
  // The colour the body's links were given inline (their class is em-link).
  linkColor?: string;
}

// The relative luminance of "#rgb" or "#rrggbb", else null.
function luminance(colour: string): number | null {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour.trim())?.[1];
  if (!hex) return null;
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join('') : hex;
  const [r, g, b] = [0, 2, 4].map((i) => {
    const c = Number.parseInt(full.slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

// Whether a link in `link` is hard to read on `background` (under 3:1).
function faintOn(link: string, background: string): boolean {
  const a = luminance(link);
  const b = luminance(background);
  if (a === null || b === null) return false;
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) < 3;
}

// A letter looks like a personal message whatever the theme: it takes only the type and ink.
const LETTER_TOKENS = ['emailFont', 'emailFontSize', 'emailLineHeight', 'emailInk', 'emailInkDark'] as const;

const SYSTEM_FONTS = "-apple-system,BlinkMacSystemFont,'Segoe UI','Helvetica Neue',Helvetica,Arial,sans-serif";

const LAYOUT_TABLE = 'role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0"';

type EmailTokens = {
  [K in keyof typeof THEME_DEFAULTS as K extends `email${string}` ? K : never]: (typeof THEME_DEFAULTS)[K];
};

// Each token from the theme when it has a usable value, else its default. Texts are escaped so that
// even a theme that did not pass through themeOf cannot leave an attribute.
function emailTokens(theme: Theme): EmailTokens {
  const out: Record<string, string | number> = {};
  for (const [key, fallback] of Object.entries(THEME_DEFAULTS)) {
    if (!key.startsWith('email')) continue;
    const v = theme[key as keyof Theme];
    if (typeof fallback === 'number') out[key] = typeof v === 'number' && Number.isFinite(v) ? v : fallback;
    else out[key] = escapeHtml(typeof v === 'string' && v !== '' ? v : fallback);
  }
  return out as EmailTokens;
}

function logoHtml(url: string, alt: string, logoHeight: number | null): string {
  const cached = cachedLogoSize(url);
  if (!cached) return '';
  let { width, height } = cached;
  if (logoHeight !== null) {
    width = Math.round((cached.width / cached.height) * logoHeight);
    height = logoHeight;
  }
  const style = `display:block;width:${width}px;height:${height}px;max-width:${width}px;border:0;outline:none;text-decoration:none;margin:0 0 24px`;
  return `<img src="${escapeHtml(url)}" alt="${escapeHtml(alt)}" width="${width}" height="${height}" style="${style}">`;
}

export function emailDocument({
  look,
  bodyHtml,
  logoUrl = null,
  logoAlt = '',
  theme = {},
  signatureHtml = '',
  footHtml = '',
  linkColor = '',
}: EmailDocumentOptions): string {
  const card = look === 'card';
  const own: Theme = card ? theme : Object.fromEntries(LETTER_TOKENS.map((k) => [k, theme[k]]));
  const t = emailTokens(own);

  // The name goes in single quotes: its own quotes, escaped with the token, are dropped.
  const font = t.emailFont ? `'${t.emailFont.replace(/&quot;|&#39;/g, '')}',${SYSTEM_FONTS}` : SYSTEM_FONTS;
  const bg = card ? t.emailBg : '#ffffff';
  const bgDark = card ? t.emailBgDark : '#1c1c1e';
  const outerPad = card ? '28px 12px' : '0';
  const pad = card ? `${t.emailPadY}px ${t.emailPadX}px` : '28px';
  const cardStyle = card
    ? `;background:${t.emailCard};border:1px solid ${t.emailBorder};border-radius:${t.emailRadius}px`
    : '';
  // A card rescales the logo only to a height its theme sets: the default would undo the
  // width limit of a wide logo.
  const themeLogoHeight = card ? theme.emailLogoHeight : undefined;
  const logoHeight = typeof themeLogoHeight === 'number' && themeLogoHeight > 0 ? Math.round(themeLogoHeight) : null;

  const logo = logoUrl ? logoHtml(logoUrl, logoAlt, logoHeight) : '';
  const signature = signatureHtml ? `<div class="em-ink" style="margin-top:8px">${signatureHtml}</div>` : '';
  const foot = footHtml
    ? `<div class="em-muted" style="margin-top:28px;font-size:${t.emailFineSize}px;line-height:1.5;color:${t.emailMuted}">${footHtml}</div>`
    : '';

  const css = [
    ':root{color-scheme:light dark;supported-color-schemes:light dark}',
    'body{margin:0;padding:0;width:100%;-webkit-text-size-adjust:100%;-ms-text-size-adjust:100%}',
    'img{-ms-interpolation-mode:bicubic}',
    '@media (prefers-color-scheme:dark){',
    `.em-bg{background:${bgDark}!important}`,
    `.em-card{background:${t.emailCardDark}!important;border-color:${t.emailBorderDark}!important}`,
    `.em-ink,.em-ink p,.em-ink td{color:${t.emailInkDark}!important}`,
    `.em-muted{color:${t.emailMutedDark}!important}`,
    // The brand's link colour stays in the dark, unless the dark card would swallow it (the
    // black-and-white look's black links on its black card).
    `.em-ink a${faintOn(linkColor, card ? t.emailCardDark : bgDark) ? '' : ':not(.em-link)'}{color:${t.emailLinkDark}!important}`,
    '}',
    // Inline padding only yields to !important.
    '@media only screen and (max-width:620px){',
    `.em-outer{padding:${card ? '12px 8px' : '0'}!important}`,
    `.em-pad{padding:${card ? '26px 22px' : '22px 20px'}!important}`,
    '}',
  ].join('\n');

  return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="color-scheme" content="light dark">
<meta name="supported-color-schemes" content="light dark">
<style>
${safeCss(css)}
</style>
</head>
<body class="em-bg" style="margin:0;padding:0;background:${bg}">
<table ${LAYOUT_TABLE} class="em-bg" style="background:${bg}"><tr><td align="center" class="em-outer" style="padding:${outerPad}">
<table ${LAYOUT_TABLE} class="em-card" style="width:100%;max-width:${t.emailWidth}px${cardStyle}"><tr><td class="em-pad em-ink" style="padding:${pad};font-family:${font};font-size:${t.emailFontSize}px;line-height:${t.emailLineHeight};color:${t.emailInk};text-align:left">
${logo}${bodyHtml}${signature}${foot}
</td></tr></table>
</td></tr></table>
</body>
</html>`;
}

// ---- composition ----

type ComposeSettings = Pick<
  Settings,
  'signature' | 'signatureHtml' | 'emailStyle' | 'brandColor' | 'logoUrl' | 'fromName' | 'postalAddress' | 'theme'
>;

interface ComposeOptions {
  // Text only, whatever the style (a first pitch while plainFirstPitch is on).
  plain?: boolean;
}

interface Signature {
  // The cleaned HTML signature, or empty when there is none.
  html: string;
  // Its plain copy, else the plain signature; empty for none.
  text: string;
  // What the document shows: the HTML signature, else the plain one as HTML, else empty.
  block: string;
}

function signatureOf(s: Pick<Settings, 'signature' | 'signatureHtml'>): Signature {
  const raw = s.signatureHtml.trim();
  const html = raw ? sanitizeSignatureHtml(raw).trim() : '';
  const plain = s.signature.trim();
  return { html, text: html ? htmlToText(html) : plain, block: html || breaksToHtml(escapeHtml(plain)) };
}

export function composeEmail(
  body: string,
  linkUrl: string,
  s: ComposeSettings,
  token = SNAPSHOT_TOKEN,
  { plain = false }: ComposeOptions = {},
): ComposedEmail {
  // split/join: a replacement string would read "$&" in the link as a pattern.
  const filled = token ? body.split(token).join(linkUrl) : body;
  const signature = signatureOf(s);
  const footer = unsubscribeFooter(s);
  const text = `${filled}${signature.text ? `\n\n${signature.text}` : ''}\n\n${footer}`;

  const branded = s.emailStyle === 'branded';
  if (plain || (!branded && !signature.html)) return { text, html: null };

  const linkColor = branded ? s.brandColor || '#1a1a1a' : '#1a5fb4';
  const html = emailDocument({
    look: 'letter',
    linkColor,
    bodyHtml: textToHtmlParagraphs(filled, linkColor, 16),
    logoUrl: branded ? s.logoUrl : null,
    logoAlt: s.fromName,
    theme: themeOf(s),
    signatureHtml: signature.block,
    footHtml: breaksToHtml(escapeHtml(footer)),
  });
  return { text, html };
}

type ClientComposeSettings = Pick<
  Settings,
  'signature' | 'signatureHtml' | 'brandColor' | 'logoUrl' | 'businessName' | 'fromName' | 'theme'
>;

// Mail to a client: always the card, with the studio's logo and colour whatever the pitch style,
// and no unsubscribe footer, since clients asked for it.
export function composeClientEmail(body: string, s: ClientComposeSettings): { text: string; html: string } {
  const signature = signatureOf(s);
  const text = `${body.trim()}${signature.text ? `\n\n${signature.text}` : ''}`;
  const theme = themeOf(s);
  const linkColor = s.brandColor || '#1a5fb4';
  const html = emailDocument({
    look: 'card',
    linkColor,
    bodyHtml: textToHtmlParagraphs(body, linkColor, theme.emailParaGap ?? THEME_DEFAULTS.emailParaGap),
    logoUrl: s.logoUrl,
    logoAlt: s.businessName || s.fromName,
    theme,
    signatureHtml: signature.block,
  });
  return { text, html };
}
