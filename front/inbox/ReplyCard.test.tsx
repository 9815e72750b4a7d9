import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OutgoingEmail } from '../../framework/js/commands';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { type Row, insertRow } from '../../tests/js/rows';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

// What the card handed to the desktop's opener and the mail server; `refuse` fails the next send.
const opened: string[] = [];
const mails: OutgoingEmail[] = [];
let refuse: string | null = null;
const t = useAiStub({
  claudeKey: true,
  commands: {
    'plugin:opener|open_url': (args) => {
      opened.push(String(args.url));
      return null;
    },
    smtp_send: (args) => {
      if (refuse) throw refuse;
      mails.push((args as { email: OutgoingEmail }).email);
      return '250 Ok';
    },
  },
});

beforeEach(() => {
  refuse = null;
});

afterEach(() => {
  cleanup();
  opened.length = 0;
  mails.length = 0;
});

const AT = '2026-03-01T10:00:00.000Z';

async function addLead(row: Row = {}): Promise<void> {
  await insertRow(await t.page.db.db(), 'leads', { id: 'lead1', name: 'Corner Bakery', status: 'sent', created_at: AT, updated_at: AT, ...row });
}

async function addReply(row: Row = {}): Promise<string> {
  const id = String(row.id ?? 'r1');
  await insertRow(await t.page.db.db(), 'replies', {
    id,
    lead_id: 'lead1',
    message_id: `${id}@mail.example`,
    from_email: 'dana@cornerbakery.com',
    from_name: 'Dana Reyes',
    subject: 'Your photos',
    received_at: '2026-03-02T15:04:00.000Z',
    body: 'Sounds good, what would it cost?',
    kind: 'interested',
    summary: 'Wants a price for a shoot.',
    next_step: 'Send the brief link.',
    handled: 0,
    created_at: AT,
    ...row,
  });
  return id;
}

const stored = async (id = 'r1') =>
  (await (await t.page.db.db()).select<{ kind: string; handled: number; event_change: string }>(
    'SELECT kind, handled, event_change FROM replies WHERE id = $1',
    [id],
  ))[0];

// The reply as the list gives it, shown as one card.
async function show(id = 'r1', props: { showLead?: boolean } = {}) {
  const { ToastProvider } = await import('../core/ui/toast');
  const { ReplyCard } = await import('./ReplyCard');
  const { listReplies } = await import('./replies');
  const r = (await listReplies()).find((x) => x.id === id);
  if (!r) throw new Error(`no reply ${id}`);
  const go = vi.fn();
  const onChange = vi.fn();
  render(
    <ToastProvider>
      <ReplyCard r={r} go={go} onChange={onChange} {...props} />
    </ToastProvider>,
  );
  return { go, onChange };
}

describe('Reply in Mail', () => {
  it('keeps the whole address one recipient: a ? or & in it adds no recipient or header', async () => {
    await addLead();
    await addReply({ from_email: 'dana@x.com?cc=boss@evil.example&bcc=spy@evil.example', subject: 'Photos & prices' });
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Reply in Mail' }));
    await waitFor(() => expect(opened).toHaveLength(1));
    const url = new URL(opened[0]!);
    expect(url.protocol).toBe('mailto:');
    expect(decodeURIComponent(url.pathname)).toBe('dana@x.com?cc=boss@evil.example&bcc=spy@evil.example');
    expect([...url.searchParams.keys()]).toEqual(['subject']);
    expect(url.searchParams.get('subject')).toBe('Re: Photos & prices');
    // Blanks as %20: a "+" would show up in the mail client's subject line.
    expect(opened[0]).toContain('?subject=Re%3A%20Photos%20%26%20prices');
  });

  it.each([
    ['RE: Your photos', 'RE: Your photos'],
    ['re:quick one', 're:quick one'],
    ['Your photos', 'Re: Your photos'],
    ['', 'Re: '],
  ])('subject %j answers as %j', async (subject, expected) => {
    await addLead();
    await addReply({ subject });
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Reply in Mail' }));
    await waitFor(() => expect(opened).toHaveLength(1));
    expect(new URL(opened[0]!).searchParams.get('subject')).toBe(expected);
  });

  it('is not offered on a bounce, whose address is the one that failed', async () => {
    await addLead();
    await addReply({ kind: 'bounce', handled: 1, summary: "The email to dana@cornerbakery.com couldn't be delivered." });
    await show();
    expect(document.querySelector('.rp-kind')?.textContent).toBe('Bounced');
    expect(screen.queryByRole('button', { name: 'Reply in Mail' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Move back to inbox' })).toBeTruthy();
  });
});

it('shows mail text and summaries as text, never as markup', async () => {
  const attack = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  await addLead();
  await addReply({ body: attack, summary: attack, next_step: attack, from_name: attack });
  await show('r1', { showLead: false });
  fireEvent.click(screen.getByRole('button', { name: 'Read email' }));
  expect(screen.getAllByText(attack, { exact: false }).length).toBeGreaterThanOrEqual(3);
  expect(document.querySelector('img, b')).toBeNull();
  expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  fireEvent.click(screen.getByRole('button', { name: 'Hide email' }));
  expect(screen.queryByRole('button', { name: 'Hide email' })).toBeNull();
});

it('shows "(no text)" for an empty body, and the next step only while not handled', async () => {
  await addLead();
  await addReply({ body: '', handled: 1, kind: 'question' });
  await show();
  expect(screen.queryByText('Send the brief link.')).toBeNull();
  fireEvent.click(screen.getByRole('button', { name: 'Read email' }));
  expect(screen.getByText('(no text)')).toBeTruthy();
});

describe('who wrote', () => {
  it('links the lead by name on the Replies screen', async () => {
    await addLead();
    await addReply();
    const { go } = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Corner Bakery' }));
    expect(go).toHaveBeenCalledWith({ page: 'lead', id: 'lead1' });
  });

  it('shows the sender in bold on the lead page, and mail without a lead unlinked', async () => {
    await addLead();
    await addReply();
    await addReply({ id: 'r2', lead_id: null, message_id: 'r2@x', from_name: '', from_email: 'ann@client.example', kind: 'client' });
    await show('r1', { showLead: false });
    expect(screen.queryByRole('button', { name: 'Corner Bakery' })).toBeNull();
    expect(screen.getByText('Dana Reyes').tagName).toBe('STRONG');
    cleanup();
    await show('r2');
    expect(screen.getByText('ann@client.example').tagName).toBe('STRONG');
    const badge = document.querySelector('.rp-kind');
    expect([badge?.textContent, badge?.className]).toEqual(['Client', 'rp-kind good']);
  });

  it("opens the project of a client's mail; a reply to a pitch has none to open", async () => {
    await addLead();
    await addReply();
    const db = await t.page.db.db();
    await insertRow(db, 'clients', { id: 'c1', name: 'Ann', created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Headshots', slug: 'p1', created_at: AT, updated_at: AT });
    await addReply({ id: 'r2', lead_id: null, message_id: 'r2@x', from_email: 'ann@client.example', kind: 'client', project_id: 'p1' });
    await show('r1');
    expect(screen.queryByRole('button', { name: 'Open project' })).toBeNull();
    cleanup();
    const { go } = await show('r2');
    fireEvent.click(screen.getByRole('button', { name: 'Open project' }));
    expect(go).toHaveBeenCalledWith({ page: 'project', id: 'p1' });
  });
});

describe('sorting it out', () => {
  it('the kind picker stores the kind and applies it to the lead', async () => {
    await addLead({ status: 'replied' });
    await addReply({ kind: 'other' });
    const { onChange } = await show();
    const picker = screen.getByRole('combobox', { name: 'Kind of reply' }) as HTMLSelectElement;
    expect(picker.title).toBe('Sorted wrong? Change it here.');
    expect([...picker.options].map((o) => o.textContent)).toEqual([
      ...['Interested', 'Question', 'Not right now', 'Not interested', 'Unsubscribe'],
      ...['Out of office', 'Bounced', 'Client', 'Other'],
    ]);
    fireEvent.change(picker, { target: { value: 'not_interested' } });
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    // Stays in its tab until marked done.
    expect(await stored()).toMatchObject({ kind: 'not_interested', handled: 0 });
    const { getLead } = await import('../leads/store/store');
    expect((await getLead('lead1'))?.status).toBe('closed');
  });

  it('Done and Move back to inbox flip the handled flag', async () => {
    await addLead();
    await addReply();
    const { onChange } = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect((await stored())?.handled).toBe(1);
    cleanup();
    const again = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Move back to inbox' }));
    await waitFor(() => expect(again.onChange).toHaveBeenCalledTimes(1));
    expect((await stored())?.handled).toBe(0);
  });
});

describe('a new date or place', () => {
  const change = JSON.stringify({ date: '2031-09-19', start: '19:00', end: '', venue: 'The Blue Room', address: '' });
  const event = JSON.stringify({ start: '2031-09-12T19:00', end: null, venue: 'Hall A', type: 'events' });

  it('"Change the event" moves the lead\'s event, drops the proposal and says what moved', async () => {
    await addLead({ event });
    await addReply({ event_change: change });
    const { eventMoveLabel } = await import('../leads/events/venues');
    const label = eventMoveLabel({ date: '2031-09-19', start: '19:00', venue: 'The Blue Room' });
    const { onChange } = await show();
    const card = screen.getByRole('article');
    expect(within(card).getByText(`They gave a new date or place: ${label}.`)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Change the event' }));
    expect(await screen.findByRole('status')).toHaveProperty('textContent', `Moved to ${label}.`);
    expect(onChange).toHaveBeenCalled();
    expect((await stored())?.event_change).toBe('');
    const { getLead } = await import('../leads/store/store');
    expect((await getLead('lead1'))?.event).toMatchObject({ start: '2031-09-19T19:00', venue: 'The Blue Room' });
  });

  it('"Not a change" drops the proposal and leaves the event', async () => {
    await addLead({ event });
    await addReply({ event_change: change });
    const { onChange } = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Not a change' }));
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect((await stored())?.event_change).toBe('');
    const { getLead } = await import('../leads/store/store');
    expect((await getLead('lead1'))?.event?.start).toBe('2031-09-12T19:00');
  });
});

describe('answering', () => {
  // Short and plain, so the polish asks the AI nothing more.
  const DRAFT = 'Thanks Dana. Happy to talk it through on a quick call. Pick a time here: {{call}} and I will be there.';
  const CALL = 'https://cal.example/arlo';
  const aiBodies = (...bodies: string[]) => t.ai.reply('/v1/messages', ...bodies.map((body) => ({ json: claudeMessage(JSON.stringify({ body })) })));

  async function studio(settings: Record<string, unknown> = {}) {
    await t.page.settings.saveSettings({
      smtpHost: 'smtp.example',
      smtpUsername: 'arlo',
      fromEmail: 'arlo@harborlight.photo',
      fromName: 'Arlo Reyes',
      postalAddress: '12 Pier St, Springfield, PA',
      callUrl: CALL,
      ...settings,
    });
  }
  const body = () => screen.getByRole('textbox', { name: 'Your answer' }) as HTMLTextAreaElement;
  const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
  const draftRow = async () =>
    (await (await t.page.db.db()).select<{ draft_subject: string; draft_body: string }>("SELECT draft_subject, draft_body FROM replies WHERE id = 'r1'"))[0];

  it('drafts, takes his edits, rewrites around them and sends in two clicks', async () => {
    await studio();
    await addLead();
    await addReply();
    aiBodies(DRAFT);
    const { onChange } = await show();
    expect(screen.queryByText('Your answer is written and waiting. Nothing sends until you do.')).toBeNull();
    fireEvent.click(button('Draft reply with shoot brief link'));
    await screen.findByRole('textbox', { name: 'Your answer' });
    const filled = DRAFT.replace('{{call}}', CALL);
    expect(body().value).toBe(filled);
    expect((screen.getByRole('textbox', { name: 'Subject' }) as HTMLInputElement).value).toBe('Re: Your photos');
    // Stored with its token, for the next opening; their mail shows beside it.
    expect(await draftRow()).toEqual({ draft_subject: 'Re: Your photos', draft_body: DRAFT });
    expect(screen.getByText('Sounds good, what would it cost?')).toBeTruthy();
    expect(screen.getByText('No shoot brief link yet, so this draft asks for a call instead. Add the link in Settings → Hosting.')).toBeTruthy();
    expect(screen.getByText('Your signature is added when it sends.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Draft reply with shoot brief link' })).toBeNull();

    const revise = button('Rewrite with my edits');
    expect([revise.disabled, revise.title]).toEqual([true, 'Make an edit first. This rewrites the email around your changes.']);
    fireEvent.change(body(), { target: { value: `${filled} Mention the patio.` } });
    expect([revise.disabled, revise.title]).toEqual([false, 'Claude rewrites it around your changes and keeps every link']);

    // A cleared body can be neither sent nor rewritten.
    fireEvent.change(body(), { target: { value: '  ' } });
    expect(button('Send to dana@cornerbakery.com').disabled).toBe(true);
    expect(revise.disabled).toBe(true);

    const mine = `Thanks Dana, the patio would be lovely. Pick a time: ${CALL}`;
    fireEvent.change(body(), { target: { value: mine } });
    const rewritten = `Thanks Dana. The patio in June would be lovely. Pick a time at ${CALL} and we talk.`;
    aiBodies(rewritten);
    fireEvent.click(revise);
    expect((await screen.findByRole('status')).textContent).toBe('Rewritten around your edits. Read it over before sending.');
    expect(body().value).toBe(rewritten);
    // The rewrite is the new original: no edit left to rewrite around.
    expect(button('Rewrite with my edits').disabled).toBe(true);

    fireEvent.click(button('Send to dana@cornerbakery.com'));
    expect(mails).toEqual([]);
    fireEvent.click(button('Click again to send'));
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect(screen.getAllByRole('status').map((s) => s.textContent)).toContain("Sent. It's in the same thread as their reply.");
    expect(mails).toHaveLength(1);
    expect(mails[0]).toMatchObject({ to: 'dana@cornerbakery.com', subject: 'Re: Your photos', inReplyTo: '<r1@mail.example>' });
    expect(mails[0]!.text).toBe(rewritten);
    expect(screen.queryByRole('textbox', { name: 'Your answer' })).toBeNull();
  });

  it('opens a waiting draft at once, redrafts on "Rewrite", and cancels', async () => {
    await studio({ brandyUrl: 'https://forms.example/brief' });
    await addLead();
    await addReply({ kind: 'question', draft_subject: 'Re: Your photos', draft_body: 'Book here: {{call}}' });
    await show();
    expect(screen.getByText('Your answer is written and waiting. Nothing sends until you do.')).toBeTruthy();
    fireEvent.click(button('Open your reply'));
    await screen.findByRole('textbox', { name: 'Your answer' });
    expect(body().value).toBe(`Book here: ${CALL}`);
    expect(t.ai.requests).toHaveLength(0);
    expect(screen.queryByText('Your answer is written and waiting. Nothing sends until you do.')).toBeNull();
    // A question, and a brief link there: no notice.
    expect(screen.queryByText(/No shoot brief link yet/)).toBeNull();

    aiBodies(DRAFT);
    fireEvent.click(button('Rewrite'));
    await waitFor(() => expect(body().value).toBe(DRAFT.replace('{{call}}', CALL)));
    expect((await draftRow())?.draft_body).toBe(DRAFT);
    fireEvent.click(button('Cancel'));
    expect(screen.queryByRole('textbox', { name: 'Your answer' })).toBeNull();
    expect(button('Open your reply')).toBeTruthy();
  });

  it('keeps the composer and his text when the send fails', async () => {
    await studio();
    await addLead();
    await addReply({ kind: 'other', draft_subject: 'Re: Your photos', draft_body: 'Hello.' });
    const { onChange } = await show();
    fireEvent.click(button('Open your reply'));
    await screen.findByRole('textbox', { name: 'Your answer' });
    fireEvent.change(body(), { target: { value: 'Hello there.' } });
    refuse = '550 Mailbox unavailable';
    fireEvent.click(button('Send to dana@cornerbakery.com'));
    fireEvent.click(button('Click again to send'));
    expect((await screen.findByRole('alert')).textContent).toBe('550 Mailbox unavailable');
    expect(body().value).toBe('Hello there.');
    expect(onChange).not.toHaveBeenCalled();
  });

  it('warns that an answer a stop cut off may have gone out, and offers it again', async () => {
    await studio();
    await addLead();
    await addReply({ kind: 'question', draft_subject: 'Re: Your photos', draft_body: 'Hello.', answer_state: 'interrupted' });
    const { onChange } = await show();
    const { ANSWER_INTERRUPTED_TEXT } = await import('./answers');
    expect(screen.getByText(ANSWER_INTERRUPTED_TEXT)).toBeTruthy();
    expect(screen.queryByText('Your answer is written and waiting. Nothing sends until you do.')).toBeNull();
    fireEvent.click(button('Open your reply'));
    await screen.findByRole('textbox', { name: 'Your answer' });
    // Still in view while he decides.
    expect(screen.getByText(ANSWER_INTERRUPTED_TEXT)).toBeTruthy();
    fireEvent.click(button('Send to dana@cornerbakery.com'));
    fireEvent.click(button('Click again to send'));
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect(mails).toHaveLength(1);
  });

  it.each([
    ['a question', { kind: 'question' }, 'Draft a reply'],
    ['an out-of-office', { kind: 'out_of_office', handled: 1 }, null],
    ['an unsubscribe', { kind: 'unsubscribe', handled: 1 }, null],
    ['an answered reply', { answered_at: '2026-03-03T10:00:00.000Z', handled: 1, draft_body: 'Sent already.' }, null],
  ])('%s offers %s', async (_, row, label) => {
    await addLead();
    await addReply(row);
    await show();
    const offered = ['Open your reply', 'Draft reply with shoot brief link', 'Draft a reply'].filter((name) => screen.queryByRole('button', { name }));
    expect(offered).toEqual(label ? [label] : []);
    expect(screen.queryByText('Your answer is written and waiting. Nothing sends until you do.')).toBeNull();
  });

  it('says so when the lead is gone', async () => {
    await studio();
    await addReply({ lead_id: 'gone' });
    await show();
    fireEvent.click(button('Draft reply with shoot brief link'));
    expect((await screen.findByRole('alert')).textContent).toBe("This reply's lead was deleted.");
    expect(t.ai.requests).toHaveLength(0);
  });
});
