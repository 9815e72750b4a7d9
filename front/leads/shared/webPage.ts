// What every reader of outside web pages shares: how it introduces itself, how much it takes and
// how it turns a body into text.

// Pages are asked for as a desktop browser would ask; some sites answer bots with less.
export const SAFARI_AGENT =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15';

// A page larger than this counts as not fetched.
export const PAGE_MAX_BYTES = 8 * 1024 * 1024;

function charsetOf(contentType: string | null): string {
  return /charset\s*=\s*["']?([\w.:-]+)/i.exec(contentType ?? '')?.[1] ?? '';
}

// The body as text in the charset it declares: the header's, else a meta tag's, else UTF-8.
export function decodeBody(bytes: Uint8Array, contentType: string | null): string {
  const decode = (label: string) => {
    try {
      return new TextDecoder(label || 'utf-8').decode(bytes);
    } catch {
      return null;
    }
  };
  const declared = charsetOf(contentType);
  if (declared) {
    const text = decode(declared);
    if (text !== null) return text;
  }
  // Meta tags are ASCII in every charset a page may use, so a first look as Latin-1 finds them.
  const head = new TextDecoder('latin1').decode(bytes.subarray(0, 4096));
  const meta = /<meta[^>]+charset\s*=\s*["']?([\w.:-]+)/i.exec(head)?.[1];
  return (meta ? decode(meta) : null) ?? decode('utf-8') ?? '';
}
