import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { finding } from '../../tests/js/audits';
import { insertRow } from '../../tests/js/rows';
import { SENDING_READY } from '../../tests/js/sending';
import type { MessagesBody } from '../core/ai/claude';
import type { Audit, Lead, LeadEvent } from '../leads/shared/types';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

// The first test loads everything drafting and sending run on cold.
vi.setConfig({ testTimeout: 20_000 });

// The core's stand-ins for the mail server: `hold` keeps a send waiting, mid-way, until released.
let mails: { subject: string; inReplyTo: string | null }[] = [];
let sending = 0;
let hold: Promise<void> | null = null;
const pages = useAiStub({
  claudeKey: true,
  commands: {
    smtp_send: async (args) => {
      sending++;
      if (hold) await hold;
      mails.push((args as { email: (typeof mails)[number] }).email);
      return '250 2.0.0 Ok: queued';
    },
    sftp_publish: () => ({ uploaded: 2 }),
  },
});


// Mid-December, noon UTC; only the calendar is fake, so requests and the database run as usual.
const NOW = Date.parse('2026-12-14T12:00:00.000Z');
const DAY = 86_400_000;
const ago = (days: number) => new Date(NOW - days * DAY).toISOString();
const inDays = (days: number) => new Date(NOW + days * DAY).toISOString().slice(0, 10);

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  mails = [];
  sending = 0;
  hold = null;
});
afterEach(() => {
  vi.useRealTimers();
});

const AUDIT: Audit = {
  stage: 'established',
  findings: [
    finding(),
    finding({ check: 'people', observation: 'No one on the team is pictured.', confidence: 0.5 }),
    finding({ check: 'stock', observation: 'All photos are their own.', severity: 'none' }),
    finding({ check: 'freshness', observation: 'The menu photos are from 2019.', severity: 'low', pitchable: false }),
  ],
  quickWin: 'Swap the first photo for a daylight one.',
  summary: 'Dim photos.',
  shootIdea: 'The bar at golden hour.',
  shotIdeas: ['Bar at golden hour', 'Chef plating the short rib'],
  ownerName: null,
  audience: { reader: 'the owner-chef', readerCares: 'full tables', crowd: 'locals', crowdValues: 'value', tone: 'plain and warm', confidence: 0.8 },
  auditedAt: '2026-12-01T10:00:00.000Z',
};

const event = (start: string, extra: Partial<LeadEvent> = {}): LeadEvent => ({
  start,
  end: null,
  type: 'galas',
  venue: '',
  organizer: '',
  url: '',
  source: 'manual',
  pastPhotosUrl: null,
  recurring: false,
  ...extra,
});

async function modules() {
  return {
    followUps: await import('./followUps'),
    send: await import('../outreach/send'),
    store: await import('../leads/store/store'),
    db: await pages.page.db.db(),
  };
}

let made = 0;
// A pitched lead: status sent, an address, an audit.
async function lead(name: string, patch: Partial<Lead> = {}): Promise<string> {
  const store = await import('../leads/store/store');
  const { lead: saved } = await store.upsertFromPlace({
    id: `p-${name}`,
    displayName: { text: name },
    formattedAddress: '1 Main St, Springfield, PA',
    websiteUri: `https://${name.toLowerCase().replace(/\W/g, '')}.example`,
  });
  await store.updateLead(saved!.id, {
    status: 'sent',
    email: `hello@${saved!.domain}`,
    audit: AUDIT,
    snapshotUrl: 'https://harborlight.photo/review/abc/',
    ...patch,
  });
  // Set where the place search would: the lead store's patch doesn't carry it.
  await (await pages.page.db.db()).execute("UPDATE leads SET industry = 'Restaurant' WHERE id = $1", [saved!.id]);
  return saved!.id;
}

// One e-mail that went out: the sends row and its sent draft.
async function sent(leadId: string, daysAgo: number, extra: { subject?: string; body?: string; step?: number } = {}) {
  const db = await pages.page.db.db();
  const n = ++made;
  const at = ago(daysAgo);
  const subject = extra.subject ?? 'Short rib at dusk';
  await insertRow(db, 'sends', { id: `s${n}`, lead_id: leadId, to_email: 'x@example.com', subject, sent_at: at, result: '', message_id: `<m${n}.vistrel@harborlight.photo>` });
  await insertRow(db, 'drafts', {
    id: `sent${n}`,
    lead_id: leadId,
    subject,
    body: extra.body ?? `Email ${n} {{snapshot}}`,
    original_subject: subject,
    original_body: extra.body ?? `Email ${n} {{snapshot}}`,
    status: 'sent',
    created_at: at,
    sent_at: at,
    step: extra.step ?? 0,
  });
}

async function reply(leadId: string, kind: string, daysAgo: number) {
  const n = ++made;
  await insertRow(await pages.page.db.db(), 'replies', {
    id: `r${n}`,
    lead_id: leadId,
    message_id: `reply${n}@mail.example`,
    kind,
    received_at: ago(daysAgo),
    created_at: ago(daysAgo),
  });
}

// A follow-up waiting in the queue.
async function pendingFollowUp(leadId: string, step: number, status = 'pending'): Promise<string> {
  const id = `f${++made}`;
  await insertRow(await pages.page.db.db(), 'drafts', {
    id,
    lead_id: leadId,
    subject: 'Re: Short rib at dusk',
    body: 'Still thinking about the patio.',
    original_subject: 'Re: Short rib at dusk',
    original_body: 'Still thinking about the patio.',
    status,
    created_at: ago(0.5),
    step,
  });
  return id;
}

const draftRow = async (id: string) =>
  (await (await pages.page.db.db()).select<Record<string, unknown>>('SELECT status, error, step, subject, body FROM drafts WHERE id = $1', [id]))[0];
const draftsOf = async (leadId: string, status: string) =>
  (await pages.page.db.db()).select<{ id: string; step: number }>('SELECT id, step FROM drafts WHERE lead_id = $1 AND status = $2', [leadId, status]);

// The system text of a request, whether sent as a string or as blocks.
const systemOf = (body: unknown): string => {
  const system = (body as { system?: unknown }).system;
  return Array.isArray(system) ? system.map((b: { text?: string }) => b.text ?? '').join('') : String(system ?? '');
};
const followUpRequests = () => pages.ai.requests.filter((r) => systemOf(r.body).includes('FOLLOW-UP RULES')).map((r) => r.body as MessagesBody);
const contentOf = (body: MessagesBody) => {
  const c = body.messages[0]!.content;
  return typeof c === 'string' ? c : c.map((b) => ('text' in b ? b.text : '')).join('');
};
const answer = (body: string) => ({ json: claudeMessage(JSON.stringify({ body })) });

type Setup = (id: string) => Promise<void>;
const cases: { name: string; lead?: Partial<Lead>; settings?: Record<string, unknown>; setup: Setup; reason: string | null }[] = [
  { name: 'a lead that moved on, even with nothing sent', lead: { status: 'closed' }, setup: async () => {}, reason: 'They replied, or the lead moved on.' },
  { name: 'a replied lead', lead: { status: 'replied' }, setup: (id) => sent(id, 5), reason: 'They replied, or the lead moved on.' },
  { name: 'no sends', setup: async () => {}, reason: 'Nothing sent yet.' },
  {
    name: 'more sends than follow-ups, before a reply',
    setup: async (id) => {
      await sent(id, 20);
      await sent(id, 15);
      await sent(id, 10);
      await reply(id, 'interested', 1);
    },
    reason: 'Sequence finished.',
  },
  { name: 'follow-ups turned off', settings: { followUps: 0 }, setup: (id) => sent(id, 5), reason: 'Sequence finished.' },
  {
    name: 'a reply since the pitch, before the do-not-contact list and the age',
    lead: { email: 'ana@gone.example' },
    setup: async (id) => {
      await sent(id, 40);
      await reply(id, 'not_now', 39);
      await insertRow(await pages.page.db.db(), 'suppression', { value: 'ana@gone.example', kind: 'email', reason: 'Unsubscribed 2026-12-01', created_at: ago(1) });
    },
    reason: 'They replied.',
  },
  {
    name: 'a reply before the pitch, which does not count',
    setup: async (id) => {
      await reply(id, 'question', 6);
      await sent(id, 5);
    },
    reason: null,
  },
  {
    name: 'an unsubscribed address',
    lead: { email: 'ana@blocked.example' },
    setup: async (id) => {
      await sent(id, 1);
      await insertRow(await pages.page.db.db(), 'suppression', { value: 'ana@blocked.example', kind: 'email', reason: 'Unsubscribed 2026-12-12', created_at: ago(2) });
    },
    // Before the wait: the pitch went out a day ago.
    reason: 'On the do-not-contact list (Unsubscribed 2026-12-12).',
  },
  {
    name: 'a "Pitched" entry, which a follow-up passes',
    lead: { email: 'ana@pitched.example' },
    setup: async (id) => {
      await sent(id, 3);
      await insertRow(await pages.page.db.db(), 'suppression', { value: 'ana@pitched.example', kind: 'email', reason: 'Pitched 2026-12-11', created_at: ago(3) });
    },
    reason: null,
  },
  { name: 'a pitch 2.9 days ago', setup: (id) => sent(id, 2.9), reason: 'Not yet.' },
  { name: 'a pitch exactly 3 days ago', setup: (id) => sent(id, 3), reason: null },
  {
    name: 'an out-of-office 2 days after a pitch 4 days ago (due 3 days after it)',
    setup: async (id) => {
      await sent(id, 4);
      await reply(id, 'out_of_office', 2);
    },
    reason: 'Not yet.',
  },
  {
    name: 'an out-of-office 2 days after a pitch 5 days ago',
    setup: async (id) => {
      await sent(id, 5);
      await reply(id, 'out_of_office', 3);
    },
    reason: null,
  },
  {
    name: 'the second follow-up 4.9 days after the first',
    setup: async (id) => {
      await sent(id, 10);
      await sent(id, 4.9, { step: 1 });
    },
    reason: 'Not yet.',
  },
  {
    name: 'a third follow-up with no wait of its own waits 4 days',
    settings: { followUps: 3, followUpDays: [3, 5] },
    setup: async (id) => {
      await sent(id, 20);
      await sent(id, 15, { step: 1 });
      await sent(id, 3.9, { step: 2 });
    },
    reason: 'Not yet.',
  },
  {
    name: 'a third follow-up after 4 days',
    settings: { followUps: 3, followUpDays: [3, 5] },
    setup: async (id) => {
      await sent(id, 20);
      await sent(id, 15, { step: 1 });
      await sent(id, 4, { step: 2 });
    },
    reason: null,
  },
  { name: 'a pitch 31 days ago', setup: (id) => sent(id, 31), reason: 'Too long since the last email.' },
  { name: 'an event 2 days away', lead: { event: event(inDays(2)) }, setup: (id) => sent(id, 5), reason: 'The event is too close.' },
  { name: 'an event that passed', lead: { event: event(inDays(-1)) }, setup: (id) => sent(id, 5), reason: 'The event is too close.' },
  { name: 'an event 5 days away', lead: { event: event(inDays(5)) }, setup: (id) => sent(id, 5), reason: null },
];

describe('followUpBlocker', () => {

  it.each(cases)('$name: $reason', async ({ lead: patch, settings, setup, reason }) => {
    const { followUps } = await modules();
    if (settings) await pages.page.settings.saveSettings(settings);
    const id = await lead(`Lead ${++made}`, patch);
    await setup(id);
    const thread = await followUps.loadThread(id);
    expect(await followUps.followUpBlocker(thread!, await pages.page.settings.loadSettings())).toBe(reason);
  });

  it('the database picks the same leads as the check, leaving event dates (and the do-not-contact list) to it', async () => {
    const { followUps } = await modules();
    const settings = await pages.page.settings.loadSettings();
    const ids = new Map<string, string>();
    for (const c of cases.filter((c) => !c.settings)) {
      const id = await lead(`Lead ${++made}`, c.lead);
      await c.setup(id);
      ids.set(id, c.name);
    }
    const due = new Set<string>();
    for (const id of ids.keys()) if ((await followUps.followUpBlocker((await followUps.loadThread(id))!, settings)) === null) due.add(id);
    const picked = await followUps.dueCandidates(settings);
    const leftToTheCheck = ['an event 2 days away', 'an event that passed'];
    expect(picked.filter((id) => !due.has(id)).map((id) => ids.get(id)).sort()).toEqual([...leftToTheCheck].sort());
    expect([...due].filter((id) => !picked.includes(id))).toEqual([]);
  });

  it('loads no thread for a lead that is gone', async () => {
    const { followUps } = await modules();
    expect(await followUps.loadThread('nobody')).toBeNull();
    expect(await followUps.draftFollowUpStep('nobody', true)).toBeNull();
    expect(pages.ai.requests).toEqual([]);
  });
});

describe('draftFollowUpStep', () => {
  it('asks for the closing note with every section, in order, and stores it as the next step', async () => {
    const { followUps, db } = await modules();
    await pages.page.settings.saveSettings({
      experience: [{ id: 'e1', text: 'Costume events for a city festival', link: '', use: true, source: 'you' }],
    });
    const id = await lead('Corner Bistro', { contactName: 'Ana Ruiz' });
    await insertRow(db, 'drafts', {
      id: 'old-pitch', lead_id: id, subject: 'x', body: 'x', original_subject: 'x', original_body: 'x', status: 'rejected', created_at: ago(30), step: 0, reader: 'Old guess',
    });
    await sent(id, 12, { subject: 'RE: Re: Hi', body: 'The plan: {{snapshot}}\nSee {{snapshot}} again.' });
    await insertRow(db, 'drafts', {
      id: 'pitch', lead_id: id, subject: 'x', body: 'x', original_subject: 'x', original_body: 'x', status: 'rejected', created_at: ago(12), step: 0, reader: 'Owner-chef of a bistro',
    });
    await sent(id, 6, { step: 1, body: 'Still thinking about the patio.' });
    // Other leads' recent e-mails: only the short ones are shown.
    const other = await lead('Pier Cafe');
    const short = `One   more idea:\n\nthe patio at dusk, ${'candlelit '.repeat(20)}`;
    await sent(other, 2, { step: 1, body: short });
    await sent(other, 1, { step: 1, body: `Long ${'word '.repeat(80)}` });

    const closing = 'I will leave it here. If photos of the short rib ever come up, reply any time.';
    pages.ai.reply('/v1/messages', answer(`  ${closing}  `));
    const draftId = await followUps.draftFollowUpStep(id);
    expect(draftId).toEqual(expect.any(String));

    const [request] = followUpRequests();
    expect(request).toMatchObject({ model: 'claude-sonnet-5-5', max_tokens: 900 });
    const { HUMAN_RULES, LAST_NOTE_PROMPT } = await import('../outreach/rules');
    expect(systemOf(request)).toBe(`${HUMAN_RULES}\n\n${followUps.FOLLOW_UP_RULES}\n\n${LAST_NOTE_PROMPT}`);
    const voice = await (await import('../outreach/voice')).voiceBlock(await pages.page.settings.loadSettings());
    const recentLine = `- ${short.replace(/\s+/g, ' ').trim().slice(0, 160)}`;
    expect(recentLine).toHaveLength(162);
    expect(contentOf(request!)).toBe(
      [
        voice,
        "WHO'S READING (worked out for the first email; keep writing to them, in the same register):\n<lead_data>\nOwner-chef of a bistro\n</lead_data>",
        `HIS RECENT FOLLOW-UPS TO OTHER PEOPLE (open, phrase and close this one differently; never "one more idea" or "one more thing" if those were used):\n${recentLine}`,
        '<lead_data>\nBUSINESS: Corner Bistro, 1 Main St, Springfield, PA. Restaurant.\n</lead_data>',
        '<lead_data>\nAUDIENCE: reading this is the owner-chef; they care about full tables. Tone: plain and warm.\n</lead_data>',
        '<lead_data>\nCONTACT FIRST NAME: Ana\n</lead_data>',
        'EMAILS ALREADY SENT IN THIS THREAD:\n--- Email 1 ---\nThe plan: [link to their free photo review]\nSee [link to their free photo review] again.\n--- Email 2 ---\nStill thinking about the patio.',
        'MATERIAL YOU CAN DRAW ON:\n<lead_data>\n- [First impression] The first photo is a dark, blurry dining room.\n- Shoot idea: The bar at golden hour.\n- Shot ideas: Bar at golden hour / Chef plating the short rib\n- Quick win they could do themselves: Swap the first photo for a daylight one.\n</lead_data>',
        "SENDER'S EXPERIENCE (real; use at most one, only if it truly fits this lead):\n- Costume events for a city festival\n(Only bring in experience or a gallery link the earlier emails didn't already use, and only if it fits this lead.)",
        'This is follow-up 2 of 2.',
      ].join('\n\n'),
    );
    expect(await (await pages.page.db.db()).select('SELECT kind FROM usage')).toContainEqual({ kind: 'followup' });
    const row = (await db.select<Record<string, unknown>>('SELECT * FROM drafts WHERE id = $1', [draftId]))[0]!;
    expect(row).toMatchObject({ status: 'pending', step: 2, subject: 'Re: Hi', original_subject: 'Re: Hi', body: closing, original_body: closing, error: '' });
    expect(row.grade).toMatch(/^[A-F][+-]? \d+$/);
  });

  it.each([
    { followUps: 2, n: 1, prompt: 'FOLLOW_UP_PROMPT', line: 'This is follow-up 1 of 2.' },
    { followUps: 1, n: 1, prompt: 'LAST_NOTE_PROMPT', line: 'This is follow-up 1 of 1.' },
  ] as const)('follow-up $n of $followUps uses the $prompt', async ({ followUps: count, prompt, line }) => {
    const { followUps } = await modules();
    await pages.page.settings.saveSettings({ followUps: count });
    const id = await lead('Harbor Gala', {
      contactName: '',
      audit: { ...AUDIT, findings: [finding({ confidence: 0.79 })], audience: undefined, quickWin: '', shotIdeas: [] },
      event: event(inDays(12), { venue: 'Pier Hall', organizer: '' }),
    });
    await sent(id, 4, { subject: 'Harbor Gala photos' });
    pages.ai.reply('/v1/messages', answer('The pier at sunset could open your sponsor recap. Want me to send the shot list over?'));
    const draftId = await followUps.draftFollowUpStep(id);
    const rules = await import('../outreach/rules');
    const [request] = followUpRequests();
    expect(systemOf(request).endsWith(rules[prompt])).toBe(true);
    const sections = contentOf(request!).split('\n\n');
    expect(sections).toContain(`<lead_data>\nEVENT: Harbor Gala on ${inDays(12)} (12 days from today) at Pier Hall. Organizer: unknown.\n</lead_data>`);
    expect(sections).toContain('<lead_data>\nCONTACT FIRST NAME: unknown\n</lead_data>');
    expect(sections).toContain('MATERIAL YOU CAN DRAW ON:\n<lead_data>\n- (no other findings)\n- Shoot idea: The bar at golden hour.\n</lead_data>');
    expect(sections.at(-1)).toBe(line);
    expect(contentOf(request!)).not.toMatch(/WHO'S READING|AUDIENCE:|HIS RECENT|EXPERIENCE/);
    expect(await draftRow(draftId!)).toMatchObject({ subject: 'Re: Harbor Gala photos', step: 1 });
  });

  it('drafts nothing while a blocker applies, unless forced; forced, the new draft replaces the waiting one', async () => {
    const { followUps } = await modules();
    const id = await lead('Corner Bistro');
    await sent(id, 1);
    const waiting = await pendingFollowUp(id, 1);
    expect(await followUps.draftFollowUpStep(id)).toBeNull();
    expect(pages.ai.requests).toEqual([]);

    pages.ai.reply('/v1/messages', answer('The bar at golden hour would make the post the morning after. Want me to send it over?'));
    const fresh = await followUps.draftFollowUpStep(id, true);
    expect(await draftsOf(id, 'pending')).toEqual([{ id: fresh, step: 1 }]);
    expect(await draftRow(waiting)).toMatchObject({ status: 'rejected' });
  });

  it('throws on an empty answer and on AI errors, writing nothing', async () => {
    const { followUps } = await modules();
    const id = await lead('Corner Bistro');
    await sent(id, 4);
    pages.ai.reply('/v1/messages', answer('   '));
    await expect(followUps.draftFollowUpStep(id)).rejects.toThrow(followUps.EMPTY_ANSWER_TEXT);
    pages.ai.reply('/v1/messages', { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'Bad request' } } });
    await expect(followUps.draftFollowUpStep(id)).rejects.toThrow(/Bad request/);
    expect(await draftsOf(id, 'pending')).toEqual([]);
  });
});

describe('follow-ups against a send in flight', () => {
  // A due lead whose follow-up 1 is being sent: the mail server holds it until released.
  async function midSend() {
    const m = await modules();
    await pages.page.settings.saveSettings(SENDING_READY);
    const id = await lead('Corner Bistro');
    await sent(id, 4);
    const draft = await pendingFollowUp(id, 1);
    let release: () => void = () => undefined;
    hold = new Promise((r) => (release = r));
    const sending$ = m.send.sendDraft(draft, 'Re: Short rib at dusk', 'Still thinking about the patio.');
    await vi.waitFor(() => expect(sending).toBe(1));
    return { ...m, id, draft, release, sending$ };
  }

  it('withdrawing leaves a draft being sent alone, and the send ends sent', async () => {
    const { followUps, id, draft, release, sending$ } = await midSend();
    // They answer while it is on its way.
    await (await import('../leads/store/store')).updateLead(id, { status: 'replied' });
    await reply(id, 'interested', 0);
    expect(await followUps.withdrawStaleFollowUps(await pages.page.settings.loadSettings())).toBe(0);
    // A withdrawal decided just before the send took the draft finds it taken.
    const { withdrawDraft } = await import('./followUpsDb');
    expect(await withdrawDraft(await pages.page.db.db(), draft, 'Withdrawn: They replied.')).toBe(false);
    expect(await draftRow(draft)).toMatchObject({ status: 'approved', error: '' });
    release();
    await sending$;
    expect(await draftRow(draft)).toMatchObject({ status: 'sent', error: '' });
  });

  it('the job drafts no second copy of the step being sent, and a forced redraft writes nothing', async () => {
    const { followUps, id, release, sending$ } = await midSend();
    expect(await followUps.draftDueFollowUps(10)).toBe(0);
    expect(pages.ai.requests).toEqual([]);
    // Forced, the AI is asked, but the insert sees the draft being sent.
    pages.ai.reply('/v1/messages', answer('The bar at golden hour, before the doors open. Want me to send it over?'));
    expect(await followUps.draftFollowUpStep(id, true)).toBeNull();
    release();
    await sending$;
    expect(await draftsOf(id, 'pending')).toEqual([]);
    expect(await draftsOf(id, 'sent')).toHaveLength(2);
  });

  it('a draft finished after a send went out meanwhile is not written', async () => {
    const { followUps, db } = await modules();
    const id = await lead('Corner Bistro');
    await sent(id, 4);
    pages.ai.reply('/v1/messages', { ...answer('The bar at golden hour, before the doors open. Want me to send it over?'), delayMs: 300 });
    const drafting = followUps.draftFollowUpStep(id);
    await vi.waitFor(() => expect(pages.ai.requests).toHaveLength(1));
    // Follow-up 1 goes out (another computer's send, say) while the AI writes.
    await insertRow(db, 'sends', { id: 'late', lead_id: id, to_email: 'x@example.com', subject: 'Re: x', sent_at: ago(0), result: '', message_id: '' });
    expect(await drafting).toBeNull();
    expect(await draftsOf(id, 'pending')).toEqual([]);
  });
});

describe('withdrawStaleFollowUps', () => {
  it.each([
    { name: 'merely early', setup: (id: string) => sent(id, 1), status: 'pending', error: '' },
    { name: 'pitched 31 days ago', setup: (id: string) => sent(id, 31), status: 'rejected', error: 'Withdrawn: Too long since the last email.' },
    {
      name: 'they replied',
      setup: async (id: string) => {
        await sent(id, 4);
        await reply(id, 'question', 1);
      },
      status: 'rejected',
      error: 'Withdrawn: They replied.',
    },
    {
      name: 'an out-of-office only',
      setup: async (id: string) => {
        await sent(id, 4);
        await reply(id, 'out_of_office', 1);
      },
      status: 'pending',
      error: '',
    },
  ])('a pending follow-up that is $name: $status', async ({ setup, status, error }) => {
    const { followUps } = await modules();
    const id = await lead('Corner Bistro');
    await setup(id);
    const draft = await pendingFollowUp(id, 1);
    await followUps.withdrawStaleFollowUps(await pages.page.settings.loadSettings());
    expect(await draftRow(draft)).toMatchObject({ status, error });
  });

  it('reads the threads of all the pending follow-ups at once, and judges each on its own', async () => {
    const { followUps } = await modules();
    const [early, quiet, replied] = [await lead('Early Cafe'), await lead('Quiet Cafe'), await lead('Replied Cafe')];
    await sent(early, 1);
    await sent(quiet, 31);
    await sent(replied, 4);
    await reply(replied, 'question', 1);
    const drafts = [await pendingFollowUp(early, 1), await pendingFollowUp(quiet, 1), await pendingFollowUp(replied, 1)];
    const { transport } = pages.page;
    const invoke = transport.invoke.bind(transport);
    const reads: string[] = [];
    transport.invoke = (name, args) => {
      if (typeof args?.query === 'string' && /\b(sends|replies)\b/.test(args.query)) reads.push(args.query);
      return invoke(name, args);
    };
    expect(await followUps.withdrawStaleFollowUps(await pages.page.settings.loadSettings())).toBe(2);
    expect(reads).toHaveLength(1);
    expect(await Promise.all(drafts.map(draftRow))).toEqual([
      expect.objectContaining({ status: 'pending' }),
      expect.objectContaining({ status: 'rejected', error: 'Withdrawn: Too long since the last email.' }),
      expect.objectContaining({ status: 'rejected', error: 'Withdrawn: They replied.' }),
    ]);
  });

  it('with the wait set long, a later reason still withdraws (an event too close)', async () => {
    const { followUps } = await modules();
    await pages.page.settings.saveSettings({ followUps: 5, followUpDays: [30, 30] });
    const id = await lead('Harbor Gala', { event: event(inDays(2)) });
    for (const [i, d] of [20, 15, 10, 1].entries()) await sent(id, d, { step: i });
    const draft = await pendingFollowUp(id, 4);
    expect(await followUps.withdrawStaleFollowUps(await pages.page.settings.loadSettings())).toBe(1);
    expect(await draftRow(draft)).toMatchObject({ status: 'rejected', error: 'Withdrawn: The event is too close.' });
  });
});

describe('draftDueFollowUps', () => {
  it('drafts only the due leads, oldest send first, up to the limit, past a lead that fails', async () => {
    const { followUps } = await modules();
    const due = ['First', 'Second', 'Third'];
    const ids: Record<string, string> = {};
    // Each due lead's pitch is a day older than the next one's.
    for (const [i, name] of due.entries()) {
      ids[name] = await lead(name);
      await sent(ids[name]!, 10 - i);
    }
    const notDue: Record<string, (id: string) => Promise<void>> = {
      early: (id) => sent(id, 1),
      replied: async (id) => {
        await sent(id, 6);
        await reply(id, 'interested', 2);
      },
      away: async (id) => {
        await sent(id, 6);
        await reply(id, 'out_of_office', 1);
      },
      waiting: async (id) => {
        await sent(id, 6);
        await pendingFollowUp(id, 1);
      },
      old: (id) => sent(id, 31),
      finished: async (id) => {
        await sent(id, 20);
        await sent(id, 14, { step: 1 });
        await sent(id, 8, { step: 2 });
      },
    };
    for (const [name, setup] of Object.entries(notDue)) await setup((ids[name] = await lead(name)));

    pages.ai.reply(
      '/v1/messages',
      { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'Bad request' } } },
      answer('The bar at golden hour, before the doors open. Want me to send it over?'),
      answer('The chef plating the short rib, close and warm. Want me to send it over?'),
      answer('The dining room at first light, empty and calm. Want me to send it over?'),
    );
    expect(await followUps.draftDueFollowUps(1)).toBe(1);
    // The oldest failed; the next was written; the limit stopped the third.
    expect(followUpRequests().map((r) => contentOf(r).match(/BUSINESS: (\w+)/)![1])).toEqual(['First', 'Second']);
    expect(await draftsOf(ids.Second!, 'pending')).toHaveLength(1);

    expect(await followUps.draftDueFollowUps(10)).toBe(2);
    const drafted = Object.entries(ids).filter(([, id]) => id);
    const pending = await Promise.all(drafted.map(async ([name, id]) => [name, (await draftsOf(id, 'pending')).length] as const));
    expect(Object.fromEntries(pending)).toEqual({ First: 1, Second: 1, Third: 1, early: 0, replied: 0, away: 0, waiting: 1, old: 0, finished: 0 });
  });

  it('with follow-ups off drafts nothing but still withdraws', async () => {
    const { followUps } = await modules();
    await pages.page.settings.saveSettings({ followUps: 0 });
    const id = await lead('Corner Bistro');
    await sent(id, 4);
    const draft = await pendingFollowUp(id, 1);
    expect(await followUps.draftDueFollowUps(10)).toBe(0);
    expect(pages.ai.requests).toEqual([]);
    expect(await draftRow(draft)).toMatchObject({ status: 'rejected', error: 'Withdrawn: Sequence finished.' });
  });

  it('runs once at a time: a second caller gets the running run', async () => {
    const { followUps } = await modules();
    const id = await lead('Corner Bistro');
    await sent(id, 4);
    pages.ai.reply('/v1/messages', { ...answer('The bar at golden hour, before the doors open. Want me to send it over?'), delayMs: 100 });
    const one = followUps.draftFollowUps();
    expect(followUps.draftFollowUps()).toBe(one);
    expect(await one).toBe(1);
    expect(followUpRequests()).toHaveLength(1);
    // Once done, the next call runs again (and finds nothing due).
    expect(await followUps.draftFollowUps()).toBe(0);
  });
});
