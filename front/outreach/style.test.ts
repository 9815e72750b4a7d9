import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { jpegWithExif } from '../../tests/js/jpegExif';
import type { MessagesBody } from '../core/ai/claude';
import type { StyleProgress } from './style';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));
// Node has no image decoder: the stand-in "scales" any photo whose header reads.
vi.mock('../core/lib/imageScale', async (original) => ({
  ...(await original<object>()),
  scaleImage: async () => 'data:image/jpeg;base64,AAAA',
}));

const stub = useAiStub();

// His site: gallery pages listing photos; /p/* are photos (portrait when the name says so).
let pages: Record<string, string> = {};
let server: Server;
let origin: string;
beforeAll(async () => {
  server = createServer((req, res) => {
    const path = req.url ?? '';
    if (path.startsWith('/p/') && !path.includes('missing')) {
      const portrait = path.includes('tall');
      res.setHeader('Content-Type', 'image/jpeg');
      res.end(jpegWithExif({ width: portrait ? 1000 : 1500, height: portrait ? 1500 : 1000, model: 'X-T5', focal: [35, 1], fNumber: [28, 10], size: 20_000 }));
    } else if (pages[path] !== undefined) {
      res.setHeader('Content-Type', 'text/html');
      res.end(pages[path]);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));
beforeEach(() => {
  pages = {};
});

const gallery = (title: string, names: string[]) =>
  `<html><head><title>${title} | Sam</title></head><body>${names.map((n) => `<img src="/p/${n}.jpg">`).join('')}</body></html>`;
const sent = (i: number) => stub.ai.requests[i]?.body as MessagesBody;
const notes = (text: string) => ({ json: claudeMessage(text, { input_tokens: 1000, output_tokens: 100 }) });

async function style() {
  await stub.storeClaudeKey();
  return import('./style');
}

describe('analyzeStyle', () => {
  it('takes notes on each gallery in batches of 20, then writes the profile and saves it', async () => {
    const { analyzeStyle } = await style();
    pages = {
      '/weddings/': gallery('Weddings', [...Array.from({ length: 25 }, (_, i) => `w${i}`), 'tall-1', 'missing-1']),
      '/bands/': gallery('Bands', ['b1', 'tall-b2']),
    };
    await stub.page.settings.saveSettings({
      styleUrls: [`${origin}/weddings/`, `${origin}/bands/`, `${origin}/gone/`],
      voiceBio: 'Sam, Philadelphia.',
      voiceProfile: 'p'.repeat(2500),
    });
    stub.ai.reply('/v1/messages', notes('- notes one'), notes('- notes two'), notes('- notes three'), notes('What I shoot\n- Weddings \u2014 mostly candid'));
    const steps: StyleProgress[] = [];

    const result = await analyzeStyle((p) => steps.push(p));
    expect(result.text).toBe('What I shoot\n- Weddings, mostly candid');
    expect(result.photos).toBe(28);
    expect(result.costUsd).toBeGreaterThan(0);
    expect((await stub.page.settings.loadSettings()).voiceStyle).toBe(result.text);

    // 26 loaded wedding photos in two requests of 20 and 6, then one for the band photos.
    const photoCounts = [0, 1, 2].map((i) => (sent(i).messages[0].content as { type: string }[]).filter((b) => b.type === 'image').length);
    expect(photoCounts).toEqual([20, 6, 2]);
    const second = sent(1).messages[0].content as { type: string; text?: string }[];
    expect(second[0]).toEqual({ type: 'text', text: 'Photo 21:' });
    expect(second.at(-1)?.text).toMatch(
      new RegExp(`^Gallery: ${origin}/weddings/\n<page_title>\nWeddings\n</page_title>\n1 of 6 photos are vertical\\. Camera data on 6 photos\\.`),
    );
    expect(sent(0).max_tokens).toBe(4000);
    const final = String(sent(3).messages[0].content);
    expect(final.split('\n\n').map((b) => b.split(/[\n:]/)[0])).toEqual(['ABOUT THEM', 'HOW THEY TALK (match the tone lightly)', 'CAMERA DATA ACROSS EVERYTHING', "EDITOR'S NOTES", 'GALLERY', 'GALLERY']);
    expect(final).toMatch(/EDITOR'S NOTES:\n<editor_notes>\nGALLERY: Weddings\n[\s\S]*\n<\/editor_notes>$/);
    expect(final).toContain(`HOW THEY TALK (match the tone lightly):\n${'p'.repeat(2000)}\n\n`);
    expect(sent(3).system?.[0].text).toContain('Write like a person typing a quick, considered note');
    expect(steps.map((s) => s.step)).toEqual(
      expect.arrayContaining(['Reading gallery 1 of 3', 'Loading photos from Weddings', 'Looking at Weddings, photos 21 to 26', 'Writing your shooting style']),
    );
  });

  // 25 gallery pages and 200 photos fetched, 26 AI calls: seconds on a busy machine.
  it('shares 160 photos among the galleries, never fewer than 8 each', async () => {
    const { analyzeStyle } = await style();
    pages = Object.fromEntries(Array.from({ length: 25 }, (_, g) => [`/g${g}/`, gallery(`G${g}`, Array.from({ length: 12 }, (_, i) => `g${g}-${i}`))]));
    await stub.page.settings.saveSettings({ styleUrls: Object.keys(pages).map((p) => `${origin}${p}`) });
    stub.ai.reply('/v1/messages', ...Array.from({ length: 26 }, () => notes('- n')));
    expect((await analyzeStyle(() => {})).photos).toBe(25 * 8);
  }, 30_000);

  it.each([
    ['no gallery link', [], 'Add at least one gallery link first.'],
    ['no photo on the pages', ['/empty/'], 'No photos turned up on those pages. Link the gallery pages themselves, not a menu or a password-protected page.'],
    ['no photo that loads', ['/broken/'], "The photos on those pages couldn't be loaded. Check the links open in a browser."],
  ])('fails with %s, asking nothing and saving nothing', async (_, paths, message) => {
    const { analyzeStyle } = await style();
    pages = { '/empty/': gallery('Empty', []), '/broken/': gallery('Broken', ['missing-1', 'missing-2']) };
    await stub.page.settings.saveSettings({ styleUrls: paths.map((p) => `${origin}${p}`), voiceStyle: 'Old.' });
    await expect(analyzeStyle(() => {})).rejects.toThrow(message);
    expect(stub.ai.requests).toHaveLength(0);
    expect((await stub.page.settings.loadSettings()).voiceStyle).toBe('Old.');
  });

  it('saves nothing when the AI fails', async () => {
    const { analyzeStyle } = await style();
    pages = { '/w/': gallery('W', ['a']) };
    await stub.page.settings.saveSettings({ styleUrls: [`${origin}/w/`], voiceStyle: 'Old.' });
    stub.ai.reply('/v1/messages', { status: 500, json: { error: { message: 'down' } } });
    await expect(analyzeStyle(() => {})).rejects.toThrow();
    expect((await stub.page.settings.loadSettings()).voiceStyle).toBe('Old.');
  });
});
