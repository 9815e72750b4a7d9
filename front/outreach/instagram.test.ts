import { describe, expect, it } from 'vitest';
import type { InstaItem, InstaText } from '../../framework/js/commands';
import { usePage } from '../../tests/js/page';

// The core command's stand-in: what the next import reads, or a message it fails with.
let download: InstaText | string = '';
const asked: string[] = [];

const pages = usePage({
  commands: {
    read_instagram_export: (args) => {
      asked.push((args as { path: string }).path);
      if (typeof download === 'string') throw download;
      return download;
    },
  },
});

const items = (...texts: string[]): InstaItem[] => texts.map((text, i) => ({ text, at: 1000 - i }));
const insta = (parts: Partial<InstaText>): InstaText => ({ username: '', captions: [], replies: [], comments: [], files: 3, ...parts });

describe('cleanVoiceLine', () => {
  it.each([
    ['Thanks so much #wedding #love', 3, 'Thanks so much'],
    ['@jane_doe.x thank you friend', 3, 'thank you friend'],
    ['Loved it\n\n  see you soon', 3, 'Loved it / see you soon'],
    ['  -- : so   good\tto see ///', 3, 'so good to see'],
    // Two words left after the hashtag and the handle: too few for a comment.
    ['great shot #nofilter @sam', 4, ''],
    ['🔥🔥 wow 100%', 2, ''],
    ['a#b stays', 2, 'a#b stays'],
  ])('%j (at least %i words) → %j', async (text, n, want) => {
    const { cleanVoiceLine } = await import('./instagram');
    expect(cleanVoiceLine(text, n)).toBe(want);
  });
});

describe('instagramVoiceText', () => {
  it('writes the three sections in order, each line cut and each section within its budget', async () => {
    const { instagramVoiceText } = await import('./instagram');
    const long = (c: string) => `${c} ${'word '.repeat(120)}`.trim();
    const { text, counts } = instagramVoiceText(
      insta({
        username: 'sam.reed',
        replies: items(...Array.from({ length: 10 }, (_, i) => long(`reply${i}`)), 'ok thanks'),
        comments: items('What a great frame this is', 'nice one'),
        captions: items('Golden hour on the pier tonight', 'New prints up at https://x.example now', 'Rainy wedding but so much fun'),
      }),
    );
    const sections = text.split('\n\n');
    expect(sections.map((s) => s.split('\n')[0])).toEqual([
      'REPLIES TO PEOPLE ON HIS OWN POSTS (him talking to people; the closest thing to how he writes a quick note):',
      "COMMENTS HE LEFT ON OTHER PEOPLE'S POSTS:",
      'HIS CAPTIONS (how he describes his own work):',
    ]);
    // 400 characters a line: eight lines fit in 3,500, a ninth would not.
    const replyLines = sections[0]!.split('\n').slice(1);
    expect(replyLines).toHaveLength(8);
    expect(replyLines.every((l) => l.length === 402 && l.startsWith('- reply'))).toBe(true);
    expect(sections[1]!.split('\n').slice(1)).toEqual(['- What a great frame this is']);
    expect(sections[2]!.split('\n').slice(1)).toEqual(['- Golden hour on the pier tonight', '- Rainy wedding but so much fun']);
    // Counted before the budgets.
    expect(counts).toEqual({ username: 'sam.reed', replies: 10, comments: 1, captions: 2 });
  });

  it('refuses a download with no real sentences', async () => {
    const { instagramVoiceText, NO_SENTENCES_TEXT } = await import('./instagram');
    expect(() => instagramVoiceText(insta({ comments: items('so cute #baby @mom'), captions: items('link https://x.example/a b c d') }))).toThrow(
      NO_SENTENCES_TEXT,
    );
  });
});

describe('importInstagramVoice', () => {
  it('saves the text and the time of the import, and answers the counts', async () => {
    const { importInstagramVoice } = await import('./instagram');
    download = insta({ username: 'sam.reed', replies: items('thank you so much') });
    const before = Date.now();
    expect(await importInstagramVoice('/home/sam/instagram.zip')).toEqual({ username: 'sam.reed', replies: 1, comments: 0, captions: 0 });
    expect(asked.at(-1)).toBe('/home/sam/instagram.zip');
    const settings = await pages.page.settings.loadSettings();
    expect(settings.voiceInstagram).toBe(
      'REPLIES TO PEOPLE ON HIS OWN POSTS (him talking to people; the closest thing to how he writes a quick note):\n- thank you so much',
    );
    expect(Date.parse(String(settings.voiceInstagramAt))).toBeGreaterThanOrEqual(before - 1000);
  });

  it.each([
    ['the reader fails', 'No posts or comments were found in that download. Make sure it includes Posts and Comments.'],
    ['nothing usable', 'The download had no captions or comments with real sentences in them.'],
  ])('saves nothing when %s', async (what, message) => {
    const { importInstagramVoice } = await import('./instagram');
    await pages.page.settings.saveSettings({ voiceInstagram: 'earlier', voiceInstagramAt: '2026-01-01T00:00:00.000Z' });
    download = what === 'nothing usable' ? insta({ replies: items('ok') }) : message;
    await expect(importInstagramVoice('/tmp/x.zip')).rejects.toThrow(message);
    const settings = await pages.page.settings.loadSettings();
    expect([settings.voiceInstagram, settings.voiceInstagramAt]).toEqual(['earlier', '2026-01-01T00:00:00.000Z']);
  });
});
