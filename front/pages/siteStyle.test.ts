import { type Server, type ServerResponse, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { type SiteServer, startSiteServer } from '../../tests/js/siteServer';
import { THEME_DEFAULTS } from '../core/settings/theme';
import {
  DIGEST_MAX_CHARS,
  NOT_AN_ADDRESS_TEXT,
  NO_STYLES_TEXT,
  PAGE_MAX_BYTES,
  SHEET_MAX_BYTES,
  type SiteStyle,
  cssDigest,
  isFontSheet,
  readPageLinks,
  sheetRank,
  siteOrigin,
  suggestionOf,
} from './siteStyle';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

const MiB = 1024 * 1024;
const theirs = (text: string) => ({ text, own: false });
const own = (text: string) => ({ text, own: true });

// ---- the digest ----

describe('cssDigest', () => {
  it.each([
    {
      name: 'comments and WordPress presets go, other custom properties stay',
      sheets: [theirs('/* a{color:red} */:root{--wp--preset--color--a: #000 ;--wp--preset--font-family--b:"A;B}", serif;--x:1}')],
      digest: ':root{--x:1}',
    },
    {
      name: 'a body of presets only is empty and skipped',
      sheets: [theirs('body{--wp--preset--color--a:#000;--wp--preset--color--b:#fff}')],
      digest: '',
    },
    {
      name: 'rules inside a media block are read flat; a flat media prelude is skipped',
      sheets: [theirs('@media (max-width:600px){h1{font-size:30px}}@media print{color:red}')],
      digest: 'h1{font-size:30px}',
    },
    {
      name: 'braces and semicolons inside strings belong to the rule',
      sheets: [theirs('.btn:after{content:"};{"}')],
      digest: '.btn:after{content:"};{"}',
    },
    {
      name: 'an @import before a rule is not part of its selector',
      sheets: [theirs('@charset "utf-8";@import url("x.css");:root{--brand-a:#fff}')],
      digest: ':root{--brand-a:#fff}',
    },
    {
      name: 'blanks are squeezed',
      sheets: [theirs('h2 ,\n  h3\t{\n  color : #111 ;\n}')],
      digest: 'h2 , h3{color : #111 ;}',
    },
    {
      name: 'tokens: kit, :root and html in any case, token properties outside single widgets',
      sheets: [
        theirs(
          'HTML{font-size:100%}.x{--accent-1:red}.elementor-kit-9 .y{margin:0}.elementor-element-1{--color-a:red}.z{--spacing:4px}',
        ),
      ],
      digest: 'HTML{font-size:100%}\n.x{--accent-1:red}\n.elementor-kit-9 .y{margin:0}',
    },
    {
      name: 'font faces give their family once, unquoted, and nothing else',
      sheets: [own('@font-face{font-family:"Lumen";src:url(a)}@font-face{font-family:\'Lumen\'}@font-face{src:url(b)}')],
      digest: '/* fonts the site loads: Lumen */',
    },
    {
      name: 'base elements by name at the start or after a blank, comma or child sign',
      sheets: [
        theirs(
          'article p{a:1}.card>a{a:2}.x,button:hover{a:3}input[type=text]{a:4}.btn-primary{a:5}article{a:6}pre{a:7}.wpc-x a{a:8}.is-layout-flow p{a:9}.elementor-element-2 h2{a:10}.xa{a:11}',
        ),
      ],
      digest: 'article p{a:1}\n.card>a{a:2}\n.x,button:hover{a:3}\ninput[type=text]{a:4}\n.btn-primary{a:5}',
    },
    {
      name: 'other rules stay only from the site theme\'s own sheets',
      sheets: [theirs('.hero{a:1}'), own('.hero{a:2}')],
      digest: '.hero{a:2}',
    },
    {
      name: 'buttons: "button" anywhere or "btn" as a word',
      sheets: [theirs('.elementor-button-wrapper{a:1}.x-btn{a:2}.mybtn{a:3}.btnx{a:4}')],
      digest: '.elementor-button-wrapper{a:1}\n.x-btn{a:2}',
    },
    {
      name: 'groups in their order, each rule once',
      sheets: [theirs('.b-button{a:1}a{c:1}'), own('.own{a:1}:root{--brand:#000}a{c:1}')],
      digest: ':root{--brand:#000}\na{c:1}\n.own{a:1}\n.b-button{a:1}',
    },
  ])('$name', ({ sheets, digest }) => {
    expect(cssDigest(sheets)).toBe(digest);
  });

  it('keeps 40 button rules and cuts the digest at its length', () => {
    const buttons = Array.from({ length: 45 }, (_, i) => `.b${i}-button{a:${i}}`).join('');
    expect(cssDigest([theirs(buttons)]).split('\n')).toHaveLength(40);

    const long = Array.from({ length: 3000 }, (_, i) => `.r${i}{padding:${i}px}`).join('');
    const digest = cssDigest([own(long)]);
    expect(digest).toHaveLength(DIGEST_MAX_CHARS);
    expect(digest.startsWith('.r0{padding:0px}\n.r1{padding:1px}')).toBe(true);
  });

  // Each about a megabyte, made to send a backtracking pattern quadratic; the rule that follows
  // (or, after an unclosed comment, precedes) the junk must come through alone.
  const brand = ':root{--brand:#123456}';
  it.each([
    { name: 'unclosed braces', css: `${'a{'.repeat(MiB / 2)}${brand}` },
    { name: 'a megabyte without a brace', css: `${'x'.repeat(MiB)};${brand}` },
    { name: 'empty rules', css: `${'{}'.repeat(MiB / 2)}${brand}` },
    { name: 'an unclosed comment after the rule', css: `${brand}${'/*x'.repeat(MiB / 3)}` },
    { name: 'presets without an end', css: `:root{${'--wp--preset--x:'.repeat(MiB / 16)}}${brand}` },
    { name: 'unclosed strings', css: `.q{${'"x\\\'\n'.repeat(MiB / 5)}}${brand}` },
    { name: 'media preludes without rules', css: `${'@media (x){'.repeat(MiB / 11)}${brand}` },
  ])('reads a hostile sheet in one pass: $name', ({ css }) => {
    expect(css.length).toBeGreaterThan(MiB * 0.9);
    expect(cssDigest([theirs(css)])).toBe(brand);
  });
});

// ---- which sheets, which logo ----

describe('sheets of a page', () => {
  it.each([
    { path: '/wp-content/uploads/elementor/css/post-12.css?ver=1', rank: 2 },
    { path: '/wp-content/uploads/sites/3/elementor/css/custom-frontend.min.css', rank: 2 },
    { path: '/wp-content/uploads/elementor/css/global.css', rank: 0 },
    { path: '/wp-content/themes/astra/assets/css/main.css', rank: 2 },
    { path: '/wp-content/themes/hello-elementor/style.min.css', rank: 1 },
    { path: '/wp-content/themes/style.css', rank: 1 },
    { path: '/wp-content/plugins/elementor/assets/css/frontend.min.css', rank: 0 },
    { path: '/wp-includes/css/dist/block-library/style.min.css', rank: 0 },
    { path: '/assets/site.css', rank: 1 },
  ])('ranks $path $rank', ({ path, rank }) => {
    expect(sheetRank(`https://lumen.photo${path}`)).toBe(rank);
  });

  it.each([
    { url: 'https://fonts.googleapis.com/css2?family=Lato', font: true },
    { url: 'https://use.typekit.net/abc1def.css', font: true },
    { url: 'https://p.typekit.net/p.css?s=1', font: true },
    { url: 'https://fonts.bunny.net/css?family=lato:400', font: true },
    { url: 'https://lumen.photo/wp-content/uploads/omgf/Google-Fonts/lato.css', font: true },
    { url: 'https://fonts.googleapis.com.lumen.photo/a.css', font: false },
    { url: 'https://lumen.photo/fonts/lato.css', font: false },
  ])('font sheet: $url', ({ url, font }) => {
    expect(isFontSheet(url)).toBe(font);
  });

  const page = 'https://lumen.photo/about/';
  it.each([
    { name: 'by class before an earlier one by address', html: '<img src="/press-logos.png"><img class="site-Logo" src="me.png">', logo: 'https://lumen.photo/about/me.png' },
    { name: 'by id', html: '<img id="logo" src="/a.png">', logo: 'https://lumen.photo/a.png' },
    { name: 'by alternative text', html: '<img alt="Lumen logo" src="https://cdn.lumen.photo/a.svg">', logo: 'https://cdn.lumen.photo/a.svg' },
    { name: 'by address when nothing names one', html: '<img src="/a.png"><img src="/img/LOGO-dark.png">', logo: 'https://lumen.photo/img/LOGO-dark.png' },
    { name: 'a lazy placeholder gives way to the real address', html: '<img class="logo" src="data:image/gif;base64,R0lG" data-src="/l.png">', logo: 'https://lumen.photo/l.png' },
    { name: 'a script address is none', html: '<img class="logo" src="javascript:alert(1)">', logo: '' },
    { name: 'none', html: '<img src="/a.png" alt="A couple">', logo: '' },
  ])('logo $name', ({ html, logo }) => {
    expect(readPageLinks(html, page).logoUrl).toBe(logo);
  });

  it('takes style elements and stylesheet links only, addresses absolute and once', () => {
    const html = `<style>h1{a:1}</style><link rel="preload" as="style" href="/p.css"><link rel="Stylesheet" href="a.css?x=1&amp;y=2">
      <link rel="stylesheet" href="/about/a.css?x=1&y=2"><link rel="stylesheet" href="data:text/css,a{}"><svg><style>.s{a:2}</style></svg>`;
    expect(readPageLinks(html, page)).toEqual({
      inline: ['h1{a:1}', '.s{a:2}'],
      sheets: ['https://lumen.photo/about/a.css?x=1&y=2'],
      logoUrl: '',
    });
  });
});

// ---- the answer ----

describe('suggestionOf', () => {
  const GOOGLE = 'https://fonts.googleapis.com/css2?family=Lato';
  const style: SiteStyle = { pageUrl: 'https://lumen.photo/', digest: 'a{}', fontSheets: [GOOGLE], logoUrl: 'https://lumen.photo/l.png' };

  it('checks the theme by kind and leaves out free CSS and foreign font sheets', () => {
    const s = suggestionOf(
      {
        theme: {
          ink: '#1f2a44',
          titleSize: 64,
          btnBg: 'linear-gradient(135deg,#1f2a44,#3b4a6b)',
          bg: 'red;}body{display:none',
          radius: '4',
          headingFont: 'Cormorant Garamond',
          headingFontCss: 'https://evil.example/f.css',
          pageCss: 'body{background:#000}',
          btnCss: 'color:red',
          ctaCss: 'color:red',
          unknown: 'x',
        },
        accent: ' #C8A165 ',
        fontFamily: ' "Lato" ',
        fontCss: 'https://evil.example/lato.css',
        notes: ' Navy and gold. ',
      },
      style,
      0.012,
    );
    expect(s).toEqual({
      theme: { ink: '#1f2a44', titleSize: 64, btnBg: 'linear-gradient(135deg,#1f2a44,#3b4a6b)', headingFont: 'Cormorant Garamond' },
      accent: '#C8A165',
      fontFamily: 'Lato',
      fontCss: '',
      logoUrl: 'https://lumen.photo/l.png',
      notes: 'Navy and gold.',
      costUsd: 0.012,
    });
  });

  it('keeps font sheets that the site loads', () => {
    const s = suggestionOf({ theme: { headingFontCss: GOOGLE }, fontCss: ` ${GOOGLE}` }, style, 0);
    expect([s.theme.headingFontCss, s.fontCss]).toEqual([GOOGLE, GOOGLE]);
  });

  it.each([
    { accent: '#abc', kept: true },
    { accent: '#abcd', kept: true },
    { accent: '#12345', kept: false },
    { accent: '#1234567', kept: false },
    { accent: '#aabbccdd', kept: true },
    { accent: 'blue', kept: false },
    { accent: 'rgb(1,2,3)', kept: false },
    { accent: 7, kept: false },
  ])('accent $accent', ({ accent, kept }) => {
    expect(suggestionOf({ accent }, style, 0).accent).toBe(kept ? accent : '');
  });

  it('reads an answer that is not an object as an empty suggestion', () => {
    expect(suggestionOf(['x'], style, 0)).toMatchObject({ theme: {}, accent: '', fontFamily: '', fontCss: '', notes: '' });
  });
});

describe('siteOrigin', () => {
  it.each([
    { studio: 'https://lumen.photo/clients/', snapshot: 'https://review.lumen.photo/r/', origin: 'https://lumen.photo' },
    { studio: '', snapshot: 'http://review.lumen.photo:8080/r/', origin: 'http://review.lumen.photo:8080' },
    { studio: 'not an address', snapshot: 'https://review.lumen.photo/', origin: 'https://review.lumen.photo' },
    { studio: 'ftp://lumen.photo/', snapshot: '', origin: '' },
    { studio: '', snapshot: '', origin: '' },
  ])('$studio, $snapshot: "$origin"', ({ studio, snapshot, origin }) => {
    expect(siteOrigin({ studioBaseUrl: studio, snapshotBaseUrl: snapshot })).toBe(origin);
  });
});

// ---- reading a real site ----

interface Served {
  status?: number;
  headers?: Record<string, string>;
  body?: string;
}

interface PageServer {
  url: string;
  port: number;
  route: (path: string) => Served;
  close(): Promise<void>;
}

// Pages made by each test, on loopback.
async function startPageServer(): Promise<PageServer> {
  const pages: PageServer = { url: '', port: 0, route: () => ({ status: 404 }), close: async () => {} };
  const server: Server = createServer((req, res: ServerResponse) => {
    res.on('error', () => {});
    const { status = 200, headers = {}, body = '' } = pages.route(req.url ?? '/');
    res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', connection: 'close', ...headers });
    res.end(body);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  pages.port = (server.address() as AddressInfo).port;
  pages.url = `http://127.0.0.1:${pages.port}`;
  pages.close = () => {
    server.closeAllConnections();
    return new Promise((done) => server.close(() => done()));
  };
  return pages;
}

let site: SiteServer;
let pages: PageServer;
// Loopback, but left out of the test's allowance: public-only requests must never reach it.
let outside: SiteServer;

beforeAll(async () => {
  [site, pages, outside] = await Promise.all([startSiteServer({ site: 'theme' }), startPageServer(), startSiteServer()]);
});
afterAll(() => Promise.all([site.close(), pages.close(), outside.close()]));

const stub = useAiStub(() => ({ reachable: [`127.0.0.1:${site.port}`, `127.0.0.1:${pages.port}`] }));

beforeEach(() => {
  for (const s of [site, outside]) s.hits.clear();
  pages.route = () => ({ status: 404 });
});

async function reader() {
  await stub.storeClaudeKey();
  return import('./siteStyle');
}

// The requests the page made through the HTTP bridge for the site (the AI call aside), as the bridge got them.
function bridgeRequests() {
  const invoke = vi.spyOn(stub.page.transport, 'invoke');
  return () =>
    invoke.mock.calls
      .filter(([name, args]) => name === 'plugin:http|fetch' && !String(args?.url).startsWith(stub.ai.url))
      .map(([, args]) => args as Record<string, unknown>);
}

const answerWith = (answer: unknown) => stub.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(answer)) });

const GOOGLE_FONTS =
  'https://fonts.googleapis.com/css2?family=Cormorant+Garamond:wght@500;600&family=Lato:wght@400;700&display=swap';

// The fixture's styles, boiled down: every group, presets and widget rules gone, the rule that two
// sheets share once, and nothing from the sheets ranked 11th and 12th.
const FIXTURE_DIGEST = `/* fonts the site loads: Lumen Script */
:root{--wp--style--global--content-size: 800px;}
.elementor-kit-5{--e-global-color-primary:#1F2A44;--e-global-color-accent:#C8A165;--e-global-typography-primary-font-family:"Cormorant Garamond";}
.elementor-kit-5 a{color:var( --e-global-color-accent );}
.elementor-kit-5 button,.elementor-kit-5 .elementor-button{background-color:#1F2A44;border-radius:0px 0px 0px 0px;}
.elementor-kit-5 h1{font-size:40px;}
:root{--brand-ink: #1F2A44;}
html{line-height:1.15;-webkit-text-size-adjust:100%}
.elementor-button{display:inline-block;padding:12px 24px;line-height:1}
body{font-family: "Lato", sans-serif; color: #333333; background: #FAF7F2;}
h1, h2, h3{font-family: "Cormorant Garamond", serif; font-weight: 500;}
a{color: #C8A165; text-decoration: none;}
body{margin:0}
h1{font-size:2em;margin:.67em 0}
a{background-color:transparent}
button,[type=button]{-webkit-appearance:button}
input, textarea, select{border: 1px solid #D9D4CC; border-radius: 0;}
.site-header{padding: 24px 0;}
.lumen-card{border-radius: 4px; box-shadow: 0 2px 8px rgba(0, 0, 0, .08);}
.gallery-grid{gap: 10px;}
.wp-block-button__link{color:#fff;background-color:#32373c;border-radius:9999px}
.elementor-12 .elementor-element.elementor-element-7c1 .elementor-button{background-color:#C8A165;font-family:"Lato", Sans-serif;letter-spacing:2px;}
.site-footer .btn-primary{padding:4px 8px}
.hero-cta.button{background: linear-gradient(135deg, #1F2A44, #3B4A6B); color: #fff;}`;

describe('themeFromSite', () => {
  it('reads a WordPress site: the ten best sheets, fonts named not fetched, the logo, one AI call', async () => {
    const { themeFromSite } = await reader();
    answerWith({
      theme: { ink: '#1F2A44', headingFont: 'Cormorant Garamond', headingFontCss: GOOGLE_FONTS, btnRadius: 0 },
      accent: '#C8A165',
      fontFamily: 'Lato',
      fontCss: GOOGLE_FONTS,
      notes: 'Navy ink, gold accents and Cormorant headings.',
    });

    const s = await themeFromSite(`${site.url}/`);

    expect(s).toMatchObject({
      theme: { ink: '#1F2A44', headingFont: 'Cormorant Garamond', headingFontCss: GOOGLE_FONTS, btnRadius: 0 },
      accent: '#C8A165',
      fontFamily: 'Lato',
      fontCss: GOOGLE_FONTS,
      logoUrl: `${site.url}/wp-content/uploads/2024/01/lumen-logo.png`,
      notes: 'Navy ink, gold accents and Cormorant headings.',
    });
    expect(s.costUsd).toBeGreaterThan(0);
    // The five sheets of rank 2, then the first five of rank 1 in page order; not the two after
    // them, icon sheets, plugins, WordPress's own, font sheets or preloads.
    expect([...site.hits.keys()].sort()).toEqual(
      [
        '/',
        '/wp-content/uploads/elementor/css/post-5.css',
        '/wp-content/uploads/elementor/css/custom-frontend.min.css',
        '/wp-content/themes/lumen/style.css',
        '/wp-content/uploads/elementor/css/post-12.css',
        '/wp-content/themes/lumen/assets/css/main.css',
        '/wp-content/themes/hello-elementor/style.min.css',
        '/wp-content/themes/hello-elementor/theme.min.css',
        '/assets/site.css',
        '/assets/forms.css',
        '/assets/gallery.css',
      ].sort(),
    );
    expect(stub.ai.requests).toHaveLength(1);
    const body = stub.ai.requests[0]?.body as { max_tokens: number; messages: { content: string }[]; system: { text: string }[]; tools?: unknown };
    expect(body.max_tokens).toBe(3000);
    expect(body.tools).toBeUndefined();
    expect(body.messages[0]?.content).toBe(
      [
        `SITE: ${site.url}/`,
        `FONT STYLESHEETS:\n<site_css>\n${GOOGLE_FONTS}\n${site.url}/wp-content/uploads/omgf/google-fonts/lato.css\n</site_css>`,
        `CSS:\n<site_css>\n${FIXTURE_DIGEST}\n</site_css>`,
        `CURRENT BUILT-IN VALUES (for reference; only change what the site differs on):\n${JSON.stringify(THEME_DEFAULTS)}`,
      ].join('\n\n'),
    );
    const system = body.system[0]?.text ?? '';
    expect(system).toContain(
      "Only include values the CSS actually supports; leave a key out when you're unsure. Never invent a font that isn't in the CSS or the font links.",
    );
    expect(system).toContain('bgDark, cardDark');
    expect(system).not.toMatch(/btnCss|ctaCss|pageCss/);
    const usage = await (await stub.page.db.db()).select('SELECT kind FROM usage');
    expect(usage).toEqual([{ kind: 'theme-design' }]);
  });

  it('asks for every page and sheet public-only, capped and cut, within the time limits', async () => {
    const { themeFromSite } = await reader();
    const requests = bridgeRequests();
    answerWith({});
    await themeFromSite(`${site.url}/`);
    const sent = requests();
    expect(sent).toHaveLength(11);
    expect(sent[0]).toMatchObject({ url: `${site.url}/`, maxBytes: PAGE_MAX_BYTES });
    for (const r of sent) {
      expect(r).toMatchObject({ method: 'GET', publicOnly: true, truncate: true, connectTimeoutMs: 15_000, timeoutMs: 25_000 });
    }
    expect(sent.slice(1).every((r) => r.maxBytes === SHEET_MAX_BYTES)).toBe(true);
  });

  it('reads an address typed without a scheme over https', async () => {
    const { themeFromSite } = await reader();
    const requests = bridgeRequests();
    await expect(themeFromSite(' lumen.invalid/home ')).rejects.toThrow();
    expect(requests().map((r) => r.url)).toEqual(['https://lumen.invalid/home']);
  });

  it.each(['', '   ', 'ftp://lumen.photo/', 'mailto:jo@lumen.photo', 'http://', 'lumen photo.com'])(
    'refuses "%s" as no web address, without a request',
    async (address) => {
      const { themeFromSite } = await reader();
      const requests = bridgeRequests();
      await expect(themeFromSite(address)).rejects.toThrow(new Error(NOT_AN_ADDRESS_TEXT));
      expect(requests()).toEqual([]);
    },
  );

  it('fails on a page that answers an error status, or has no styles at all', async () => {
    const { themeFromSite } = await reader();
    await expect(themeFromSite(`${site.url}/status/503`)).rejects.toThrow(new Error(`${site.url}/status/503 answered 503.`));
    pages.route = () => ({ body: '<!DOCTYPE html><title>Plain</title><p style="color:red">No sheets here.</p>' });
    await expect(themeFromSite(pages.url)).rejects.toThrow(new Error(NO_STYLES_TEXT));
    expect(stub.ai.requests).toEqual([]);
  });

  it('gives up on a page that never answers after 25 seconds', async () => {
    const { themeFromSite } = await reader();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const outcome = themeFromSite(`${site.url}/slow`).then(
        () => null,
        (e: unknown) => e,
      );
      while (site.hits.get('/slow') !== 1) await new Promise((resolve) => setImmediate(resolve));
      await vi.advanceTimersByTimeAsync(25_000);
      expect(await outcome).toEqual(new Error('The request took longer than 25 seconds.'));
    } finally {
      vi.useRealTimers();
    }
  });

  it('never fetches a sheet on a private or unlisted address, directly or by a redirect; those count as empty', async () => {
    const { themeFromSite } = await reader();
    const requests = bridgeRequests();
    // In the order they are fetched: the theme sheet ranks first.
    const sheets = [
      'http://10.0.0.1/wp-content/themes/lumen/style.css',
      `${outside.url}/assets/a.css`,
      `${pages.url}/moved.css`,
      `${pages.url}/good.css`,
    ];
    pages.route = (path): Served => {
      if (path === '/') return { body: sheets.map((s) => `<link rel="stylesheet" href="${s}">`).join('') };
      if (path === '/moved.css') return { status: 302, headers: { location: `${outside.url}/assets/b.css` } };
      if (path === '/good.css') return { headers: { 'content-type': 'text/css' }, body: ':root{--brand:#123456}' };
      return { status: 404 };
    };
    answerWith({ accent: '#123456' });

    expect(await themeFromSite(`${pages.url}/`)).toMatchObject({ accent: '#123456' });

    expect(outside.hits.size).toBe(0);
    expect(requests().map((r) => [r.url, r.publicOnly])).toEqual([[`${pages.url}/`, true], ...sheets.map((s) => [s, true])]);
    expect((stub.ai.requests[0]?.body as { messages: { content: string }[] }).messages[0]?.content).toContain(
      'CSS:\n<site_css>\n:root{--brand:#123456}\n</site_css>\n\nCURRENT',
    );
  });

  it('reads the start of a page or sheet past its cap and leaves the rest', async () => {
    const { themeFromSite } = await reader();
    const filler = (bytes: number) => `<!--${'x'.repeat(bytes)}-->`;
    pages.route = (path): Served => {
      if (path === '/') {
        return {
          body: `<style>:root{--brand-a:#111111}</style><link rel="stylesheet" href="/big.css">${filler(PAGE_MAX_BYTES)}<style>:root{--brand-b:#222222}</style><link rel="stylesheet" href="/late.css">`,
        };
      }
      if (path === '/big.css') return { body: `:root{--brand-c:#333333}${'.x{}'.repeat(SHEET_MAX_BYTES / 4)}:root{--brand-d:#444444}` };
      return { body: ':root{--brand-e:#555555}' };
    };
    answerWith({});

    await themeFromSite(`${pages.url}/`);

    const content = (stub.ai.requests[0]?.body as { messages: { content: string }[] }).messages[0]?.content ?? '';
    expect(content).toContain('CSS:\n<site_css>\n:root{--brand-a:#111111}\n:root{--brand-c:#333333}\n</site_css>\n\nCURRENT');
  });
});
