import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';
import type { InboxMessage } from '../../framework/js/commands';
import type { Audit, Finding } from '../leads/shared/types';

// What the page handed to the desktop's opener, and the inbox searches it asked the core for,
// answered with `found`.
const opened: string[] = [];
const searches: { addresses: string[]; sinceDate: string }[] = [];
let found: InboxMessage[] = [];
const t = usePage({
  commands: {
    'plugin:opener|open_url': (args) => {
      opened.push(String(args.url));
      return null;
    },
    imap_search_from: (args) => {
      searches.push(args as (typeof searches)[number]);
      return found;
    },
  },
});

afterEach(() => {
  cleanup();
  opened.length = 0;
  searches.length = 0;
  found = [];
});

const AT = '2026-03-01T10:00:00.000Z';

const finding = (check: string, severity: Finding['severity'], extra: Partial<Finding> = {}): Finding => ({
  check,
  severity,
  observation: `${check} observation`,
  evidence: `${check} evidence`,
  confidence: 0.9,
  pitchable: severity !== 'none',
  ...extra,
});

const audit = (extra: Partial<Audit> = {}): Audit => ({
  stage: 'established',
  findings: [finding('hero', 'high'), finding('stock', 'none')],
  quickWin: 'Put five of your own photos on the listing.',
  summary: 'The photos undersell the room.',
  shootIdea: 'A dinner-service shoot.',
  shotIdeas: ['The bar at dusk'],
  ownerName: null,
  auditedAt: AT,
  ...extra,
});

async function addLead(row: Record<string, unknown>): Promise<string> {
  const id = String(row.id ?? 'lead1');
  const json = (v: unknown) => (v === undefined || typeof v === 'string' ? v : JSON.stringify(v));
  await insertRow(await t.page.db.db(), 'leads', {
    id,
    name: 'Corner Bakery',
    created_at: AT,
    updated_at: AT,
    ...row,
    ...(row.audit !== undefined ? { audit: json(row.audit) } : {}),
    ...(row.event !== undefined ? { event: json(row.event) } : {}),
    ...(row.tags !== undefined ? { tags: json(row.tags) } : {}),
  });
  return id;
}

async function show(id = 'lead1') {
  const { ToastProvider } = await import('../core/ui/toast');
  const { LeadPage } = await import('./LeadPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <LeadPage go={go} id={id} />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { level: 1 });
  return go;
}

const store = () => import('../leads/store/store');

describe('Mark unsubscribed', () => {
  it('lists the lead, removes one that is neither client nor project, and returns to Leads', async () => {
    // The website is on a shared domain: listing it would block every business with a page there.
    await addLead({ email: 'Owner@Gmail.com', website: 'https://facebook.com/cornerbakery', domain: 'facebook.com' });
    const go = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Mark unsubscribed' }));
    await waitFor(() => expect(go).toHaveBeenCalledWith({ page: 'leads' }));
    expect(screen.getByText("Added to do-not-contact. They won't be contacted or added again.")).toBeTruthy();
    const { getLead, listSuppression } = await store();
    expect(await getLead('lead1')).toBeNull();
    const listed = (await listSuppression()).map((s) => [s.value, s.kind, s.reason]).sort();
    expect(listed).toEqual([
      ['cornerbakery', 'name', 'Unsubscribed'],
      ['owner@gmail.com', 'email', 'Unsubscribed'],
    ]);
  });

  it("lists the name for this business only: another of its name stays, and this one's next find is refused", async () => {
    await addLead({ name: 'Corner Bakery', phone: '215-555-0100', email: 'dana@cornerbakery.example' });
    await addLead({ id: 'lead2', name: 'Corner Bakery', address: '9 Oak Ave, Reading, PA' });
    const go = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Mark unsubscribed' }));
    await waitFor(() => expect(go).toHaveBeenCalledWith({ page: 'leads' }));
    const { getLead, upsertFromPlace } = await store();
    expect(await getLead('lead1')).toBeNull();
    expect(await getLead('lead2')).not.toBeNull();
    const find = (id: string, phone: string) => upsertFromPlace({ id, displayName: { text: 'Corner Bakery' }, nationalPhoneNumber: phone });
    expect(await find('g:again', '(215) 555-0100')).toMatchObject({ lead: null, blocked: 'cornerbakery (Unsubscribed)' });
    expect(await find('g:other', '(610) 555-0199')).toMatchObject({ isNew: true });
  });

  it('closes a client lead, which stays', async () => {
    await addLead({ status: 'client', domain: 'cornerbakery.com' });
    const go = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Mark unsubscribed' }));
    await screen.findByText("Added to do-not-contact. They won't be contacted or added again.");
    const { getLead, listSuppression } = await store();
    await waitFor(async () => expect((await getLead('lead1'))?.status).toBe('closed'));
    expect(go).not.toHaveBeenCalled();
    expect((await listSuppression()).map((s) => s.value).sort()).toEqual(['cornerbakery', 'cornerbakery.com']);
  });
});

it('unticking "usable in pitch" changes the stored audit, not the score; a fine finding cannot be ticked', async () => {
  await addLead({ audit: audit(), score: 77, status: 'audited' });
  await show();
  const boxes = await screen.findAllByRole('checkbox', { name: 'usable in pitch' });
  // Highest severity first: the hero finding, then the fine stock one.
  expect((boxes[1] as HTMLInputElement).disabled).toBe(true);
  expect(screen.getByText('fine')).toBeTruthy();
  fireEvent.click(boxes[0]!);
  const { getLead } = await store();
  await waitFor(async () => expect((await getLead('lead1'))?.audit?.findings[0]?.pitchable).toBe(false));
  const lead = await getLead('lead1');
  expect(lead?.score).toBe(77);
  expect(lead?.audit?.findings[1]).toEqual(audit().findings[1]);
  expect(lead?.audit?.summary).toBe(audit().summary);
});

it('warns of a pitchable finding under 80% confidence', async () => {
  await addLead({ audit: audit({ findings: [finding('hero', 'medium', { confidence: 0.7 })] }) });
  await show();
  expect(await screen.findByText('confidence 70%')).toBeTruthy();
  expect(screen.getByText('Below 80% confidence, so drafts will skip it.')).toBeTruthy();
});

describe('drafting', () => {
  // The lead's e-mails: `sent` went out (the lead is pitched), `pending` waits in the queue.
  async function drafts(rows: { status: string; step: number }[]) {
    const db = await t.page.db.db();
    for (const [i, row] of rows.entries()) {
      await insertRow(db, 'drafts', { id: `d${i}`, lead_id: 'lead1', subject: 's', body: 'b', original_subject: 's', original_body: 'b', created_at: AT, ...row });
      if (row.status === 'sent') await insertRow(db, 'sends', { id: `s${i}`, lead_id: 'lead1', to_email: 'a@b.example', subject: 's', sent_at: AT, result: '250' });
    }
  }
  const labels = () => screen.queryAllByRole('button', { name: /pitch$|follow-up$/ }).map((b) => b.textContent);

  it.each([
    ['an audited lead', [], ['Draft pitch']],
    ['a drafted lead', [{ status: 'pending', step: 0 }], ['Rewrite pitch']],
    ['a pitched lead with a follow-up waiting', [{ status: 'sent', step: 0 }, { status: 'pending', step: 1 }], ['Rewrite follow-up']],
    ['a pitched lead with nothing waiting', [{ status: 'sent', step: 0 }], []],
  ])('offers the draft action that fits %s', async (_, rows, offered) => {
    await addLead({ audit: audit(), status: rows.length ? 'sent' : 'audited' });
    await drafts(rows);
    await show();
    expect(labels()).toEqual(offered);
  });

  it('"Rewrite follow-up" writes the waiting follow-up again, not a first pitch', async () => {
    await addLead({ audit: audit(), status: 'sent' });
    await drafts([{ status: 'sent', step: 0 }, { status: 'pending', step: 1 }]);
    const { OUTREACH_HOOKS } = await import('../outreach/hooks');
    const regenerate = vi.fn(async () => 'd2');
    OUTREACH_HOOKS.regenerateFollowUp = regenerate;
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Rewrite follow-up' }));
    expect(await screen.findByText('Draft ready in the approval queue.')).toBeTruthy();
    expect(regenerate).toHaveBeenCalledWith('lead1');
  });
});

describe('outside links', () => {
  it.each(['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,<b>hi</b>', 'cornerbakery.com'])(
    'a website of %s is text, never a link',
    async (website) => {
      await addLead({ website });
      await show();
      expect(screen.queryByRole('button', { name: 'Website' })).toBeNull();
      expect(screen.getByText(`Website: ${website}`)).toBeTruthy();
      expect(document.querySelector('a')).toBeNull();
    },
  );

  it('opens http(s) addresses through the opener, the live Snapshot with me=1', async () => {
    await addLead({
      website: 'https://cornerbakery.com/',
      snapshot_url: 'https://snap.example/abcdefghijkmnpqrstuv/',
      snapshot_slug: 'abcdefghijkmnpqrstuv',
      event: {
        start: '2031-06-07T18:00',
        end: null,
        type: 'festival',
        venue: 'Blue Room',
        organizer: 'Ann Lee',
        url: 'https://listing.example/e/1',
        source: 'manual',
        pastPhotosUrl: 'file:///home/me/photos',
        recurring: true,
      },
    });
    await show();
    expect(screen.getByText('Saturday, June 7, 2031 · run by Ann Lee · has run before')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Website' }));
    fireEvent.click(screen.getByRole('button', { name: 'Event listing' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open live Snapshot' }));
    await waitFor(() => expect(opened).toHaveLength(3));
    expect(opened).toEqual([
      'https://cornerbakery.com/',
      'https://listing.example/e/1',
      'https://snap.example/abcdefghijkmnpqrstuv/?me=1',
    ]);
    expect(screen.getByText('Past photos: file:///home/me/photos')).toBeTruthy();
    expect(screen.getByText('Snapshot not viewed yet.')).toBeTruthy();
  });
});

it('previews the Snapshot in a frame that may do nothing', async () => {
  await addLead({ name: 'Tom & Jerry <Diner>', audit: audit() });
  await show();
  const frame = (await screen.findByTitle('Snapshot preview')) as HTMLIFrameElement;
  expect(frame.getAttribute('sandbox')).toBe('');
  const doc = frame.getAttribute('srcdoc') ?? '';
  expect(doc).toContain('Tom &amp; Jerry &lt;Diner&gt;');
  expect(doc).not.toContain('<Diner>');
});

it('shows only screenshots that are inline PNG, JPEG or WebP pictures', async () => {
  await addLead({ audit: audit() });
  const { screenshotCache } = await import('../leads/research/audit');
  screenshotCache.set('lead1', { desktop: 'https://evil.example/shot.png', mobile: 'data:image/png;base64,iVBORw0KGgo=' });
  await show();
  const shots = document.querySelectorAll('img');
  expect([...shots].map((i) => i.getAttribute('src'))).toEqual(['data:image/png;base64,iVBORw0KGgo=']);
  expect(screen.getByText('Screenshots reload when you re-audit or publish.')).toBeTruthy();

  cleanup();
  screenshotCache.set('lead1', { desktop: 'data:image/svg+xml,<svg/>', mobile: null });
  await show();
  expect(document.querySelectorAll('img')).toHaveLength(0);
  expect(screen.queryByText('Screenshots reload when you re-audit or publish.')).toBeNull();
});

it('keeps markup in the name, notes and AI texts as text', async () => {
  const markup = '<img src=x onerror="globalThis.pwned=1">';
  await addLead({
    name: `${markup}Bakery`,
    notes: `<script>globalThis.pwned=1</script>`,
    audit: audit({ summary: `<b>${markup}</b>`, findings: [finding('hero', 'high', { observation: `<i>${markup}</i>` })] }),
  });
  await show();
  expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(`${markup}Bakery`);
  expect(screen.getByText(`<b>${markup}</b>`)).toBeTruthy();
  expect(screen.getByText(`<i>${markup}</i>`)).toBeTruthy();
  expect((screen.getByLabelText('Notes') as HTMLTextAreaElement).value).toBe('<script>globalThis.pwned=1</script>');
  expect(document.querySelectorAll('img, script, b, i')).toHaveLength(0);
  expect((globalThis as { pwned?: number }).pwned).toBeUndefined();
});

it('saves the contact by hand, and adds and removes a social profile', async () => {
  await addLead({ email: 'old@cornerbakery.com', contact_source: 'Web' });
  await show();
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'ann@cornerbakery.com' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  const { getLead } = await store();
  await waitFor(async () => expect((await getLead('lead1'))?.contactSource).toBe('Added by hand'));
  expect((await getLead('lead1'))?.email).toBe('ann@cornerbakery.com');

  fireEvent.change(screen.getByLabelText('Profile link'), { target: { value: '@cornerbakery' } });
  fireEvent.click(within(screen.getByText('Social').closest('section')!).getByRole('button', { name: 'Add' }));
  await screen.findByText('Link added.');
  await waitFor(async () =>
    expect((await getLead('lead1'))?.socials).toEqual({ instagram: 'https://www.instagram.com/cornerbakery/' }),
  );
  fireEvent.click(await screen.findByRole('button', { name: 'Remove Instagram' }));
  await waitFor(async () => expect((await getLead('lead1'))?.socials).toEqual({}));
  // The removed button's focus goes to the heading.
  expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1 }));
});

it('re-scores with the current weights and keeps the custom tags', async () => {
  await addLead({ audit: audit(), score: 5, tags: [{ group: 'custom', value: 'Friend of Ann' }, { group: 'gap', value: 'Old' }] });
  await show();
  const button = screen.getByRole('button', { name: 'Re-score with current weights' });
  button.focus();
  fireEvent.click(button);
  // Disabled while it runs: the keyboard goes to the heading, not the body.
  await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1 })));
  const { getLead } = await store();
  await waitFor(async () => expect((await getLead('lead1'))?.score).not.toBe(5));
  const tags = (await getLead('lead1'))?.tags ?? [];
  expect(tags).toContainEqual({ group: 'custom', value: 'Friend of Ann' });
  expect(tags).not.toContainEqual({ group: 'gap', value: 'Old' });
  expect(tags).toContainEqual({ group: 'gap', value: 'Hero', severity: 'high' });
});

it('deletes the lead on the second click and returns to Leads', async () => {
  await addLead({});
  const go = await show();
  fireEvent.click(screen.getByRole('button', { name: 'Delete lead' }));
  fireEvent.click(screen.getByRole('button', { name: 'Click again to delete' }));
  await waitFor(() => expect(go).toHaveBeenCalledWith({ page: 'leads' }));
  expect(await (await store()).getLead('lead1')).toBeNull();
});

describe('venue notice', () => {
  const event = (start: string) => ({
    start,
    end: null,
    type: 'concert',
    venue: 'Blue Room',
    organizer: '',
    url: '',
    source: 'manual',
    pastPhotosUrl: null,
    recurring: false,
  });

  it('offers to pitch the venue for all its events', async () => {
    await addLead({ id: 'a', name: 'Jazz Night', event: event('2031-05-01T20:00'), address: 'Blue Room, 1 Main St, Springfield' });
    await addLead({ id: 'b', name: 'Poetry Slam', event: event('2031-05-08T20:00') });
    const go = await show('a');
    expect(
      await screen.findByText(
        'Blue Room has 1 other event in your leads. Pitch this one to its organizer here, or pitch the venue for all of them.',
      ),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Pitch the venue instead' }));
    await waitFor(() => expect(go).toHaveBeenCalledWith({ page: 'lead', id: expect.any(String) }));
    const venue = await (await store()).getLead(go.mock.calls[0]![0].id);
    expect(venue?.shows.map((s) => s.leadId)).toEqual(['a', 'b']);
  });

  it('says when the venue itself was pitched', async () => {
    await addLead({ id: 'a', name: 'Jazz Night', event: event('2031-05-01T20:00') });
    await addLead({
      id: 'v',
      name: 'Blue Room',
      sent_at: '2031-04-02T15:00:00.000Z',
      shows: JSON.stringify([{ leadId: 'a', name: 'Jazz Night', start: '2031-05-01T20:00', url: '' }]),
    });
    const go = await show('a');
    expect(
      await screen.findByText(
        'You pitched Blue Room itself on April 2, 2031, with this date in the email. Pitch this event too only if someone else runs it.',
      ),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open venue lead' }));
    expect(go).toHaveBeenCalledWith({ page: 'lead', id: 'v' });
  });
});

describe('replies', () => {
  const reply = (id: string, leadId: string, extra: Record<string, unknown> = {}) => ({
    id,
    lead_id: leadId,
    message_id: `${id}@mail.example`,
    from_email: 'dana@cornerbakery.com',
    from_name: 'Dana Reyes',
    subject: 'Your photos',
    received_at: AT,
    body: 'Sounds good.',
    kind: 'interested',
    summary: `Summary of ${id}.`,
    handled: 0,
    created_at: AT,
    ...extra,
  });
  const repliesCard = () => screen.getByRole('heading', { name: 'Replies' }).closest('section') as HTMLElement;

  it("lists the lead's own replies, without a link back to the lead", async () => {
    await addLead({});
    await addLead({ id: 'lead2', name: 'Other Cafe' });
    const db = await t.page.db.db();
    await insertRow(db, 'replies', reply('mine', 'lead1'));
    await insertRow(db, 'replies', reply('theirs', 'lead2'));
    await show();
    const card = repliesCard();
    expect(within(card).getByText('Summary of mine.')).toBeTruthy();
    expect(within(card).queryByText('Summary of theirs.')).toBeNull();
    expect(within(card).getByText('Dana Reyes').tagName).toBe('STRONG');
    expect(within(card).queryByRole('button', { name: 'Corner Bakery' })).toBeNull();
  });

  it('says when there are none', async () => {
    await addLead({});
    await show();
    expect(within(repliesCard()).getByText('No replies yet.')).toBeTruthy();
  });
});

describe('Find their emails', () => {
  const INBOX = { imapHost: 'imap.studio.example', smtpUsername: 'me@studio.example' };
  const message = (messageId: string, fromEmail: string, extra: Partial<InboxMessage> = {}): InboxMessage => ({
    uid: 1,
    messageId,
    fromEmail,
    fromName: '',
    subject: 'Away',
    date: '2026-03-02T09:00:00Z',
    inReplyTo: [],
    autoSubmitted: true,
    isBounce: false,
    text: 'I am away until Monday.',
    raw: '',
    others: [],
    ...extra,
  });
  const search = () => fireEvent.click(screen.getByRole('button', { name: 'Find their emails' }));

  it('files what the search found, says how much was new, and shows it', async () => {
    await t.page.settings.saveSettings(INBOX);
    await addLead({ email: 'Dana@CornerBakery.com' });
    await insertRow(await t.page.db.db(), 'replies', {
      id: 'known',
      lead_id: 'lead1',
      message_id: 'known@mail.example',
      kind: 'question',
      summary: 'Asked about dates.',
      received_at: AT,
      created_at: AT,
    });
    found = [message('known@mail.example', 'dana@cornerbakery.com'), message('new@mail.example', 'dana@cornerbakery.com')];
    await show();
    search();
    expect((await screen.findByRole('status')).textContent).toBe('Found 1 new email from dana@cornerbakery.com.');
    expect(searches.map((s) => s.addresses)).toEqual([['dana@cornerbakery.com']]);
    await waitFor(() => expect(screen.getByText('Automatic reply.')).toBeTruthy());

    search();
    await waitFor(() => expect(searches).toHaveLength(2));
    expect((await screen.findByText('Nothing new from dana@cornerbakery.com.')).getAttribute('role')).toBe('status');
  });

  it('counts the addresses when it searched more than one', async () => {
    await t.page.settings.saveSettings(INBOX);
    await addLead({ email: 'dana@cornerbakery.com' });
    await insertRow(await t.page.db.db(), 'lead_contacts', { id: 'c1', lead_id: 'lead1', name: 'Sam', email: 'sam@cornerbakery.com', created_at: AT });
    found = [message('a@mail.example', 'dana@cornerbakery.com'), message('b@mail.example', 'sam@cornerbakery.com')];
    await show();
    search();
    expect((await screen.findByRole('status')).textContent).toBe('Found 2 new emails from 2 addresses.');
  });

  it.each([
    { name: 'no inbox set up', settings: {}, email: 'dana@cornerbakery.com', text: 'Add your inbox server in Settings → Inbox.' },
    {
      name: 'only the photographer\'s own address',
      settings: { ...INBOX, replyTo: 'Hello@Studio.example' },
      email: 'hello@studio.example',
      text: 'No email addresses on this lead yet. Add a person with their email first.',
    },
  ])('shows the error with $name', async ({ settings, email, text }) => {
    await t.page.settings.saveSettings(settings);
    await addLead({ email });
    await show();
    search();
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(searches).toHaveLength(0);
  });
});

describe('the project', () => {
  it('"Start project" makes the lead a client with a project and opens it', async () => {
    await addLead({
      name: 'Library Gala',
      email: 'dana@library.example',
      contact_name: 'Dana Wu',
      status: 'replied',
      address: '12 Main St',
      event: { start: '2031-09-12T19:00', end: '2031-09-12T23:00', type: 'gala', venue: 'The Blue Room', organizer: 'Friends of the Library' },
    });
    const go = await show();
    expect(screen.queryByRole('button', { name: 'Open project' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Start project' }));
    await waitFor(() => expect(go).toHaveBeenCalledWith({ page: 'project', id: expect.any(String) }));
    const db = await t.page.db.db();
    const projects = await db.select<{ id: string; title: string; location: string; shoot_start: string }>(
      'SELECT id, title, location, shoot_start FROM projects',
    );
    expect(projects).toEqual([
      { id: go.mock.calls[0]?.[0].id, title: 'Library Gala', location: 'The Blue Room, 12 Main St', shoot_start: '2031-09-12T19:00' },
    ]);
    expect(await db.select('SELECT name, email FROM clients')).toEqual([{ name: 'Dana Wu', email: 'dana@library.example' }]);
    expect((await (await store()).getLead('lead1'))?.status).toBe('client');
    // The page reads the lead again: a client with a project to open.
    await screen.findByRole('button', { name: 'Open project' });
    expect(screen.queryByRole('button', { name: 'Start project' })).toBeNull();
    expect((screen.getByLabelText('Status') as HTMLSelectElement).value).toBe('client');
  });

  it('"Open project" opens the newest of the lead\'s projects', async () => {
    await addLead({ status: 'client' });
    const db = await t.page.db.db();
    await insertRow(db, 'clients', { id: 'c1', name: 'Dana', created_at: AT, updated_at: AT });
    for (const [id, created] of [['older', '2026-03-02T00:00:00.000Z'], ['newest', '2026-03-05T00:00:00.000Z'], ['middle', '2026-03-03T00:00:00.000Z']]) {
      await insertRow(db, 'projects', { id, client_id: 'c1', lead_id: 'lead1', title: id, slug: id, created_at: created, updated_at: created });
    }
    await insertRow(db, 'projects', { id: 'other', client_id: 'c1', lead_id: 'lead2', title: 'other', slug: 'other', created_at: '2026-04-01T00:00:00.000Z', updated_at: AT });
    const go = await show();
    fireEvent.click(await screen.findByRole('button', { name: 'Open project' }));
    expect(go).toHaveBeenCalledWith({ page: 'project', id: 'newest' });
  });
});
