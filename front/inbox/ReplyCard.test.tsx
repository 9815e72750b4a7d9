import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';

// What the card handed to the desktop's opener.
const opened: string[] = [];
const t = usePage({
  commands: {
    'plugin:opener|open_url': (args) => {
      opened.push(String(args.url));
      return null;
    },
  },
});

afterEach(() => {
  cleanup();
  opened.length = 0;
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
  const { ToastProvider } = await import('../core/toast');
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
    const { getLead } = await import('../leads/store');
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
    const { eventMoveLabel } = await import('../leads/venues');
    const label = eventMoveLabel({ date: '2031-09-19', start: '19:00', venue: 'The Blue Room' });
    const { onChange } = await show();
    const card = screen.getByRole('article');
    expect(within(card).getByText(`They gave a new date or place: ${label}.`)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Change the event' }));
    expect(await screen.findByRole('status')).toHaveProperty('textContent', `Moved to ${label}.`);
    expect(onChange).toHaveBeenCalled();
    expect((await stored())?.event_change).toBe('');
    const { getLead } = await import('../leads/store');
    expect((await getLead('lead1'))?.event).toMatchObject({ start: '2031-09-19T19:00', venue: 'The Blue Room' });
  });

  it('"Not a change" drops the proposal and leaves the event', async () => {
    await addLead({ event });
    await addReply({ event_change: change });
    const { onChange } = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Not a change' }));
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect((await stored())?.event_change).toBe('');
    const { getLead } = await import('../leads/store');
    expect((await getLead('lead1'))?.event?.start).toBe('2031-09-12T19:00');
  });
});
