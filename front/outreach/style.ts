// His shooting style, learnt from the photos on his gallery pages: an editor's notes on each
// batch of photos, then a first-person "How I shoot" profile written from them (`voiceStyle`).

import type { ContentBlock } from '../core/ai/ai';
import { runPool } from '../core/lib/async';
import { callClaude, imageBlock } from '../core/ai/claude';
import { fence, fenceRule } from '../core/ai/fence';
import { loadSettings, saveSettings } from '../core/settings/settings';
import { charsText, withHttpScheme } from '../core/lib/values';
import { galleryLinks } from '../pages/portfolio';
import { type PhotoThumb, cameraSummary, fetchGalleryPage, imageUrlsFromHtml, pageTitle, photoThumb } from './gear';
import { HUMAN_RULES } from './rules';

const NO_GALLERY_TEXT = 'Add at least one gallery link first.';
const NO_PHOTOS_TEXT =
  'No photos turned up on those pages. Link the gallery pages themselves, not a menu or a password-protected page.';
const NO_PHOTO_LOADED_TEXT = "The photos on those pages couldn't be loaded. Check the links open in a browser.";

const PAGE_PHOTOS = 40;
const ALL_PHOTOS = 160;
const LEAST_PER_GALLERY = 8;
const PER_REQUEST = 20;
const AT_ONCE = 6;
const STYLE_MAX_TOKENS = 4000;
const PROFILE_CHARS = 2000;

export interface StyleProgress {
  step: string;
  done: number;
  total: number;
}

interface StyleResult {
  text: string;
  photos: number;
  costUsd: number;
}

// His gallery pages are read from the web, and the notes are the AI's reading of what they show.
const PAGE_FENCE = 'page_title';
const NOTES_FENCE = 'editor_notes';

const NOTES_SYSTEM = `You are a photo editor looking at a photographer's portfolio photos, numbered in the order shown.
Write plain bullet notes, about 250 to 400 words, on:
- subjects: who and what he photographs
- light: natural or made, hard or soft, times of day
- colour and edit
- lens and framing: wide or tight, distance, angles
- moments: posed or caught, what he waits for
- anything distinctive
Cite photo numbers for each point. Describe only what the photos show.
${fenceRule(PAGE_FENCE, "the gallery page's title")}`;

const PROFILE_SYSTEM = `${HUMAN_RULES}

Write a photographer's shooting profile in the first person, 350 to 500 words, in exactly three sections with these headings:
What I shoot
(4 to 7 lines)
How I see
(5 to 8 lines; use the camera data when it is clear)
What I can offer a business or an event
(4 to 6 concrete shots or kinds of coverage)
Plain text, each line a "- " bullet under its heading. Claim only what the editor's notes support.
${fenceRule(NOTES_FENCE, "an editor's notes on his photos, under his gallery pages' titles")}`;

interface Gallery {
  title: string;
  url: string;
  photos: string[];
}

// Reads his galleries' photos, has the AI take notes on them in batches, then write his profile;
// saves it as `voiceStyle`. An AI failure ends it with nothing saved.
export async function analyzeStyle(progress: (p: StyleProgress) => void): Promise<StyleResult> {
  const settings = await loadSettings();
  const links = galleryLinks(settings);
  if (!links.length) throw new Error(NO_GALLERY_TEXT);

  const galleries: Gallery[] = [];
  for (const [i, link] of links.entries()) {
    progress({ step: `Reading gallery ${i + 1} of ${links.length}`, done: i, total: links.length });
    const url = withHttpScheme(link);
    try {
      const page = await fetchGalleryPage(link);
      galleries.push({ title: pageTitle(page.html, url), url, photos: imageUrlsFromHtml(page.html, page.url).slice(0, PAGE_PHOTOS) });
    } catch {
      galleries.push({ title: link, url: link, photos: [] });
    }
  }
  const share = Math.max(LEAST_PER_GALLERY, Math.floor(ALL_PHOTOS / galleries.length));
  for (const g of galleries) g.photos = g.photos.slice(0, share);
  if (!galleries.some((g) => g.photos.length)) throw new Error(NO_PHOTOS_TEXT);

  let costUsd = 0;
  const notes: string[] = [];
  const loaded: PhotoThumb[] = [];
  for (const g of galleries) {
    if (!g.photos.length) continue;
    progress({ step: `Loading photos from ${g.title}`, done: 0, total: g.photos.length });
    const thumbs: (PhotoThumb | null)[] = new Array(g.photos.length).fill(null);
    let done = 0;
    await runPool(g.photos, AT_ONCE, async (url, i) => {
      thumbs[i] = await photoThumb(url);
      progress({ step: `Loading photos from ${g.title}`, done: ++done, total: g.photos.length });
    });
    const kept = thumbs.filter((t): t is PhotoThumb => t !== null);
    loaded.push(...kept);
    for (let start = 0; start < kept.length; start += PER_REQUEST) {
      const batch = kept.slice(start, start + PER_REQUEST);
      progress({ step: `Looking at ${g.title}, photos ${start + 1} to ${start + batch.length}`, done: start, total: kept.length });
      const content: ContentBlock[] = batch.flatMap((t, k): ContentBlock[] => {
        const image = imageBlock(t.dataUrl);
        return image ? [{ type: 'text', text: `Photo ${start + k + 1}:` }, image] : [];
      });
      content.push({ type: 'text', text: `Gallery: ${g.url}\n${fence(PAGE_FENCE, g.title)}\n${cameraSummary(batch)}` });
      const answer = await callClaude({ kind: 'style', system: NOTES_SYSTEM, content, maxTokens: STYLE_MAX_TOKENS });
      costUsd += answer.costUsd;
      notes.push(`GALLERY: ${g.title}\n${answer.text.trim()}`);
    }
  }
  if (!loaded.length) throw new Error(NO_PHOTO_LOADED_TEXT);

  progress({ step: 'Writing your shooting style', done: 0, total: 1 });
  const content = [
    `ABOUT THEM:\n${String(settings.voiceBio ?? '').trim()}`,
    `HOW THEY TALK (match the tone lightly):\n${charsText(String(settings.voiceProfile ?? ''), PROFILE_CHARS)}`,
    `CAMERA DATA ACROSS EVERYTHING: ${cameraSummary(loaded)}`,
    `EDITOR'S NOTES:\n${fence(NOTES_FENCE, notes.join('\n\n'))}`,
  ].join('\n\n');
  const answer = await callClaude({ kind: 'style', system: PROFILE_SYSTEM, content, maxTokens: STYLE_MAX_TOKENS });
  costUsd += answer.costUsd;
  const text = answer.text.trim().replace(/\s*\u2014\s*/g, ', ');
  await saveSettings({ voiceStyle: text });
  return { text, photos: loaded.length, costUsd };
}
