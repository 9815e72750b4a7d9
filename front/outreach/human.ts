// How human an AI-written e-mail sounds: a fixed, rule-based score with plain-English notes that
// the approval queue recomputes on every keystroke, so it stays pure and synchronous; and the
// polish that sends a low-scoring or repetitive text back to the AI with those notes.

import { callClaude, extractJson } from '../core/ai/claude';
import { db } from '../core/data/db';
import type { Settings } from '../core/settings/settings';
import { selectRecentSentBodies } from './db';
import { voiceBlock } from './voice';

interface HumanScore {
  // 0..100.
  score: number;
  grade: string;
  // In the order the rules run.
  notes: string[];
}

interface Repeats {
  // Runs of the text's words that also appear in a recent text.
  phrases: string[];
  opener: boolean;
  closer: boolean;
}

interface PolishInput {
  body: string;
  subject?: string;
  recent: readonly string[];
  // The voice section of the request (voiceBlock).
  voice: string;
  // The writing rules the revision follows.
  rules: string;
}

interface PolishResult {
  body: string;
  // Absent when no subject was given.
  subject?: string;
  human: HumanScore;
}

// Runs made only of these words say nothing about wording, so they never count as repeats.
const STOP_WORDS: ReadonlySet<string> = new Set(
  (
    "a an the and or but of to in on at for with from by is it its it's i i'm i'd i've you your you're we our " +
    'they them their this that these those be been was were are am do does did have has had not no so if as up ' +
    'out just can will would could should there here what who how when where which all any some one more about ' +
    'into than then too very'
  ).split(' '),
);

// Matched as whole words.
export const AI_WORDS: readonly string[] = [
  'delve', 'leverage', 'harness', 'underscore', 'foster', 'elevate', 'navigate', 'spearhead', 'streamline',
  'facilitate', 'utilize', 'commence', 'showcase', 'pivotal', 'robust', 'intricate', 'meticulous', 'multifaceted',
  'seamless', 'innovative', 'cutting-edge', 'state-of-the-art', 'commendable', 'unwavering', 'paramount',
  'compelling', 'vibrant', 'tapestry', 'landscape', 'realm', 'mosaic', 'ecosystem', 'beacon', 'cornerstone',
  'bedrock', 'testament', 'odyssey', 'symphony', 'labyrinth', 'kaleidoscope', 'stunning', 'captivating',
  'game-changer', 'bustling', 'charming', 'cozy',
];

// An apostrophe in a phrase may be straight, curly or left out.
export const AI_PHRASES: readonly string[] = [
  "it's worth noting", "in today's", "i'd love to", 'ever-evolving', 'best practices', 'serves as a',
  'aligns with', 'i came across', 'i wanted to reach out', 'hope this finds you', 'i noticed that',
];

// ---- text ----

// A token is a word in double braces, such as {{snapshot}}.
const TOKEN = /\{\{\s*[\w.-]+\s*\}\}/g;
// Trailing punctuation stays outside, so a sentence ending in a link still ends.
const URL = /https?:\/\/\S*[^\s.,;:!?)\]}'"’”]/gi;
const APOSTROPHES = /[‘’ʼ]/g;
const NOT_WORD = /[^a-z0-9']+/g;
const SENTENCE_BREAK = /(?<=[.?!])\s+|\s*\n\s*/;
const FIRST_WORD = /[A-Za-z0-9'‘’ʼ]+/;

function escapeRe(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

const AI_PATTERN = new RegExp(
  `\\b(?:${[
    ...AI_PHRASES.map((p) => escapeRe(p).replace(/'/g, "['’]?").replace(/ /g, '\\s+')),
    ...AI_WORDS.map(escapeRe),
  ].join('|')})\\b`,
  'gi',
);
// A phrase found without its apostrophe, or with a curly one, is still the listed phrase.
const AI_SPELLINGS = new Map(AI_PHRASES.map((p) => [p.replace(/'/g, ''), p]));
const DASHES = /[—–]/g;
const NOT_JUST = /\bnot\s+(?:just|only)\b[^.?!\n]{0,80}?\bbut\b/i;
const NO_NO_JUST = /\bNo\b.{1,30}?\.\sNo\b.{1,30}?\.\sJust\b/;
const LIST_OF_THREE = /\b[\w'’-]+(?:\s+[\w'’-]+)?,\s*[\w'’-]+(?:\s+[\w'’-]+)?,?\s+and\s+[\w'’-]+/g;
const NEEDS_PHOTOGRAPHER =
  /\b(?:(?:need|looking\s+for|have)\s+(?:an?\s+)?(?:photographer|someone\s+shooting|someone\s+to\s+shoot)|lined\s+up\s+to\s+shoot|booked\s+to\s+shoot|already\s+have\s+someone)/i;
const ASKS_PROCESS =
  /\b(?:how\s+do\s+you\s+(?:usually|normally|typically|currently)|what\s+do\s+you\s+(?:usually|normally|typically)\s+do|how\s+are\s+you\s+currently)\b/i;

// Links and tokens are not the writer's wording.
function cleanText(text: string): string {
  return text.replace(TOKEN, ' ').replace(URL, ' ');
}

function wordsOf(clean: string): string[] {
  return clean.toLowerCase().replace(APOSTROPHES, "'").replace(NOT_WORD, ' ').split(' ').filter(Boolean);
}

function words(text: string): string[] {
  return wordsOf(cleanText(text));
}

interface Sentence {
  text: string;
  words: string[];
}

function sentences(text: string): Sentence[] {
  const out: Sentence[] = [];
  for (const part of text.replace(TOKEN, 'link').replace(URL, 'link').split(SENTENCE_BREAK)) {
    const s = part.trim();
    const w = wordsOf(s);
    if (w.length > 1) out.push({ text: s, words: w });
  }
  return out;
}

const key = (w: readonly string[]) => w.slice(0, 4).join(' ');

function openerKey(list: readonly Sentence[]): string {
  return list[0] ? key(list[0].words) : '';
}

function closerKey(list: readonly Sentence[]): string {
  for (let i = list.length - 1; i >= 0; i--) {
    const s = list[i] as Sentence;
    if (s.text.endsWith('?')) return key(s.words);
  }
  return '';
}

// ---- repeats ----

interface RecentKeys {
  runs: Set<string>;
  openers: Set<string>;
  closers: Set<string>;
}

// Keyed by the list itself: the queue scores the same recent list on every keystroke. A list must
// not be changed once scored against.
const recentCache = new WeakMap<readonly string[], RecentKeys>();
const HAS_DIGIT = /\d/;

function recentKeys(recent: readonly string[]): RecentKeys {
  const cached = recentCache.get(recent);
  if (cached) return cached;
  const keys: RecentKeys = { runs: new Set(), openers: new Set(), closers: new Set() };
  for (const text of recent) {
    const w = words(text);
    for (let i = 0; i + 4 <= w.length; i++) {
      const run = w.slice(i, i + 4);
      if (run.every((x) => STOP_WORDS.has(x)) || run.some((x) => HAS_DIGIT.test(x))) continue;
      keys.runs.add(run.join(' '));
    }
    const list = sentences(text);
    keys.openers.add(openerKey(list));
    keys.closers.add(closerKey(list));
  }
  recentCache.set(recent, keys);
  return keys;
}

function repeatsOf(w: readonly string[], list: readonly Sentence[], recent: readonly string[]): Repeats {
  if (recent.length === 0) return { phrases: [], opener: false, closer: false };
  const keys = recentKeys(recent);
  const marked = new Uint8Array(w.length);
  for (let i = 0; i + 4 <= w.length; i++) {
    if (keys.runs.has(w.slice(i, i + 4).join(' '))) marked.fill(1, i, i + 4);
  }
  const phrases: string[] = [];
  for (let i = 0; i < w.length; ) {
    if (!marked[i]) {
      i++;
      continue;
    }
    const start = i;
    while (i < w.length && marked[i]) i++;
    phrases.push(w.slice(start, i).join(' '));
  }
  const opener = openerKey(list);
  const closer = closerKey(list);
  return {
    phrases,
    opener: opener !== '' && keys.openers.has(opener),
    closer: closer !== '' && keys.closers.has(closer),
  };
}

export function repeats(text: string, recent: readonly string[]): Repeats {
  return repeatsOf(words(text), sentences(text), recent);
}

// ---- the score ----

export function gradeOf(score: number): string {
  if (score >= 95) return 'A+';
  if (score >= 90) return 'A';
  if (score >= 80) return 'B+';
  if (score >= 70) return 'B';
  if (score >= 60) return 'C';
  return 'F';
}

const quoted = (text: string) => `"${text}"`;

function countOf(text: string, pattern: RegExp): number {
  let n = 0;
  for (const _ of text.matchAll(pattern)) n++;
  return n;
}

function spread(counts: readonly number[]): number {
  const mean = counts.reduce((a, b) => a + b, 0) / counts.length;
  return Math.sqrt(counts.reduce((a, c) => a + (c - mean) ** 2, 0) / counts.length);
}

export function humanScore(text: string, recent: readonly string[] = []): HumanScore {
  const clean = cleanText(text);
  const list = sentences(text);
  const notes: string[] = [];
  let score = 100;

  const aiWords = new Set<string>();
  for (const m of clean.matchAll(AI_PATTERN)) {
    const found = m[0].toLowerCase().replace(/\s+/g, ' ');
    aiWords.add(AI_SPELLINGS.get(found.replace(/['’]/g, '')) ?? found);
  }
  if (aiWords.size > 0) {
    score -= Math.min(4 * aiWords.size, 40);
    notes.push(`AI-sounding words: ${[...aiWords].join(', ')}`);
  }

  const dashes = countOf(clean, DASHES);
  if (dashes > 0) {
    score -= Math.min(3 * dashes, 15);
    notes.push(`${dashes} ${dashes > 1 ? 'dashes' : 'dash'}`);
  }

  if (list.length >= 4) {
    const sd = spread(list.map((s) => s.words.length));
    if (sd < 3.5) {
      score -= 10;
      notes.push('every sentence is about the same length');
    } else if (sd < 5) {
      score -= 5;
      notes.push('sentence lengths barely vary');
    }
  }

  // Counted without case; shown as first written.
  const starts = new Map<string, { shown: string; n: number }>();
  for (const s of list) {
    const first = s.words[0] as string;
    const seen = starts.get(first);
    if (seen) seen.n++;
    else starts.set(first, { shown: FIRST_WORD.exec(s.text)?.[0] ?? first, n: 1 });
  }
  const overused = [...starts.values()].filter((s) => s.n > 2);
  if (overused.length > 0) {
    for (const s of overused) score -= 3 * (s.n - 2);
    notes.push(`too many sentences start with ${overused.map((s) => quoted(s.shown)).join(', ')}`);
  }

  if (NOT_JUST.test(clean)) {
    score -= 3;
    notes.push(quoted('not just X, but Y'));
  }
  if (NO_NO_JUST.test(clean)) {
    score -= 4;
    notes.push(quoted('No X. No Y. Just Z.'));
  }
  if (countOf(clean, LIST_OF_THREE) >= 2) {
    score -= 3;
    notes.push('lists things in threes more than once');
  }
  if (NEEDS_PHOTOGRAPHER.test(clean)) {
    score -= 4;
    notes.push('asks whether they need or have a photographer; an open question about their night works better');
  }
  if (ASKS_PROCESS.test(clean)) {
    score -= 4;
    notes.push('asks about their process; a yes/no they can answer in one word gets more replies');
  }

  const bangs = countOf(clean, /!/g);
  if (bangs > 0) {
    score -= 2 * bangs;
    notes.push('exclamation point');
  }

  if (recent.length > 0) {
    const rep = repeatsOf(wordsOf(clean), list, recent);
    if (rep.phrases.length > 0) {
      score -= Math.min(3 * rep.phrases.length, 15);
      notes.push(`same wording as recent emails: ${rep.phrases.slice(0, 4).map(quoted).join(', ')}`);
    }
    if (rep.opener) {
      score -= 5;
      notes.push('opens the same way as a recent email');
    }
    if (rep.closer) {
      score -= 4;
      notes.push('closing question matches a recent email');
    }
  }

  score = Math.max(0, score);
  return { score, grade: gradeOf(score), notes };
}

// ---- recent e-mails ----

// What the repetition test compares against: other leads' sent bodies, newest first.
export async function recentSent(leadId: string, n = 15): Promise<string[]> {
  return selectRecentSentBodies(await db(), leadId, n);
}

// ---- polish ----

const POLISH_TRIES = 2;
const POLISH_MAX_TOKENS = 1200;
const RECENT_SHOWN = 8;
const REPEAT_NOTES = ['same wording', 'opens the same way', 'closing question matches'];

function repeatsRecent(human: HumanScore): boolean {
  return human.notes.some((n) => REPEAT_NOTES.some((start) => n.startsWith(start)));
}

const goodEnough = (human: HumanScore) => human.score >= 90 && !repeatsRecent(human);

function humanizeSystem(rules: string, withSubject: boolean): string {
  const shape = withSubject ? '{"body": "...", "subject": "..."}' : '{"body": "..."}';
  return [
    'Revise one short email so it reads as if the sender wrote it himself. Fix only the problems listed. ' +
      'Keep the facts, names, dates, length and the ask, keep every token in double braces (such as {{snapshot}}) ' +
      'exactly as written, and keep whatever already sounds like him. Add no new claims.',
    rules.trim(),
    'No dashes. No exclamation points.',
    `Answer with JSON only: ${shape}`,
  ].join('\n\n');
}

function humanizeContent(voice: string, recent: readonly string[], best: PolishResult): string {
  const blocks: string[] = [];
  if (voice.trim()) blocks.push(voice.trim());
  const shown = recent.slice(0, RECENT_SHOWN);
  if (shown.length > 0) {
    blocks.push(
      [
        "HIS RECENT EMAILS TO OTHER PEOPLE (don't reuse their openers, phrases or closing questions):",
        ...shown.map((text, i) => `--- ${i + 1} ---\n${text.trim()}`),
      ].join('\n'),
    );
  }
  blocks.push(['PROBLEMS TO FIX:', ...best.human.notes.map((n) => `- ${n}`)].join('\n'));
  if (best.subject) blocks.push(`SUBJECT:\n${best.subject}`);
  blocks.push(`EMAIL:\n${best.body}`);
  return blocks.join('\n\n');
}

// Reply answers send the polished text as it is, so a token the AI dropped would be a lost link.
function lostToken(before: string, after: string): boolean {
  for (const m of before.matchAll(TOKEN)) if (!after.includes(m[0])) return true;
  return false;
}

function version(body: string, subject: string | undefined, human: HumanScore): PolishResult {
  return subject === undefined ? { body, human } : { body, subject, human };
}

// Never fails because of the AI: any failure ends the tries with the best version so far.
export async function polish({ body, subject, recent, voice, rules }: PolishInput): Promise<PolishResult> {
  let best = version(body, subject, humanScore(body, recent));
  if (goodEnough(best.human)) return best;

  const system = humanizeSystem(rules, subject !== undefined);
  for (let attempt = 0; attempt < POLISH_TRIES; attempt++) {
    let answer: unknown;
    try {
      const reply = await callClaude({
        kind: 'humanize',
        system,
        content: humanizeContent(voice, recent, best),
        maxTokens: POLISH_MAX_TOKENS,
      });
      answer = extractJson(reply.text);
    } catch {
      break;
    }
    const fields = (answer !== null && typeof answer === 'object' ? answer : {}) as { body?: unknown; subject?: unknown };
    const newBody = typeof fields.body === 'string' ? fields.body.trim() : '';
    if (!newBody) break;
    const answeredSubject = typeof fields.subject === 'string' ? fields.subject.trim() : '';
    const newSubject = subject === undefined ? undefined : answeredSubject || best.subject;
    if (lostToken(body, newBody) || (subject !== undefined && lostToken(subject, newSubject ?? ''))) break;

    const human = humanScore(newBody, recent);
    if (human.score >= best.human.score) best = version(newBody, newSubject, human);
    if (goodEnough(best.human)) break;
  }
  return best;
}

const TEMPLATE_MAX_TOKENS = 1400;

const TEMPLATE_SYSTEM = `Rewrite an e-mail template that a photographer sends to his clients so it sounds like him.
Keep what it says and what it asks the client to do. Keep every placeholder in double braces (such as {{client_name}}) at least once, written exactly as it is.
Plain text, about the same length or shorter. No dashes. No exclamation points. No sign-off: the app adds his signature.
Answer with JSON only: {"subject": "...", "body": "..."}`;

// A client e-mail template rewritten in his voice; refused when a placeholder was lost.
export async function rewriteInVoice(settings: Settings, subject: string, body: string): Promise<{ subject: string; body: string }> {
  const content = [await voiceBlock(settings), `SUBJECT:\n${subject}`, `BODY:\n${body}`].join('\n\n');
  const answer = await callClaude({ kind: 'template-voice', system: TEMPLATE_SYSTEM, content, maxTokens: TEMPLATE_MAX_TOKENS });
  const fields = (extractJson<Record<string, unknown>>(answer.text) ?? {}) as { subject?: unknown; body?: unknown };
  const text = (v: unknown, fallback: string) => (typeof v === 'string' && v.trim() ? v : fallback).trim();
  const result = { subject: text(fields.subject, subject), body: text(fields.body, body) };
  const placeholders = [...new Set([...`${subject}\n${body}`.matchAll(TOKEN)].map((m) => m[0]))];
  const missing = placeholders.filter((p) => !`${result.subject}\n${result.body}`.includes(p));
  if (missing.length) throw new Error(`The rewrite dropped ${missing.join(', ')}, so it wasn't used. Try again.`);
  return result;
}
