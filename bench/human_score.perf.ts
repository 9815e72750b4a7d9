// The human score and the polish, in Node. `humanScore` of 20,000 generated pitches, each against
// the same 15 recent e-mails, against one regex pass over the same pitches for only the AI-sounding
// words and the dashes (the lists human.ts exports, as one alternation): the rules' cost over the
// cheapest check that still reads every word. Then `polish` with the AI stub answering at once:
// pitches that need no rewrite, one or two, and the requests each made against the count the
// retry rule gives.

import { cpus } from 'node:os';
import { expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../tests/js/aiStub';
import { AI_PHRASES, AI_WORDS, humanScore } from '../front/outreach/human';
import { median, report } from './figures';
import { pick, random } from './random';

vi.mock('../front/core/settings/config', async (original) => (await import('../tests/js/aiStub')).onStub(await original<object>()));

const env = useAiStub();

const EMAILS = 20_000;
const RECENT = 15;
const WARM_UPS = 2;
const RUNS = 7;
const GOAL = 50;
const POLISHED = 100;


const NAMES = ['Maria', 'Tom', 'Priya', 'Dev', 'Hannah', 'Luis', 'Aiko', 'Sam', 'Grace', 'Omar'];
const PLACES = ['bakery', 'taproom', 'bistro', 'flower shop', 'yoga studio', 'winery', 'barbershop', 'bookstore', 'gym', 'cafe'];
const THINGS = ['sourdough', 'patio', 'back room', 'tasting menu', 'window display', 'new sign', 'brunch crowd', 'espresso bar'];
const TIMES = ['Saturday morning', 'last Friday', 'around noon', 'after the rain', 'at opening', 'on my way home'];
const OPENERS = [
  'Hi {n}, I walked past your {p} {t} and stopped to look at the {x}.',
  'Hello {n}. A friend sent me your {p} page and the {x} caught my eye.',
  '{n}, I had lunch at your {p} {t} and kept thinking about the {x}.',
  'Hi {n}, quick note from a local photographer who eats at your {p} too often.',
  'Hey {n}, your {p} came up when I was looking for places with good light {t}.',
];
const MIDDLES = [
  'The photos on your site are a little dark, and the {x} looks better in person than it does online.',
  'Most of the pictures people find on maps were taken at night, so the room reads smaller than it is.',
  'I shoot for small places around town, mostly food and rooms, and I keep it quick so nobody has to close.',
  'Your {x} would carry a whole page on its own if it had one clean shot in daylight.',
  'I noticed the menu page still shows last year, which is a shame given how much it changed.',
  'A short session {t} would give you twenty images for the site, the maps listing and the next few posts.',
  'I keep my rates simple and the files are yours to use however you like.',
  'Regulars already know the place, but new people decide from a phone screen in about two seconds.',
  'The light through the front windows is lovely early, before the tables fill up.',
  'I could bring one light and a reflector and be out of the way within the hour.',
];
const AI_SENTENCES = [
  'Your vibrant space is a testament to the craft, and I would love to showcase it.',
  'I wanted to reach out because your bustling {p} deserves a seamless, stunning presence online.',
  'Together we can elevate your brand and harness the cozy, charming feel of the room.',
  "In today's landscape, compelling photos are the cornerstone of a robust online presence.",
  'It is not just the food, but the whole experience that your guests remember.',
];
const DASHED = [
  'The {x} — honestly the best thing on the street — deserves better than a phone photo.',
  'Open 7–11 on weekdays, which gives us the morning light to work with.',
  'One morning, one light, twenty photos – that is the whole plan.',
];
const BANGS = ['Love what you are doing!', 'The {x} is fantastic!', 'Hope to hear from you soon!'];
const CLOSERS = [
  'Would a few sample shots of the {x} be useful?',
  'Want me to send over two or three ideas for the {x}?',
  'Could I stop by {t} next week to take a couple of test shots?',
  'Would it help if I put together a short plan?',
  'Is the {x} something you would want on the front page?',
  'Any chance you have ten minutes {t} to look at a few examples?',
];
const SIGN = ['Best, Alex', 'Thanks, Alex', 'Cheers, Alex Park'];

function fill(rnd: () => number, s: string): string {
  return s
    .replace('{n}', pick(rnd, NAMES))
    .replace('{p}', pick(rnd, PLACES))
    .replace('{t}', pick(rnd, TIMES))
    .replace('{x}', pick(rnd, THINGS));
}

const wordCount = (s: string) => s.split(/\s+/).filter(Boolean).length;

/** A 60–110-word pitch; `plain` leaves out the AI words, dashes and exclamation points. */
function pitch(rnd: () => number, plain = false): string {
  const target = 60 + Math.floor(rnd() * 51);
  const parts = [fill(rnd, pick(rnd, OPENERS))];
  const closer = fill(rnd, pick(rnd, CLOSERS));
  const sign = pick(rnd, SIGN);
  const extras: string[] = [];
  if (!plain) {
    if (rnd() < 0.35) extras.push(fill(rnd, pick(rnd, AI_SENTENCES)));
    if (rnd() < 0.25) extras.push(fill(rnd, pick(rnd, DASHED)));
    if (rnd() < 0.2) extras.push(fill(rnd, pick(rnd, BANGS)));
  }
  const link = rnd() < 0.15 ? `Some recent work: https://alexpark.photo/work/${Math.floor(rnd() * 900) + 100}` : '';
  const used = new Set<string>();
  let words =
    wordCount(parts[0]!) + wordCount(closer) + wordCount(sign) + wordCount(link) + extras.reduce((a, e) => a + wordCount(e), 0);
  while (words < target) {
    const m = pick(rnd, MIDDLES);
    if (used.has(m) && used.size < MIDDLES.length) continue;
    used.add(m);
    const s = fill(rnd, m);
    if (words + wordCount(s) > 110) break;
    parts.push(s);
    words += wordCount(s);
  }
  for (const e of extras) parts.splice(1 + Math.floor(rnd() * parts.length), 0, e);
  if (link) parts.push(link);
  return `${parts.join(' ')}\n\n${closer}\n\n${sign}`;
}

const escapeRe = (t: string) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

it('scores 20,000 pitches against 15 recent e-mails within 50 times one regex pass, and polishes with the fewest requests', async () => {
  const rnd = random(20261214);
  const recent = Array.from({ length: RECENT }, () => pitch(rnd));
  const emails = Array.from({ length: EMAILS }, () => pitch(rnd));
  const words = emails.map(wordCount);
  expect(Math.min(...words)).toBeGreaterThanOrEqual(60);
  expect(Math.max(...words)).toBeLessThanOrEqual(110);

  const bare = new RegExp(`\\b(?:${[...AI_PHRASES, ...AI_WORDS].map(escapeRe).join('|')})\\b|[\\u2013\\u2014]`, 'gi');

  // Alternating which goes first, so neither always runs on a cooler cache.
  const scoreMs: number[] = [];
  const regexMs: number[] = [];
  let total = 0;
  let found = 0;
  for (let r = 0; r < WARM_UPS + RUNS; r++) {
    for (const which of r % 2 ? ['regex', 'score'] : ['score', 'regex']) {
      const t0 = performance.now();
      if (which === 'score') {
        total = 0;
        for (const e of emails) total += humanScore(e, recent).score;
      } else {
        found = 0;
        for (const e of emails) for (const _ of e.matchAll(bare)) found++;
      }
      const ms = performance.now() - t0;
      if (r >= WARM_UPS) (which === 'score' ? scoreMs : regexMs).push(ms);
    }
  }
  const scores = emails.map((e) => humanScore(e, recent));
  const below90 = scores.filter((s) => s.score < 90).length;
  const withAi = scores.filter((s) => s.notes.some((n) => n.startsWith('AI-sounding'))).length;
  const withRepeat = scores.filter((s) => s.notes.some((n) => n.startsWith('same wording') || n.startsWith('opens the same') || n.startsWith('closing question'))).length;
  expect(found).toBeGreaterThan(0);
  expect(total).toBeGreaterThan(0);
  const score = median(scoreMs);
  const regex = median(regexMs);
  const ratio = score / regex;

  // ---- polish ----
  await env.page.transport.invoke('secret_set', { key: 'claude_api_key', value: 'sk-ant-bench' });
  const { polish } = await import('../front/outreach/human');
  const good = (s: { score: number; notes: string[] }) =>
    s.score >= 90 && !s.notes.some((n) => /^(same wording|opens the same|closing question)/.test(n));
  // Only the polish sees these recent e-mails, so the rewrites below are judged on the rules alone.
  const polishRecent = ['A note about something else entirely for another lead.'];
  const clean: string[] = [];
  while (clean.length < POLISHED * 3) {
    const e = pitch(rnd, true);
    if (good(humanScore(e, polishRecent))) clean.push(e);
  }
  const poor = emails.filter((e) => humanScore(e, polishRecent).score < 90).slice(0, POLISHED * 2);
  expect(poor).toHaveLength(POLISHED * 2);
  const json = (body: string) => ({ json: claudeMessage(JSON.stringify({ body })) });

  interface Kind {
    rewrites: number;
    requests: number;
    ms: number;
    reachedGood: number;
  }
  const kinds: Kind[] = [];
  for (const rewrites of [0, 1, 2]) {
    env.ai.reset();
    let reachedGood = 0;
    const t0 = performance.now();
    for (let i = 0; i < POLISHED; i++) {
      const body = rewrites === 0 ? clean[i]! : poor[(rewrites - 1) * POLISHED + i]!;
      const answer = clean[POLISHED + i]!;
      // Two rewrites: the first answer is no better than the input, the second is good.
      if (rewrites === 1) env.ai.reply('/v1/messages', json(answer));
      if (rewrites === 2) env.ai.reply('/v1/messages', json(body), json(answer));
      const out = await polish({ body, recent: polishRecent, voice: '', rules: 'Write plainly.' });
      if (good(out.human)) reachedGood++;
    }
    const ms = performance.now() - t0;
    kinds.push({ rewrites, requests: env.ai.requests.filter((q) => q.path === '/v1/messages').length, ms, reachedGood });
  }
  for (const k of kinds) {
    expect(k.reachedGood).toBe(POLISHED);
    expect(k.requests).toBe(k.rewrites * POLISHED);
  }

  const usPer = (ms: number) => `${((ms * 1000) / EMAILS).toFixed(1)} µs`;
  const section = [
    '',
    '## Human score and polish',
    '',
    `\`humanScore\` (front/outreach/human.ts) in Node ${process.version} on ${EMAILS.toLocaleString('en-US')} generated ` +
      `pitches of ${Math.min(...words)}–${Math.max(...words)} words, median ${median(words)} (${withAi.toLocaleString('en-US')} with AI-sounding words, others with dashes, exclamation ` +
      `points, links and closing questions; ${below90.toLocaleString('en-US')} score below 90, ${withRepeat.toLocaleString('en-US')} ` +
      `repeat one of the recent e-mails), each scored against the same ${RECENT} recent e-mails. The peer, in the same run, is ` +
      `one regex pass over the same pitches for the AI-sounding words and phrases (one alternation of \`AI_WORDS\` and ` +
      `\`AI_PHRASES\`) and the dashes, counting matches. Median of ${RUNS} runs after ${WARM_UPS} warm-ups, the two in turn.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${EMAILS.toLocaleString('en-US')} pitches scored | ≤ ${GOAL}× the regex pass | ${score.toFixed(0)} ms, ${usPer(score)} each (×${ratio.toFixed(1)}) | ${ratio <= GOAL ? 'met' : 'missed'} | regex pass: ${regex.toFixed(1)} ms, ${usPer(regex)} each |`,
    '',
    `\`polish\` with the AI stub (tests/js/aiStub.ts) on loopback answering at once, the key in the page's store, ` +
      `${POLISHED} pitches of each kind; the stub's answers are chosen so each pitch needs a known number of rewrites.`,
    '',
    '| Pitches | Requests per pitch, theory | Measured | | Time per pitch |',
    '|---|---|---|---|---|',
    ...kinds.map(
      (k) =>
        `| ${k.rewrites === 0 ? 'already good (scores 90+, no repeats)' : k.rewrites === 1 ? 'good after one rewrite' : 'first rewrite no better, second good'} | ${k.rewrites} | ${(k.requests / POLISHED).toFixed(2)} | ${k.requests === k.rewrites * POLISHED ? 'met' : 'missed'} | ${(k.ms / POLISHED).toFixed(2)} ms |`,
    ),
    '',
    `- **Machine.** ${cpus().length} CPUs, ${cpus()[0]?.model.trim() ?? 'unknown'}.`,
    '',
  ].join('\n');
  report(section);
});
