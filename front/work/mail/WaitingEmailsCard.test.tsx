// The waiting client e-mails on a real database: which rows wait, for one project or all, the
// fields being edited kept across the card's 15-second reads, sending the edit, skipping, and the
// timer gone with the card.

import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OutgoingEmail } from '../../../framework/js/commands';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';

vi.setConfig({ testTimeout: 20_000 });

let sent: OutgoingEmail[] = [];
const t = usePage({
  commands: {
    smtp_send: async (args) => {
      sent.push((args as { email: OutgoingEmail }).email);
      return 'OK id=Q001';
    },
  },
});

const AT = '2027-01-05T10:00:00.000Z';

async function mail(id: string, fields: Row = {}): Promise<void> {
  await insertRow(await t.page.db.db(), 'outbox', {
    id,
    project_id: 'p1',
    client_id: 'c1',
    to_email: 'maya@example.com',
    subject: `Subject ${id}`,
    body: `Body of ${id}`,
    status: 'pending',
    created_at: AT,
    ...fields,
  });
}

beforeEach(async () => {
  sent = [];
  await t.page.settings.saveSettings({
    smtpHost: 'smtp.example',
    smtpUsername: 'arlo',
    fromEmail: 'arlo@harborlight.photo',
    fromName: 'Arlo Reyes',
    postalAddress: '12 Pier St, Springfield, PA',
    businessName: 'Harbor Light',
  });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  for (const id of ['p1', 'p2']) {
    await insertRow(db, 'projects', { id, client_id: 'c1', title: id, slug: id, status: 'booked', created_at: AT, updated_at: AT });
  }
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.doUnmock('./outbox');
});

async function show(projectId?: string) {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { WaitingEmailsCard } = await import('./WaitingEmailsCard');
  return render(
    <ToastProvider>
      <p>page</p>
      <WaitingEmailsCard projectId={projectId} />
    </ToastProvider>,
  );
}

const heading = () => screen.queryByRole('heading', { name: /^Client emails waiting for you/ });
const row = (subject: string) => within(screen.getByRole('listitem', { name: subject }));
const status = async (id: string) =>
  (await (await t.page.db.db()).select<{ status: string }>('SELECT status FROM outbox WHERE id = $1', [id]))[0]?.status;

describe('which e-mails wait', () => {
  beforeEach(async () => {
    await mail('r1', { attach_ics: 'BEGIN:VCALENDAR', created_at: '2027-01-05T10:00:01.000Z' });
    await mail('r2', { status: 'failed', error: 'Mailbox full', created_at: '2027-01-05T10:00:02.000Z' });
    await mail('r3', { status: 'sent', sent_at: AT });
    await mail('r4', { status: 'skipped' });
    await mail('r5', { project_id: 'p2' });
    await mail('r6', { status: 'bounced', error: 'User unknown', to_email: 'maya@exmaple.com', created_at: '2027-01-04T10:00:00.000Z' });
  });

  it.each([
    ['one project', 'p1', ['Subject r2', 'Subject r1', 'Subject r6']],
    ['every project', undefined, ['Subject r2', 'Subject r1', 'Subject r5', 'Subject r6']],
  ] as const)('lists waiting, failed and bounced mail of %s, newest first', async (_case, projectId, subjects) => {
    await show(projectId);
    await waitFor(() => expect(heading()?.textContent).toBe(`Client emails waiting for you (${subjects.length})`));
    expect(screen.getAllByRole('listitem').map((li) => li.getAttribute('aria-label'))).toEqual(subjects);
    expect(row('Subject r1').getByText('to maya@example.com')).toBeTruthy();
    expect(row('Subject r1').getByText('calendar invite')).toBeTruthy();
    expect(row('Subject r1').queryByText(/didn't send/)).toBeNull();
    expect(row('Subject r2').getByText("didn't send: Mailbox full")).toBeTruthy();
    expect(row('Subject r2').queryByText('calendar invite')).toBeNull();
    expect(row('Subject r2').getByText('Body of r2').tagName).toBe('PRE');
    // Mail that bounced went out once: it is shown, never offered to send again.
    expect(row('Subject r6').getByText("didn't reach maya@exmaple.com: User unknown")).toBeTruthy();
    expect(row('Subject r6').queryByText(/didn't send/)).toBeNull();
    expect(row('Subject r6').getAllByRole('button').map((b) => b.textContent)).toEqual(['Skip']);
  });

  it('shows nothing when nothing waits', async () => {
    // Reads counted as they finish, so the test knows the card has had its answer.
    let reads = 0;
    vi.doMock('./outbox', async (original) => {
      const real = await original<typeof import('./outbox')>();
      return { ...real, listOutbox: async (...a: Parameters<typeof real.listOutbox>) => real.listOutbox(...a).finally(() => reads++) };
    });
    await show('p2');
    await waitFor(() => expect(heading()?.textContent).toBe('Client emails waiting for you (1)'));
    cleanup();
    reads = 0;
    await show('nothing-here');
    await waitFor(() => expect(reads).toBe(3));
    await act(() => Promise.resolve());
    expect(screen.getByText('page')).toBeTruthy();
    expect(heading()).toBeNull();
  });
});

describe('acting on a row', () => {
  it('keeps the fields being edited across reads, and sends what was edited', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await mail('r1');
    await show('p1');
    await waitFor(() => expect(heading()?.textContent).toBe('Client emails waiting for you (1)'));
    fireEvent.click(row('Subject r1').getByRole('button', { name: 'Edit' }));
    fireEvent.change(row('Subject r1').getByLabelText('Subject'), { target: { value: 'Your gallery, edited' } });
    fireEvent.change(row('Subject r1').getByLabelText('Message'), { target: { value: 'Hi Maya, written by hand.' } });

    // A read brings a new row; the one being edited keeps what was typed.
    await mail('r2', { created_at: '2027-01-05T10:00:09.000Z' });
    act(() => vi.advanceTimersByTime(15_000));
    await waitFor(() => expect(heading()?.textContent).toBe('Client emails waiting for you (2)'));
    expect((row('Subject r1').getByLabelText('Subject') as HTMLInputElement).value).toBe('Your gallery, edited');
    expect((row('Subject r1').getByLabelText('Message') as HTMLTextAreaElement).value).toBe('Hi Maya, written by hand.');

    fireEvent.click(row('Subject r1').getByRole('button', { name: 'Send' }));
    await screen.findByText('Sent.');
    expect(sent).toHaveLength(1);
    expect(sent[0]!.subject).toBe('Your gallery, edited');
    expect(JSON.stringify(sent[0])).toContain('Hi Maya, written by hand.');
    expect(await status('r1')).toBe('sent');
    await waitFor(() => expect(heading()?.textContent).toBe('Client emails waiting for you (1)'));
  });

  it('sends a row as it stands, skips one, and drops an edit on Cancel', async () => {
    await mail('r1');
    await mail('r2', { status: 'failed', error: 'Timed out' });
    await show();
    await waitFor(() => expect(heading()?.textContent).toBe('Client emails waiting for you (2)'));

    fireEvent.click(row('Subject r2').getByRole('button', { name: 'Edit' }));
    fireEvent.change(row('Subject r2').getByLabelText('Subject'), { target: { value: 'Never mind' } });
    fireEvent.click(row('Subject r2').getByRole('button', { name: 'Cancel' }));
    expect(row('Subject r2').queryByLabelText('Subject')).toBeNull();
    fireEvent.click(row('Subject r2').getByRole('button', { name: 'Send' }));
    await screen.findByText('Sent.');
    expect(sent.map((m) => m.subject)).toEqual(['Subject r2']);

    fireEvent.click(row('Subject r1').getByRole('button', { name: 'Skip' }));
    await waitFor(() => expect(heading()).toBeNull());
    expect(await status('r1')).toBe('skipped');
    expect(sent).toHaveLength(1);
  });

  it('stops its reads when it leaves the screen', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await mail('r1');
    const view = await show('p1');
    await waitFor(() => expect(heading()).toBeTruthy());
    expect(vi.getTimerCount()).toBe(1);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
