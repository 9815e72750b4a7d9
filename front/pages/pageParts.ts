// What every page published to the Snapshot folder shares: the data handed to a page script, the
// head with the theme's styles, and the header's brand and the footer. Every text that reaches a
// page comes from outside at some point (a lead's name, an AI's observation, a setting typed or
// read off a web site), so nothing is inserted unescaped (escapeHtml of core/html, which the
// e-mails share).
//
//   scriptJson(value)     JSON to write inside a <script> element
//   httpLink(url)         the URL when absolute http(s), else ''
//   brandOf(settings)     snapshotBrandName, else fromName, else the fallback
//   brandMark(settings)   the logo (http(s) only) or the brand in bold
//   pageHead(options)     the document's start up to and including </head>
//   pageFooter(settings)  the footer: who, where, and the page's own line
//   ctaRule(selector, …)  the call-to-action button from the theme's cta tokens
//   pageFile(path, html)  a file of sftp_publish: the page as UTF-8 in Base64

import { bytesToBase64 } from '../../framework/js/http';
import { escapeHtml } from '../core/lib/html';
import type { Settings } from '../core/settings/settings';
import {
  type Theme,
  type ThemeSelectors,
  fontStack,
  headingFontLink,
  safeCss,
  themeOf,
  themeTail,
  titleClamp,
} from '../core/settings/theme';
import { trimmedText } from '../core/lib/values';

export type PageSettings = Pick<
  Settings,
  | 'theme'
  | 'snapshotAccent'
  | 'snapshotFontCss'
  | 'snapshotFontFamily'
  | 'snapshotBrandName'
  | 'fromName'
  | 'logoUrl'
  | 'postalAddress'
>;

// JSON that cannot end its <script> element or open a comment in it, and that older parsers
// read the same (U+2028 and U+2029 end a line in JavaScript source before ES2019).
export function scriptJson(value: unknown): string {
  return (JSON.stringify(value) ?? 'null')
    .replace(/</g, '\\u003c')
    .replace(/>/g, '\\u003e')
    .replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028')
    .replace(/\u2029/g, '\\u2029');
}

// A link or image address a page may carry: absolute http or https only.
export function httpLink(url: unknown): string {
  if (typeof url !== 'string') return '';
  const text = url.trim();
  if (!/^https?:\/\//i.test(text)) return '';
  try {
    return new URL(text).host ? text : '';
  } catch {
    return '';
  }
}

function brandOf(settings: Pick<Settings, 'snapshotBrandName' | 'fromName'>, fallback = ''): string {
  return trimmedText(settings.snapshotBrandName) || trimmedText(settings.fromName) || fallback;
}

// The logo with the brand as its alternative text, or the brand in bold; '' when there is neither.
export function brandMark(settings: PageSettings, fallback = ''): string {
  const brand = brandOf(settings, fallback);
  const logo = httpLink(settings.logoUrl);
  if (logo) return `<img src="${escapeHtml(logo)}" alt="${escapeHtml(brand)}">`;
  return brand ? `<strong>${escapeHtml(brand)}</strong>` : '';
}

// The footer: fromName (else the brand), " · " and the postal address when set, then the note.
export function pageFooter(settings: PageSettings, note: string, fallbackBrand = ''): string {
  const who = trimmedText(settings.fromName) || brandOf(settings, fallbackBrand);
  const address = trimmedText(settings.postalAddress);
  const line = address ? `${who} · ${address}` : who;
  return `<footer>${escapeHtml(line)}<br>${escapeHtml(note)}</footer>`;
}

// A setting's colour only if the theme's own colour grammar accepts it.
function colourOr(text: unknown, fallback: string): string {
  return themeOf({ theme: { link: text } }).link ?? fallback;
}

// Font names from the settings go into CSS: letters, digits, blanks, "_" and "-" only.
function fontFamilyOf(name: unknown): string | null {
  const text = trimmedText(name);
  return text && /^[\p{L}\p{N} _-]+$/u.test(text) ? text : null;
}

// The call-to-action button: the accent, white text, fully round, unless the theme says otherwise.
export function ctaRule(selector: string, theme: Theme, padX: number): string {
  return (
    `${selector}{display:inline-block;background:${theme.ctaBg || 'var(--accent)'};color:${theme.ctaColor || '#ffffff'};` +
    `border-radius:${theme.ctaRadius ?? 999}px;padding:${theme.ctaPadY ?? 14}px ${theme.ctaPadX ?? padX}px;` +
    `font-weight:${theme.ctaWeight ?? 600};border:${theme.ctaBorder || '0'};font-size:${theme.ctaSize ?? 16}px;` +
    `text-decoration:none;cursor:pointer;font-family:inherit}`
  );
}

interface PageHeadOptions {
  // Plain text; escaped here.
  title: string;
  settings: PageSettings;
  // The content width when the theme sets no pageWidth.
  width: number;
  // Top, side and bottom padding when the theme sets none.
  paddings: readonly [number, number, number];
  // The page's own rules, after the shared ones and before the theme's closing rules.
  css?: string;
  // The page's buttons, for the theme's closing rules.
  selectors?: ThemeSelectors;
}

const SYSTEM_FONTS = '-apple-system,BlinkMacSystemFont,"Helvetica Neue",Arial,sans-serif';

// Colours of the published pages where the theme has none: light, then dark.
const LIGHT = { bg: '#fbfbfc', card: '#fff', ink: '#16161a', muted: '#5d5d66', line: '#e6e6ea' };
const DARK = { bg: '#111114', card: '#18181c', ink: '#f2f2f4', muted: '#a3a3ad', line: '#2c2c33' };

// English, UTF-8, the viewport, kept out of search engines; the fonts and the theme's styles.
export function pageHead({ title, settings, width, paddings, css = '', selectors = {} }: PageHeadOptions): string {
  const t = themeOf(settings);
  const accent = colourOr(settings.snapshotAccent, '#d6006f');
  const family = fontFamilyOf(settings.snapshotFontFamily);
  const fontCss = httpLink(settings.snapshotFontCss);
  const [top, side, bottom] = paddings;
  const vars = (v: { bg: string; card: string; ink: string; muted: string; line: string }, good: string) =>
    `--bg:${v.bg};--card:${v.card};--ink:${v.ink};--muted:${v.muted};--line:${v.line};--good:${good}`;
  const base = [
    `:root{${vars({ bg: t.bg ?? LIGHT.bg, card: t.card ?? LIGHT.card, ink: t.ink ?? LIGHT.ink, muted: t.muted ?? LIGHT.muted, line: t.line ?? LIGHT.line }, t.good ?? '#1f8a4c')};--accent:${accent};--on-accent:${t.onAccent ?? '#ffffff'};--error:${t.error ?? '#c62a2a'};--radius:${t.radius ?? 12}px}`,
    `@media (prefers-color-scheme:dark){:root{${vars({ bg: t.bgDark ?? DARK.bg, card: t.cardDark ?? DARK.card, ink: t.inkDark ?? DARK.ink, muted: t.mutedDark ?? DARK.muted, line: t.lineDark ?? DARK.line }, t.goodDark ?? '#4cc27f')}}}`,
    '*{box-sizing:border-box}',
    `body{margin:0;background:var(--bg);color:var(--ink);font-size:${t.fontSize ?? 16}px;line-height:${t.lineHeight ?? 1.6};` +
      `font-family:${family ? fontStack(family) : SYSTEM_FONTS};-webkit-font-smoothing:antialiased}`,
    `main{max-width:${t.pageWidth ?? width}px;margin:0 auto;padding:${t.padTop ?? top}px ${t.padSide ?? side}px ${t.padBottom ?? bottom}px}`,
    `h1{font-size:${t.titleSize !== undefined ? titleClamp(t.titleSize) : 'clamp(28px,5vw,42px)'};line-height:1.15;letter-spacing:${t.titleTracking ?? '-.01em'};margin:0 0 14px}`,
    `h2{font-size:${t.labelSize ?? 14}px;text-transform:${t.labelCase ?? 'uppercase'};letter-spacing:${t.labelTracking ?? '.06em'};color:var(--muted);margin:${t.sectionGap ?? 40}px 0 14px}`,
    'a{color:var(--accent)}',
    'header{display:flex;align-items:center;justify-content:space-between;gap:12px;margin-bottom:32px}',
    'header img{height:34px;width:auto;display:block}',
    '.muted{color:var(--muted)}',
    `.card{background:var(--card);border:1px solid var(--line);border-radius:var(--radius);padding:${t.cardPadY ?? 18}px ${t.cardPadX ?? 20}px;margin-bottom:${t.cardGap ?? 12}px}`,
    `footer{margin-top:56px;color:var(--muted);font-size:${t.fineSize ?? 13}px}`,
  ].join('\n');
  return [
    '<!doctype html>',
    '<html lang="en">',
    '<head>',
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width,initial-scale=1">',
    '<meta name="robots" content="noindex, nofollow">',
    `<title>${escapeHtml(title)}</title>`,
    fontCss ? `<link rel="stylesheet" href="${escapeHtml(fontCss)}">` : '',
    headingFontLink(t),
    // The page's own CSS is built from checked tokens; a stray "</style" still cannot end the block.
    `<style>\n${safeCss(`${base}\n${css}${themeTail(t, selectors)}`)}\n</style>`,
    '</head>',
  ]
    .filter(Boolean)
    .join('\n');
}

// A text file for `sftp_publish`: its path and its UTF-8 bytes in Base64.
export function pageFile(path: string, text: string): { path: string; base64: string } {
  return { path, base64: bytesToBase64(new TextEncoder().encode(text)) };
}
