import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { insertRow } from '../../../tests/js/rows';
import type { Lead } from '../shared/types';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const stub = useAiStub({ claudeKey: true });
const AT = '2026-03-01T10:00:00.000Z';
const EVENT = {
  start: '2031-09-12T19:00',
  end: '2031-09-12T23:00',
  type: 'galas',
  venue: 'The Blue Room',
  organizer: 'Friends of the Library',
  url: '',
  source: 'manual',
  pastPhotosUrl: null,
  recurring: false,
};
let lead: Lead;

beforeEach(async () => {
  const handle = await stub.page.db.db();
  await insertRow(handle, 'leads', {
    id: 'L1', name: 'Library Gala', contact_name: 'Dana', status: 'sent', event: JSON.stringify(EVENT), created_at: AT, updated_at: AT,
  });
  await insertRow(handle, 'drafts', {
    id: 'd1', lead_id: 'L1', subject: 's', body: 'b', original_subject: 's', original_body: 'b', status: 'pending', created_at: AT,
  });
  lead = (await (await import('../store/store')).getLead('L1'))!;
});

afterEach(cleanup);

async function show(onChanged = vi.fn()) {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { NotesCard } = await import('./NotesCard');
  render(
    <ToastProvider>
      <NotesCard lead={lead} onChanged={onChanged} />
    </ToastProvider>,
  );
  await screen.findByText('Log a call or note');
  return onChanged;
}

it('logs a call, shows what the AI read, and applies the plan he ticked', async () => {
  stub.ai.reply('/v1/messages', {
    json: claudeMessage(
      JSON.stringify({
        summary: 'Dana moved the gala a week and wants a quote.',
        next_step: 'Send the quote by Friday.',
        event_change: { date: '2031-09-19' },
        contacts: [{ name: 'Pat Kim', role: 'Florist', email: '', phone: '' }],
        status: 'call',
        going_ahead: true,
      }),
    ),
  });
  const onChanged = await show();
  expect((screen.getByLabelText('When') as HTMLInputElement).value).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/);
  fireEvent.click(screen.getByRole('button', { name: 'Save and read it' }));
  expect((await screen.findByRole('alert')).textContent).toBe('Write what was said first.');

  fireEvent.change(screen.getByLabelText('Kind'), { target: { value: 'meeting' } });
  fireEvent.change(screen.getByLabelText('When'), { target: { value: '2026-03-10T09:30' } });
  fireEvent.change(screen.getByLabelText(/^What was said/), {
    target: { value: 'Met Dana <img src=x onerror="alert(1)">\nShe wants a quote.' },
  });
  fireEvent.click(screen.getByRole('button', { name: 'Save and read it' }));

  const item = (await screen.findByText('Dana moved the gala a week and wants a quote.')).closest('li') as HTMLElement;
  // His words stay text, line break and all.
  expect(within(item).getByText(/^Met Dana <img/).textContent).toBe('Met Dana <img src=x onerror="alert(1)">\nShe wants a quote.');
  expect(item.querySelector('img')).toBeNull();
  expect(within(item).getByText('In person')).toBeTruthy();
  expect(within(item).getByText('Next: Send the quote by Friday.')).toBeTruthy();
  expect((screen.getByLabelText(/^What was said/) as HTMLTextAreaElement).value).toBe('');

  const { eventMoveLabel } = await import('../events/venues');
  const move = within(item).getByLabelText(`Move the event to ${eventMoveLabel({ date: '2031-09-19' })}`) as HTMLInputElement;
  expect(move.checked).toBe(true);
  expect((within(item).getByLabelText(/^Save Pat Kim/) as HTMLInputElement).checked).toBe(true);
  expect(within(item).queryByText(/Mark open replies/)).toBeNull();
  const makeClient = within(item).getByLabelText("They're going ahead: make them a client and start the project") as HTMLInputElement;
  expect(makeClient.checked).toBe(true);
  const status = within(item).getByLabelText('Lead status') as HTMLSelectElement;
  expect(status.value).toBe('call');
  expect([...status.options].map((o) => o.text)).toEqual(['Leave as is', 'Talking', 'Call booked', 'Going ahead', 'Closed']);

  // He keeps the event where it is and the draft queued, and says they're going ahead without a
  // project yet.
  fireEvent.click(move);
  fireEvent.click(makeClient);
  fireEvent.click(within(item).getByLabelText('Withdraw any queued follow-ups and drafts'));
  fireEvent.change(status, { target: { value: 'client' } });
  fireEvent.click(within(item).getByRole('button', { name: 'Update the lead' }));

  const said = 'Saved Pat Kim. Moved the lead to client.';
  expect((await screen.findByRole('status')).textContent).toBe(said);
  await waitFor(() => expect(screen.getByText(`Done: ${said}`)).toBeTruthy());
  expect(screen.queryByRole('button', { name: 'Update the lead' })).toBeNull();
  expect(document.activeElement?.textContent).toBe('Calls and notes');
  expect(onChanged).toHaveBeenCalledOnce();

  const store = await import('../store/store');
  const after = (await store.getLead('L1'))!;
  expect(after).toMatchObject({ status: 'client', event: { start: '2031-09-12T19:00' } });
  expect(after.notes).toBe('2026-03-10 in person: Dana moved the gala a week and wants a quote.');
  expect((await store.draftsFor('L1'))[0]?.status).toBe('pending');
  expect(await (await stub.page.db.db()).select('SELECT id FROM projects')).toEqual([]);
});

it('shows the clashes of a move and offers to close open replies', async () => {
  const handle = await stub.page.db.db();
  await insertRow(handle, 'replies', { id: 'r1', lead_id: 'L1', message_id: 'm1', kind: 'question', handled: 0, created_at: AT });
  await insertRow(handle, 'bookings', { id: 'b1', title: 'Headshots', start: '2031-09-19T12:00', end: '2031-09-19T13:00', created_at: AT });
  stub.ai.reply('/v1/messages', {
    json: claudeMessage(JSON.stringify({ summary: 'Moved a week.', event_change: { date: '2031-09-19' }, status: '' })),
  });
  await show();
  fireEvent.change(screen.getByLabelText(/^What was said/), { target: { value: 'They moved it a week.' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save and read it' }));
  const box = (await screen.findByLabelText('Mark open replies as handled (the call answered them)')) as HTMLInputElement;
  expect(box.checked).toBe(true);
  // A call with nothing settled: they're talking.
  expect((screen.getByLabelText('Lead status') as HTMLSelectElement).value).toBe('replied');
  fireEvent.click(screen.getByRole('button', { name: 'Update the lead' }));
  expect(await screen.findByText('That day you already have: Headshots at 12:00 PM')).toBeTruthy();
  expect((await screen.findByRole('status')).textContent).toMatch(
    /^Withdrew 1 queued email\. Marked 1 open reply as handled\. Moved to .+\. Moved the lead to replied\.$/,
  );
});

it('reads the notes again once a sync pass brought changes: one logged elsewhere, then applied there', async () => {
  await show();
  const handle = await stub.page.db.db();
  // Another computer's rows go in, then the screens are told.
  const synced = async (write: () => Promise<unknown>) => {
    await write();
    window.dispatchEvent(new Event(stub.page.db.COUNTS_EVENT));
  };
  const reading = JSON.stringify({ summary: 'Wants a quote.', nextStep: 'Send it Friday.', status: 'call' });
  await synced(() =>
    insertRow(handle, 'lead_notes', { id: 'n1', lead_id: 'L1', kind: 'call', at: AT, body: 'Dana called about the gala.', parsed: reading, created_at: AT }),
  );
  expect(await screen.findByText('Dana called about the gala.', undefined, { timeout: 3000 })).toBeTruthy();
  expect(screen.getByRole('button', { name: 'Update the lead' })).toBeTruthy();

  await synced(() => handle.execute("UPDATE lead_notes SET applied = 'Moved the lead to call.' WHERE id = 'n1'"));
  expect(await screen.findByText('Done: Moved the lead to call.', undefined, { timeout: 3000 })).toBeTruthy();
  expect(screen.queryByRole('button', { name: 'Update the lead' })).toBeNull();
});
