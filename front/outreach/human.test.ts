import { describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import type { MessagesBody } from '../core/ai/claude';
import { gradeOf, humanScore, repeats } from './human';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

const env = useAiStub();

const AI11 = 'delve leverage harness underscore foster elevate navigate spearhead streamline facilitate utilize.';
const EIGHT_EIGHT_NINE_EIGHT = [
  'Your patio looks great on a sunny day.',
  'The lunch crowd seemed happy with the tacos.',
  'Maybe the photos could show that same warm light.',
  'Would it help if I sent some ideas?',
];

describe('humanScore', () => {
  it.each([
    ['a plain note', 'Saw your winter menu. The room looked full on Friday.', 100, []],
    [
      'distinct AI words and phrases, apostrophes any way',
      'Your vibrant room is stunning, vibrant really, and I’d love to delve in. Id love to see it.',
      84,
      ["AI-sounding words: vibrant, stunning, i'd love to, delve"],
    ],
    ['whole words only', 'He delves into landscapes and realms.', 100, []],
    ['eleven AI words cost 40', AI11, 60, [`AI-sounding words: ${AI11.slice(0, -1).split(' ').join(', ')}`]],
    ['one dash', 'The patio — at noon looked great.', 97, ['1 dash']],
    ['six dashes cost 15', 'Open 9–5 — lunch – dinner — bar – brunch — yes.', 85, ['6 dashes']],
    ['three even sentences', EIGHT_EIGHT_NINE_EIGHT.slice(0, 3).join(' '), 100, []],
    ['four sentences of 8, 8, 9 and 8 words', EIGHT_EIGHT_NINE_EIGHT.join(' '), 90, ['every sentence is about the same length']],
    [
      'four sentences of 2, 6, 10 and 12 words',
      'Great tacos. Your patio looks busy every day.\nMost of the photos online show the room at night.\n\nWould it help if I put together a few bright daytime shots?',
      95,
      ['sentence lengths barely vary'],
    ],
    [
      'four sentences that start with "I"',
      'I ate there. I loved the short rib and the fries. i think the photos on your site undersell the food, which is a shame given how good it tastes in person. I can help.',
      94,
      ['too many sentences start with "I"'],
    ],
    ['not just, but', 'It is not only the food, but the room too.', 97, ['"not just X, but Y"']],
    ['not just with a sentence end before but', 'It is not just the food. But the room is nice.', 100, []],
    ['No, No, Just', 'No fuss. No stress. Just good photos.', 96, ['"No X. No Y. Just Z."']],
    ['No, No, Just needs the capitals', 'no fuss. no stress. just good photos.', 100, []],
    [
      'two lists of three',
      'Bread, cakes and pies sell well. Mornings, lunch, and late nights are busy.',
      97,
      ['lists things in threes more than once'],
    ],
    ['one list of three', 'Bread, cakes and pies sell well.', 100, []],
    [
      'needs a photographer',
      'Do you need a photographer for the gala?',
      96,
      ['asks whether they need or have a photographer; an open question about their night works better'],
    ],
    [
      'already has someone',
      'Do you ALREADY HAVE SOMEONE for that night?',
      96,
      ['asks whether they need or have a photographer; an open question about their night works better'],
    ],
    [
      'asks about their process',
      'What do you typically do for menu photos?',
      96,
      ['asks about their process; a yes/no they can answer in one word gets more replies'],
    ],
    ['three exclamation points, one note', 'Great food! Great room! See you soon!', 94, ['exclamation point']],
    [
      'URLs and tokens are not wording',
      'Full review at https://example.com/stunning—delve!x and {{vibrant}} here: {{snapshot}}.',
      100,
      [],
    ],
  ])('%s', (_name, text, score, notes) => {
    expect(humanScore(text)).toEqual({ score, grade: gradeOf(score), notes });
  });

  it('puts the notes in rule order and floors the score at 0', () => {
    const text = `Hi — ${AI11} Not just this, but more — and more${'!'.repeat(30)}`;
    expect(humanScore(text)).toEqual({
      score: 0,
      grade: 'F',
      notes: [expect.stringMatching(/^AI-sounding words: /), '2 dashes', '"not just X, but Y"', 'exclamation point'],
    });
  });

  const NATO = 'alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa quebec romeo sierra tango uniform victor whiskey xray.';
  it.each([
    [
      'six repeated phrases cost 15 and show the first 4',
      'So alpha bravo charlie delta one echo foxtrot golf hotel two india juliet kilo lima three mike november oscar papa four quebec romeo sierra tango five uniform victor whiskey xray.',
      [NATO],
      85,
      ['same wording as recent emails: "alpha bravo charlie delta", "echo foxtrot golf hotel", "india juliet kilo lima", "mike november oscar papa"'],
    ],
    [
      'the same opener alone costs 5',
      'Hi Sam. The brunch menu reads well.',
      ['Hi Sam. Your patio looked full on Friday.'],
      95,
      ['opens the same way as a recent email'],
    ],
    [
      'the same closing question costs 4',
      'Great menu. Would it be all good to share a few?',
      ['Nice patio. Would it be all right if I sent ideas?'],
      96,
      ['closing question matches a recent email'],
    ],
  ])('against recent e-mails: %s', (_name, text, recent, score, notes) => {
    expect(humanScore(text, recent)).toEqual({ score, grade: gradeOf(score), notes });
  });
});

describe('gradeOf', () => {
  it.each([
    [100, 'A+'], [95, 'A+'], [94, 'A'], [90, 'A'], [89, 'B+'], [80, 'B+'],
    [79, 'B'], [70, 'B'], [69, 'C'], [60, 'C'], [59, 'F'], [0, 'F'],
  ])('%i is %s', (score, grade) => {
    expect(gradeOf(score)).toBe(grade);
  });
});

describe('repeats', () => {
  it.each([
    [
      'marks consecutive repeated words as one phrase',
      'Honestly the wood-fired plates on your menu page are great.',
      ['The wood-fired plates on your menu page made me stop scrolling.'],
      { phrases: ['the wood fired plates on your menu page'], opener: false, closer: false },
    ],
    [
      'curly and straight apostrophes are the same word',
      'Wow. Honestly you\'re doing great work uptown.',
      ['Saw it. Honestly you’re doing great work downtown.'],
      { phrases: ["honestly you're doing great work"], opener: false, closer: false },
    ],
    [
      'a run of stop words only never counts',
      'Sure and it was all good.',
      ['Honestly and it was all fine.'],
      { phrases: [], opener: false, closer: false },
    ],
    [
      'a run holding a number never counts',
      'Then we shot 40 plates on Monday.',
      ['Last week we shot 40 plates on Friday.'],
      { phrases: [], opener: false, closer: false },
    ],
    [
      'links and tokens drop out of the wording',
      'Here is {{snapshot}} for the full photo review.',
      ['See https://a.example/x for the full photo review.'],
      { phrases: ['for the full photo review'], opener: false, closer: false },
    ],
    [
      'opener and closer keys are the first 4 words',
      'Saw your new patio yesterday. Want me to send some?',
      ['Saw your new patio last week. Nice.', 'Quiet night. Want me to send a few ideas?'],
      { phrases: ['saw your new patio', 'want me to send'], opener: true, closer: true },
    ],
    [
      'no closing question, no closer match',
      'Nice room. Want me to send some.',
      ['Quiet night. Want me to send a few ideas?'],
      { phrases: ['want me to send'], opener: false, closer: false },
    ],
    ['no recent texts', 'Saw your new patio yesterday.', [], { phrases: [], opener: false, closer: false }],
  ])('%s', (_name, text, recent, expected) => {
    expect(repeats(text, recent)).toEqual(expected);
  });

  it('keeps each recent list to its own words', () => {
    const a = ['The wood-fired plates on your menu page.'];
    const b = ['Something else entirely for another lead.'];
    const text = 'Loved the wood-fired plates on your menu.';
    expect(repeats(text, a).phrases).toEqual(['the wood fired plates on your menu']);
    expect(repeats(text, b).phrases).toEqual([]);
    expect(repeats(text, [...a]).phrases).toEqual(['the wood fired plates on your menu']);
    expect(repeats(text, a).phrases).toEqual(['the wood fired plates on your menu']);
  });
});

// ---- with a database and the AI stub ----

const human = () => import('./human');

describe('recentSent', () => {
  async function draft(id: string, leadId: string, status: string, sentAt: string | null) {
    await (await env.page.db.db()).execute(
      `INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at, sent_at)
       VALUES ($1, $2, 'S', $3, 'S', $3, $4, '2026-01-01T00:00:00.000Z', $5)`,
      [id, leadId, `body ${id}`, status, sentAt],
    );
  }

  it("gives other leads' sent bodies, newest first, 15 unless told", async () => {
    const { recentSent } = await human();
    for (let i = 1; i <= 17; i++) await draft(`d${i}`, `lead${i}`, 'sent', `2026-02-${String(i).padStart(2, '0')}T09:00:00.000Z`);
    await draft('mine', 'me', 'sent', '2026-03-01T09:00:00.000Z');
    await draft('pending', 'other', 'pending', null);
    await draft('approved', 'other', 'approved', '2026-03-02T09:00:00.000Z');

    const all = await recentSent('me');
    expect(all).toHaveLength(15);
    expect(all.slice(0, 2)).toEqual(['body d17', 'body d16']);
    expect(all.at(-1)).toBe('body d3');
    expect(await recentSent('lead17', 3)).toEqual(['body mine', 'body d16', 'body d15']);
    expect(await recentSent('x', 0)).toEqual([]);
  });
});

describe('polish', () => {
  const RULES = 'RULE ONE.\nRULE TWO.';
  const VOICE = 'HOW THE SENDER TALKS (voice profile):\nPlain.';
  // Scores 92: "cozy" and a closing question that matches RECENT.
  const BODY_92 = 'Great menu. Your cozy room looked full. Would it be all good to share a few? {{snapshot}}';
  const RECENT = ['Nice patio. Would it be all right if I sent ideas?'];
  const GOOD = 'Your brunch menu reads well. The back room gets lovely light around noon. Want a few ideas? {{snapshot}}';
  const WORSE = 'Your vibrant, stunning room! See {{snapshot}}';

  async function polisher() {
    await env.storeClaudeKey();
    return (await human()).polish;
  }
  const answers = (...texts: string[]) =>
    env.ai.reply('/v1/messages', ...texts.map((t) => ({ json: claudeMessage(t) })));
  const json = (value: unknown) => JSON.stringify(value);
  const sent = (i = 0) => env.ai.requests[i]?.body as MessagesBody;
  const usageKinds = async () =>
    (await (await env.page.db.db()).select<{ kind: string }>('SELECT kind FROM usage')).map((r) => r.kind);

  it('returns a text that scores 90 or more without repeats unchanged, asking nothing', async () => {
    const polish = await polisher();
    expect(await polish({ body: GOOD, subject: 'Brunch light', recent: RECENT, voice: VOICE, rules: RULES })).toEqual({
      body: GOOD,
      subject: 'Brunch light',
      human: humanScore(GOOD, RECENT),
    });
    expect(env.ai.requests).toEqual([]);
  });

  it('sends a 92 whose closing question matches, and keeps a better answer', async () => {
    const polish = await polisher();
    expect(humanScore(BODY_92, RECENT).score).toBe(92);
    answers('Here you go:\n' + json({ body: `  ${GOOD}\n`, subject: '  Back room light  ' }));
    const recent = [...RECENT, ...Array.from({ length: 8 }, (_, i) => `Older note ${i + 2}.`)];

    const result = await polish({ body: BODY_92, subject: 'Menu', recent, voice: VOICE, rules: RULES });
    expect(result).toEqual({ body: GOOD, subject: 'Back room light', human: humanScore(GOOD, recent) });
    expect(env.ai.requests).toHaveLength(1);
    expect(await usageKinds()).toEqual(['humanize']);

    const body = sent();
    expect(body.max_tokens).toBe(1200);
    const system = body.system?.[0].text ?? '';
    expect(system).toContain(`\n\n${RULES}\n\nNo dashes. No exclamation points.\n\n`);
    expect(system).toMatch(/revise one short email/i);
    expect(system.endsWith('{"body": "...", "subject": "..."}')).toBe(true);
    expect(body.messages[0].content).toBe(
      [
        VOICE,
        [
          "HIS RECENT EMAILS TO OTHER PEOPLE (don't reuse their openers, phrases or closing questions):",
          `--- 1 ---\n${RECENT[0]}`,
          ...Array.from({ length: 7 }, (_, i) => `--- ${i + 2} ---\nOlder note ${i + 2}.`),
        ].join('\n'),
        'PROBLEMS TO FIX:\n- AI-sounding words: cozy\n- closing question matches a recent email',
        'SUBJECT:\nMenu',
        `EMAIL:\n${BODY_92}`,
      ].join('\n\n'),
    );
  });

  it('returns the input when both answers score lower, asking with the same problems twice', async () => {
    const polish = await polisher();
    answers(json({ body: WORSE }), json({ body: `${WORSE} Truly!` }));
    const input = { body: BODY_92, recent: RECENT, voice: '', rules: RULES };
    expect(await polish(input)).toEqual({ body: BODY_92, human: humanScore(BODY_92, RECENT) });
    expect(env.ai.requests).toHaveLength(2);
    expect(sent(1).messages[0].content).toBe(sent(0).messages[0].content);
    expect(sent(0).messages[0].content).not.toContain('SUBJECT:');
    expect((sent(0).system?.[0].text ?? '').endsWith('{"body": "..."}')).toBe(true);
  });

  it('takes an equal score, keeping the previous subject when the answer has none', async () => {
    const polish = await polisher();
    const equal = 'Great menu. Your charming room looked full. Would it be all good to share a few? {{snapshot}}';
    answers(json({ body: equal, subject: '  ' }), json({ body: GOOD }));
    const result = await polish({ body: BODY_92, subject: 'Menu', recent: RECENT, voice: VOICE, rules: RULES });
    expect(result).toEqual({ body: GOOD, subject: 'Menu', human: humanScore(GOOD, RECENT) });
    expect(env.ai.requests).toHaveLength(2);
    expect(sent(1).messages[0].content).toContain(`EMAIL:\n${equal}`);
  });

  it.each([
    ['a failed request', { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'Bad' } } }],
    ['an answer that is not JSON', { json: claudeMessage('Sorry, I cannot help with that.') }],
    ['an empty body', { json: claudeMessage(json({ body: '  ', subject: 'New' })) }],
    ['a body that is not text', { json: claudeMessage(json({ body: ['x'] })) }],
    ['a body that lost the link token', { json: claudeMessage(json({ body: GOOD.replace(' {{snapshot}}', '') })) }],
  ])('ends the tries on %s and keeps the input', async (_name, reply) => {
    const polish = await polisher();
    env.ai.reply('/v1/messages', reply, { json: claudeMessage(json({ body: GOOD })) });
    expect(await polish({ body: BODY_92, subject: 'Menu', recent: RECENT, voice: VOICE, rules: RULES })).toEqual({
      body: BODY_92,
      subject: 'Menu',
      human: humanScore(BODY_92, RECENT),
    });
    expect(env.ai.requests).toHaveLength(1);
  });

  it('ends the tries when the subject lost its token', async () => {
    const polish = await polisher();
    answers(json({ body: GOOD, subject: 'Back room light' }));
    const result = await polish({ body: BODY_92, subject: 'For {{first}}', recent: RECENT, voice: VOICE, rules: RULES });
    expect(result.body).toBe(BODY_92);
    expect(result.subject).toBe('For {{first}}');
  });

  it('keeps the input when no AI key is stored', async () => {
    const { polish } = await human();
    expect((await polish({ body: BODY_92, recent: RECENT, voice: VOICE, rules: RULES })).body).toBe(BODY_92);
    expect(env.ai.requests).toEqual([]);
  });
});

describe('rewriteInVoice', () => {
  const SUBJECT = 'Your gallery from {{event_name}}';
  const BODY = 'Hi {{client_name}},\n\nYour photos are ready: {{gallery_link}}. They stay up for 60 days.';

  async function rewriter() {
    await env.storeClaudeKey();
    const settings = await env.page.settings.saveSettings({ voiceProfile: 'Short and dry.' });
    return { rewrite: (await import('./human')).rewriteInVoice, settings };
  }
  const answer = (value: unknown) => env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(value)) });

  it('rewrites subject and body after the voice block, keeping every placeholder', async () => {
    const { rewrite, settings } = await rewriter();
    answer({ subject: '  Photos from {{event_name}} ', body: ' {{client_name}}, they are up: {{gallery_link}}. 60 days. ' });
    expect(await rewrite(settings, SUBJECT, BODY)).toEqual({
      subject: 'Photos from {{event_name}}',
      body: '{{client_name}}, they are up: {{gallery_link}}. 60 days.',
    });
    const body = env.ai.requests[0]?.body as MessagesBody;
    expect(body.max_tokens).toBe(1400);
    const content = String(body.messages[0].content);
    expect(content.startsWith('HOW THE SENDER TALKS (voice profile):\nShort and dry.')).toBe(true);
    expect(content).toContain(`\n\nSUBJECT:\n${SUBJECT}\n\nBODY:\n${BODY}`);
  });

  it('falls back to the input for a missing field, and refuses a rewrite that lost a placeholder', async () => {
    const { rewrite, settings } = await rewriter();
    answer({ body: 'Hi {{client_name}}, your photos: {{gallery_link}}' });
    expect((await rewrite(settings, SUBJECT, BODY)).subject).toBe(SUBJECT);

    answer({ subject: 'Your photos', body: 'Hi {{client_name}}, they are ready.' });
    await expect(rewrite(settings, SUBJECT, BODY)).rejects.toThrow(
      "The rewrite dropped {{event_name}}, {{gallery_link}}, so it wasn't used. Try again.",
    );
  });
});
