// Values read from outside (JSON answers of services, AI answers) as the shape asked for, or
// nothing: a wrong type is a missing value, never an error.

export const trimmedText = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

// Text, or a number written as text (ids and zip codes come either way).
export const textOrNumber = (v: unknown): string => (typeof v === 'string' ? v.trim() : typeof v === 'number' ? String(v) : '');

// A finite number, or one written as text; null otherwise.
export function numberOf(v: unknown): number | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : Number.NaN;
  return Number.isFinite(n) ? n : null;
}

export const recordOf = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

// The first entry of a list, or the value itself.
export const firstOf = (v: unknown): unknown => (Array.isArray(v) ? v[0] : v);

// One rule for every link he types: "https://" unless it already names http or https.
export function withHttpScheme(link: string): string {
  const text = link.trim();
  return /^https?:\/\//i.test(text) ? text : `https://${text}`;
}

// One address alone: a single "@" with a name on both sides, and no blank, comma, angle bracket,
// quote or unprintable character that would let it name a second recipient. Else ''.
export function plainEmail(v: unknown): string {
  if (typeof v !== 'string') return '';
  const text = v.trim();
  if (!text || text.length > 160 || /[\s,;<>"\u0000-\u001f\u007f-\u009f]/.test(text)) return '';
  const at = text.indexOf('@');
  if (at <= 0 || at !== text.lastIndexOf('@') || at === text.length - 1) return '';
  return text;
}

// At most `max` characters, never cutting a character outside the basic plane in two. Reads no
// further than the cut, so a long page costs no more than its start.
export const charsText = (text: string, max: number): string => {
  if (text.length <= max) return text;
  let end = 0;
  for (let n = 0; n < max && end < text.length; n++) end += (text.codePointAt(end) ?? 0) > 0xffff ? 2 : 1;
  return text.slice(0, end);
};

// A high surrogate without its low one, or a low one without its high one.
const LONE_HALF = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

// The text without the halves of characters that a cut by UTF-16 units left behind.
export const withoutHalves = (text: string): string => text.replace(LONE_HALF, '');

// One line: CR, LF and every other control character become blanks (a name ends up in a mail's
// Subject, where the core refuses them).
export function lineText(value: unknown, max: number): string {
  if (typeof value !== 'string' && typeof value !== 'number') return '';
  return charsText(String(value).replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, ' ').replace(/ {2,}/g, ' ').trim(), max);
}

// Several lines: line feeds stay, other control characters become blanks.
export function blockText(value: unknown, max: number): string {
  if (typeof value !== 'string') return '';
  const text = value.replace(/\r\n?/g, '\n').replace(/[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/g, ' ');
  return charsText(text.trim(), max);
}
