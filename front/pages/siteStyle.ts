// "Design with AI": reads the photographer's own web site (its home page and main style sheets),
// boils the CSS down to the rules that carry its look and asks the AI for a theme in the shared
// page theme's tokens. The answer is only a suggestion; the Theme screen previews it.
//
// Every address here comes from an outside page, so every request is public-only (each redirect
// hop too) and capped; font sheets are only named to the AI, never fetched.

import { Parser } from 'htmlparser2';
import { fetch, timedOutOrCancelled } from '../../framework/js/http';
import { tookTooLong } from '../core/lib/async';
import { callClaude, extractJson } from '../core/ai/claude';
import { errorText } from '../core/lib/errors';
import { fence, fenceRule } from '../core/ai/fence';
import type { Settings } from '../core/settings/settings';
import { THEME_DEFAULTS, type Theme, type ThemeToken, isHexColour, themeOf } from '../core/settings/theme';
import { charsText, recordOf, trimmedText } from '../core/lib/values';
import { SAFARI_AGENT, decodeBody } from '../leads/shared/webPage';

export const NOT_AN_ADDRESS_TEXT = "That doesn't look like a web address.";
export const NO_STYLES_TEXT = "Couldn't read any styles from that site.";

export interface SiteTheme {
  theme: Theme;
  accent: string;
  fontFamily: string;
  fontCss: string;
  logoUrl: string;
  notes: string;
  costUsd: number;
}

// What the AI is shown of a site.
export interface SiteStyle {
  // The address read, made absolute.
  pageUrl: string;
  digest: string;
  // Web-font sheets the page links, absolute, each once.
  fontSheets: string[];
  logoUrl: string;
}

// A longer page or sheet is cut at the cap rather than refused: a page's head (its links and
// inline styles) comes first and a cut sheet only loses its last, unclosed rule, while a bundled
// sheet past a megabyte still carries the site's own rules in its first one.
export const PAGE_MAX_BYTES = 2 * 1024 * 1024;
export const SHEET_MAX_BYTES = 1024 * 1024;
const CONNECT_MS = 15_000;
// The bridge answers once the body is in, so this limit covers reading it too.
const LIMIT_MS = 25_000;
const MAX_SHEETS = 10;
export const DIGEST_MAX_CHARS = 45_000;
const MAX_BUTTON_RULES = 40;
const AI_MAX_TOKENS = 3000;

// Free CSS could carry anything into every published page; the screen edits those by hand only.
const FREE_CSS_TOKENS: readonly ThemeToken[] = ['btnCss', 'ctaCss', 'pageCss'];

// ---- addresses ----

// The address typed, read over https when it names no scheme; null when it isn't a web address.
function absoluteAddress(typed: string): URL | null {
  const text = typed.trim();
  if (!text) return null;
  let url: URL;
  try {
    url = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `https://${text}`);
  } catch {
    return null;
  }
  // "mailto:a@b.co" read as https would name user "mailto" on host b.co.
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || !url.hostname || url.username || url.password) return null;
  return url;
}

function resolve(href: string, base: string): string {
  try {
    const url = new URL(href.trim(), base);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : '';
  } catch {
    return '';
  }
}

// The origin of the studio's site, else of the Snapshot site, else empty.
export function siteOrigin(s: Pick<Settings, 'studioBaseUrl' | 'snapshotBaseUrl'>): string {
  for (const base of [s.studioBaseUrl, s.snapshotBaseUrl]) {
    if (typeof base !== 'string' || !base.trim()) continue;
    try {
      const url = new URL(base.trim());
      if (url.protocol === 'https:' || url.protocol === 'http:') return url.origin;
    } catch {
      // The next one.
    }
  }
  return '';
}

// ---- fetching ----

async function fetchSite(address: string, maxBytes: number, accept: string): Promise<{ text: string; url: string }> {
  let res: Response;
  try {
    res = await fetch(address, {
      headers: { 'User-Agent': SAFARI_AGENT, Accept: accept },
      connectTimeout: CONNECT_MS,
      timeout: LIMIT_MS,
      maxBytes,
      truncate: true,
      publicOnly: true,
    });
  } catch (e) {
    if (timedOutOrCancelled(e)) throw tookTooLong(LIMIT_MS);
    throw e instanceof Error ? e : new Error(errorText(e));
  }
  if (!res.ok) throw new Error(`${address} answered ${res.status}.`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  return { text: decodeBody(bytes, res.headers.get('content-type')), url: res.url || address };
}

// ---- the page ----

interface PageLinks {
  // Text of every inline style element, in page order.
  inline: string[];
  // Style sheet addresses, absolute, each once, in page order.
  sheets: string[];
  logoUrl: string;
}

function includesLogo(value: string | undefined): boolean {
  return value !== undefined && value.toLowerCase().includes('logo');
}

// An image's address; lazy loaders put a placeholder in src and the real one in a data attribute.
function imageSource(attribs: Record<string, string>): string {
  const src = attribs.src?.trim() ?? '';
  if (src && !src.startsWith('data:')) return src;
  return (attribs['data-src'] ?? attribs['data-lazy-src'] ?? '').trim();
}

// Reads the page as data with the parser's events: no document is built, nothing runs.
export function readPageLinks(html: string, pageUrl: string): PageLinks {
  const inline: string[] = [];
  const sheets = new Set<string>();
  let byName = '';
  let bySource = '';
  let style: string[] | null = null;
  const parser = new Parser(
    {
      onopentag(name, attribs) {
        if (name === 'style') {
          style = [];
        } else if (name === 'link') {
          const rel = (attribs.rel ?? '').toLowerCase().split(/\s+/);
          const href = attribs.href ? resolve(attribs.href, pageUrl) : '';
          if (rel.includes('stylesheet') && href) sheets.add(href);
        } else if (name === 'img' && !byName) {
          const src = resolve(imageSource(attribs), pageUrl);
          if (!src) return;
          if (includesLogo(attribs.class) || includesLogo(attribs.id) || includesLogo(attribs.alt)) byName = src;
          else if (!bySource && includesLogo(imageSource(attribs))) bySource = src;
        }
      },
      ontext(text) {
        style?.push(text);
      },
      onclosetag(name) {
        if (name === 'style' && style) {
          inline.push(style.join(''));
          style = null;
        }
      },
    },
    { decodeEntities: true, lowerCaseTags: true, lowerCaseAttributeNames: true },
  );
  parser.write(html);
  parser.end();
  return { inline, sheets: [...sheets], logoUrl: byName || bySource };
}

// ---- which sheets ----

const FONT_HOSTS = new Set([
  'fonts.googleapis.com',
  'fonts.gstatic.com',
  'use.typekit.net',
  'p.typekit.net',
  'use.typekit.com',
  'fonts.bunny.net',
]);
// Sheets that never carry a site's look: icon fonts, WordPress's own admin and block styles, resets.
const NOT_A_LOOK = /icons?|fontawesome|dashicons|admin-bar|block-library|wp-emoji|reset\.css/i;

interface SheetPath {
  host: string;
  folders: string[];
  file: string;
}

function sheetPath(address: string): SheetPath {
  const url = new URL(address);
  const parts = url.pathname.toLowerCase().split('/');
  const file = parts.pop() ?? '';
  return { host: url.hostname.toLowerCase(), folders: parts.filter(Boolean), file };
}

export function isFontSheet(address: string): boolean {
  const { host, folders } = sheetPath(address);
  return FONT_HOSTS.has(host) || folders.includes('google-fonts');
}

// A sheet of the site's own WordPress theme: any theme but the bare Elementor host theme.
function ownTheme({ folders }: SheetPath): boolean {
  return folders.some((f, k) => f === 'themes' && k + 1 < folders.length && folders[k + 1] !== 'hello-elementor');
}

// Whether `names` appear among the folders in this order.
function inOrder(folders: readonly string[], names: readonly string[]): boolean {
  let k = 0;
  for (const f of folders) if (f === names[k]) k++;
  return k === names.length;
}

// 2: Elementor's per-page and custom sheets, the site theme's own; 1: other theme sheets and
// anything outside WordPress's folders; 0: plugins and WordPress itself.
export function sheetRank(address: string): number {
  const path = sheetPath(address);
  const elementor = inOrder(path.folders, ['uploads', 'elementor', 'css']) && /^(?:post|custom)-/.test(path.file);
  if (elementor || ownTheme(path)) return 2;
  const wordpress = path.folders.includes('wp-content') || path.folders.includes('wp-includes');
  return path.folders.includes('themes') || !wordpress ? 1 : 0;
}

// The sheets worth fetching, best first (page order among equals).
export function sheetsToFetch(sheets: readonly string[]): string[] {
  return sheets
    .filter((s) => !isFontSheet(s) && !NOT_A_LOOK.test(s))
    .map((s) => ({ s, rank: sheetRank(s) }))
    .filter((r) => r.rank > 0)
    .sort((a, b) => b.rank - a.rank)
    .slice(0, MAX_SHEETS)
    .map((r) => r.s);
}

// ---- the digest ----

const PRESET = '--wp--preset--';
const STAR = 0x2a;
const BACKSLASH = 0x5c;
const NEWLINE = 0x0a;
const OPEN = 0x7b;
const CLOSE = 0x7d;
const SEMICOLON = 0x3b;
const SLASH = 0x2f;
const QUOTE = 0x22;

// The scans below jump from one character of interest to the next with these (single character
// classes: each finds its next match in one pass, never backtracking), so the engine's own search
// does the walking; a sheet can be a megabyte and is read while the page waits.
const MARKS = /[{};/"']/g;
const IN_DOUBLE = /["\\\n]/g;
const IN_SINGLE = /['\\\n]/g;

const isBlank = (c: number) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d || c === 0x0c;

// The index of the next match of `marks` from `from`, or -1.
function nextMark(marks: RegExp, css: string, from: number): number {
  marks.lastIndex = from;
  return marks.test(css) ? marks.lastIndex - 1 : -1;
}

// The index after the string that opens at `i`; an unescaped newline ends a string in CSS.
function stringEnd(css: string, i: number): number {
  const marks = css.charCodeAt(i) === QUOTE ? IN_DOUBLE : IN_SINGLE;
  for (let j = i + 1; ; ) {
    const at = nextMark(marks, css, j);
    if (at < 0) return css.length;
    const c = css.charCodeAt(at);
    if (c === BACKSLASH) j = at + 2;
    else return c === NEWLINE ? at : at + 1;
  }
}

// The index after the comment that opens at `i`.
function commentEnd(css: string, i: number): number {
  const end = css.indexOf('*/', i + 2);
  return end < 0 ? css.length : end + 2;
}

// The index after a declaration's ";", or of the brace that ends it.
function declarationEnd(css: string, i: number): number {
  for (let j = i; ; ) {
    const at = nextMark(MARKS, css, j);
    if (at < 0) return css.length;
    const c = css.charCodeAt(at);
    if (c === SEMICOLON) return at + 1;
    if (c === OPEN || c === CLOSE) return at;
    if (c === SLASH) j = css.charCodeAt(at + 1) === STAR ? commentEnd(css, at) : at + 1;
    else j = stringEnd(css, at);
  }
}

// Each flat rule of a sheet (the text before a brace and inside it, with no brace nested), without
// comments and WordPress's preset variables. One pass that never looks back: an outside sheet may
// be written to make a backtracking pattern take minutes.
function eachFlatRule(css: string, take: (selector: string, body: string) => void): void {
  // The text since the last brace (or, between rules, the last ";") is `kept` followed by
  // css[from, …): pieces are joined only where a comment or preset was cut out.
  let kept = '';
  let from = 0;
  const text = (to: number) => (kept ? kept + css.slice(from, to) : css.slice(from, to));
  let inBody = false;
  let selector = '';
  // Inside a body: where the last declaration ended, as an index into text().
  let declared = 0;
  // At the start of a declaration: WordPress's presets are left out whole.
  const skipPresets = (i: number): number => {
    for (let j = i; j < css.length; ) {
      const c = css.charCodeAt(j);
      if (isBlank(c)) j++;
      else if (c === SLASH && css.charCodeAt(j + 1) === STAR) {
        kept = text(j);
        j = from = commentEnd(css, j);
      } else if (css.startsWith(PRESET, j)) {
        kept = text(j);
        j = from = declarationEnd(css, j);
      } else {
        return j;
      }
    }
    return css.length;
  };
  for (let i = 0; ; ) {
    const at = nextMark(MARKS, css, i);
    if (at < 0) return;
    const c = css.charCodeAt(at);
    if (c === SLASH) {
      if (css.charCodeAt(at + 1) === STAR) {
        kept = text(at);
        i = from = commentEnd(css, at);
      } else {
        i = at + 1;
      }
    } else if (c === OPEN) {
      // A brace inside a body: what came before was a block's prelude (@media …), and this rule's
      // selector is what follows that block's last ";".
      selector = inBody ? text(at).slice(declared) : text(at);
      inBody = true;
      kept = '';
      declared = 0;
      i = from = at + 1;
      i = skipPresets(i);
    } else if (c === CLOSE) {
      if (inBody) take(selector, text(at));
      inBody = false;
      kept = '';
      i = from = at + 1;
    } else if (c === SEMICOLON) {
      i = at + 1;
      if (inBody) {
        declared = kept.length + (i - from);
        i = skipPresets(i);
      } else {
        // Between rules a ";" ends an @import or @charset.
        kept = '';
        from = i;
      }
    } else {
      i = stringEnd(css, at);
    }
  }
}

const squeeze = (s: string) => s.replace(/\s+/g, ' ').trim();

// Declarations as [name, value], the name in lower case.
function declarations(body: string): [string, string][] {
  const out: [string, string][] = [];
  for (const d of body.split(';')) {
    const colon = d.indexOf(':');
    if (colon > 0) out.push([d.slice(0, colon).trim().toLowerCase(), d.slice(colon + 1).trim()]);
  }
  return out;
}

const TOKEN_PROPERTIES = ['--e-global', '--color', '--font', '--brand', '--primary', '--accent'];

// Whether the body declares a custom property named like a design token.
function declaresToken(body: string): boolean {
  return declarations(body).some(([name]) => TOKEN_PROPERTIES.some((p) => name.startsWith(p)));
}

// A base element named at the selector's start or after a blank, "," or ">", and not as the start
// of a longer name. Literal alternatives: no backtracking beyond the longest of them.
const BASE_ELEMENT =
  /(?:^|[\s,>])(?:body|h[1-6]|a|p|button|input|textarea|select|\.btn|\.button|\.elementor-button|\.wp-element-button)(?![a-z0-9_\-\u0080-\uffff])/i;
// Rules of single Elementor widgets, WooCommerce product cards and block layouts: not the site's base.
const NOT_BASE = ['elementor-element-', 'wpc-', 'is-layout'];
const BTN_WORD = /\bbtn\b/;

// A sheet's rules that carry a look, by group, each once, in the sheet's order.
interface SheetRules {
  fonts: string[];
  tokens: string[];
  base: string[];
  own: string[];
  buttons: string[];
}

function sheetRules(sheet: { text: string; own: boolean }): SheetRules {
  const found: SheetRules = { fonts: [], tokens: [], base: [], own: [], buttons: [] };
  const seen = new Set<string>();
  eachFlatRule(sheet.text, (rawSelector, rawBody) => {
    // Judged on the text as written (class names are case-sensitive; element names and the
    // at-rules below are not); only a rule that is kept is tidied, and most of a big sheet is not.
    const key = rawSelector.trim();
    if (!key) return;
    const at = key.charCodeAt(0) === 0x40 ? key.toLowerCase() : '';
    if (at.startsWith('@media')) return;
    if (at === '@font-face') {
      const family = declarations(rawBody).find(([name]) => name === 'font-family')?.[1].replace(/["']/g, '').trim();
      if (family && !found.fonts.includes(family)) found.fonts.push(family);
      return;
    }
    const root = key.length <= 5 ? key.toLowerCase() : '';
    let group: string[] | null = null;
    if (
      key.includes('elementor-kit-') ||
      root === ':root' ||
      root === 'html' ||
      (rawBody.includes('--') && !key.includes('elementor-element-') && declaresToken(rawBody))
    ) {
      group = found.tokens;
    } else if (!NOT_BASE.some((n) => key.includes(n)) && BASE_ELEMENT.test(key)) {
      group = found.base;
    } else if (sheet.own) {
      group = found.own;
    } else if (key.includes('button') || BTN_WORD.test(key)) {
      group = found.buttons;
    }
    if (!group) return;
    const body = squeeze(rawBody);
    const rule = `${squeeze(rawSelector)}{${body}}`;
    if (body && !seen.has(rule)) {
      seen.add(rule);
      group.push(rule);
    }
  });
  return found;
}

// The sheets' rules, one a line, cut at DIGEST_MAX_CHARS: the font families first, then design
// tokens, base elements, the site theme's own rules and at most MAX_BUTTON_RULES button rules, each
// rule once, in the group of its first sheet.
function joinDigest(sheets: readonly SheetRules[]): string {
  const fonts = new Set(sheets.flatMap((s) => s.fonts));
  const seen = new Set<string>();
  const lines: string[] = [];
  if (fonts.size > 0) lines.push(`/* fonts the site loads: ${[...fonts].join(', ')} */`);
  const groups: Record<'tokens' | 'base' | 'own' | 'buttons', string[]> = { tokens: [], base: [], own: [], buttons: [] };
  for (const sheet of sheets) {
    for (const name of ['tokens', 'base', 'own', 'buttons'] as const) {
      for (const rule of sheet[name]) {
        if (seen.has(rule) || (name === 'buttons' && groups.buttons.length >= MAX_BUTTON_RULES)) continue;
        seen.add(rule);
        groups[name].push(rule);
      }
    }
  }
  lines.push(...groups.tokens, ...groups.base, ...groups.own, ...groups.buttons);
  return charsText(lines.join('\n'), DIGEST_MAX_CHARS);
}

// The rules of the sheets that carry a site's look, grouped so that the ones that say most come
// first: design tokens, base elements, the site theme's own rules, buttons. Font faces contribute
// only their family names.
export function cssDigest(sheets: readonly { text: string; own: boolean }[]): string {
  return joinDigest(sheets.map(sheetRules));
}

// ---- reading a site ----

// The page, its font sheets, logo and the digest of its styles; AI aside.
export async function readSiteStyle(address: string): Promise<SiteStyle> {
  const url = absoluteAddress(address);
  if (!url) throw new Error(NOT_AN_ADDRESS_TEXT);
  const pageUrl = url.href;
  const page = await fetchSite(pageUrl, PAGE_MAX_BYTES, 'text/html,application/xhtml+xml,*/*;q=0.8');
  const links = readPageLinks(page.text, page.url);
  const fontSheets = links.sheets.filter(isFontSheet);
  // Each sheet is read as it arrives, while the others are still on their way.
  const fetched = Promise.all(
    sheetsToFetch(links.sheets).map(async (sheet) => {
      const text = await fetchSite(sheet, SHEET_MAX_BYTES, 'text/css,*/*;q=0.1').then(
        (r) => r.text,
        () => '',
      );
      return sheetRules({ text, own: ownTheme(sheetPath(sheet)) });
    }),
  );
  const inline = links.inline.map((text) => sheetRules({ text, own: false }));
  const digest = joinDigest([...inline, ...(await fetched)]);
  if (!digest) throw new Error(NO_STYLES_TEXT);
  return { pageUrl, digest, fontSheets, logoUrl: links.logoUrl };
}

const THEME_KEYS = Object.keys(THEME_DEFAULTS).filter((k) => !FREE_CSS_TOKENS.includes(k as ThemeToken));

// The site's style sheets and font links are read from the web.
const CSS_FENCE = 'site_css';

const THEME_DESIGN_SYSTEM = `You are a web designer. You match a photographer's client pages (proposals, invoices, booking pages, galleries, a photo review page) and e-mails to the style of their web site.

Rules:
- Only include values the CSS actually supports; leave a key out when you're unsure. Never invent a font that isn't in the CSS or the font links.
- Colors as hex (#rrggbb). Sizes as plain pixel numbers. lineHeight without a unit. titleSize is the largest page heading in pixels on a computer screen.
- labelCase is "uppercase" or "none". btnBg and ctaBg may be a hex color or a CSS gradient copied from the site. btnBorder and ctaBorder are a CSS border value or "0".
- Use the dark-mode keys (ending in Dark) only when the site has a dark scheme, so that the built-in dark look otherwise stays.
- The main button (btn keys) is for proposals, invoices, booking and gallery pages. The Snapshot button (cta keys) is one big call to action, usually the site's most prominent button.
- The theme keys you may use: ${THEME_KEYS.join(', ')}.
- Also give accent (the brand's link and highlight color), fontFamily (the body font's family exactly as in the CSS, or empty), fontCss (one of the given font stylesheet addresses that loads that font, or empty) and notes (one or two plain sentences on what you matched).
- ${fenceRule(CSS_FENCE, "the site's style sheets and font links as the web served them")}
- Answer only with JSON of this shape: {"theme": {...}, "accent": "", "fontFamily": "", "fontCss": "", "notes": ""}`;

function themeDesignInput(style: SiteStyle): string {
  const fonts =
    style.fontSheets.length > 0 ? `FONT STYLESHEETS:\n${fence(CSS_FENCE, style.fontSheets.join('\n'))}` : 'FONT STYLESHEETS: none';
  return [
    `SITE: ${style.pageUrl}`,
    fonts,
    `CSS:\n${fence(CSS_FENCE, style.digest)}`,
    `CURRENT BUILT-IN VALUES (for reference; only change what the site differs on):\n${JSON.stringify(THEME_DEFAULTS)}`,
  ].join('\n\n');
}

// The AI's answer as a suggestion: theme tokens checked by kind, free CSS left out, and font
// sheets only those the site itself loads (anything else would load on every published page).
export function suggestionOf(answer: unknown, style: SiteStyle, costUsd: number): SiteTheme {
  const a = recordOf(answer) ?? {};
  const theme = themeOf({ theme: a.theme });
  for (const token of FREE_CSS_TOKENS) delete theme[token];
  if (theme.headingFontCss && !style.fontSheets.includes(theme.headingFontCss)) delete theme.headingFontCss;
  const accent = trimmedText(a.accent);
  const fontCss = trimmedText(a.fontCss);
  return {
    theme,
    accent: isHexColour(accent) ? accent : '',
    fontFamily: trimmedText(a.fontFamily).replace(/["']/g, '').trim(),
    fontCss: style.fontSheets.includes(fontCss) ? fontCss : '',
    logoUrl: style.logoUrl,
    notes: trimmedText(a.notes),
    costUsd,
  };
}

export async function themeFromSite(address: string): Promise<SiteTheme> {
  const style = await readSiteStyle(address);
  const answer = await callClaude({
    kind: 'theme-design',
    system: THEME_DESIGN_SYSTEM,
    content: themeDesignInput(style),
    maxTokens: AI_MAX_TOKENS,
  });
  return suggestionOf(extractJson(answer.text), style, answer.costUsd);
}
