import { describe, expect, it } from 'vitest';
import {
  MINIMAL_THEME,
  RAINBOW,
  THEME_DEFAULTS,
  fontStack,
  headingFontLink,
  mainButton,
  safeCss,
  themeOf,
  themeTail,
  titleClamp,
  type Theme,
} from './theme';

describe('the tokens', () => {
  // A duplicate key in the literal is a compile error, so the count pins the set.
  it('has exactly 113 tokens', () => {
    expect(Object.keys(THEME_DEFAULTS)).toHaveLength(113);
  });

  it('keeps every default and the whole fresh-profile look unchanged through themeOf', () => {
    // Empty texts mean "not set" and are skipped; everything else must pass its own kind's check.
    const defaults = Object.fromEntries(Object.entries(THEME_DEFAULTS).filter(([, v]) => v !== ''));
    expect(themeOf({ theme: THEME_DEFAULTS })).toEqual(defaults);
    expect(themeOf({ theme: MINIMAL_THEME })).toEqual(MINIMAL_THEME);
  });
});

describe('themeOf', () => {
  it.each<{ name: string; stored: Record<string, unknown>; kept: Theme }>([
    // Good values of each kind come through as they are.
    { name: 'short and long hex colours', stored: { ink: '#abc', bg: '#11223344' }, kept: { ink: '#abc', bg: '#11223344' } },
    { name: 'colour functions and variables', stored: { link: 'hsla(210, 50%, 40%, .9)', focus: 'var(--accent)' }, kept: { link: 'hsla(210, 50%, 40%, .9)', focus: 'var(--accent)' } },
    { name: 'a gradient background', stored: { ctaHoverBg: 'radial-gradient(#fff 0%, var(--accent) 100%)' }, kept: { ctaHoverBg: 'radial-gradient(#fff 0%, var(--accent) 100%)' } },
    { name: 'layered shadows', stored: { cardShadow: '0 1px 3px rgba(0,0,0,.12), 0 0 0 1px #eee' }, kept: { cardShadow: '0 1px 3px rgba(0,0,0,.12), 0 0 0 1px #eee' } },
    { name: 'borders and tracking', stored: { btnBorder: '2px dashed #333', labelTracking: '0.1rem', linkUnderline: 'line-through' }, kept: { btnBorder: '2px dashed #333', labelTracking: '0.1rem', linkUnderline: 'line-through' } },
    { name: 'font names', stored: { headingFont: 'Playfair Display', emailFont: 'Open_Sans-2' }, kept: { headingFont: 'Playfair Display', emailFont: 'Open_Sans-2' } },
    { name: 'an https font sheet', stored: { headingFontCss: 'https://fonts.example/css2?family=Inter:wght@400;700&display=swap' }, kept: { headingFontCss: 'https://fonts.example/css2?family=Inter:wght@400;700&display=swap' } },
    { name: 'whole rules in free CSS', stored: { pageCss: '.hero{color:red}\n.hero b{font-weight:700}' }, kept: { pageCss: '.hero{color:red}\n.hero b{font-weight:700}' } },
    { name: 'numbers, 0 included', stored: { fontSize: 18, h3Size: 0, lineHeight: 1.4 }, kept: { fontSize: 18, h3Size: 0, lineHeight: 1.4 } },
    { name: 'a value with blanks around it, trimmed', stored: { ink: ' #123 ' }, kept: { ink: '#123' } },

    // Wrong types, unknown tokens and empty values.
    { name: 'a number as text', stored: { fontSize: '18' }, kept: {} },
    { name: 'a number where a text belongs', stored: { btnBorder: 0 }, kept: {} },
    { name: 'numbers that are not finite', stored: { fontSize: Number.NaN, radius: Number.POSITIVE_INFINITY }, kept: {} },
    { name: 'booleans, null and empty text', stored: { fontSize: true, ink: null, bg: '', card: '   ' }, kept: {} },
    { name: 'unknown and inherited names', stored: { colour: '#fff', constructor: '#fff', toString: 1 }, kept: {} },

    // Values that would break out of a declaration, a rule or the style element.
    { name: 'a colour with a semicolon and brace', stored: { ink: 'red;}' }, kept: {} },
    { name: 'a style tag hidden inside another', stored: { ink: '</sty</stylele>' }, kept: {} },
    { name: 'a closed style and a script', stored: { muted: 'red;}</style><script>alert(1)</script>' }, kept: {} },
    { name: 'a script address as a background', stored: { btnBg: 'url(javascript:alert(1))' }, kept: {} },
    { name: 'an old IE expression', stored: { ctaBg: 'expression(alert(1))' }, kept: {} },
    { name: 'a gradient hiding an address', stored: { ghostBg: 'linear-gradient(90deg, url(x.png), red)' }, kept: {} },
    { name: 'a gradient where only a colour belongs', stored: { ink: RAINBOW }, kept: {} },
    { name: 'a shadow followed by a declaration', stored: { cardShadow: '0 0 0 red;background:url(x)' }, kept: {} },
    { name: 'unbalanced parentheses', stored: { cardShadow: '0 0 2px rgba(0,0,0' }, kept: {} },
    { name: 'a font name closing its quotes', stored: { headingFont: "Inter',serif;}body{x:y", emailFont: 'Arial"><b>' }, kept: {} },
    { name: 'a plain http font sheet', stored: { headingFontCss: 'http://fonts.example/inter.css' }, kept: {} },
    { name: 'a script font sheet', stored: { headingFontCss: 'javascript:alert(1)' }, kept: {} },
    { name: 'a font sheet closing its attribute', stored: { headingFontCss: 'https://fonts.example/a.css" onload="alert(1)' }, kept: {} },
    { name: 'a relative font sheet', stored: { headingFontCss: '/fonts/inter.css' }, kept: {} },
    { name: 'a closing style tag in free CSS', stored: { pageCss: 'b{x:y}</STYLE><script>alert(1)</script>' }, kept: {} },
    { name: 'any "<" in free CSS', stored: { btnCss: 'a<b{}', ctaCss: '<!--' }, kept: {} },
  ])('$name', ({ stored, kept }) => {
    expect(themeOf({ theme: stored })).toEqual(kept);
  });

  it.each([undefined, null, 'minimal', 42, true])('gives an empty theme for a stored %s', (theme) => {
    expect(themeOf({ theme })).toEqual({});
  });
});

describe('CSS helpers', () => {
  it('escapes a closing style tag in any letter case', () => {
    expect(safeCss('a{}</STYLE></style></Style')).toBe('a{}<\\/style><\\/style><\\/style');
  });

  it.each([
    { size: 38, clamp: 'clamp(26px,5vw,38px)' },
    { size: 20, clamp: 'clamp(18px,5vw,20px)' },
  ])('clamps a title of $size', ({ size, clamp }) => {
    expect(titleClamp(size)).toBe(clamp);
  });

  it('quotes a font name without its single quotes, then the fallbacks', () => {
    expect(fontStack("O'Neil Sans")).toBe(`'ONeil Sans',-apple-system,BlinkMacSystemFont,"Helvetica Neue",Arial,sans-serif`);
  });

  it('links the heading font sheet with its double quotes escaped, or nothing', () => {
    expect(headingFontLink({ headingFontCss: 'https://f.example/a.css?x="1"' })).toBe(
      '<link rel="stylesheet" href="https://f.example/a.css?x=&quot;1&quot;">',
    );
    expect(headingFontLink({})).toBe('');
  });

  it("falls back to the main button's own values, keeping 0", () => {
    expect(mainButton({})).toEqual({ bg: RAINBOW, color: '#000', radius: 8, pad: '12px 24px', weight: 600, border: '0' });
    expect(mainButton({ btnBg: '#111', btnColor: '#eee', btnRadius: 0, btnPadY: 0, btnWeight: 500, btnBorder: '1px solid #000' })).toEqual({
      bg: '#111',
      color: '#eee',
      radius: 0,
      pad: '0px 24px',
      weight: 500,
      border: '1px solid #000',
    });
  });
});

describe('themeTail', () => {
  it.each<{ name: string; theme: Theme; button?: string; tail: string }>([
    { name: 'nothing for an empty theme', theme: {}, tail: '' },
    { name: 'a size of 0', theme: { h3Size: 0 }, tail: '\nh3,.f h3{font-size:0px}' },
    { name: 'the other field padding defaulted', theme: { fieldPadX: 4 }, tail: '\ninput[type=text],input[type=email],input[type=tel],textarea,select{padding:10px 4px}' },
    { name: 'underlined links left alone', theme: { linkUnderline: 'underline' }, tail: '' },
    { name: 'button CSS only with a button selector', theme: { btnCss: 'color:red' }, tail: '' },
    { name: 'no hover rule without hover tokens', theme: { btnSize: 15 }, button: '.btn', tail: '\n.btn{font-size:15px}' },
    { name: 'only the dark link in the dark block', theme: { linkDark: '#9cf' }, tail: '\n@media (prefers-color-scheme:dark){a{color:#9cf}}' },
    // themeTail trusts its input to be cleaned, but still keeps free CSS inside the style element.
    { name: 'a closing style tag escaped in page CSS', theme: { pageCss: 'b{}</STYLE>' }, tail: '\nb{}<\\/style>' },
  ])('$name', ({ theme, button, tail }) => {
    expect(themeTail(theme, { button })).toBe(tail);
  });

  it('writes a full theme in its fixed order, with :hover on each selector', () => {
    const full: Theme = {
      headingFont: 'Playfair Display',
      titleWeight: 800,
      headingLineHeight: 1.2,
      h3Size: 18,
      paraGap: 14,
      summarySize: 20,
      logoHeight: 40,
      headerGap: 28,
      footerGap: 60,
      fineSize: 12,
      tableRowPad: 6,
      link: '#05f',
      linkUnderline: 'none',
      error: '#c00',
      tagSize: 11,
      tagRadius: 4,
      onAccent: '#fff',
      borderWidth: 2,
      cardShadow: '0 1px 2px rgba(0,0,0,.1)',
      imageRadius: 6,
      fieldBg: '#fafafa',
      fieldBorder: '#ccc',
      fieldPadY: 8,
      fieldPadX: 10,
      focus: '#05f',
      btnSize: 15,
      btnCase: 'uppercase',
      btnTracking: '.04em',
      btnHoverBg: '#000',
      btnHoverColor: '#fff',
      ghostBg: 'transparent',
      ghostColor: '#111',
      ghostBorder: '1px solid #111',
      ctaSize: 18,
      ctaCase: 'none',
      ctaTracking: 'normal',
      ctaHoverBg: '#222',
      ctaHoverColor: '#eee',
      accentDark: '#8ab4ff',
      linkDark: '#9cf',
      btnCss: 'box-shadow:none',
      ctaCss: '.cta b{color:red}',
      pageCss: '.x{y:z}',
      // Tokens the page builders write themselves never show up here.
      bg: '#fff',
      fontSize: 17,
    };
    const tail = themeTail(full, { button: '.btn,a.button', ghost: '.ghost', cta: '.cta, .hero a' });
    expect(tail).toBe(
      [
        '',
        `h1,h2,h3{font-family:'Playfair Display',-apple-system,BlinkMacSystemFont,"Helvetica Neue",Arial,sans-serif}`,
        'h1{font-weight:800}',
        'h1,h2,h3{line-height:1.2}',
        'h3,.f h3{font-size:18px}',
        'p{margin:0 0 14px}',
        '.summary{font-size:20px}',
        'header img,header.top img{height:40px}',
        'header,header.top{margin-bottom:28px}',
        'footer{margin-top:60px;font-size:12px}',
        '.saved,.news small,.shots figcaption{font-size:12px}',
        'td,th{padding:6px 0}',
        'a{color:#05f;text-decoration:none}',
        '.err{color:#c00}',
        '.pill{font-size:11px;border-radius:4px}',
        '.pill.high{color:#fff}',
        '.card,.f,.q,.news,.doc,label.opt,.proofnote{border-width:2px}',
        '.card,.f,.q,.win,.news,.doc{box-shadow:0 1px 2px rgba(0,0,0,.1)}',
        '.shots img,#grid figure{border-radius:6px}',
        'input[type=text],input[type=email],input[type=tel],textarea,select{background:#fafafa;border-color:#ccc;padding:8px 10px}',
        'input:focus,textarea:focus,select:focus{outline:2px solid #05f;border-color:#05f}',
        '.btn,a.button{font-size:15px;text-transform:uppercase;letter-spacing:.04em}',
        '.btn:hover,a.button:hover{filter:none;background:#000;color:#fff}',
        '.ghost{background:transparent;color:#111;border:1px solid #111}',
        '.cta, .hero a{font-size:18px;text-transform:none;letter-spacing:normal}',
        '.cta:hover,.hero a:hover{background:#222;color:#eee}',
        '@media (prefers-color-scheme:dark){:root{--accent:#8ab4ff}a{color:#9cf}}',
        '.btn,a.button{box-shadow:none}',
        '.cta b{color:red}',
        '.x{y:z}',
      ].join('\n'),
    );
  });
});
