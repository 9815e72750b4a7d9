import { afterEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import type { MessagesBody } from '../core/ai/claude';
import type { GalleryIndexEntry } from '../pages/portfolio';
import type { ExperienceEntry } from './experience';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

const stub = useAiStub();

async function experience() {
  await stub.storeClaudeKey();
  return import('./experience');
}

const sentBody = (i = 0) => stub.ai.requests[i]?.body as MessagesBody;
const entry = (text: string, extra: Partial<ExperienceEntry> = {}): ExperienceEntry => ({ id: text.slice(0, 8), text, link: '', use: true, source: 'you', ...extra });
const stored = async () => (await stub.page.settings.loadSettings()).experience as ExperienceEntry[];

describe('galleryName', () => {
  it.each([
    ['https://sam.photo/work/wedding-party__2024/', 'wedding party 2024'],
    ['https://sam.photo/galleries/bands', 'bands'],
    ['https://sam.photo/', 'sam.photo'],
    ['not a link', 'not a link'],
  ])('%s → %s', async (url, want) => {
    const { galleryName } = await import('../pages/portfolio');
    expect(galleryName(url)).toBe(want);
  });
});

describe('experienceForPitch', () => {
  it('lists the first 30 entries in use with their links, then the galleries by their index labels', async () => {
    const { experienceForPitch } = await experience();
    const entries = [
      entry('Never shown, not in use', { use: false }),
      entry('   ', {}),
      ...Array.from({ length: 35 }, (_, i) => entry(`Job ${i + 1}`, { link: i === 0 ? 'https://sam.photo/galas/' : '' })),
    ];
    const index: GalleryIndexEntry[] = [{ url: 'https://sam.photo/galas', label: 'gala', title: 'Galas', fits: 'weddings, galas', photos: 12 }];
    const [experienceBlock, galleries] = experienceForPitch(entries, ['https://sam.photo/galas/', ' ', 'https://sam.photo/night-life'], index).split('\n\n');
    const lines = experienceBlock!.split('\n');
    expect(lines[0]).toBe("SENDER'S EXPERIENCE (real; use at most one, only if it truly fits this lead):");
    expect(lines.slice(1)).toHaveLength(30);
    expect(lines[1]).toBe('- Job 1 [link: https://sam.photo/galas/]');
    expect(lines.at(-1)).toBe('- Job 30');
    expect(galleries!.split('\n')).toEqual([
      "SENDER'S PORTFOLIO GALLERIES (link the closest match to this lead's kind of shoot; null only if none is close):",
      '- gala (fits: weddings, galas): https://sam.photo/galas/',
      '- night life: https://sam.photo/night-life',
    ]);
    expect(experienceForPitch([entry('x', { use: false })], [])).toBe('');
  });
});

describe('suggestExperience', () => {
  it('needs material first', async () => {
    const { suggestExperience, NOTHING_TO_SUGGEST_FROM_TEXT } = await experience();
    await expect(suggestExperience()).rejects.toThrow(NOTHING_TO_SUGGEST_FROM_TEXT);
    expect(stub.ai.requests).toHaveLength(0);
  });

  it('adds the new lines in use, dashes as commas, and keeps a link only when it is one of his galleries', async () => {
    const { suggestExperience } = await experience();
    await stub.page.settings.saveSettings({
      voiceBio: 'Sam shoots bands and weddings in Philadelphia.',
      styleUrls: ['https://sam.photo/bands'],
      experience: [entry('Shot the Fillmore house band for a year')],
    });
    stub.ai.reply('/v1/messages', {
      json: claudeMessage(
        JSON.stringify({
          items: [
            { text: 'Covered a sold-out show \u2014 three bands, one night', link: 'https://sam.photo/bands/' },
            { text: '  shot the fillmore house band for a year ', link: null },
            { text: 'Wedding at a farm in Lancaster', link: 'https://invented.example/weddings' },
            { text: '   ', link: 'https://sam.photo/bands' },
          ],
        }),
        { input_tokens: 1000, output_tokens: 200 },
      ),
    });

    const result = await suggestExperience();
    expect(result.added).toBe(2);
    expect(result.costUsd).toBeGreaterThan(0);
    expect(sentBody().max_tokens).toBe(2000);
    expect(String(sentBody().messages[0].content)).toContain('GALLERIES:\n- bands: https://sam.photo/bands');
    expect((await stored()).slice(1).map(({ text, link, use, source }) => ({ text, link, use, source }))).toEqual([
      { text: 'Covered a sold-out show, three bands, one night', link: 'https://sam.photo/bands/', use: true, source: 'claude' },
      { text: 'Wedding at a farm in Lancaster', link: '', use: true, source: 'claude' },
    ]);
    expect((await stored())[1]!.id).toMatch(/^[a-z0-9]{8}$/);
  });

  it('saves nothing when the AI fails', async () => {
    const { suggestExperience } = await experience();
    await stub.page.settings.saveSettings({ voiceBio: 'Sam.' });
    stub.ai.reply('/v1/messages', { status: 500, json: { error: { message: 'down' } } });
    await expect(suggestExperience()).rejects.toThrow();
    expect(await stored()).toEqual([]);
  });
});

describe('addProjectExperience', () => {
  const tz = process.env.TZ;
  afterEach(() => {
    process.env.TZ = tz;
  });

  it("adds a finished project once, unchecked, on the day it was shot whatever the computer's zone", async () => {
    process.env.TZ = 'America/Phoenix';
    const { addProjectExperience } = await experience();
    const project = { title: 'Acme launch', genre: 'wedding-party', location: '12 Main St, Austin, TX', company: 'Acme', when: '2026-03-01' };
    await addProjectExperience(project);
    await addProjectExperience(project);
    expect((await stored()).map(({ text, link, use, source }) => ({ text, link, use, source }))).toEqual([
      { text: 'Wedding party for Acme in Austin, Mar 2026', link: '', use: false, source: 'project' },
    ]);
  });

  it.each<[{ genre?: string; location?: string; company?: string; when?: string; computer?: string }, string]>([
    [{}, 'Shoot'],
    [{ genre: 'band_promo', location: 'Austin' }, 'Band promo in Austin'],
    [{ genre: 'gala', company: 'The Met', when: '2026-11-20T23:30:00-05:00' }, 'Gala for The Met, Nov 2026'],
    // The month on the studio's clock, though this computer is already in the next one.
    [{ genre: 'gala', when: '2026-11-30T23:30:00-05:00', computer: 'Pacific/Auckland' }, 'Gala, Nov 2026'],
    [{ genre: 'gala', when: '2026-11-30T20:00', computer: 'Pacific/Auckland' }, 'Gala, Nov 2026'],
  ])('%j → %s', async ({ computer, ...project }, text) => {
    process.env.TZ = computer ?? 'America/New_York';
    const { addProjectExperience } = await experience();
    await stub.page.settings.saveSettings({ timezone: 'America/New_York' });
    await addProjectExperience(project);
    expect((await stored()).map((e) => e.text)).toEqual([text]);
  });
});
