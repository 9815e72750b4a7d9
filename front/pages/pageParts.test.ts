import { describe, expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../core/settings/settings';
import { brandMark, httpLink, pageHead, scriptJson } from './pageParts';

describe('page text', () => {
  it('escapes both kinds of quote in an attribute', () => {
    const mark = brandMark({ ...DEFAULTS, logoUrl: 'https://sam.photo/logo.png?a=1&b=2', snapshotBrandName: `Sam's "Studio"` });
    expect(mark).toBe('<img src="https://sam.photo/logo.png?a=1&amp;b=2" alt="Sam&#39;s &quot;Studio&quot;">');
  });

  it('writes script data that cannot leave its element and reads back unchanged', () => {
    const value = { name: '</script><!-- & \u2028\u2029 -->', n: 1 };
    const json = scriptJson(value);
    expect(json).not.toMatch(/[<>&\u2028\u2029]/);
    expect(JSON.parse(json)).toEqual(value);
  });

  it.each([
    ['https://sam.photo/logo.png', 'https://sam.photo/logo.png'],
    ['  HTTP://sam.photo/a?b=1&c=2 ', 'HTTP://sam.photo/a?b=1&c=2'],
    ['javascript:alert(1)', ''],
    ['data:image/png;base64,AAAA', ''],
    ['//sam.photo/logo.png', ''],
    ['logo.png', ''],
    ['https://', ''],
    [null, ''],
  ])('httpLink(%j) is %j', (url, want) => {
    expect(httpLink(url)).toBe(want);
  });
});

describe('pageHead', () => {
  const head = (extra: Partial<Settings>) =>
    pageHead({ title: 'A & B', settings: { ...DEFAULTS, ...extra } as Settings, width: 720, paddings: [40, 20, 72] });

  it('uses the page defaults unless the theme sets its own', () => {
    const plain = head({});
    expect(plain).toContain('<title>A &amp; B</title>');
    expect(plain).toContain('<meta name="robots" content="noindex, nofollow">');
    expect(plain).toContain('main{max-width:720px;margin:0 auto;padding:40px 20px 72px}');
    expect(plain).toContain('--accent:#d6006f');
    expect(plain).toContain('clamp(28px,5vw,42px)');
    const themed = head({ theme: { pageWidth: 640, padTop: 10, titleSize: 20 }, snapshotAccent: '#000000' });
    expect(themed).toContain('main{max-width:640px;margin:0 auto;padding:10px 20px 72px}');
    expect(themed).toContain('--accent:#000000');
    expect(themed).toContain('clamp(18px,5vw,20px)');
  });

  it('keeps setting texts from escaping the style element or naming other schemes', () => {
    const html = head({
      snapshotAccent: 'red}</style><script>alert(1)</script>',
      snapshotFontFamily: "Inter'}</style>",
      snapshotFontCss: 'https://fonts.example/css?family="x"',
      theme: { pageCss: '</STYLE><script>alert(1)</script>' },
    });
    expect(html.match(/<\/style>/gi)).toHaveLength(1);
    expect(html).not.toContain('<script>');
    expect(html).toContain('--accent:#d6006f');
    expect(html).toContain('<link rel="stylesheet" href="https://fonts.example/css?family=&quot;x&quot;">');
  });
});
