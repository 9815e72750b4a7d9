import { describe, expect, it } from 'vitest';
import { repairMojibake } from './mojibake';

// Windows-1252 bytes 0x80–0x9F as the WHATWG index lists them (unassigned bytes as U+0081 …).
const C1_AS_1252 = '€\u0081‚ƒ„…†‡ˆ‰Š‹Œ\u008DŽ\u008F\u0090‘’“”•–—˜™š›œ\u009DžŸ';

// Node 20.18.3 and later decode windows-1252 as Latin-1 (nodejs/node#60888); mapping the C1
// range afterwards gives true Windows-1252 on any runtime.
function misreadAs1252(text: string): string {
  return new TextDecoder('windows-1252')
    .decode(new TextEncoder().encode(text))
    .replace(/[\u0080-\u009F]/g, (c) => C1_AS_1252[c.charCodeAt(0) - 0x80] ?? c);
}

function misreadAsLatin1(text: string): string {
  return Buffer.from(text, 'utf8').toString('latin1');
}

describe('repairMojibake', () => {
  it.each([
    { name: 'Ã© inside a word', text: 'CafÃ©s open', want: 'Cafés open' },
    { name: 'lower-cased pair, through the other-case lead', text: 'cafã©s', want: 'cafés' },
    { name: 'lone Ã at the end', text: 'Ã', want: 'Ã' },
    { name: 'lone Ã at the end after a repaired pair', text: 'CafÃ© Ã', want: 'Café Ã' },
    { name: 'a pair that would decode to a control character', text: 'Wait Â… or Â€', want: 'Wait Â… or Â€' },
    { name: 'other pairs still repaired next to a rejected one', text: 'Â€ NiÃ±o', want: 'Â€ Niño' },
    { name: 'empty text', text: '', want: '' },
  ])('$name', ({ text, want }) => {
    expect(repairMojibake(text)).toBe(want);
  });

  it.each([
    'Plain ASCII text',
    'ÂB ÃX âA ãz Ñandú São Paulo Zoë — “quoted” 😀',
    // ü« would decode as Ü« to U+072B; without a suspect pair the text is never walked.
    'Er rief »Tschü«',
  ])('returns correct text identical: %s', (text) => {
    expect(repairMojibake(text)).toBe(text);
  });

  it('passes null and undefined through', () => {
    expect(repairMojibake(null)).toBeNull();
    expect(repairMojibake(undefined)).toBeUndefined();
  });
});

describe('undoing a real misreading', () => {
  it.each([
    'Café Münster — “quoted” naïve 😀 Ñandú',
    "Zoë's Bistro",
    'São Paulo',
    // ß, Á, Ý and Ð have continuation bytes in 0x80–0x9F, three of them unassigned in Windows-1252.
    'Straße – Álfheimr, Ýmir, Ðóra … ‘€5’ • ™',
    'Привет, мир 😀',
  ])('%s', (original) => {
    for (const misread of [misreadAs1252(original), misreadAsLatin1(original)]) {
      expect(misread).not.toBe(original);
      expect(repairMojibake(misread)).toBe(original);
    }
  });
});

describe('case mend after a repair', () => {
  it.each([
    { name: 'capital after a repaired letter inside a word is lowered', text: 'MÃ¼Nster', want: 'Münster' },
    { name: 'not after a repaired non-letter', text: 'Â»Bonjour', want: '»Bonjour' },
    { name: 'not when the next letter is a capital too', text: 'MÃ¼NSTER', want: 'MüNSTER' },
    { name: 'not at the end of the text', text: 'JosÃ©A', want: 'JoséA' },
    { name: 'not a capital away from a repair', text: 'McDonald CafÃ©', want: 'McDonald Café' },
  ])('$name', ({ text, want }) => {
    expect(repairMojibake(text)).toBe(want);
  });
});
