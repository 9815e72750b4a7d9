import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { insertRow } from '../../../tests/js/rows';
import type { Lead } from '../shared/types';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const stub = useAiStub({ claudeKey: true });
const AT = '2026-03-01T10:00:00.000Z';
let lead: Lead;

beforeEach(async () => {
  await stub.page.settings.saveSettings({ fromEmail: 'me@studio.example' });
  const handle = await stub.page.db.db();
  await insertRow(handle, 'leads', { id: 'L1', name: 'Blue Room', email: 'info@blueroom.example', created_at: AT, updated_at: AT });
  await insertRow(handle, 'lead_contacts', {
    id: 'c1', lead_id: 'L1', name: 'Dana Fox', role: 'Events manager', email: 'dana@blueroom.example', source: 'reply', created_at: AT,
  });
  lead = (await (await import('../store/store')).getLead('L1'))!;
});

afterEach(cleanup);

async function show(onChanged = vi.fn()) {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { PeopleCard } = await import('./PeopleCard');
  render(
    <ToastProvider>
      <PeopleCard lead={lead} onChanged={onChanged} />
    </ToastProvider>,
  );
  await screen.findByText('Dana Fox');
  return onChanged;
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

it('adds, edits and removes people, showing where each came from', async () => {
  const onChanged = await show();
  expect(screen.getByText('wrote back')).toBeTruthy();
  expect(screen.getByText('dana@blueroom.example · Events manager')).toBeTruthy();

  fireEvent.click(screen.getByRole('button', { name: 'Add a person' }));
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  expect((await screen.findByRole('alert')).textContent).toBe('Add a name, email or phone.');

  fireEvent.change(field('Name'), { target: { value: 'Sam <b>Roe</b>' } });
  fireEvent.change(field('Phone'), { target: { value: '555 0100' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  const sam = await screen.findByText('Sam <b>Roe</b>');
  expect(sam.querySelector('b')).toBeNull();
  expect(screen.getByText('added by you')).toBeTruthy();
  expect(onChanged).toHaveBeenCalledOnce();

  fireEvent.click(screen.getByRole('button', { name: 'Edit Dana Fox' }));
  fireEvent.change(field('Role'), { target: { value: 'Owner' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await screen.findByText('dana@blueroom.example · Owner');

  fireEvent.click(screen.getByRole('button', { name: 'Remove Dana Fox' }));
  await waitFor(() => expect(screen.queryByText('Dana Fox')).toBeNull());
  // The button went with the row; the keyboard is on the card's heading.
  expect(document.activeElement?.textContent).toBe('People');
  const { listContacts } = await import('./contacts');
  expect((await listContacts('L1')).map((c) => [c.name, c.phone])).toEqual([['Sam <b>Roe</b>', '555 0100']]);
});

it('finds people in their emails and adds one', async () => {
  const handle = await stub.page.db.db();
  await insertRow(handle, 'replies', {
    id: 'r1', lead_id: 'L1', message_id: 'm1', kind: 'interested', created_at: AT, received_at: AT,
    from_email: 'dana@blueroom.example', from_name: 'Dana Fox', body: 'Sam Roe, our booker (555-0100), will follow up.',
    people: JSON.stringify([{ email: 'sam@blueroom.example', name: 'Sam Roe' }]),
  });
  stub.ai.reply('/v1/messages', {
    json: claudeMessage(JSON.stringify({ people: [{ name: 'Sam Roe', role: 'Booker', email: '', phone: '555-0100' }, { name: 'Lee Wu', role: '', email: '', phone: '' }] })),
  });
  await show();
  fireEvent.click(screen.getByRole('button', { name: 'Find people in their emails' }));
  expect((await screen.findByRole('status')).textContent).toBe('Found 2 people to add.');
  const spotted = screen.getByRole('heading', { name: 'Spotted in their emails' }).parentElement as HTMLElement;
  expect(within(spotted).getByText('Copied in by Dana Fox.')).toBeTruthy();
  expect(within(spotted).getByText('sam@blueroom.example · 555-0100 · Booker')).toBeTruthy();

  fireEvent.click(within(spotted).getByRole('button', { name: 'Add Sam Roe' }));
  await waitFor(() => expect(within(spotted).queryByText('Sam Roe')).toBeNull());
  expect(screen.getByText('copied in')).toBeTruthy();
  expect(within(spotted).getByText('Lee Wu')).toBeTruthy();

  stub.ai.reply('/v1/messages', { json: claudeMessage('{"people": []}') });
  fireEvent.click(screen.getByRole('button', { name: 'Find people in their emails' }));
  expect((await screen.findByText('No one new in their emails.')).getAttribute('role')).toBe('status');
  expect(screen.queryByText('Spotted in their emails')).toBeNull();
});

it('reads the people again once a sync pass brought changes, never under an open form', async () => {
  await show();
  const handle = await stub.page.db.db();
  // Another computer's rows go in, then the screens are told.
  const synced = async (id: string, name: string) => {
    await insertRow(handle, 'lead_contacts', { id, lead_id: 'L1', name, source: 'manual', created_at: AT });
    window.dispatchEvent(new Event(stub.page.db.COUNTS_EVENT));
  };
  await synced('c2', 'Sam Roe');
  expect(await screen.findByText('Sam Roe', undefined, { timeout: 3000 })).toBeTruthy();

  fireEvent.click(screen.getByRole('button', { name: 'Edit Dana Fox' }));
  fireEvent.change(field('Role'), { target: { value: 'Owner' } });
  await synced('c3', 'Lee Park');
  await new Promise((settled) => setTimeout(settled, 1500));
  expect(screen.queryByText('Lee Park')).toBeNull();
  expect(field('Role').value).toBe('Owner');
});
