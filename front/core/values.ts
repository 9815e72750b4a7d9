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
