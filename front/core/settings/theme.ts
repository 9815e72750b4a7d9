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

// The multicolour background of the main and secondary buttons.
export const RAINBOW =
  'linear-gradient(150deg,rgb(255,242,196),rgb(214,234,202),rgb(186,227,231),rgb(199,222,244),rgb(217,209,232),rgb(250,207,226))';

// Every token with the value it takes when a theme leaves it out. Numbers are pixels unless noted.
const DEFAULTS = {
  // Page colours, light and dark.
  bg: '#fbfbfc',
  card: '#ffffff',
  ink: '#16161a',
  muted: '#5d5d66',
  line: '#e2e2e8',
  good: '#1f8a4c',
  bgDark: '#111114',
  cardDark: '#18181c',
  inkDark: '#f2f2f4',
  mutedDark: '#a3a3ad',
  lineDark: '#2c2c33',
  goodDark: '#4cc27f',
  accentDark: '',
  // Type.
  headingFont: '',
  headingFontCss: '',
  fontSize: 16,
  lineHeight: 1.6, // a factor
  titleSize: 38,
  titleWeight: 700,
  titleTracking: '-.01em',
  headingLineHeight: 1.15,
  h3Size: 17,
  summarySize: 19,
  labelSize: 14,
  labelTracking: '.06em',
  labelCase: 'uppercase',
  smallSize: 14,
  fineSize: 13,
  tagSize: 12,
  // Layout.
  pageWidth: 780,
  galleryWidth: 1180,
  padTop: 36,
  padSide: 20,
  padBottom: 72,
  cardPadY: 18,
  cardPadX: 20,
  radius: 12,
  cardGap: 12,
  sectionGap: 40,
  headerGap: 32,
  paraGap: 12,
  tableRowPad: 8,
  footerGap: 56,
  logoHeight: 34,
  borderWidth: 1,
  cardShadow: 'none',
  tagRadius: 99,
  imageRadius: 10,
  // Main button.
  btnBg: RAINBOW,
  btnColor: '#000000',
  btnRadius: 8,
  btnPadY: 12,
  btnPadX: 24,
  btnWeight: 600,
  btnBorder: '0',
  btnSize: 16,
  btnCase: 'none',
  btnTracking: 'normal',
  btnHoverBg: '',
  btnHoverColor: '',
  btnCss: '',
  // Secondary ("ghost") button.
  ghostBg: RAINBOW,
  ghostColor: '#000000',
  ghostBorder: '0',
  // Call-to-action button.
  ctaBg: 'var(--accent)',
  ctaColor: '#ffffff',
  ctaRadius: 999,
  ctaPadY: 14,
  ctaPadX: 26,
  ctaWeight: 600,
  ctaBorder: '0',
  ctaSize: 16,
  ctaCase: 'none',
  ctaTracking: 'normal',
  ctaHoverBg: '',
  ctaHoverColor: '',
  ctaCss: '',
  // Links, errors, focus.
  link: 'var(--accent)',
  linkDark: '',
  linkUnderline: 'underline',
  error: '#c62a2a',
  onAccent: '#ffffff',
  focus: '',
  // Form fields.
  fieldRadius: 8,
  fieldBg: 'var(--bg)',
  fieldBorder: 'var(--line)',
  fieldPadY: 10,
  fieldPadX: 12,
  // Galleries.
  galleryGap: 10,
  galleryCols: 4, // columns
  lightboxBg: 'rgba(10,10,12,.96)',
  // Free CSS for the whole page.
  pageCss: '',
  // E-mail.
  emailFont: '',
  emailFontSize: 16,
  emailLineHeight: 1.6,
  emailBg: '#f3f3f5',
  emailCard: '#ffffff',
  emailBorder: '#e4e4e8',
  emailInk: '#1b1b1f',
  emailMuted: '#7a7a82',
  emailBgDark: '#141416',
  emailCardDark: '#1c1c1e',
  emailBorderDark: '#2e2e33',
  emailInkDark: '#ececf0',
  emailMutedDark: '#9c9ca6',
  emailLinkDark: '#7cb8ff',
  emailRadius: 12,
  emailPadY: 36,
  emailPadX: 40,
  emailParaGap: 16,
  emailWidth: 600,
  emailFineSize: 12,
  emailLogoHeight: 40,
};

// Frozen apart from the literal so that the token types stay plain string and number.
type Defaults = typeof DEFAULTS;
export const THEME_DEFAULTS: Readonly<Defaults> = Object.freeze(DEFAULTS);
export type ThemeToken = keyof Defaults;

// A stored theme: any subset of the tokens; absent ones take their defaults where they are used.
export type Theme = Partial<{ -readonly [K in ThemeToken]: Defaults[K] }>;

// The page's own button selector lists that themeTail styles.
export interface ThemeSelectors {
  button?: string;
  ghost?: string;
  cta?: string;
}

// What a text token may hold. Theme values can be read off someone else's web site and end up inside
// <style> blocks and style="…" attributes of published pages and e-mails, so each text token is checked
// against a narrow grammar for its kind instead of having dangerous text stripped out of it.
type TextKind =
  | 'colour' // one colour
  | 'background' // one colour or a gradient of colours
  | 'value' // a short value of lengths, keywords and colours (tracking, case, borders, shadows)
  | 'font' // a font family name
  | 'url' // an https: style-sheet address
  | 'css'; // whole rules, kept but unable to leave the style element

type TextToken = { [K in ThemeToken]: Defaults[K] extends string ? K : never }[ThemeToken];

// Numbers are told apart by their default; every text token must be listed here (the type enforces it).
const TEXT_KINDS: Readonly<Record<TextToken, TextKind>> = {
  bg: 'colour',
  card: 'colour',
  ink: 'colour',
  muted: 'colour',
  line: 'colour',
  good: 'colour',
  bgDark: 'colour',
  cardDark: 'colour',
  inkDark: 'colour',
  mutedDark: 'colour',
  lineDark: 'colour',
  goodDark: 'colour',
  accentDark: 'colour',
  headingFont: 'font',
  headingFontCss: 'url',
  titleTracking: 'value',
  labelTracking: 'value',
  labelCase: 'value',
  cardShadow: 'value',
  btnBg: 'background',
  btnColor: 'colour',
  btnBorder: 'value',
  btnCase: 'value',
  btnTracking: 'value',
  btnHoverBg: 'background',
  btnHoverColor: 'colour',
  btnCss: 'css',
  ghostBg: 'background',
  ghostColor: 'colour',
  ghostBorder: 'value',
  ctaBg: 'background',
  ctaColor: 'colour',
  ctaBorder: 'value',
  ctaCase: 'value',
  ctaTracking: 'value',
  ctaHoverBg: 'background',
  ctaHoverColor: 'colour',
  ctaCss: 'css',
  link: 'colour',
  linkDark: 'colour',
  linkUnderline: 'value',
  error: 'colour',
  onAccent: 'colour',
  focus: 'colour',
  fieldBg: 'colour',
  fieldBorder: 'colour',
  lightboxBg: 'colour',
  pageCss: 'css',
  emailFont: 'font',
  emailBg: 'colour',
  emailCard: 'colour',
  emailBorder: 'colour',
  emailInk: 'colour',
  emailMuted: 'colour',
  emailBgDark: 'colour',
  emailCardDark: 'colour',
  emailBorderDark: 'colour',
  emailInkDark: 'colour',
  emailMutedDark: 'colour',
  emailLinkDark: 'colour',
};

const HEX_COLOUR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const NAMED_COLOUR = /^[a-z]+$/i;
const VAR_COLOUR = /^var\(--[a-z0-9_-]+\)$/i;
const FUNCTION_COLOUR = /^(?:rgba?|hsla?)\([0-9.,%/ +-]+\)$/i;
const GRADIENT = /^(?:linear|radial)-gradient\((.+)\)$/i;
const NUMBER = /^[+-]?(?:\d+\.?\d*|\.\d+)$/;
const LENGTH = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:px|r?em|%)?$/i;
const ANGLE = /^[+-]?(?:\d+\.?\d*|\.\d+)deg$/i;
const PERCENT = /^[+-]?(?:\d+\.?\d*|\.\d+)%$/;
const KEYWORD = /^[a-z]+(?:-[a-z]+)*$/i;
const FONT_NAME = /^[\p{L}\p{N} _-]+$/u;
const URL_UNSAFE = /["'`<>\\\s]/;

// Splits a value into its parts at blanks and commas that are outside parentheses, or gives null when
// the parentheses do not balance. Empty parts are left out.
function topLevelParts(text: string, separators: string): string[] | null {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charAt(i);
    if (c === '(') depth += 1;
    else if (c === ')') {
      depth -= 1;
      if (depth < 0) return null;
    } else if (depth === 0 && separators.includes(c)) {
      if (i > start) parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  if (depth !== 0) return null;
  if (text.length > start) parts.push(text.slice(start));
  return parts;
}

const BLANKS_AND_COMMAS = ' \t,';

// "#" and 3, 4, 6 or 8 hex digits: the only colour form an accent setting may hold.
export function isHexColour(text: string): boolean {
  return HEX_COLOUR.test(text);
}

function isColour(text: string): boolean {
  return HEX_COLOUR.test(text) || NAMED_COLOUR.test(text) || VAR_COLOUR.test(text) || FUNCTION_COLOUR.test(text);
}

function isGradient(text: string): boolean {
  const inner = GRADIENT.exec(text)?.[1];
  if (inner === undefined) return false;
  const parts = topLevelParts(inner, BLANKS_AND_COMMAS);
  return parts !== null && parts.length > 0 && parts.every((p) => isColour(p) || ANGLE.test(p) || PERCENT.test(p) || NUMBER.test(p));
}

// Lengths, keywords (a named colour is a keyword too) and colours, separated by blanks or commas.
function isShortValue(text: string): boolean {
  const parts = topLevelParts(text, BLANKS_AND_COMMAS);
  return parts !== null && parts.length > 0 && parts.every((p) => LENGTH.test(p) || KEYWORD.test(p) || isColour(p));
}

function isHttpsAddress(text: string): boolean {
  if (URL_UNSAFE.test(text)) return false;
  try {
    return new URL(text).protocol === 'https:';
  } catch {
    return false;
  }
}

// The text to keep for a text token, or null to drop it.
function cleanText(kind: TextKind, value: string): string | null {
  // Whole rules are kept as written; "<" has no use in CSS and is the only way out of the style element.
  if (kind === 'css') return value.includes('<') ? null : safeCss(value);
  const text = value.trim();
  switch (kind) {
    case 'colour':
      return isColour(text) ? text : null;
    case 'background':
      return isColour(text) || isGradient(text) ? text : null;
    case 'value':
      return isShortValue(text) ? text : null;
    case 'font':
      return FONT_NAME.test(text) ? text : null;
    case 'url':
      return isHttpsAddress(text) ? text : null;
  }
}

function isTextToken(token: ThemeToken): token is TextToken {
  return typeof THEME_DEFAULTS[token] === 'string';
}

// The stored theme with only tokens that are known, of the right type, and safe to write into CSS.
export function themeOf(settings: { theme?: unknown }): Theme {
  const stored = settings.theme;
  if (typeof stored !== 'object' || stored === null) return {};
  const out: Record<string, string | number> = {};
  for (const [key, value] of Object.entries(stored)) {
    if (!Object.hasOwn(THEME_DEFAULTS, key) || value === null || value === undefined || value === '') continue;
    const token = key as ThemeToken;
    if (isTextToken(token)) {
      if (typeof value !== 'string') continue;
      const text = cleanText(TEXT_KINDS[token], value);
      if (text !== null) out[token] = text;
    } else if (typeof value === 'number' && Number.isFinite(value)) {
      out[token] = value;
    }
  }
  return out as Theme;
}

// Keeps CSS text from closing the style element it is written into.
export function safeCss(css: string): string {
  return css.replace(/<\/style/gi, '<\\/style');
}

// A title that shrinks on narrow screens but never below 18px.
export function titleClamp(size: number): string {
  return `clamp(${Math.max(18, Math.round(size * 0.68))}px,5vw,${size}px)`;
}

export function fontStack(name: string): string {
  return `'${name.replace(/'/g, '')}',-apple-system,BlinkMacSystemFont,"Helvetica Neue",Arial,sans-serif`;
}

export function headingFontLink(theme: Theme): string {
  const href = theme.headingFontCss;
  return href ? `<link rel="stylesheet" href="${href.replace(/"/g, '&quot;')}">` : '';
}

interface MainButton {
  bg: string;
  color: string;
  radius: number;
  pad: string;
  weight: number;
  border: string;
}

// The main button's look; its fallbacks are the button's own, not every token's default.
export function mainButton(theme: Theme): MainButton {
  return {
    bg: theme.btnBg || RAINBOW,
    color: theme.btnColor || '#000',
    radius: theme.btnRadius ?? 8,
    pad: `${theme.btnPadY ?? 12}px ${theme.btnPadX ?? 24}px`,
    weight: theme.btnWeight ?? 600,
    border: theme.btnBorder || '0',
  };
}

// The same selector list with ":hover" on each of its selectors.
function hovered(selectors: string): string {
  return (topLevelParts(selectors, ',') ?? [selectors]).map((s) => `${s.trim()}:hover`).join(',');
}

function freeCssBlock(text: string, selector: string): string | null {
  const css = text.trim();
  if (css === '') return null;
  return safeCss(css.includes('{') ? css : `${selector}{${css}}`);
}

// The extra rules every page appends after its own CSS. Only tokens present in the theme are written,
// so an empty theme adds nothing and the page's own defaults stand.
export function themeTail(theme: Theme, selectors: ThemeSelectors = {}): string {
  const t = theme as Readonly<Record<string, string | number | null | undefined>>;
  // "Given" counts 0; "set" needs a non-empty value.
  const given = (token: ThemeToken): boolean => t[token] !== undefined && t[token] !== null;
  const set = (token: ThemeToken): boolean => given(token) && t[token] !== '';
  const value = (token: ThemeToken): string => String(t[token]);

  const rules: string[] = [];
  const rule = (selector: string, declarations: (string | false)[]): void => {
    const written = declarations.filter((d): d is string => d !== false);
    if (written.length > 0) rules.push(`${selector}{${written.join(';')}}`);
  };
  const px = (property: string, token: ThemeToken): string | false => given(token) && `${property}:${value(token)}px`;
  const text = (property: string, token: ThemeToken): string | false => set(token) && `${property}:${value(token)}`;

  rule('h1,h2,h3', [set('headingFont') && `font-family:${fontStack(value('headingFont'))}`]);
  rule('h1', [text('font-weight', 'titleWeight')]);
  rule('h1,h2,h3', [given('headingLineHeight') && `line-height:${value('headingLineHeight')}`]);
  rule('h3,.f h3', [px('font-size', 'h3Size')]);
  rule('p', [given('paraGap') && `margin:0 0 ${value('paraGap')}px`]);
  rule('.summary', [px('font-size', 'summarySize')]);
  rule('header img,header.top img', [px('height', 'logoHeight')]);
  rule('header,header.top', [px('margin-bottom', 'headerGap')]);
  rule('footer', [px('margin-top', 'footerGap'), px('font-size', 'fineSize')]);
  rule('.saved,.news small,.shots figcaption', [px('font-size', 'fineSize')]);
  rule('td,th', [given('tableRowPad') && `padding:${value('tableRowPad')}px 0`]);
  rule('a', [text('color', 'link'), t.linkUnderline === 'none' && 'text-decoration:none']);
  rule('.err', [text('color', 'error')]);
  rule('.pill', [px('font-size', 'tagSize'), px('border-radius', 'tagRadius')]);
  rule('.pill.high', [text('color', 'onAccent')]);
  rule('.card,.f,.q,.news,.doc,label.opt,.proofnote', [px('border-width', 'borderWidth')]);
  rule('.card,.f,.q,.win,.news,.doc', [text('box-shadow', 'cardShadow')]);
  rule('.shots img,#grid figure', [px('border-radius', 'imageRadius')]);
  rule('input[type=text],input[type=email],input[type=tel],textarea,select', [
    text('background', 'fieldBg'),
    text('border-color', 'fieldBorder'),
    (given('fieldPadY') || given('fieldPadX')) && `padding:${t.fieldPadY ?? 10}px ${t.fieldPadX ?? 12}px`,
  ]);
  rule('input:focus,textarea:focus,select:focus', [
    set('focus') && `outline:2px solid ${value('focus')}`,
    text('border-color', 'focus'),
  ]);

  const { button, ghost, cta } = selectors;
  if (button) {
    rule(button, [px('font-size', 'btnSize'), text('text-transform', 'btnCase'), text('letter-spacing', 'btnTracking')]);
    rule(hovered(button), [
      (set('btnHoverBg') || set('btnHoverColor')) && 'filter:none',
      text('background', 'btnHoverBg'),
      text('color', 'btnHoverColor'),
    ]);
  }
  if (ghost) {
    rule(ghost, [text('background', 'ghostBg'), text('color', 'ghostColor'), text('border', 'ghostBorder')]);
  }
  if (cta) {
    rule(cta, [px('font-size', 'ctaSize'), text('text-transform', 'ctaCase'), text('letter-spacing', 'ctaTracking')]);
    rule(hovered(cta), [text('background', 'ctaHoverBg'), text('color', 'ctaHoverColor')]);
  }

  const dark: string[] = [];
  if (set('accentDark')) dark.push(`:root{--accent:${value('accentDark')}}`);
  if (set('linkDark')) dark.push(`a{color:${value('linkDark')}}`);
  if (dark.length > 0) rules.push(`@media (prefers-color-scheme:dark){${dark.join('')}}`);

  const buttonCss = button && set('btnCss') ? freeCssBlock(value('btnCss'), button) : null;
  if (buttonCss) rules.push(buttonCss);
  const ctaCss = cta && set('ctaCss') ? freeCssBlock(value('ctaCss'), cta) : null;
  if (ctaCss) rules.push(ctaCss);
  if (set('pageCss')) rules.push(safeCss(value('pageCss')));

  return rules.length > 0 ? `\n${rules.join('\n')}` : '';
}
