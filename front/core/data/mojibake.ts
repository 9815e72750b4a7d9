// Undoes text whose UTF-8 bytes were once read as Windows-1252 (or Latin-1): "CafÃ©" → "Café".

// The characters Windows-1252 puts at bytes 128–159, keyed by code point. Bytes 0x81, 0x8D,
// 0x8F, 0x90 and 0x9D are unassigned; decoders pass them through as U+0081 …, which the
// code-point rule below already covers.
const WINDOWS_1252 = new Map<number, number>([
  [0x20ac, 0x80], [0x201a, 0x82], [0x0192, 0x83], [0x201e, 0x84], [0x2026, 0x85],
  [0x2020, 0x86], [0x2021, 0x87], [0x02c6, 0x88], [0x2030, 0x89], [0x0160, 0x8a],
  [0x2039, 0x8b], [0x0152, 0x8c], [0x017d, 0x8e], [0x2018, 0x91], [0x2019, 0x92],
  [0x201c, 0x93], [0x201d, 0x94], [0x2022, 0x95], [0x2013, 0x96], [0x2014, 0x97],
  [0x02dc, 0x98], [0x2122, 0x99], [0x0161, 0x9a], [0x203a, 0x9b], [0x0153, 0x9c],
  [0x017e, 0x9e], [0x0178, 0x9f],
]);

// A likely lead byte of a misread sequence followed by a likely continuation byte. Text
// without one is left alone, so correct text that merely contains "Â" or "ñ" is never touched.
const SUSPECT_PAIR = new RegExp(
  `[ÂÃâãÅåÐðÑñ][\\u0080-\\u00BF${String.fromCodePoint(...WINDOWS_1252.keys())}]`,
);

const utf8 = new TextDecoder('utf-8', { fatal: true });
const CONTROL = /[\u0000-\u001F\u0080-\u009F]/;
const LETTER = /^\p{L}$/u;

function byteOf(char: string): number | undefined {
  const code = char.codePointAt(0) ?? 0;
  return code <= 0xff ? code : WINDOWS_1252.get(code);
}

// Text that was case-changed after the misreading turns "Ã©" into "ã©", so a lead is also
// tried as its other-case Latin-1 letter (× and ÷ have none).
function otherCase(v: number): number | undefined {
  if (v >= 192 && v <= 222 && v !== 215) return v + 32;
  if (v >= 224 && v <= 254 && v !== 247) return v - 32;
  return undefined;
}

function continuationCount(lead: number): number {
  if (lead >= 194 && lead <= 223) return 1;
  if (lead >= 224 && lead <= 239) return 2;
  if (lead >= 240 && lead <= 244) return 3;
  return 0;
}

function decode(bytes: number[]): string | undefined {
  try {
    const text = utf8.decode(Uint8Array.from(bytes));
    return CONTROL.test(text) ? undefined : text;
  } catch {
    return undefined;
  }
}

// Null and undefined come back as they are.
export function repairMojibake(text: string): string;
export function repairMojibake<T extends string | null | undefined>(text: T): T;
export function repairMojibake(text: string | null | undefined): string | null | undefined {
  if (!text || !SUSPECT_PAIR.test(text)) return text;

  // By code point, so astral characters pass through whole; each entry of `out` is one code point.
  const chars = Array.from(text);
  const bytes = chars.map(byteOf);
  const out: string[] = [];
  const repaired: number[] = [];

  for (let i = 0; i < chars.length; ) {
    const v = bytes[i];
    let best: { text: string; count: number } | undefined;
    if (v !== undefined && v >= 194) {
      for (const lead of [v, otherCase(v)]) {
        if (lead === undefined) continue;
        const count = continuationCount(lead);
        if (count === 0) continue;
        const sequence = [lead];
        for (let k = 1; k <= count; k++) {
          const b = bytes[i + k];
          if (b === undefined || b < 128 || b > 191) break;
          sequence.push(b);
        }
        if (sequence.length !== count + 1) continue;
        const decoded = decode(sequence);
        // The longer reading wins: "ðŸ˜€" is 😀, not "П˜€".
        if (decoded !== undefined && (!best || count > best.count)) best = { text: decoded, count };
      }
    }
    if (best) {
      out.push(best.text);
      repaired.push(out.length);
      i += 1 + best.count;
    } else {
      out.push(chars[i] ?? '');
      i += 1;
    }
  }

  // Title-casing the misread text treats the letter after "¼" as a word start ("MÃ¼Nster");
  // once the pair is one letter again, that capital is lowered.
  for (let n = repaired.length - 1; n >= 0; n--) {
    const at = repaired[n] ?? 0;
    const before = out[at - 1];
    const char = out[at];
    const after = out[at + 1];
    if (before && LETTER.test(before) && char && /^[A-Z]$/.test(char) && after && /^[a-z]$/.test(after)) {
      out[at] = char.toLowerCase();
    }
  }
  return out.join('');
}
