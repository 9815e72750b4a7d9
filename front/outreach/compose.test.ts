// @vitest-environment jsdom
// The signature cleaner parses HTML and the logo cache lives in local storage: both need a page.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULTS } from '../core/settings/defaults';
import {
  SAMPLE_PITCH,
  SNAPSHOT_TOKEN,
  composeEmail,
  emailDocument,
  htmlToText,
  sanitizeSignatureHtml,
  textToHtmlParagraphs,
  unsubscribeFooter,
} from './compose';

type Compose = typeof import('./compose');

// A fresh copy of the module, so its logo cache is read from local storage again.
async function freshCompose(): Promise<Compose> {
  vi.resetModules();
  return import('./compose');
}

// Stands in for the browser's image loading: each address loads with a size, fails, or never answers.
function fakeImages(behaviour: Record<string, { width: number; height: number } | 'error' | 'hang'>): string[] {
  const loaded: string[] = [];
  class FakeImage {
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    naturalWidth = 0;
    naturalHeight = 0;
    set src(url: string) {
      loaded.push(url);
      const b = behaviour[url] ?? 'error';
      if (b === 'hang') return;
      setTimeout(() => {
        if (b === 'error') return this.onerror?.();
        this.naturalWidth = b.width;
        this.naturalHeight = b.height;
        this.onload?.();
      }, 5);
    }
  }
  vi.stubGlobal('Image', FakeImage);
  return loaded;
}

const LOGO = 'https://studio.test/logo.png';

function storeLogo(url: string, width: number, height: number): void {
  localStorage.setItem('emailLogoSizes', JSON.stringify({ [url]: { width, height } }));
}

// The width and height attributes of the document's logo, or null when it has none.
function logoAttrs(html: string): string | null {
  return /<img [^>]*?width="(\d+)" height="(\d+)"/.exec(html)?.slice(1).join('×') ?? null;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('text to HTML', () => {
  it('makes paragraphs at blank lines, keeps single breaks and links web addresses after escaping', () => {
    const text = '\n Hi <Ana>,\nsee https://x.test/a?b=1&c=2 now.\n\n\n\nThanks "A"\n';
    expect(textToHtmlParagraphs(text, '#d6006f"x', 10)).toBe(
      '<p style="margin:0 0 10px">Hi &lt;Ana&gt;,<br>see <a href="https://x.test/a?b=1&amp;c=2" class="em-link" ' +
        'style="color:#d6006f&quot;x;word-break:break-all">https://x.test/a?b=1&amp;c=2</a> now.</p>' +
        '<p style="margin:0 0 10px">Thanks &quot;A&quot;</p>',
    );
    expect(textToHtmlParagraphs('ftp://x.test and http://y.test', '#000')).toBe(
      '<p style="margin:0 0 16px">ftp://x.test and <a href="http://y.test" class="em-link" style="color:#000;word-break:break-all">http://y.test</a></p>',
    );
  });

  it.each([
    ['on Zoom (https://zoom.us/j/123).', 'https://zoom.us/j/123', ').'],
    ['see https://x.test/a, then', 'https://x.test/a', ','],
    ['the (https://en.test/wiki/Bay_(Maine)) page', 'https://en.test/wiki/Bay_(Maine)', ')'],
    ['"https://x.test/q"', 'https://x.test/q', '&quot;'],
  ])('links %j without the punctuation that ends it', (text, link, after) => {
    expect(textToHtmlParagraphs(text, '#000')).toContain(`>${link}</a>${after}`);
  });

  it.each([
    { name: 'link text then its address', html: '<a href="https://ana.test/work">My <b>work</b> </a>', text: 'My work (https://ana.test/work)' },
    { name: 'address alone for an empty link', html: '<a href="https://ana.test"><img src="x"></a>', text: 'https://ana.test' },
    { name: 'text alone when the address holds it', html: '<a href="https://ana.test/">ana.test</a>', text: 'ana.test' },
    { name: 'text alone for mailto', html: "<a href='mailto:a@ana.test'>Write me</a>", text: 'Write me' },
    { name: 'lines at breaks and block ends', html: '<p>A<BR/>B</P><div>C</div><ul><li>D</li></ul><h2>E</h2><table><tr><td>F</td></tr></table>G', text: 'A\nB\nC\nD\nE\nF\nG' },
    { name: 'style elements dropped', html: '<style>p { color: red }</style>Ana', text: 'Ana' },
    { name: 'four entities decoded once', html: 'A&nbsp;&amp;&nbsp;B &lt;3 &gt; &amp;lt; &quot;', text: 'A & B <3 > &lt; &quot;' },
    { name: 'blanks before breaks and extra breaks dropped', html: ' Ana \t<br><br><br><br>Studio  ', text: 'Ana\n\nStudio' },
  ])('HTML to text: $name', ({ html, text }) => {
    expect(htmlToText(html)).toBe(text);
  });
});

describe('signature cleaning', () => {
  it.each([
    {
      name: 'script, event attribute and javascript: link',
      html: '<p onclick="steal()">Ana<script>alert(1)</script> <a href="javascript:alert(1)" onmouseover="x()">Site</a></p>',
      clean: '<p>Ana <a href="#">Site</a></p>',
    },
    {
      name: 'a javascript: link hidden by case and white space',
      html: '<a href=" JaVa\tScript:alert(1)">x</a><a href="/relative">y</a>',
      clean: '<a href="#">x</a><a href="#">y</a>',
    },
    {
      name: 'web and mail links kept',
      html: '<a href="https://ana.test/?a=1&amp;b=2" title="t">w</a> <a href="mailto:a@ana.test">m</a>',
      clean: '<a href="https://ana.test/?a=1&amp;b=2" title="t">w</a> <a href="mailto:a@ana.test">m</a>',
    },
    {
      name: 'images only from the web',
      html: '<img src="data:image/png;base64,AAAA" alt="d"><img src="http://ana.test/l.png" width="80" alt="Logo"><img src="file:///etc/x">',
      clean: '<img src="http://ana.test/l.png" width="80" alt="Logo">',
    },
    {
      name: 'frames, objects and forms gone',
      html: '<iframe src="https://evil.test"></iframe><object data="x.swf">Ana</object><embed src="x"><form action="https://evil.test"><input name="q"><button>Go</button></form>',
      clean: 'AnaGo',
    },
    {
      name: 'formatting kept, ids and classes dropped',
      html: '<div class="sig" id="s"><font color="#333" face="Georgia">Ana</font> <span style="color:red"><b>B</b><i>I</i><u>U</u></span></div><table cellpadding="0"><tbody><tr><td style="padding:0">T</td></tr></tbody></table><ol><li>L</li></ol><h3>H</h3>',
      clean: '<div><font color="#333" face="Georgia">Ana</font> <span style="color:red"><b>B</b><i>I</i><u>U</u></span></div><table cellpadding="0"><tbody><tr><td style="padding:0">T</td></tr></tbody></table><ol><li>L</li></ol><h3>H</h3>',
    },
  ])('$name', ({ html, clean }) => {
    expect(sanitizeSignatureHtml(html)).toBe(clean);
  });
});

describe('the logo size', () => {
  it.each([
    { name: 'a 400 × 100 logo', natural: { width: 400, height: 100 }, shown: { width: 160, height: 40 } },
    { name: 'a wide logo, capped at 220', natural: { width: 1000, height: 100 }, shown: { width: 220, height: 22 } },
    { name: 'a very wide logo, at least 1 high', natural: { width: 10_000, height: 10 }, shown: { width: 220, height: 1 } },
  ])('shows $name at $shown.width × $shown.height', async ({ natural, shown }) => {
    const { measureLogo } = await freshCompose();
    fakeImages({ [LOGO]: natural });
    expect(await measureLogo(LOGO)).toEqual(shown);
  });

  it('measures a logo once, remembered across pages', async () => {
    const first = await freshCompose();
    const loaded = fakeImages({ [LOGO]: { width: 400, height: 100 } });
    expect(first.cachedLogoSize(LOGO)).toBeNull();
    await first.measureLogo(LOGO);
    expect(first.cachedLogoSize(LOGO)).toEqual({ width: 160, height: 40 });
    expect(JSON.parse(localStorage.getItem('emailLogoSizes') ?? '')).toEqual({ [LOGO]: { width: 160, height: 40 } });

    const later = await freshCompose();
    expect(await later.measureLogo(LOGO)).toEqual({ width: 160, height: 40 });
    expect(loaded).toEqual([LOGO]);
  });

  it.each([
    { name: 'an image that fails', behaviour: 'error' as const },
    { name: 'an image without size', behaviour: { width: 0, height: 0 } },
  ])('gives null and caches nothing for $name', async ({ behaviour }) => {
    const { measureLogo, cachedLogoSize } = await freshCompose();
    fakeImages({ [LOGO]: behaviour });
    expect(await measureLogo(LOGO)).toBeNull();
    expect(cachedLogoSize(LOGO)).toBeNull();
    expect(localStorage.getItem('emailLogoSizes')).toBeNull();
  });

  it('gives up on an image after 10 seconds, and loads nothing for no address', async () => {
    const { measureLogo } = await freshCompose();
    const loaded = fakeImages({ [LOGO]: 'hang' });
    expect(await measureLogo('')).toBeNull();
    vi.useFakeTimers();
    let result: unknown = 'pending';
    void measureLogo(LOGO).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(result).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBeNull();
    expect(loaded).toEqual([LOGO]);
  });

  it('reads only usable sizes from storage, and survives unreadable storage', async () => {
    localStorage.setItem(
      'emailLogoSizes',
      JSON.stringify({ a: { width: 10, height: 5 }, b: { width: 0, height: 5 }, c: { width: '10', height: 5 }, d: null }),
    );
    const kept = await freshCompose();
    expect(['a', 'b', 'c', 'd'].map((u) => kept.cachedLogoSize(u))).toEqual([{ width: 10, height: 5 }, null, null, null]);

    localStorage.setItem('emailLogoSizes', '{not json');
    expect((await freshCompose()).cachedLogoSize('a')).toBeNull();
  });
});

describe('the e-mail document', () => {
  it.each([
    { name: 'a card with emailLogoHeight 60', look: 'card', theme: { emailLogoHeight: 60 }, cached: [160, 40], shown: '240×60' },
    // Only a height the theme sets rescales: the default 40 would blow a capped 220 × 22 up to 400 × 40.
    { name: 'a card without emailLogoHeight', look: 'card', theme: {}, cached: [220, 22], shown: '220×22' },
    { name: 'a letter, which ignores emailLogoHeight', look: 'letter', theme: { emailLogoHeight: 60 }, cached: [160, 40], shown: '160×40' },
  ] as const)('shows the logo of $name at $shown', async ({ look, theme, cached, shown }) => {
    storeLogo(LOGO, cached[0], cached[1]);
    const compose = await freshCompose();
    const html = compose.emailDocument({ look, bodyHtml: '<p>Hi</p>', logoUrl: LOGO, logoAlt: 'Ana "Studio"', theme });
    expect(logoAttrs(html)).toBe(shown);
    expect(html).toContain(`<img src="${LOGO}" alt="Ana &quot;Studio&quot;"`);
  });

  it('leaves out a logo whose size is not cached', () => {
    expect(emailDocument({ look: 'card', bodyHtml: '', logoUrl: 'https://studio.test/other.png' })).not.toContain('<img');
  });

  it('takes every e-mail token for a card, and only type and ink for a letter', () => {
    const theme = {
      emailBg: '#010101',
      emailBgDark: '#020202',
      emailCard: '#030303',
      emailPadY: 50,
      emailRadius: 3,
      emailWidth: 700,
      emailMuted: '#040404',
      emailInk: '#050505',
      emailInkDark: '#060606',
      emailFontSize: 18,
      emailFont: 'Inter',
    };
    const card = emailDocument({ look: 'card', bodyHtml: '<p>B</p>', theme, footHtml: 'F' });
    const letter = emailDocument({ look: 'letter', bodyHtml: '<p>B</p>', theme, footHtml: 'F' });
    for (const own of ['#010101', '#020202', '#030303', 'padding:50px 40px', 'border-radius:3px', 'max-width:700px', 'color:#040404']) {
      expect(card, own).toContain(own);
      expect(letter, own).not.toContain(own);
    }
    for (const shared of ['color:#050505', '#060606!important', 'font-size:18px', "font-family:'Inter',-apple-system,"]) {
      expect(card, shared).toContain(shared);
      expect(letter, shared).toContain(shared);
    }
    expect(letter).toContain('background:#ffffff');
    expect(letter).toContain('.em-bg{background:#1c1c1e!important}');
    expect(letter).toContain('padding:28px;');
    expect(letter).toContain('max-width:600px');
  });

  it('escapes both kinds of quote in the attributes it writes', async () => {
    storeLogo(LOGO, 160, 40);
    const html = (await freshCompose()).emailDocument({
      look: 'card',
      bodyHtml: '',
      logoUrl: LOGO,
      logoAlt: `Ana's "Studio"`,
      theme: { emailInk: `#000'"`, emailFont: `Ana's "Serif"` },
    });
    expect(html).toContain(`alt="Ana&#39;s &quot;Studio&quot;"`);
    expect(html).toContain('color:#000&#39;&quot;');
    expect(html).toContain("font-family:'Anas Serif',");
  });

  // The brand's links keep their colour in the dark unless the dark card would hide them.
  it.each([
    { name: 'black links on the black-and-white look', look: 'card', linkColor: '#000000', theme: { emailCardDark: '#000000' }, dark: '.em-ink a{' },
    { name: 'a dark red on the default dark card', look: 'card', linkColor: '#5a0a0a', theme: {}, dark: '.em-ink a{' },
    { name: 'the default pink', look: 'card', linkColor: '#d6006f', theme: {}, dark: '.em-ink a:not(.em-link){' },
    { name: 'a letter with light links', look: 'letter', linkColor: '#7cb8ff', theme: {}, dark: '.em-ink a:not(.em-link){' },
    { name: 'a colour it cannot measure', look: 'card', linkColor: 'var(--ink)', theme: { emailCardDark: '#000000' }, dark: '.em-ink a:not(.em-link){' },
  ] as const)('in the dark: $name', ({ look, linkColor, theme, dark }) => {
    const html = emailDocument({ look, bodyHtml: '<p>B</p>', theme, linkColor });
    expect(html).toContain(dark);
  });

  it('writes a theme that did not pass through themeOf as text, not markup', () => {
    const html = emailDocument({ look: 'card', bodyHtml: '', theme: { emailInk: '"><script>x</script>' } });
    expect(html).not.toContain('<script>');
  });
});

describe('composing', () => {
  const base = { ...DEFAULTS, fromName: 'Ana Lee', postalAddress: '1 Main St, Tucson AZ' };
  const footer = '—\nAna Lee · 1 Main St, Tucson AZ\nNot interested? Reply "unsubscribe" and you won\'t hear from me again.';

  it('writes the footer, with stand-ins for a missing name and address', () => {
    expect(unsubscribeFooter(base)).toBe(footer);
    expect(unsubscribeFooter({ fromName: '', postalAddress: '' }).split('\n')[1]).toBe('Your name · Your postal address');
  });

  it.each([
    { name: 'no token', body: 'Hi.', text: 'Hi.' },
    { name: 'the token twice', body: `A ${SNAPSHOT_TOKEN} B ${SNAPSHOT_TOKEN}`, text: 'A https://p.test/$&/ B https://p.test/$&/' },
  ])('puts the link in for $name, then the footer', ({ body, text }) => {
    expect(composeEmail(body, 'https://p.test/$&/', base)).toEqual({ text: `${text}\n\n${footer}`, html: null });
  });

  it.each([
    { name: 'plain first pitch, branded', patch: { emailStyle: 'branded' }, options: { plain: true }, html: false },
    { name: 'personal, plain signature', patch: { signature: 'Ana' }, options: {}, html: false },
    { name: 'personal, HTML signature', patch: { signatureHtml: '<b>Ana</b>' }, options: {}, html: true },
    { name: 'branded', patch: { emailStyle: 'branded' }, options: {}, html: true },
  ])('HTML part for $name: $html', ({ patch, options, html }) => {
    const result = composeEmail('Hi.', '', { ...base, ...patch }, SNAPSHOT_TOKEN, options);
    expect(result.html !== null).toBe(html);
  });

  it('sends a branded letter with the brand colour, the logo and the plain signature', async () => {
    storeLogo(LOGO, 160, 40);
    const compose = await freshCompose();
    const s = { ...base, emailStyle: 'branded', brandColor: '#112233', logoUrl: LOGO, signature: ' Ana Lee\n<Studio> ' };
    const { text, html } = compose.composeEmail(`See ${SNAPSHOT_TOKEN}`, 'https://p.test/s/', s);
    expect(text).toBe(`See https://p.test/s/\n\nAna Lee\n<Studio>\n\n${footer}`);
    expect(html).toContain('<p style="margin:0 0 16px">See <a href="https://p.test/s/" class="em-link" style="color:#112233;');
    expect(logoAttrs(html ?? '')).toBe('160×40');
    expect(html).toContain('<div class="em-ink" style="margin-top:8px">Ana Lee<br>&lt;Studio&gt;</div>');
    expect(html).toContain('—<br>Ana Lee · 1 Main St, Tucson AZ<br>Not interested? Reply &quot;unsubscribe&quot;');
    expect(compose.composeEmail('See https://p.test', '', { ...s, brandColor: '' }).html).toContain('color:#1a1a1a;');
  });

  it('cleans an HTML signature and gives its links with their addresses in the text', async () => {
    storeLogo(LOGO, 160, 40);
    const compose = await freshCompose();
    const s = {
      ...base,
      logoUrl: LOGO,
      signature: 'unused',
      signatureHtml: ' <p onclick="x()">Ana<script>alert(1)</script><br><a href="javascript:alert(1)">Site</a> · <a href="https://ana.test/work">Work</a></p> ',
    };
    const { text, html } = compose.composeEmail('Hi https://p.test', '', s);
    expect(text).toBe(`Hi https://p.test\n\nAna\nSite (#) · Work (https://ana.test/work)\n\n${footer}`);
    expect(html).toContain(
      '<div class="em-ink" style="margin-top:8px"><p>Ana<br><a href="#">Site</a> · <a href="https://ana.test/work">Work</a></p></div>',
    );
    expect(html).not.toMatch(/script|onclick/);
    // A personal letter: the plain link colour, and no logo.
    expect(html).toContain('style="color:#1a5fb4;');
    expect(logoAttrs(html ?? '')).toBeNull();
  });

  it('has a sample pitch that greets, names Salt & Ember and carries the link line', () => {
    expect(SAMPLE_PITCH).toMatch(/^Hi \w+,/);
    expect(SAMPLE_PITCH).toContain('Salt & Ember');
    expect(SAMPLE_PITCH).toContain(`\n\nI put together a short, free photo review: ${SNAPSHOT_TOKEN}\n\n`);
    expect(SAMPLE_PITCH.trim().endsWith('?')).toBe(true);
  });
});
