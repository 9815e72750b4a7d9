import { createRequire } from 'node:module';
import { afterEach, describe, expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../../core/settings/settings';
import { forcedScheme } from '../../core/ui/scheme';
import { THEME_PREVIEWS, previewSettings, themePreviewHtml } from './themePreview';

type PageWindow = Window & typeof globalThis;
const { JSDOM } = createRequire(import.meta.url)('jsdom') as {
  JSDOM: new (
    html: string,
    options: { url: string; runScripts: 'dangerously'; beforeParse?(window: PageWindow): void },
  ) => { window: PageWindow };
};

const settings = (patch: Partial<Settings> = {}) =>
  ({ ...DEFAULTS, timezone: 'America/New_York', businessName: 'Harbor Light', ...patch }) as Settings;

// A Friday afternoon: the sample's open times start on the Monday after.
const NOW = Date.parse('2026-12-18T15:00:00Z');

describe('the sample pages', () => {
  const themed = settings({
    theme: { bg: '#fafaf0', tagRadius: 3, ghostBorder: '2px dotted #123456', emailCard: '#fdf6e3', emailBgDark: '#0b0b10' },
    snapshotAccent: '#2a7f62',
    brandColor: '#7a3e9d',
    fromName: 'Robin Vale',
  });

  it.each([
    ['snapshot', ['--bg:#fafaf0', '--accent:#2a7f62', 'Saffron Lane Kitchen', 'class="pill high">Priority', 'class="pill medium">Worth fixing']],
    ['brief', ['--bg:#fafaf0', '--accent:#2a7f62', 'First impression', 'Social feed imagery']],
    ['client', ['--bg:#fafaf0', 'border-radius:3px', '2px dotted #123456', 'value="half"', 'value="full"', 'id="sum-rows"', 'class="btn ghost"']],
    ['booking', ['--bg:#fafaf0', '--accent:#2a7f62', 'Consultation call', 'A short call about your date']],
    ['email', ['#fdf6e3', '#0b0b10', 'color:#7a3e9d', '>Robin</p>']],
  ])('%s carries the theme and its sample', (kind, expected) => {
    const html = themePreviewHtml(kind, themed, NOW);
    for (const text of expected) expect(html).toContain(text);
  });

  it('gives the client page for a kind it does not know, and a distinct page for each known one', () => {
    const pages = THEME_PREVIEWS.map((p) => themePreviewHtml(p.id, themed, NOW));
    expect(new Set(pages).size).toBe(THEME_PREVIEWS.length);
    expect(themePreviewHtml('gallery', themed, NOW)).toBe(themePreviewHtml('client', themed, NOW));
  });

  it.each([
    ['Robin Vale', 'Robin'],
    ['  Ana  ', 'Ana'],
    ['', 'Sam'],
  ])('signs the e-mail from %j as %j, links in the fallback colour without a brand colour', (fromName, first) => {
    const html = themePreviewHtml('email', settings({ fromName, brandColor: '' }), NOW);
    expect(html).toContain(`>${first}</p>`);
    expect(html).toContain('color:#1a5fb4');
  });
});

// In a frame that runs page scripts and may connect nowhere.
describe('the samples as the frame runs them', () => {
  const opened: { window: PageWindow }[] = [];
  afterEach(() => {
    for (const dom of opened.splice(0)) dom.window.close();
  });

  async function run(kind: string) {
    const fetched: string[] = [];
    const dom = new JSDOM(themePreviewHtml(kind, settings(), NOW), {
      url: 'app://vistrel/frames/1.html',
      runScripts: 'dangerously',
      beforeParse(window) {
        window.Date.now = () => NOW;
        Object.assign(window, {
          fetch: (address: string) => {
            fetched.push(address);
            return Promise.reject(new TypeError('Failed to fetch'));
          },
        });
      },
    });
    opened.push(dom);
    await new Promise((r) => setTimeout(r, 10));
    const doc = dom.window.document;
    const texts = (selector: string) => [...doc.querySelectorAll(selector)].map((n) => n.textContent);
    return { doc, texts, fetched };
  }

  it('the booking page shows its open times from the page itself', async () => {
    const { doc, texts, fetched } = await run('booking');
    expect(texts('#days > *')).toEqual(['Mon, Dec 21', 'Tue, Dec 22', 'Wed, Dec 23', 'Thu, Dec 24']);
    expect(texts('#times > *')).toEqual(['10:00 AM', '11:30 AM', '2:00 PM', '4:30 PM']);
    expect(doc.getElementById('slots')?.textContent).not.toContain("Couldn't load");
    // The page still asks for its list; the frame refuses, and nothing changes.
    expect(fetched.every((a) => a.startsWith('slots.json'))).toBe(true);
  });

  it('the proposal fills its payment table and agreement for the first package', async () => {
    const { doc, texts } = await run('client');
    expect(texts('#sum-rows td')).toEqual([
      'Subtotal', '$2,400', 'Total', '$2,400', 'Retainer due when you sign', '$720', 'Balance due later', '$1,680',
    ]);
    expect(doc.getElementById('doc')?.textContent).toContain('with the Half day package.');
    expect(doc.getElementById('signbox')?.textContent).not.toContain('expired');
  });
});

describe('the samples in a forced scheme', () => {
  it.each(THEME_PREVIEWS.map((p) => p.id))('leaves no scheme query in the %s sample', (kind) => {
    const html = themePreviewHtml(kind, settings({ theme: { accentDark: '#ffcc00' } }), NOW);
    const asked = html.split('prefers-color-scheme').length - 1;
    expect(asked).toBeGreaterThan(0);
    const dark = forcedScheme(html, true);
    const light = forcedScheme(html, false);
    expect(dark).not.toContain('prefers-color-scheme');
    expect(light).not.toContain('prefers-color-scheme');
    expect(dark.split('@media all{').length - 1).toBe(asked);
    expect(light.split('@media not all{').length - 1).toBe(asked);
  });
});

describe('previewSettings', () => {
  const own = settings({
    theme: { bg: '#ffffff', radius: 4 },
    snapshotAccent: '#d6006f',
    snapshotFontFamily: 'Inter',
    snapshotFontCss: 'https://fonts.example/inter.css',
  });

  it('lays the suggestion over the settings, keeping what it leaves blank', () => {
    const shown = previewSettings(own, { theme: { bg: '#f4efe6', ink: '#222222' }, accent: '#0a6e5c', fontFamily: ' ', fontCss: '' });
    expect(shown.theme).toEqual({ bg: '#f4efe6', radius: 4, ink: '#222222' });
    expect([shown.snapshotAccent, shown.snapshotFontFamily, shown.snapshotFontCss]).toEqual([
      '#0a6e5c',
      'Inter',
      'https://fonts.example/inter.css',
    ]);
    expect(own.theme).toEqual({ bg: '#ffffff', radius: 4 });
    expect(themePreviewHtml('snapshot', shown, NOW)).toContain('--bg:#f4efe6');
  });

  it('takes a suggested font, and shows the settings alone without a suggestion', () => {
    const font = { theme: {}, accent: '', fontFamily: 'Lora', fontCss: 'https://fonts.example/lora.css' };
    const shown = previewSettings(settings({ theme: null as unknown as Settings['theme'] }), font);
    expect([shown.theme, shown.snapshotFontFamily, shown.snapshotFontCss]).toEqual([{}, 'Lora', 'https://fonts.example/lora.css']);
    expect(previewSettings(own, null)).toBe(own);
  });
});
