// His Instagram download as voice material: the core reads the archive (read_instagram_export);
// this turns his replies, comments and captions into the sample text the voice profile reads.

import type { InstaItem, InstaText } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { now } from '../core/data/db';
import { charsText } from '../core/lib/values';
import { saveSettings } from '../core/settings/settings';

export const NO_SENTENCES_TEXT = 'The download had no captions or comments with real sentences in them.';

const LINE_CHARS = 400;

interface Section {
  heading: string;
  budget: number;
}

const REPLIES: Section = {
  heading: 'REPLIES TO PEOPLE ON HIS OWN POSTS (him talking to people; the closest thing to how he writes a quick note):',
  budget: 3500,
};
const COMMENTS: Section = { heading: "COMMENTS HE LEFT ON OTHER PEOPLE'S POSTS:", budget: 1500 };
const CAPTIONS: Section = { heading: 'HIS CAPTIONS (how he describes his own work):', budget: 2500 };

export interface InstagramCounts {
  username: string;
  replies: number;
  comments: number;
  captions: number;
}

// One line of his words: hashtags and handles out, line breaks as " / ", stray punctuation off
// the start; '' when fewer than `n` words with a letter are left.
export function cleanVoiceLine(text: string, n: number): string {
  const line = text
    .replace(/(^|\s)#[\p{L}\p{N}_]+/gu, '$1 ')
    .replace(/@[\p{L}\p{N}_.]+/gu, '')
    .replace(/[ \t]+/g, ' ')
    .replace(/\s*(?:\r\n|\r|\n)\s*/g, ' / ')
    .replace(/^[ /.,:;-]+/, '')
    .replace(/[ /]+$/, '')
    .trim();
  const words = line.split(/\s+/).filter((w) => /\p{L}/u.test(w));
  return words.length >= n ? line : '';
}

const cleaned = (items: InstaItem[], n: number, keep: (text: string) => boolean = () => true) =>
  items.filter((i) => keep(i.text)).map((i) => cleanVoiceLine(i.text, n)).filter(Boolean);

// Lines in order, each cut to 400 characters, until the next would take the section over budget.
// Cut on whole characters: half an emoji makes the AI refuse every request the text goes into.
function sectionText({ heading, budget }: Section, lines: string[]): string {
  const kept: string[] = [];
  let total = 0;
  for (const line of lines) {
    const cut = charsText(line, LINE_CHARS);
    if (total + cut.length > budget) break;
    total += cut.length;
    kept.push(`- ${cut}`);
  }
  return kept.length ? `${heading}\n${kept.join('\n')}` : '';
}

// The voice sample text of an Instagram download, and how many lines of each kind it had.
export function instagramVoiceText(insta: InstaText): { text: string; counts: InstagramCounts } {
  const replies = cleaned(insta.replies, 3);
  const comments = cleaned(insta.comments, 4);
  const captions = cleaned(insta.captions, 4, (text) => !/https?:\/\//i.test(text));
  if (!replies.length && !comments.length && !captions.length) throw new Error(NO_SENTENCES_TEXT);
  const text = [sectionText(REPLIES, replies), sectionText(COMMENTS, comments), sectionText(CAPTIONS, captions)]
    .filter(Boolean)
    .join('\n\n');
  return {
    text,
    counts: { username: insta.username, replies: replies.length, comments: comments.length, captions: captions.length },
  };
}

// Reads the download at `path` and saves its voice text; nothing is saved when a step fails.
export async function importInstagramVoice(path: string): Promise<InstagramCounts> {
  const insta = await invoke('read_instagram_export', { path });
  const { text, counts } = instagramVoiceText(insta);
  await saveSettings({ voiceInstagram: text, voiceInstagramAt: now() });
  return counts;
}
