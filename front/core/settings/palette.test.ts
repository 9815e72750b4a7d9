// Every text colour the style sheet sets against the surface it is read on, light and dark,
// must reach WCAG AA (4.5:1 for text of normal size).
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const SHEET = readFileSync(new URL('../../style.css', import.meta.url), 'utf8');
const DARK = '(prefers-color-scheme: dark)';

interface Rule {
  media: string;
  selectors: string[];
  decls: Record<string, string>;
}

// Top-level rules and the rules of @media blocks, in sheet order.
function parse(css: string): Rule[] {
  const rules: Rule[] = [];
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const walk = (from: number, to: number, media: string) => {
    let at = from;
    while (at < to) {
      const open = text.indexOf('{', at);
      if (open < 0 || open >= to) return;
      const head = text.slice(at, open).trim();
      let depth = 1;
      let close = open + 1;
      for (; depth > 0; close++) {
        if (text[close] === '{') depth++;
        else if (text[close] === '}') depth--;
      }
      if (head.startsWith('@media')) walk(open + 1, close - 1, head.slice(6).trim());
      else {
        const decls: Record<string, string> = {};
        for (const d of text.slice(open + 1, close - 1).split(';')) {
          const colon = d.indexOf(':');
          if (colon > 0) decls[d.slice(0, colon).trim()] = d.slice(colon + 1).trim();
        }
        rules.push({ media, selectors: head.split(',').map((s) => s.trim()), decls });
      }
      at = close;
    }
  };
  walk(0, text.length, '');
  return rules;
}

const RULES = parse(SHEET);

// What the sheet gives a selector, in light or dark: its own rules, later ones winning.
function style(selector: string, dark: boolean): Record<string, string> {
  const applies = (r: Rule) => r.media === '' || (dark && r.media === DARK);
  return Object.assign({}, ...RULES.filter((r) => applies(r) && r.selectors.includes(selector)).map((r) => r.decls));
}

type Rgba = [number, number, number, number];

function colour(value: string, vars: Record<string, string>): Rgba {
  const v = value.trim();
  const ref = /^var\((--[\w-]+)\)$/.exec(v);
  if (ref) {
    const name = ref[1] as string;
    if (!(name in vars)) throw new Error(`${name} is not defined`);
    return colour(vars[name] as string, vars);
  }
  if (v === 'transparent') return [0, 0, 0, 0];
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v);
  if (hex) {
    const h = (hex[1] as string).length === 3 ? [...(hex[1] as string)].map((c) => c + c).join('') : (hex[1] as string);
    return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)).concat(1) as Rgba;
  }
  const mixed = /^color-mix\(in srgb, (.+) (\d+(?:\.\d+)?)%, (.+)\)$/.exec(v);
  if (mixed) {
    // Premultiplied mixing, as CSS does it.
    const p = Number(mixed[2]) / 100;
    const a = colour(mixed[1] as string, vars);
    const b = colour(mixed[3] as string, vars);
    const alpha = a[3] * p + b[3] * (1 - p);
    const rgb = [0, 1, 2].map((i) => (alpha ? (a[i]! * a[3] * p + b[i]! * b[3] * (1 - p)) / alpha : 0));
    return [...rgb, alpha] as Rgba;
  }
  throw new Error(`cannot read the colour ${v}`);
}

function over(top: Rgba, under: Rgba): Rgba {
  return [0, 1, 2].map((i) => top[i]! * top[3] + under[i]! * (1 - top[3])).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

// The text of `text` on the background of `on` (itself on `under`, when `on`'s background is a tint).
const PAIRS: { what: string; text: string; on: string; under?: string }[] = [
  { what: 'page text', text: 'body', on: 'body' },
  { what: 'a hint on a card', text: '.hint', on: '.card' },
  { what: 'a hint on the page', text: '.hint', on: 'body' },
  { what: 'a list group heading', text: '.settings-list h3', on: 'body' },
  { what: "a step's number", text: '.setup-dot', on: '.setup-dot' },
  { what: "a done step's tick", text: '.setup-dot.done', on: '.setup-dot.done' },
  { what: 'a link button in a guide box', text: 'button.link', on: '.howto' },
  { what: 'a link button on a card', text: 'button.link', on: '.card' },
  { what: 'a link on a card', text: 'a', on: '.card' },
  { what: 'the main button', text: 'button.primary', on: 'button.primary' },
  { what: 'a side-bar count', text: '.side .badge', on: '.side .badge' },
  { what: 'the toast', text: '.toast', on: '.toast' },
  { what: 'an error toast', text: '.toast.error', on: '.toast.error' },
  { what: 'an armed confirm button', text: 'button.armed', on: 'button.armed' },
  { what: 'an error notice', text: '.notice.error', on: '.notice' },
  { what: 'a success notice', text: '.notice.success', on: '.notice' },
  { what: 'a warning notice', text: '.notice.warn', on: '.notice' },
  { what: 'a healthy mail figure', text: '.an-health.good', on: '.an-health.good', under: '.card' },
  { what: 'a mail figure to watch', text: '.an-health.warn', on: '.an-health.warn', under: '.card' },
  { what: 'a serious mail figure', text: '.an-health.bad', on: '.an-health.bad', under: '.card' },
  { what: 'the best insight', text: '.an-insight strong', on: '.an-insight', under: '.card' },
  { what: 'a chosen add-a-lead kind', text: '.add-lead-kind button.active', on: '.add-lead-kind button.active', under: '.add-lead' },
  { what: 'a chosen find chip', text: '.find-chip.on', on: '.find-chip.on', under: '.card' },
];

describe.each([
  { mode: 'light', dark: false },
  { mode: 'dark', dark: true },
])('$mode palette', ({ dark }) => {
  const vars = Object.fromEntries(
    Object.entries(style(':root', dark)).filter(([k]) => k.startsWith('--')),
  );
  const background = (selector: string) => colour(style(selector, dark)['background'] ?? 'transparent', vars);

  it.each(PAIRS)('$what reaches 4.5:1', ({ text, on, under }) => {
    const surface = under ? over(background(on), background(under)) : background(on);
    expect(surface[3], `${on} is a tint: name the surface under it`).toBe(1);
    const ink = style(text, dark)['color'];
    expect(ink, `${text} sets no colour`).toBeDefined();
    const ratio = contrast(over(colour(ink as string, vars), surface), surface);
    expect(ratio).toBeGreaterThanOrEqual(4.5);
  });
});
