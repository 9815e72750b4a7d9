import { beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { startPageMap } from '../../tests/js/loopback';
import { useStub } from '../../tests/js/page';
import type { MessagesBody } from '../core/ai/claude';
import type { GalleryIndexEntry } from '../pages/portfolio';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

const stub = useAiStub();

// His site, path → page; everything else is a 404. Pages are set per test.
let site: Record<string, string> = {};
const his = useStub(() => startPageMap(() => site), { as: 'site' });
beforeEach(() => {
  site = {};
});

const photos = (name: string, n: number) =>
  Array.from({ length: n }, (_, i) => `<img src="/photos/${name}-${i + 1}.jpg" alt="${name} photo number ${i + 1}">`).join('');
const page = (title: string, body: string) => `<html><head><title>${title}</title></head><body>${body}</body></html>`;
const links = (...paths: string[]) => paths.map((p) => `<a href="${p}">x</a>`).join('');

async function galleries() {
  await stub.storeClaudeKey();
  return import('./galleries');
}

const sentBody = (i = 0) => stub.ai.requests[i]?.body as MessagesBody;
const sentContent = (i = 0) => String(sentBody(i).messages[0].content);
const label = (galleries: { url: string; label: string; fits?: string }[]) =>
  stub.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ galleries })) });
const stored = async () => stub.page.settings.loadSettings();

describe('scanGalleries', () => {
  it('adds the sibling galleries of a known one that hold photos, never deeper pages or other sites, and describes what needs it', async () => {
    const { scanGalleries } = await galleries();
    const known = `${his.site.url}/galleries/weddings/`;
    site = {
      '/': page('Sam Reed', links('/galleries/bands/', 'https://designer.example/portfolio/sam/')),
      '/galleries/': page('Galleries', links('/galleries/bands/', '/galleries/bands/2019/', '/galleries/sparse/', '/galleries/bands/#top', '/about?x=1')),
      '/galleries/weddings/': page('Weddings | Sam Reed', photos('wedding', 6)),
      '/galleries/bands/': page('A very long title for the live music gallery of Sam Reed', photos('band', 5)),
      '/galleries/bands/2019/': page('Old', photos('old', 9)),
      '/galleries/sparse/': page('Sparse', photos('sparse', 3)),
    };
    await stub.page.settings.saveSettings({ styleUrls: [known] });
    label([
      { url: known, label: 'Wedding', fits: 'weddings, engagements' },
      { url: `${his.site.url}/galleries/bands/`, label: 'Live Music and Bands', fits: 'bands, venues' },
    ]);

    expect(await scanGalleries()).toEqual({ added: [`${his.site.url}/galleries/bands/`], described: 2 });
    expect(his.site.asked).not.toContain('/galleries/bands/2019/');
    expect(sentBody().model).toBe('claude-haiku-5-5');
    expect(sentBody().max_tokens).toBe(1500);
    expect(sentContent().split('\n\n')[0]).toBe(
      `URL: ${known}\n<page_text>\nTitle: Weddings\nPhotos: 6\nImage descriptions: wedding photo number 1; wedding photo number 2; wedding photo number 3; wedding photo number 4; wedding photo number 5; wedding photo number 6\n</page_text>`,
    );
    const settings = await stored();
    expect(settings.styleUrls).toEqual([known, `${his.site.url}/galleries/bands/`]);
    expect(settings.galleryIndex as GalleryIndexEntry[]).toEqual([
      { url: known, label: 'weddings', title: 'Weddings', fits: 'weddings, engagements', photos: 6 },
      // Its own title is too long to be a label: the AI's, lower-cased, "and" as "&".
      { url: `${his.site.url}/galleries/bands/`, label: 'live music & bands', title: 'Live Music and Bands', fits: 'bands, venues', photos: 5 },
    ]);
    expect(Date.parse(String(settings.galleryScanAt))).toBeGreaterThan(Date.now() - 60_000);
  });

  it('with only his home page known, finds galleries one page below a portfolio folder', async () => {
    const { scanGalleries } = await galleries();
    site = {
      '/': page('Sam', links('/portfolio/portraits/', '/about/', '/portfolio/', '/blog/2024/post/')),
      '/portfolio/portraits/': page('Portraits', photos('portrait', 4)),
    };
    await stub.page.settings.saveSettings({ styleUrls: [`${his.site.url}/`] });
    label([]);
    expect((await scanGalleries()).added).toEqual([`${his.site.url}/portfolio/portraits/`]);
  });

  it('waits a week between unforced scans; a forced one describes every gallery again', async () => {
    const { scanGalleries } = await galleries();
    const known = `${his.site.url}/work/`;
    site = { '/work/': page('Work', photos('w', 4)) };
    const entry = { url: known, label: 'work', title: 'Work', fits: 'all', photos: 4 };
    await stub.page.settings.saveSettings({
      styleUrls: [known],
      galleryIndex: [entry],
      galleryScanAt: new Date(Date.now() - 2 * 24 * 3600 * 1000).toISOString(),
    });
    expect(await scanGalleries()).toEqual({ added: [], described: 0 });
    expect(his.site.asked).toEqual([]);
    expect(stub.ai.requests).toHaveLength(0);

    label([{ url: known, label: 'Everything', fits: 'anything' }]);
    expect((await scanGalleries({ force: true })).described).toBe(1);
    expect((await stored()).galleryIndex).toEqual([{ url: known, label: 'work', title: 'Work', fits: 'anything', photos: 4 }]);
  });

  it('saves nothing when the AI fails', async () => {
    const { scanGalleries } = await galleries();
    site = { '/work/': page('Work', photos('w', 4)) };
    await stub.page.settings.saveSettings({ styleUrls: [`${his.site.url}/work/`] });
    stub.ai.reply('/v1/messages', { status: 500, json: { error: { message: 'down' } } });
    await expect(scanGalleries()).rejects.toThrow();
    const settings = await stored();
    expect([settings.galleryIndex, settings.galleryScanAt]).toEqual([[], '']);
  });
});

describe('labels, lines and the pick', () => {
  const settingsWith = async () =>
    stub.page.settings.saveSettings({
      styleUrls: ['https://sam.photo/galas/', 'https://sam.photo/rock_and_roll'],
      galleryIndex: [{ url: 'https://sam.photo/galas', label: 'gala', title: 'Galas', fits: 'weddings, galas', photos: 9 }],
    });

  it('labels a gallery from its index entry, else from its name', async () => {
    const { galleryLines } = await galleries();
    const { galleryLabel } = await import('../pages/portfolio');
    const settings = await settingsWith();
    expect(galleryLabel('https://sam.photo/galas/', settings)).toBe('gala');
    expect(galleryLabel('https://sam.photo/rock_and_roll', settings)).toBe('rock & roll');
    expect(galleryLines(settings)).toEqual(['- gala (fits: weddings, galas): https://sam.photo/galas/', '- rock and roll: https://sam.photo/rock_and_roll']);
  });

  it.each([
    ['https://sam.photo/galas', 'https://sam.photo/galas/'],
    ['https://elsewhere.example/galas/', ''],
    [null, ''],
  ])('answers %s as %j', async (url, want) => {
    const { pickGallery } = await galleries();
    const settings = await settingsWith();
    stub.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ url })) });
    const lead = {
      name: 'Harbor Gala',
      industry: 'Events',
      event: { type: 'galas', venue: 'Pier 17' } as never,
      audit: { shootIdea: 'Candids at the auction' } as never,
    };
    expect(await pickGallery(lead, settings)).toBe(want);
    expect(sentBody().model).toBe('claude-haiku-5-5');
    expect(sentContent().split('\n').slice(0, 6)).toEqual([
      '<lead_data>',
      'Lead: Harbor Gala',
      'Kind: galas event at Pier 17',
      'Shoot idea: Candids at the auction',
      '</lead_data>',
      'GALLERIES:',
    ]);
  });

  it('asks nothing without galleries', async () => {
    const { pickGallery } = await galleries();
    expect(await pickGallery({ name: 'x', industry: 'Bars', event: null, audit: null }, await stored())).toBe('');
    expect(stub.ai.requests).toHaveLength(0);
  });
});

describe('galleryUpkeep', () => {
  it('does nothing without galleries, and fills the gear once', async () => {
    const { galleryUpkeep } = await galleries();
    expect(await galleryUpkeep()).toEqual({ added: 0, backfilled: 0, gear: 0 });
    expect(await stub.page.settings.hasFlag('gearFilled')).toBe(false);

    site = { '/work/': page('Work', photos('w', 4)) };
    await stub.page.settings.saveSettings({
      styleUrls: [`${his.site.url}/work/`],
      galleryIndex: [{ url: `${his.site.url}/work/`, label: 'work', title: 'Work', fits: '', photos: 4 }],
      galleryScanAt: new Date().toISOString(),
    });
    expect(await galleryUpkeep()).toEqual({ added: 0, backfilled: 0, gear: 0 });
    expect(await stub.page.settings.hasFlag('gearFilled')).toBe(true);
    // The photos were read for camera data once; the next start leaves them alone.
    const reads = his.site.asked.filter((p) => p.startsWith('/photos/')).length;
    expect(reads).toBeGreaterThan(0);
    await galleryUpkeep();
    expect(his.site.asked.filter((p) => p.startsWith('/photos/')).length).toBe(reads);
    expect(await stub.page.settings.hasFlag('galleryBackfill')).toBe(false);
  });
});
