import { beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { SENDING_READY, useSmtpServer } from '../../tests/js/sending';
import { useTimeZone } from '../../tests/js/timeZone';
import type { Audit } from '../leads/shared/types';

// The first test loads everything a send runs on cold: seconds on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

// West of UTC, where a US evening is already tomorrow in UTC.
useTimeZone('America/Los_Angeles');

type Mail = { to: string; subject: string; text: string; html: string | null; listUnsubscribe: string | null; messageId: string; inReplyTo: string | null; references: string | null };

// The core's stand-ins: the mail server, and what was published.
const smtp = useSmtpServer<Mail>('250 2.0.0 Ok: queued as 4F2A');
let published: unknown[] = [];

const pages = usePage({
  commands: {
    smtp_send: smtp.send,
    sftp_publish: (args) => {
      published.push(args);
      return { uploaded: 2 };
    },
  },
});

beforeEach(() => {
  published = [];
});

const AUDIT: Audit = {
  stage: 'established',
  findings: [],
  quickWin: 'Swap the first photo.',
  summary: 'Dim photos.',
  shootIdea: 'The bar at dusk.',
  shotIdeas: [],
  ownerName: null,
  auditedAt: '2026-12-01T10:00:00.000Z',
};

const SENDING = {
  ...SENDING_READY,
  sftpHost: 'host.example',
  sftpUsername: 'arlo',
  sftpBasePath: 'public_html/review',
  snapshotBaseUrl: 'https://harborlight.photo/review',
};

async function setUp(settings: Record<string, unknown> = {}) {
  const { page } = pages;
  await page.settings.saveSettings({ ...SENDING, ...settings });
  const store = await import('../leads/store/store');
  const send = await import('./send');
  const db = await page.db.db();
  let n = 0;
  const lead = async (name: string, extra: Record<string, unknown> = {}) => {
    const { lead: saved } = await store.upsertFromPlace({ id: `p-${name}`, displayName: { text: name }, websiteUri: `https://${name.toLowerCase().replace(/\W/g, '')}.example` });
    await store.updateLead(saved!.id, { audit: AUDIT, email: `hello@${saved!.domain}`, ...extra });
    return saved!.id;
  };
  const draft = async (leadId: string, step = 0, body = 'See the plan: {{snapshot}}') => {
    const id = `d${++n}`;
    await db.execute(
      "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at, step) VALUES ($1, $2, 'Hello', $3, 'Hello', $3, 'pending', $4, $5)",
      [id, leadId, body, new Date().toISOString(), step],
    );
    return id;
  };
  const row = async (id: string) => (await db.select<Record<string, unknown>>('SELECT status, error, message_id FROM drafts WHERE id = $1', [id]))[0];
  return { store, send, db, lead, draft, row };
}

describe('sendDraft', () => {
  it('sends a first pitch as plain text, publishes the page and records everything', async () => {
    const { send, store, db, lead, draft, row } = await setUp();
    const id = await lead('Corner Bistro');
    // The same business found again under another name: it leaves the list once pitched.
    const twin = await lead('Corner Bistro Patio', { website: 'https://cornerbistro.example/patio', domain: 'cornerbistro.example' });
    const d = await draft(id);
    const url = await send.sendDraft(d, 'Short rib at dusk', 'See the plan: {{snapshot}}');
    expect(await store.getLead(twin)).toBeNull();
    expect(url).toMatch(/^https:\/\/harborlight\.photo\/review\/[a-z2-9]{20}\/$/);
    expect(published).toHaveLength(1);
    expect(smtp.mails).toHaveLength(1);
    expect(smtp.mails[0]).toMatchObject({ to: 'hello@cornerbistro.example', subject: 'Short rib at dusk', html: null, listUnsubscribe: null, inReplyTo: null, references: null });
    expect(smtp.mails[0]!.text).toContain(`See the plan: ${url}`);
    expect(smtp.mails[0]!.messageId).toMatch(/^<[a-z2-9]{24}\.vistrel@harborlight\.photo>$/);
    expect(await row(d)).toMatchObject({ status: 'sent', message_id: smtp.mails[0]!.messageId });
    expect(await db.select('SELECT to_email, result, message_id FROM sends')).toEqual([
      { to_email: 'hello@cornerbistro.example', result: '250 2.0.0 Ok: queued as 4F2A', message_id: smtp.mails[0]!.messageId },
    ]);
    expect((await store.getLead(id))?.status).toBe('sent');
    const entries = (await store.listSuppression()).map((e) => [e.value, e.kind, e.reason.slice(0, 8)]);
    expect(entries).toEqual(expect.arrayContaining([
      ['hello@cornerbistro.example', 'email', 'Pitched '],
      ['cornerbistro.example', 'domain', 'Pitched '],
      ['cornerbistro', 'name', 'Pitched '],
    ]));
    // No voice edit for an unchanged body.
    expect(await db.select('SELECT id FROM voice_edits')).toEqual([]);
  });

  it('takes off the list only the leads of the pitched business, and never one in conversation', async () => {
    const { send, store, db, draft } = await setUp();
    // "Open Mic Night" at three venues, at the bar again next week, and at the bar with a brief out.
    const mic = async (key: string, start: string, venue: string, address: string, note = true) => {
      const { lead } = await store.upsertFromPlace({
        id: `event:${key}`,
        displayName: { text: 'Open Mic Night' },
        formattedAddress: address,
        event: { start, end: null, type: 'music', venue, organizer: '', url: `https://${key}.example/`, source: 'platform:test', pastPhotosUrl: null, recurring: true },
      });
      await store.updateLead(lead!.id, { audit: AUDIT, email: `mic@${key}.example` });
      await draft(lead!.id);
      if (note) await db.execute("INSERT INTO lead_notes (id, lead_id, at, body, created_at) VALUES ($1, $2, $3, 'Met the host.', $3)", [`n-${key}`, lead!.id, new Date().toISOString()]);
      return lead!.id;
    };
    const bar = await mic('bar', '2026-12-03', 'The Blue Bar', '12 Main St, Springfield, IL 62701');
    const library = await mic('library', '2026-12-04', 'Springfield Library', '1 Library Way, Springfield, IL 62701');
    const coffee = await mic('coffee', '2026-12-05', 'Bean There', 'Springfield, IL 62701');
    const nextWeek = await mic('bar-next', '2026-12-10', 'Blue Bar', '', false);
    const briefed = await mic('bar-briefed', '2026-12-17', 'The Blue Bar', '12 Main St, Springfield, IL 62701');
    await store.updateLead(briefed, { status: 'brandy' });
    await db.execute("INSERT INTO brandy_answers (id, lead_id, submitted_at, data) VALUES ('a1', $1, $2, '{}')", [briefed, new Date().toISOString()]);

    await send.sendDraft((await store.draftsFor(bar))[0]!.id, 'Your open mic', 'See: {{snapshot}}');
    expect(await store.getLead(nextWeek)).toBeNull();
    for (const id of [library, coffee, briefed]) expect(await store.getLead(id)).not.toBeNull();
    const kept = (table: string) => db.select<{ lead_id: string }>(`SELECT lead_id FROM ${table} WHERE lead_id IN ($1, $2, $3)`, [library, coffee, briefed]);
    expect(await kept('drafts')).toHaveLength(3);
    expect(await kept('lead_notes')).toHaveLength(3);
    expect(await kept('brandy_answers')).toHaveLength(1);

    // A later one that shares nothing with the bar's is found and pitched as any other.
    const later = await store.upsertFromPlace({
      id: 'event:hall',
      displayName: { text: 'Open Mic Night' },
      event: { start: '2026-12-11', end: null, type: 'music', venue: 'Town Hall', organizer: '', url: 'https://hall.example/', source: 'platform:test', pastPhotosUrl: null, recurring: false },
    });
    expect(later.isNew).toBe(true);
    await expect(send.sendDraft((await store.draftsFor(library))[0]!.id, 'Your open mic', 'See: {{snapshot}}')).resolves.toBeTruthy();
  });

  it('lists no shared host as pitched for a lead whose website is a page on one', async () => {
    const { send, store, lead, draft } = await setUp();
    const id = await lead('Page Bar', { website: 'https://www.facebook.com/pagebar', domain: 'facebook.com', email: 'pagebar@gmail.com' });
    await send.sendDraft(await draft(id), 'Hi', 'x {{snapshot}}');
    expect((await store.listSuppression()).map((e) => e.value).sort()).toEqual(['pagebar', 'pagebar@gmail.com']);
  });

  it('stamps the do-not-contact reason with the UTC day of the send', async () => {
    const { send, store, lead, draft } = await setUp();
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-12-14T23:30:00-08:00'));
    try {
      await send.sendDraft(await draft(await lead('Late Cafe')), 'Hi', 'Edited: {{snapshot}}');
    } finally {
      vi.useRealTimers();
    }
    expect((await store.listSuppression()).every((e) => e.reason === 'Pitched 2026-12-15')).toBe(true);
  });

  it.each([
    ['no address', async (s: Awaited<ReturnType<typeof setUp>>) => s.draft(await s.lead('No Mail', { email: '' })), 'No email address for this lead. Add one on the lead page.'],
    ['a missing draft', async () => 'nope', 'Draft not found.'],
    [
      'a website already pitched through another lead',
      async (s: Awaited<ReturnType<typeof setUp>>) => {
        const first = await s.lead('Twin One');
        await s.send.sendDraft(await s.draft(first), 'Hi', 'x {{snapshot}}');
        // A send from before do-not-contact entries were kept: the sends themselves still tell.
        await s.db.execute('DELETE FROM suppression');
        smtp.mails = [];
        return s.draft(await s.lead('Twin Two', { website: 'https://twinone.example', domain: 'twinone.example', email: 'other@elsewhere.example' }));
      },
      'Another lead with this website was already pitched.',
    ],
  ])('refuses %s, changing nothing', async (_, make, message) => {
    const s = await setUp();
    const d = await make(s);
    await expect(s.send.sendDraft(d, 'Hi', 'x {{snapshot}}')).rejects.toThrow(message);
    expect(smtp.mails).toEqual([]);
    if (d !== 'nope') expect(await s.row(d)).toMatchObject({ status: 'pending' });
  });

  it("holds to the day's cap counted from local midnight", async () => {
    const { send, db, lead, draft, row } = await setUp({ dailySendCap: 2 });
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    for (const [i, at] of [new Date(midnight.getTime() - 60_000), midnight, new Date()].entries()) {
      await db.execute("INSERT INTO sends (id, lead_id, to_email, subject, sent_at) VALUES ($1, 'x', 'a@b.c', 's', $2)", [`s${i}`, at.toISOString()]);
    }
    const d = await draft(await lead('Capped'));
    await expect(send.sendDraft(d, 'Changed', 'changed {{snapshot}}')).rejects.toThrow(
      "Today's send cap (2) is reached. It resets at midnight, or raise it in Settings.",
    );
    expect(await db.select('SELECT subject, status FROM drafts WHERE id = $1', [d])).toEqual([{ subject: 'Hello', status: 'pending' }]);
    expect(await row(d)).toMatchObject({ message_id: '' });
  });

  describe('a follow-up', () => {
    async function pitched(s: Awaited<ReturnType<typeof setUp>>) {
      const id = await s.lead('Thread Cafe');
      await s.send.sendDraft(await s.draft(id), 'Short rib', 'First {{snapshot}}');
      const first = (await s.db.select<{ sent_at: string }>('SELECT sent_at FROM sends'))[0]!.sent_at;
      smtp.mails = [];
      published = [];
      return { id, first };
    }

    it('goes in the thread, with List-Unsubscribe, reusing the page', async () => {
      const s = await setUp({ plainFirstPitch: true });
      const { id } = await pitched(s);
      const firstId = (await s.db.select<{ message_id: string }>('SELECT message_id FROM sends'))[0]!.message_id;
      await s.send.sendDraft(await s.draft(id, 1), 'Re: Short rib', 'Still thinking of the bar. {{snapshot}}');
      expect(published).toEqual([]);
      expect(smtp.mails[0]).toMatchObject({
        inReplyTo: firstId,
        references: firstId,
        listUnsubscribe: '<mailto:arlo@harborlight.photo?subject=unsubscribe>',
      });
      expect(await s.send.threadHeaders(id)).toEqual({ inReplyTo: smtp.mails[0]!.messageId, references: `${firstId} ${smtp.mails[0]!.messageId}` });
    });

    it.each([
      // The reply is written in its sender's offset: a same-day evening in California is after a
      // pitch sent that afternoon, though its text sorts before the pitch's UTC time.
      ['after a reply stamped with its offset', 'interested', +2, 'They replied, so this follow-up was not sent.'],
      ['after an out-of-office only', 'out_of_office', +2, null],
      ['after a reply from before the pitch', 'interested', -2, null],
    ])('%s', async (_, kind, hoursAfter, message) => {
      const s = await setUp();
      const { id, first } = await pitched(s);
      const at = new Date(Date.parse(first) + (hoursAfter as number) * 3600_000);
      const local = new Date(at.getTime() - 8 * 3600_000).toISOString().slice(0, 19);
      await s.db.execute("INSERT INTO replies (id, lead_id, kind, received_at, created_at) VALUES ('r1', $1, $2, $3, $3)", [id, kind, `${local}-08:00`]);
      const sending = s.send.sendDraft(await s.draft(id, 1), 'Re: Short rib', 'Again {{snapshot}}');
      if (message) await expect(sending).rejects.toThrow(message);
      else await expect(sending).resolves.toBeTruthy();
    });

    it.each([
      ['Pitched entries only', 'Pitched 2026-01-01', null],
      ['an unsubscribe', 'Unsubscribed 2026-01-01', 'On the do-not-contact list (Unsubscribed 2026-01-01).'],
    ])('with %s on the do-not-contact list', async (_, reason, message) => {
      const s = await setUp();
      const { id } = await pitched(s);
      await s.db.execute('UPDATE suppression SET reason = $1 WHERE kind = $2', [reason, 'email']);
      const sending = s.send.sendDraft(await s.draft(id, 1), 'Re: Short rib', 'Again {{snapshot}}');
      if (message) await expect(sending).rejects.toThrow(message);
      else await expect(sending).resolves.toBeTruthy();
    });

    it('out of order or after the lead moved on is refused', async () => {
      const s = await setUp();
      const { id } = await pitched(s);
      await expect(s.send.sendDraft(await s.draft(id, 2), 'Re', 'x {{snapshot}}')).rejects.toThrow(
        "This follow-up is out of order with what's already been sent. Reject it and let the app draft a fresh one.",
      );
      await s.store.updateLead(id, { status: 'call' });
      await expect(s.send.sendDraft(await s.draft(id, 1), 'Re', 'x {{snapshot}}')).rejects.toThrow(
        "They've replied or the lead moved on, so this follow-up was not sent.",
      );
    });
  });

  it('puts the draft back with the server’s text when the recipient is refused, and keeps its Message-ID for the retry', async () => {
    const { send, db, lead, draft, row } = await setUp();
    const d = await draft(await lead('Refused'));
    smtp.refuse = '550 5.1.1 <hello@refused.example>: Recipient address rejected';
    await expect(send.sendDraft(d, 'Hi', 'Edited {{snapshot}}')).rejects.toThrow(`Send failed: ${smtp.refuse}`);
    const failed = await row(d);
    expect(failed).toMatchObject({ status: 'pending', error: smtp.refuse });
    expect(await db.select('SELECT id FROM sends')).toEqual([]);
    // The edit was his, whatever the server said.
    expect(await db.select('SELECT before_text, after_text FROM voice_edits')).toHaveLength(1);
    smtp.refuse = null;
    await send.sendDraft(d, 'Hi', 'Edited {{snapshot}}');
    expect(smtp.mails[0]?.messageId).toBe(failed?.message_id);
  });

  it('never puts a sent message back in the queue when recording it fails', async () => {
    const { send, db, lead, draft, row, store } = await setUp();
    const d = await draft(await lead('Unrecorded'));
    await db.execute("CREATE TRIGGER no_sends BEFORE INSERT ON sends BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    await expect(send.sendDraft(d, 'Hi', 'x {{snapshot}}')).rejects.toThrow('Sent, but recording it failed: disk full');
    expect(smtp.mails).toHaveLength(1);
    expect(await row(d)).toMatchObject({ status: 'approved' });
    expect(await store.listSuppression()).toEqual([]);
    // At the next start it is back in the queue, with the warning.
    expect(await send.releaseInterruptedSends()).toBe(1);
    expect(await row(d)).toMatchObject({ status: 'pending', error: 'Sending was interrupted; it may have gone out.' });
  });

  it('sends a draft once when two sends of it race', async () => {
    const { send, lead, draft } = await setUp();
    const d = await draft(await lead('Raced'));
    let release: () => void = () => undefined;
    smtp.hold = new Promise((r) => (release = r));
    const one = send.sendDraft(d, 'Hi', 'x {{snapshot}}');
    await vi.waitFor(() => expect(published).toHaveLength(1));
    const two = send.sendDraft(d, 'Hi', 'x {{snapshot}}');
    await expect(two).rejects.toThrow('This draft is already being sent.');
    release();
    await one;
    expect(smtp.mails).toHaveLength(1);
  });
});

describe('headers from received mail', () => {
  it.each([
    ['Re: Hi', 'Re: Hi'],
    ['Re: Hi\r\nBcc: all@example.com', 'Re: Hi Bcc: all@example.com'],
    ['a\tb\u0000c\u0085d\u007f', 'a b c d '],
    ['Café ☕ menu', 'Café ☕ menu'],
  ])('cleanSubject(%j) is %j', async (subject, clean) => {
    const { cleanSubject } = await import('./send');
    expect(cleanSubject(subject)).toBe(clean);
  });

  it.each([
    ['abc.1@mail.example', '<abc.1@mail.example>'],
    [' <abc.1@mail.example> ', '<abc.1@mail.example>'],
    ['uid-1700000000-42', null],
    ['uid-x@mail.example', null],
    ['no-at-sign', null],
    ['', null],
    [null, null],
    ['two words@mail.example', null],
    ['a@b>\r\nBcc: x@y', null],
    ['<a@b> <c@d>', null],
    ['<<a@b>>', null],
    ['a\u0000@b', null],
  ])('usableMessageId(%j) is %j', async (id, usable) => {
    const { usableMessageId } = await import('./send');
    expect(usableMessageId(id)).toBe(usable);
  });
});
