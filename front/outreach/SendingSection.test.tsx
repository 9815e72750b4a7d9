import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';
import type { RecordedCall } from '../../tests/js/recordCalls';

// The core's mail commands: recorded, and failing with `refuse` when it is set.
let calls: RecordedCall[] = [];
let refuse: string | null = null;
const answer = (name: string, reply: string) => (args: Record<string, unknown>) => {
  calls.push([name, args]);
  if (refuse) throw refuse;
  return reply;
};

const ctx = usePage({
  commands: {
    smtp_test: answer('smtp_test', 'Logged in to smtp.studio.example.'),
    smtp_send: answer('smtp_send', '250 2.0.0 Ok'),
  },
});

beforeEach(() => {
  calls = [];
  refuse = null;
});
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { SendingSection } = await import('./SendingSection');
  render(
    <ToastProvider>
      <SendingSection />
    </ToastProvider>,
  );
  return (await screen.findByRole('textbox', { name: 'From email' })) as HTMLInputElement;
}

const select = (name: string) => screen.getByRole('combobox', { name }) as HTMLSelectElement;
// The page's own Save, after the password field's.
const pageSave = () => screen.getAllByRole('button', { name: 'Save' }).at(-1)!;
const FREE_MAIL_NOTICE = /Use an address at your own domain/;

it('recommends an own domain for free mail addresses only', async () => {
  const from = await show();
  const cases: [string, boolean][] = [
    ['studio@gmail.com', true],
    ['Studio@GoogleMail.com', true],
    ['a@yahoo.co.uk', true],
    ['a@outlook.com', true],
    ['a@hotmail.fr', true],
    ['a@live.com', true],
    ['a@aol.com', true],
    ['a@icloud.com', true],
    ['a@ME.com', true],
    ['a@proton.me', true],
    ['a@protonmail.com', true],
    ['a@mesa.com', false],
    ['a@gmail', false],
    ['a@mystudio.com', false],
    ['a@mail.gmail.com', false],
    ['gmail.com', false],
    ['', false],
  ];
  for (const [address, notice] of cases) {
    fireEvent.change(from, { target: { value: address } });
    expect({ address, notice: !!screen.queryByText(FREE_MAIL_NOTICE) }).toEqual({ address, notice });
  }
});

it('fills the servers from the chosen provider and shows its note', async () => {
  await show();
  fireEvent.change(select('Email provider'), { target: { value: 'microsoft' } });
  expect(screen.getByText(/SMTP AUTH must be enabled for the mailbox/)).toBeTruthy();
  expect((screen.getByRole('textbox', { name: 'SMTP server' }) as HTMLInputElement).value).toBe('smtp.office365.com');
  expect(select('Security').value).toBe('starttls');
  fireEvent.click(pageSave());
  await screen.findByText('Saved.');
  expect(await ctx.page.settings.loadSettings()).toMatchObject({
    providerId: 'microsoft',
    smtpHost: 'smtp.office365.com',
    smtpPort: 587,
    smtpSecurity: 'starttls',
    imapHost: 'outlook.office365.com',
    imapPort: 993,
  });
});

it.each([
  { stored: [4, 10], change: 'first', to: '7', saved: [7, 10] },
  { stored: [4, 10], change: 'last', to: '14', saved: [4, 14] },
  { stored: [], change: 'last', to: '7', saved: [3, 7] },
  { stored: [2], change: 'first', to: '5', saved: [5, 5] },
])('changes the $change follow-up day of $stored and keeps the other', async ({ stored, change, to, saved }) => {
  await ctx.page.settings.saveSettings({ followUps: 2, followUpDays: stored });
  await show();
  fireEvent.change(select(change === 'first' ? 'First follow-up after' : 'Last one after another'), { target: { value: to } });
  fireEvent.click(pageSave());
  await screen.findByText('Saved.');
  expect((await ctx.page.settings.loadSettings()).followUpDays).toEqual(saved);
});

it('shows the follow-up day pickers for the number of follow-ups', async () => {
  await show();
  fireEvent.change(select('Follow-ups per lead'), { target: { value: '0' } });
  expect(screen.queryByRole('combobox', { name: 'First follow-up after' })).toBeNull();
  fireEvent.change(select('Follow-ups per lead'), { target: { value: '1' } });
  expect(select('First follow-up after').value).toBe('3');
  expect(screen.queryByRole('combobox', { name: 'Last one after another' })).toBeNull();
});

it('sends the test email with what is on screen and ticks off the step only when it went out', async () => {
  const from = await show();
  const send = () => screen.getByRole('button', { name: 'Send test email to myself' }) as HTMLButtonElement;
  expect(send().disabled).toBe(true);
  fireEvent.change(from, { target: { value: 'me@studio.example' } });

  refuse = 'The server refused the login.';
  fireEvent.click(send());
  expect((await screen.findByRole('alert')).textContent).toBe('The server refused the login.');
  expect((await ctx.page.settings.loadSettings()).setupDone.sending).toBeUndefined();

  refuse = null;
  await waitFor(() => expect(send().disabled).toBe(false));
  fireEvent.click(send());
  await screen.findByText('Test email sent to me@studio.example. Check your inbox.');
  const saved = await ctx.page.settings.loadSettings();
  expect(saved.fromEmail).toBe('me@studio.example');
  expect(saved.setupDone.sending).toBe(true);
  expect(calls.map(([name, args]) => [name, (args as { email: { to: string } }).email.to])).toEqual([
    ['smtp_send', 'me@studio.example'],
    ['smtp_send', 'me@studio.example'],
  ]);
});

it('tests the connection and shows the answer', async () => {
  await show();
  fireEvent.change(screen.getByRole('textbox', { name: /^Username/ }), { target: { value: 'me@studio.example' } });
  fireEvent.click(screen.getByRole('button', { name: 'Test connection' }));
  await screen.findByText('Logged in to smtp.studio.example.');
  expect(calls).toEqual([['smtp_test', { config: expect.objectContaining({ username: 'me@studio.example' }) }]]);
  expect((await ctx.page.settings.loadSettings()).setupDone.sending).toBeUndefined();
});
