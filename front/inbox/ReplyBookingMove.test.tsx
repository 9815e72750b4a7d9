// A client's mail asking for a new session time, on the reply's card, on a real database with
// this computer in Auckland while the studio works in New York: the time offered is the studio's,
// the calendar's answer shows beside it, and two clicks move the booking, mail the updated invite
// and put the reply among the handled ones. A time gone by is not offered, and the move says what
// became of the invite, a refused one on the handled card too.

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import { useSmtpServer } from '../../tests/js/sending';
import { useTimeZone } from '../../tests/js/timeZone';

useTimeZone('Pacific/Auckland');

// The calendar answers with nothing busy, or can't be read.
const calendar = vi.hoisted(() => ({ unreadable: false }));
vi.mock('../work/scheduling/calendars', async (original) => ({
  ...(await original<object>()),
  busyTimes: async () => {
    if (calendar.unreadable) throw new Error('Google said no');
    return [];
  },
}));

// The SMTP server can hold a send until the test lets it go, so the busy label can be read.
const smtp = useSmtpServer('250 Ok');
const t = usePage({ commands: { smtp_send: smtp.send } });

const NY = 'America/New_York';
const AT = '2026-05-01T10:00:00.000Z';
// Wednesday 10 June: the session 2 to 3 PM in New York, something else 4 to 5 PM.
const SESSION = { start: '2026-06-10T18:00:00.000Z', end: '2026-06-10T19:00:00.000Z' };
const FIVE_PM = '2026-06-10T21:00:00.000Z';
const HALF_THREE = '2026-06-10T19:30:00.000Z';
const MOVED = 'Moved. Your calendar is updated and they have the new invite.';
const CLASH = 'Something else is on your calendar then.';
const FREE = 'That time is free.';
const UNCHECKED = "Your calendar couldn't be checked, so something else may be on it then.";
const ANYWAY = 'Click again to move it anyway';

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-06-01T12:00:00.000Z'));
  await t.page.settings.saveSettings({
    timezone: NY,
    fromEmail: 'arlo@harborlight.photo',
    fromName: 'Arlo Reyes',
    businessName: 'Harbor Light',
    smtpHost: 'smtp.example',
    smtpUsername: 'arlo',
    postalAddress: '1 Pier Road, Brooklyn, NY',
  });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin headshots', slug: 'linshots', status: 'booked', created_at: AT, updated_at: AT });
  const booking = (id: string, start: string, end: string, extra: Row = {}) =>
    insertRow(db, 'bookings', {
      id, title: `Session ${id}`, start, end, status: 'confirmed', source: 'manual', sequence: 0,
      token: `tok-${id}-0123456789`, created_at: AT, ...extra,
    });
  await booking('b1', SESSION.start, SESSION.end, { project_id: 'p1', client_id: 'c1', name: 'Maya Lin', email: 'maya@example.com' });
  await booking('b2', '2026-06-10T20:00:00.000Z', '2026-06-10T21:00:00.000Z');
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  calendar.unreadable = false;
});

async function addReply(row: Row = {}): Promise<void> {
  await insertRow(await t.page.db.db(), 'replies', {
    id: 'r1',
    lead_id: null,
    message_id: 'r1@client.example',
    from_email: 'maya@example.com',
    from_name: 'Maya Lin',
    subject: 'Re: Your session',
    received_at: '2026-06-01T11:00:00.000Z',
    body: 'Could we do five instead?',
    kind: 'client',
    summary: 'Wants to move the session to 5 PM.',
    next_step: 'Move it.',
    handled: 0,
    created_at: AT,
    project_id: 'p1',
    booking_id: 'b1',
    move_to: FIVE_PM,
    ...row,
  });
}

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { ReplyCard } = await import('./ReplyCard');
  const { listReplies } = await import('./replies');
  const [r] = await listReplies();
  const onChange = vi.fn();
  render(
    <ToastProvider>
      <ReplyCard r={r!} onChange={onChange} />
    </ToastProvider>,
  );
  return onChange;
}

const db = async () => t.page.db.db();
const bookingRow = async () =>
  (await (await db()).select<Row>("SELECT start, \"end\", sequence, status FROM bookings WHERE id = 'b1'"))[0];
const handled = async () => (await (await db()).select<{ handled: number }>("SELECT handled FROM replies WHERE id = 'r1'"))[0]?.handled;

describe('a new time a client asked for', () => {
  it.each([
    ['free', FIVE_PM, 'Move it to Wed, Jun 10, 5:00 PM', FREE],
    ['running into something else', HALF_THREE, 'Move it to Wed, Jun 10, 3:30 PM', CLASH],
  ])('offers it on the studio clock when %s', async (_, moveTo, label, line) => {
    await addReply({ move_to: moveTo });
    await show();
    expect(await screen.findByRole('button', { name: label })).toBeTruthy();
    expect(await screen.findByText(line)).toBeTruthy();
    expect(screen.queryByText(line === FREE ? CLASH : FREE)).toBeNull();
  });

  it('moves it on the second click, mails the new invite and files the reply as handled', async () => {
    await addReply();
    const onChange = await show();
    await screen.findByText(FREE);
    fireEvent.click(screen.getByRole('button', { name: 'Move it to Wed, Jun 10, 5:00 PM' }));
    expect(await bookingRow()).toMatchObject({ start: SESSION.start, sequence: 0 });
    let release = () => {};
    smtp.hold = new Promise((r) => {
      release = r;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Click again to move it and email them' }));
    const moving = await screen.findByRole('button', { name: 'Moving and emailing them…' });
    expect((moving as HTMLButtonElement).disabled).toBe(true);
    release();
    expect((await screen.findByRole('status')).textContent).toBe(MOVED);
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    // The session keeps its hour: 5 to 6 PM in New York.
    expect(await bookingRow()).toEqual({ start: FIVE_PM, end: '2026-06-10T22:00:00.000Z', sequence: 1, status: 'confirmed' });
    expect(await handled()).toBe(1);
    expect(smtp.mails.map((m) => m.to)).toEqual(['maya@example.com']);
    const ics = Buffer.from(smtp.mails[0]!.attachments?.find((a) => a.filename === 'invite.ics')?.base64 ?? '', 'base64').toString();
    expect(ics).toContain('SEQUENCE:1');
    expect(ics).toContain('DTSTART:20260610T210000Z');
  });

  it('says why when the booking was cancelled meanwhile, and leaves the reply waiting', async () => {
    await addReply();
    const onChange = await show();
    await (await db()).execute("UPDATE bookings SET status = 'cancelled' WHERE id = 'b1'");
    fireEvent.click(await screen.findByRole('button', { name: 'Move it to Wed, Jun 10, 5:00 PM' }));
    fireEvent.click(screen.getByRole('button', { name: 'Click again to move it and email them' }));
    expect((await screen.findByRole('alert')).textContent).toBe('That booking is gone or cancelled.');
    expect(await handled()).toBe(0);
    expect(smtp.mails).toEqual([]);
    await waitFor(() => expect(onChange).toHaveBeenCalled());
  });

  it("says the calendar couldn't be read, and the confirming click moves it anyway", async () => {
    calendar.unreadable = true;
    await addReply();
    await show();
    await screen.findByText(UNCHECKED);
    fireEvent.click(screen.getByRole('button', { name: 'Move it to Wed, Jun 10, 5:00 PM' }));
    fireEvent.click(screen.getByRole('button', { name: ANYWAY }));
    expect((await screen.findByRole('status')).textContent).toBe(MOVED);
    expect(await bookingRow()).toMatchObject({ start: FIVE_PM, sequence: 1 });
    expect(await handled()).toBe(1);
  });

  it('stops at a clash that came up after the card showed the time free, until moved anyway', async () => {
    await addReply();
    const onChange = await show();
    await screen.findByText(FREE);
    // 5 PM is taken meanwhile.
    await insertRow(await db(), 'bookings', {
      id: 'b3', title: 'Session b3', start: FIVE_PM, end: '2026-06-10T22:00:00.000Z', status: 'confirmed', source: 'manual', sequence: 0,
      token: 'tok-b3-0123456789', created_at: AT,
    });
    fireEvent.click(screen.getByRole('button', { name: 'Move it to Wed, Jun 10, 5:00 PM' }));
    fireEvent.click(screen.getByRole('button', { name: 'Click again to move it and email them' }));
    await screen.findByText(CLASH);
    expect(screen.queryByText(FREE)).toBeNull();
    expect(await bookingRow()).toMatchObject({ start: SESSION.start, sequence: 0 });
    expect(await handled()).toBe(0);
    expect(smtp.mails).toEqual([]);
    fireEvent.click(await screen.findByRole('button', { name: 'Move it to Wed, Jun 10, 5:00 PM' }));
    fireEvent.click(screen.getByRole('button', { name: ANYWAY }));
    expect((await screen.findByRole('status')).textContent).toBe(MOVED);
    expect(await bookingRow()).toMatchObject({ start: FIVE_PM, sequence: 1 });
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
  });

  it.each([
    ['once handled', { handled: 1 }],
    ['without a new time', { move_to: null }],
    ['without a booking', { booking_id: null }],
  ])('is not offered %s', async (_, row) => {
    await addReply(row);
    // Shown, it would ask the calendar at once (its button waits for the settings).
    const { INBOX_HOOKS } = await import('./hooks');
    const asked = vi.spyOn(INBOX_HOOKS, 'moveClashes');
    await show();
    expect(asked).not.toHaveBeenCalled();
    expect(screen.queryByRole('button', { name: /^Move it to / })).toBeNull();
  });
});

describe('a new time that has passed', () => {
  const PASSED = 'They asked for Wed, Jun 10, 5:00 PM, which has passed. Reply to find another time.';

  it('is not offered, and the card says why', async () => {
    // 5 PM in New York, to the minute.
    vi.setSystemTime(new Date(FIVE_PM));
    await addReply();
    const { INBOX_HOOKS } = await import('./hooks');
    const asked = vi.spyOn(INBOX_HOOKS, 'moveClashes');
    await show();
    expect(await screen.findByText(PASSED)).toBeTruthy();
    expect(screen.queryByRole('button', { name: /^Move it to / })).toBeNull();
    expect(asked).not.toHaveBeenCalled();
  });

  it('passing while the card shows, the click moves nothing', async () => {
    await addReply();
    const onChange = await show();
    await screen.findByText(FREE);
    fireEvent.click(screen.getByRole('button', { name: 'Move it to Wed, Jun 10, 5:00 PM' }));
    vi.setSystemTime(new Date(Date.parse(FIVE_PM) + 30_000));
    fireEvent.click(screen.getByRole('button', { name: 'Click again to move it and email them' }));
    expect(await screen.findByText(PASSED)).toBeTruthy();
    expect(screen.queryByRole('button', { name: /^Move it to |^Click again/ })).toBeNull();
    expect(await bookingRow()).toMatchObject({ start: SESSION.start, sequence: 0 });
    expect(await handled()).toBe(0);
    expect(smtp.mails).toEqual([]);
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('what the move says of the invite', () => {
  const REFUSED = 'The server refused the recipient: 550 5.1.1 <maya@example.com>: Recipient address rejected: User unknown';
  const rules = async (sql: string) => {
    // The built-in rules are written on first use.
    await (await import('../work/mail')).listAutomations();
    await (await db()).execute(sql);
  };

  it.each([
    ['the server refuses it', async () => void (smtp.refuse = REFUSED), `Moved, but the new invite didn't go out: ${REFUSED}`],
    [
      'the "Session moved" email asks first',
      () => rules("UPDATE automations SET mode = 'ask' WHERE trigger = 'booking_moved'"),
      'Moved. Your calendar is updated; the new invite is waiting in your outbox for you to send.',
    ],
    [
      'the "Session moved" email is off',
      () => rules("UPDATE automations SET enabled = 0 WHERE trigger = 'booking_moved'"),
      'Moved. Your calendar is updated. No email went to them, as the "Session moved" email is off.',
    ],
    [
      'there is no "Session moved" email',
      () => rules("DELETE FROM automations WHERE trigger = 'booking_moved'"),
      'Moved. Your calendar is updated. No email went to them, as the "Session moved" email is off.',
    ],
  ])('when %s, says so, and files the reply as handled', async (_, arrange, text) => {
    await arrange();
    await addReply();
    const onChange = await show();
    await screen.findByText(FREE);
    fireEvent.click(screen.getByRole('button', { name: 'Move it to Wed, Jun 10, 5:00 PM' }));
    fireEvent.click(screen.getByRole('button', { name: 'Click again to move it and email them' }));
    expect((await screen.findByRole(smtp.refuse ? 'alert' : 'status')).textContent).toBe(text);
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect(await bookingRow()).toMatchObject({ start: FIVE_PM, sequence: 1 });
    expect(await handled()).toBe(1);
    expect(smtp.mails).toEqual([]);

    // Read again, the handled card keeps a refusal, and says nothing of the others.
    cleanup();
    const { INBOX_HOOKS } = await import('./hooks');
    const read = vi.spyOn(INBOX_HOOKS, 'moveMail');
    await show();
    await waitFor(() => expect(read).toHaveBeenCalledTimes(1));
    await read.mock.results[0]!.value;
    const note = `The new invite didn't go out: ${REFUSED}`;
    if (smtp.refuse) expect(await screen.findByText(note)).toBeTruthy();
    else expect(screen.queryByText(/didn't go out/)).toBeNull();
  });

  it('moves nothing to where it already is, and leaves the reply waiting', async () => {
    await addReply({ move_to: SESSION.start });
    const onChange = await show();
    await screen.findByText(FREE);
    fireEvent.click(screen.getByRole('button', { name: 'Move it to Wed, Jun 10, 2:00 PM' }));
    fireEvent.click(screen.getByRole('button', { name: 'Click again to move it and email them' }));
    expect((await screen.findByRole('status')).textContent).toBe("It's already at that time, so nothing moved.");
    expect(await bookingRow()).toMatchObject({ start: SESSION.start, sequence: 0 });
    expect(await handled()).toBe(0);
    expect(smtp.mails).toEqual([]);
    expect(onChange).not.toHaveBeenCalled();
  });
});
