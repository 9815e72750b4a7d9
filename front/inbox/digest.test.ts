import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OutgoingEmail } from '../../framework/js/commands';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import { SENDING_READY } from '../../tests/js/sending';
import { useTimeZone } from '../../tests/js/timeZone';

// The first test loads everything a digest reads on cold: seconds on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

// The app runs in WebKitGTK, whose user agent names Linux; modules load after this, per page.
vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' });

// West of UTC: the local day and hour differ from UTC's.
useTimeZone('America/Los_Angeles');

let mails: OutgoingEmail[] = [];
let sent: Record<string, unknown>[] = [];
let refuse: string | null = null;

const pages = usePage({
  commands: {
    smtp_send: (args) => {
      sent.push(args);
      if (refuse) throw refuse;
      mails.push((args as { email: OutgoingEmail }).email);
      return '250 OK';
    },
  },
});

beforeEach(async () => {
  mails = [];
  sent = [];
  refuse = null;
  vi.useFakeTimers({ toFake: ['Date'] });
  // Tuesday 10 March 2026, 9:00 in Los Angeles (16:00 UTC).
  vi.setSystemTime(new Date('2026-03-10T16:00:00.000Z'));
  await pages.page.settings.saveSettings({ ...SENDING_READY, timezone: 'America/Chicago' });
});
afterEach(() => {
  vi.useRealTimers();
});

const ago = (hours: number) => new Date(Date.now() - hours * 3_600_000).toISOString();
const SINCE_HOURS = 24;

async function fixtures() {
  const handle = await pages.page.db.db();
  let n = 0;
  const add = (table: string, row: Row) => insertRow(handle, table, row);
  const id = (prefix: string) => `${prefix}${++n}`;
  return {
    handle,
    add,
    lead: async (name: string, extra: Row = {}) => {
      const lid = id('l');
      await add('leads', { id: lid, name, status: 'audited', created_at: ago(100), updated_at: ago(100), ...extra });
      return lid;
    },
    reply: (row: Row) =>
      add('replies', { id: id('r'), message_id: id('m'), kind: 'interested', summary: '', handled: 0, received_at: ago(30), created_at: ago(30), ...row }),
    outbox: (subject: string, row: Row = {}) =>
      add('outbox', { id: id('o'), to_email: 'c@example.com', subject, body: 'b', status: 'pending', created_at: ago(50), ...row }),
    booking: (row: Row) =>
      add('bookings', { id: id('b'), start: '2026-03-20T17:00:00.000Z', end: '2026-03-20T18:00:00.000Z', created_at: ago(2), ...row }),
    views: (slug: string, row: Row) => add('snapshot_views', { slug, opens: 1, seconds: 0, first_at: ago(60), last_at: ago(1), ...row }),
  };
}

async function digestModule() {
  return import('./digest');
}

async function build() {
  const { buildDigest } = await digestModule();
  return buildDigest(ago(SINCE_HOURS));
}

describe('buildDigest', () => {
  it('lists each section in order, and the subject counts what is new', async () => {
    const f = await fixtures();
    // Clients: two okays waiting (one for a known client), a booking, two payments and a brief.
    await f.add('clients', { id: 'c1', name: 'Dana Cole', created_at: ago(200), updated_at: ago(200) });
    await f.add('projects', { id: 'p1', client_id: 'c1', title: 'Cole wedding', slug: 'cole', created_at: ago(200), updated_at: ago(200) });
    await f.add('invoices', { id: 'i1', project_id: 'p1', number: '1', slug: 'inv', created_at: ago(200) });
    await f.outbox('Your gallery is ready', { client_id: 'c1', created_at: ago(40) });
    await f.outbox('Balance reminder', { created_at: ago(60) });
    await f.outbox('Already sent', { status: 'sent' });
    await f.booking({ name: 'Dana Cole', title: 'Call', start: '2026-03-14T17:30:00.000Z' });
    await f.booking({ name: '', title: 'Engagement shoot', start: '2026-03-12T15:00:00.000Z' });
    await f.booking({ name: 'Cancelled Carl', status: 'cancelled' });
    await f.booking({ name: 'Old Olga', created_at: ago(30) });
    // Paid by hand with no amount recorded: the amount due is what came in.
    await f.add('installments', { id: 'n1', invoice_id: 'i1', label: 'Deposit', amount_cents: 50_000, status: 'paid', paid_at: ago(5) });
    await f.add('installments', { id: 'n2', invoice_id: 'i1', label: 'Balance', amount_cents: 100_000, status: 'paid', paid_at: ago(3), paid_cents: 123_456 });
    await f.add('installments', { id: 'n3', invoice_id: 'i1', label: 'Earlier', amount_cents: 100, status: 'paid', paid_at: ago(30) });
    await f.add('installments', { id: 'n4', invoice_id: 'i1', label: 'Due', amount_cents: 100, status: 'due' });
    await f.add('project_briefs', { project_id: 'p1', data: '{}', submitted_at: ago(4) });

    // Three replies waiting, one of them filed since the last digest, and one handled.
    const cafe = await f.lead('Corner Cafe', { snapshot_slug: 'cafe' });
    const bakery = await f.lead('Rye Bakery', { snapshot_slug: 'rye', status: 'new' });
    await f.reply({ lead_id: cafe, kind: 'question', summary: 'Asks about the price.', received_at: ago(2), created_at: ago(1) });
    await f.reply({ lead_id: bakery, kind: 'odd_kind', summary: 'Something.', received_at: ago(40), created_at: ago(40) });
    await f.reply({ kind: 'not_now', summary: 'Maybe in fall.', received_at: ago(50), created_at: ago(50) });
    await f.reply({ lead_id: cafe, summary: 'Done with.', handled: 1, received_at: ago(3), created_at: ago(3) });
    // Handled for you: filed since, whatever the messages' own dates say.
    await f.reply({ kind: 'unsubscribe', handled: 1, received_at: ago(26), created_at: ago(2) });
    await f.reply({ kind: 'bounce', handled: 1, created_at: ago(2) });
    await f.reply({ kind: 'bounce', handled: 1, created_at: ago(3) });
    await f.reply({ kind: 'bounce', handled: 1, created_at: ago(30) });
    // A client's mail that bounced retires no address.
    await f.reply({ kind: 'bounce', handled: 1, project_id: 'p1', created_at: ago(2) });

    // Briefs from leads, newest first; tracker times carry an offset.
    await f.add('brandy_answers', { id: 'a1', lead_id: cafe, submitted_at: '2026-03-10T10:00:00+00:00', data: '{}', read: JSON.stringify({ wants: 'Menu photos\nby April.' }) });
    await f.add('brandy_answers', { id: 'a2', lead_id: bakery, submitted_at: '2026-03-10T12:00:00+00:00', data: '{}', read: null });
    await f.add('brandy_answers', { id: 'a3', lead_id: bakery, submitted_at: '2026-03-08T12:00:00+00:00', data: '{}', read: null });
    // 45 seconds shows no minutes; 150 seconds rounds half up to 3.
    await f.views('cafe', { opens: 2, seconds: 150, last_at: '2026-03-10T15:00:00+00:00' });
    await f.views('rye', { opens: 1, seconds: 45, last_at: '2026-03-10T14:00:00+00:00' });
    await f.lead('Stale Deli', { snapshot_slug: 'deli' });
    await f.views('deli', { opens: 9, seconds: 900, last_at: '2026-03-08T14:00:00+00:00' });

    await f.add('searches', { id: 's1', name: 'Cafes', query: '{}', created_at: ago(500), saved: 1 });
    await f.add('search_runs', { id: 'sr1', search_id: 's1', at: ago(6), added: 2 });
    await f.add('search_runs', { id: 'sr2', search_id: 's1', at: ago(5), added: 1 });
    await f.add('search_runs', { id: 'sr3', search_id: 's1', at: ago(30), added: 7 });

    await f.add('drafts', { id: 'd1', lead_id: cafe, subject: 's', body: 'b', original_subject: 's', original_body: 'b', status: 'pending', created_at: ago(90) });
    for (const [i, at] of [ago(2), ago(3), ago(30)].entries()) {
      await f.add('sends', { id: `x${i}`, lead_id: cafe, to_email: 'a@b.c', subject: 's', sent_at: at });
    }
    await f.add('usage', { id: 'u1', at: ago(1), kind: 'pitch', cost_usd: 0.0072 });
    await f.add('usage', { id: 'u2', at: ago(1), kind: 'audit', cost_usd: 1.5 });
    await f.add('usage', { id: 'u3', at: ago(30), kind: 'audit', cost_usd: 9 });

    const d = await build();
    expect(d.quiet).toBe(false);
    expect(d.subject).toBe(
      'VISTREL: 2 client emails to okay, 2 payments, 2 bookings, 1 new reply, 2 shoot briefs, 2 Snapshot views, 3 new leads',
    );
    expect(d.text).toBe(
      [
        'CLIENTS',
        '- Waiting for your okay: "Balance reminder"',
        '- Waiting for your okay: "Your gallery is ready" to Dana Cole',
        '- Booked: Engagement shoot, Thu, Mar 12, 10:00 AM',
        '- Booked: Dana Cole, Sat, Mar 14, 12:30 PM',
        '- Paid: $500.00 deposit for Cole wedding',
        '- Paid: $1234.56 balance for Cole wedding',
        '- Shoot brief filled in for Cole wedding',
        '',
        'REPLIES WAITING FOR YOU (3)',
        '- Corner Cafe: Question. Asks about the price.',
        '- Rye Bakery: odd_kind. Something.',
        '- Unknown: Not right now. Maybe in fall.',
        '',
        'SENT THEIR SHOOT BRIEF',
        '- Rye Bakery',
        '- Corner Cafe: Menu photos by April.',
        '',
        'LOOKED AT THEIR SNAPSHOT (WORTH A CALL)',
        '- Corner Cafe: 2 views, about 3 min on the page',
        '- Rye Bakery: 1 view',
        '',
        'NEW LEADS FROM SCHEDULED SEARCHES',
        '- Cafes: 3 new leads',
        '',
        'HANDLED FOR YOU',
        '- 1 unsubscribe added to do-not-contact',
        '- 2 bounced addresses retired',
        '',
        'SINCE THE LAST DIGEST',
        '- 1 pitch waiting for approval',
        '- 1 lead not audited yet',
        '- 2 pitches sent',
        '- $1.51 of Claude usage',
        '',
        'Sent by VISTREL from your computer.',
      ].join('\n'),
    );
    // The same sections in the HTML, headings and items styled for mail clients.
    expect(d.html).toContain(
      '<h3 class="em-muted" style="font-size:12px;letter-spacing:.06em;text-transform:uppercase;color:#6a6872;margin:22px 0 8px">Replies waiting for you (3)</h3>',
    );
    expect(d.html).toContain('<ul style="margin:0;padding-left:18px"><li style="margin:4px 0">Corner Cafe: 2 views, about 3 min on the page</li>');
    expect(d.html).toContain('Sent by VISTREL from your computer.');
    expect(d.html.match(/<h3 /g)).toHaveLength(7);
  });

  it('caps the long lists at 15: the oldest okays, the first bookings, the newest replies and views', async () => {
    const f = await fixtures();
    for (let i = 1; i <= 20; i++) {
      const nn = String(i).padStart(2, '0');
      await f.outbox(`Mail ${nn}`, { created_at: ago(100 - i) });
      await f.booking({ name: `Booking ${nn}`, start: `2026-04-${nn}T17:00:00.000Z` });
      const lead = await f.lead(`Lead ${nn}`, { snapshot_slug: `s${nn}` });
      await f.reply({ lead_id: lead, summary: `Reply ${nn}`, received_at: ago(60 - i), created_at: ago(60 - i) });
      await f.views(`s${nn}`, { last_at: `2026-03-10T${nn}:00:00+00:00` });
    }
    const d = await build();
    const section = (title: string) => {
      const block = d.text.split('\n\n').find((b) => b.startsWith(title)) ?? '';
      return block.split('\n').slice(1);
    };
    const clients = section('CLIENTS');
    expect(clients.filter((l) => l.startsWith('- Waiting'))).toEqual(Array.from({ length: 15 }, (_, i) => `- Waiting for your okay: "Mail ${String(i + 1).padStart(2, '0')}"`));
    expect(clients.filter((l) => l.startsWith('- Booked')).map((l) => l.slice(10, 20))).toEqual(
      Array.from({ length: 15 }, (_, i) => `Booking ${String(i + 1).padStart(2, '0')}`),
    );
    const replies = section('REPLIES WAITING FOR YOU (15)');
    expect([replies.length, replies[0], replies[14]]).toEqual([15, '- Lead 20: Interested. Reply 20', '- Lead 06: Interested. Reply 06']);
    const views = section('LOOKED AT THEIR SNAPSHOT');
    expect([views.length, views[0], views[14]]).toEqual([15, '- Lead 20: 1 view', '- Lead 06: 1 view']);
    // The subject counts what is listed; none of the replies came since the last digest.
    expect(d.subject).toBe('VISTREL: 15 client emails to okay, 15 bookings, 15 replies waiting, 15 Snapshot views');
  });

  it.each([
    { name: 'one old reply', replies: [40], subject: 'VISTREL: 1 reply waiting' },
    { name: 'two old replies', replies: [40, 50], subject: 'VISTREL: 2 replies waiting' },
    { name: 'one new of three', replies: [2, 40, 50], subject: 'VISTREL: 1 new reply' },
    { name: 'two new replies', replies: [2, 3], subject: 'VISTREL: 2 new replies' },
    { name: 'one okay and one view', outbox: 1, views: 1, subject: 'VISTREL: 1 client email to okay, 1 Snapshot view' },
  ])('subject with $name', async ({ replies = [], outbox = 0, views = 0, subject }) => {
    const f = await fixtures();
    for (const hours of replies) await f.reply({ received_at: ago(hours), created_at: ago(hours) });
    for (let i = 0; i < outbox; i++) await f.outbox(`Mail ${i}`);
    for (let i = 0; i < views; i++) {
      await f.lead(`Viewer ${i}`, { snapshot_slug: `v${i}` });
      await f.views(`v${i}`, {});
    }
    expect((await build()).subject).toBe(subject);
  });

  it('an empty day is quiet and says so; pitches sent alone keep it quiet, a pending draft does not', async () => {
    const f = await fixtures();
    let d = await build();
    expect([d.quiet, d.subject, d.text]).toEqual([
      true,
      'VISTREL: a quiet day',
      'Nothing new since the last digest.\n\nSent by VISTREL from your computer.',
    ]);
    expect(d.html).toContain('<p style="margin:0">Nothing new since the last digest.</p>');
    expect(d.html).not.toContain('<h3');

    const lead = await f.lead('Sent Cafe');
    await f.add('sends', { id: 'x1', lead_id: lead, to_email: 'a@b.c', subject: 's', sent_at: ago(1) });
    d = await build();
    expect([d.quiet, d.text.split('\n\n')[0]]).toEqual([true, 'SINCE THE LAST DIGEST\n- 1 pitch sent']);

    await f.add('drafts', { id: 'd1', lead_id: lead, subject: 's', body: 'b', original_subject: 's', original_body: 'b', status: 'pending', created_at: ago(90) });
    expect((await build()).quiet).toBe(false);
  });

  it('escapes names and summaries in the HTML and keeps them as written in the text', async () => {
    const f = await fixtures();
    const lead = await f.lead('<script>alert(1)</script> & Co');
    await f.reply({ lead_id: lead, summary: 'Wants <b>prices</b> > 5 & more' });
    const d = await build();
    expect(d.html).not.toContain('<script>');
    expect(d.html).not.toContain('<b>');
    expect(d.html).toContain('&lt;script&gt;alert(1)&lt;/script&gt; &amp; Co: Interested. Wants &lt;b&gt;prices&lt;/b&gt; &gt; 5 &amp; more');
    expect(d.text).toContain('- <script>alert(1)</script> & Co: Interested. Wants <b>prices</b> > 5 & more');
  });
});

describe('sendDigestIfDue', () => {
  const at = (day: number, hour: number, minute = 0) => vi.setSystemTime(new Date(2026, 2, day, hour, minute));

  async function dueSetUp(settings: Record<string, unknown> = {}) {
    await pages.page.settings.saveSettings({ digestOn: true, digestHour: 7, ...settings });
    const f = await fixtures();
    const digest = await digestModule();
    const stored = async () => pages.page.settings.loadSettings();
    return { f, digest, stored };
  }

  it('goes at the first run after the hour, once a day, to the digest address', async () => {
    const { f, digest, stored } = await dueSetUp({ digestTo: ' me@harborlight.photo ' });
    await f.reply({ summary: 'Waiting.', created_at: ago(2) });
    const runs: [string, boolean][] = [];
    // The computer sleeps through 7:00 and wakes at 9:00; the next morning it is on at 6:55.
    for (const [day, hour, minute] of [[10, 6, 55], [10, 9, 0], [10, 9, 5], [10, 23, 55], [11, 6, 55], [11, 7, 0], [11, 7, 5]] as const) {
      at(day, hour, minute);
      runs.push([`${day} ${hour}:${minute}`, await digest.sendDigestIfDue()]);
    }
    expect(runs.filter(([, went]) => went).map(([when]) => when)).toEqual(['10 9:0', '11 7:0']);
    expect(mails).toHaveLength(2);
    expect(mails[0]).toEqual({
      to: 'me@harborlight.photo',
      subject: 'VISTREL: 1 new reply',
      text: expect.stringContaining('- Unknown: Interested. Waiting.'),
      html: expect.stringContaining('<!DOCTYPE html>'),
      replyTo: null,
      listUnsubscribe: null,
    });
    // The second day's reply is no longer new.
    expect(mails[1]!.subject).toBe('VISTREL: 1 reply waiting');
    expect((await stored()).digestSentAt).toBe(new Date(2026, 2, 11, 7, 0).toISOString());
  });

  it('skips a quiet day but counts it as done, and the next digest still covers it', async () => {
    const { f, digest, stored } = await dueSetUp();
    at(10, 9);
    expect(await digest.sendDigestIfDue()).toBe(false);
    expect(mails).toHaveLength(0);
    // The day is done; the window still starts where the skipped digest's did.
    expect([(await stored()).digestLastAt, (await stored()).digestSentAt]).toEqual([
      new Date(2026, 2, 10, 9).toISOString(),
      new Date(2026, 2, 9, 9).toISOString(),
    ]);
    at(10, 12);
    expect(await digest.sendDigestIfDue()).toBe(false);
    // A reply filed later that day counts as new in the next day's digest.
    await f.reply({ created_at: new Date(2026, 2, 10, 13).toISOString(), received_at: new Date(2026, 2, 10, 13).toISOString() });
    at(11, 9);
    expect(await digest.sendDigestIfDue()).toBe(true);
    expect(mails.map((m) => m.subject)).toEqual(['VISTREL: 1 new reply']);
  });

  it('sends a quiet day when asked to', async () => {
    const { digest } = await dueSetUp({ digestSkipQuiet: false });
    at(10, 9);
    expect(await digest.sendDigestIfDue()).toBe(true);
    expect(mails.map((m) => [m.to, m.subject])).toEqual([['arlo@harborlight.photo', 'VISTREL: a quiet day']]);
  });

  it('says when a send failed, tries no more that day, and mails the missed news with the next one', async () => {
    const { f, digest, stored } = await dueSetUp();
    const filed = (day: number) => f.reply({ created_at: new Date(2026, 2, day, 12).toISOString(), received_at: new Date(2026, 2, day, 12).toISOString() });
    at(9, 9);
    await filed(8);
    expect(await digest.sendDigestIfDue()).toBe(true);

    await filed(9);
    refuse = 'Recipient address looks wrong: Invalid email domain';
    at(10, 9);
    await expect(digest.sendDigestIfDue()).rejects.toThrow(
      "The daily digest didn't send: Recipient address looks wrong: Invalid email domain",
    );
    expect((await stored()).digestLastAt).toBe(new Date(2026, 2, 10, 9).toISOString());
    refuse = null;
    at(10, 9, 5);
    expect(await digest.sendDigestIfDue()).toBe(false);
    expect(sent).toHaveLength(2);

    await filed(10);
    at(11, 9);
    expect(await digest.sendDigestIfDue()).toBe(true);
    // Both replies since the last digest that went out: the failed day's and today's.
    expect(mails.map((m) => m.subject)).toEqual(['VISTREL: 1 new reply', 'VISTREL: 2 new replies']);
  });

  it('a first digest that fails keeps its window for the next one', async () => {
    const { f, digest } = await dueSetUp();
    // Filed 20 hours before the first attempt: inside its 24-hour window only.
    await f.reply({ created_at: new Date(2026, 2, 9, 13).toISOString(), received_at: new Date(2026, 2, 9, 13).toISOString() });
    refuse = 'Connection refused';
    at(10, 9);
    await expect(digest.sendDigestIfDue()).rejects.toThrow("The daily digest didn't send: Connection refused");
    refuse = null;
    at(11, 9);
    expect(await digest.sendDigestIfDue()).toBe(true);
    expect(mails.map((m) => m.subject)).toEqual(['VISTREL: 1 new reply']);
  });

  it.each([
    { name: 'the digest is off', settings: { digestOn: false } },
    { name: 'sending is not set up', settings: { postalAddress: ' ' } },
  ])('does nothing while $name', async ({ settings }) => {
    const { digest, stored } = await dueSetUp({ digestSkipQuiet: false, ...settings });
    at(10, 9);
    expect(await digest.sendDigestIfDue()).toBe(false);
    expect(sent).toHaveLength(0);
    expect((await stored()).digestLastAt).toBe('');
  });
});

describe('sendTestDigest', () => {
  it('sends the last 24 hours at once and leaves the daily digest alone', async () => {
    await pages.page.settings.saveSettings({ digestOn: true, digestHour: 23, digestLastAt: '2026-03-01T15:00:00.000Z' });
    const f = await fixtures();
    await f.reply({ summary: 'Old.', created_at: ago(30) });
    await f.reply({ summary: 'New.', created_at: ago(2) });
    const { sendTestDigest } = await digestModule();
    expect(await sendTestDigest()).toBe('arlo@harborlight.photo');
    expect(mails.map((m) => [m.to, m.subject])).toEqual([['arlo@harborlight.photo', 'VISTREL: 1 new reply']]);
    const s = await pages.page.settings.loadSettings();
    expect([s.digestLastAt, s.digestSentAt]).toEqual(['2026-03-01T15:00:00.000Z', '']);
  });

  it('throws what is missing from the sending settings, and sends nothing', async () => {
    await pages.page.settings.saveSettings({ smtpHost: '' });
    const { sendTestDigest } = await digestModule();
    await expect(sendTestDigest()).rejects.toThrow('Finish Settings → Sending.');
    expect(sent).toHaveLength(0);
  });
});
