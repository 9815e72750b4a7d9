import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { searchInput } from '../../../tests/js/searchInput';

// The core's mail command: what was sent; `refuse` fails the next send.
let mails: { to: string; subject: string }[] = [];
let refuse: string | null = null;

const ctx = usePage({
  commands: {
    smtp_send: (args) => {
      if (refuse) throw refuse;
      mails.push((args as { email: { to: string; subject: string } }).email);
      return '250 OK';
    },
  },
});
beforeEach(() => {
  mails = [];
  refuse = null;
});
afterEach(cleanup);

async function show(sendTestDigest?: () => Promise<string>) {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { AutomationSection } = await import('./AutomationSection');
  render(
    <ToastProvider>
      <AutomationSection sendTestDigest={sendTestDigest} />
    </ToastProvider>,
  );
  return (await screen.findByRole('combobox', { name: /Run scheduled searches at/ })) as HTMLSelectElement;
}

it('Save stores the hour and moves each scheduled search to it', async () => {
  const { saveSearch, updateSavedSearch, listSavedSearches } = await import('./savedSearches');
  const daily = await saveSearch('Cafes', searchInput());
  await updateSavedSearch(daily, { schedule: 'daily' });
  await saveSearch('Unscheduled', searchInput());

  const picker = await show();
  expect([picker.value, picker.options.length]).toEqual(['7', 24]);
  fireEvent.change(picker, { target: { value: '22' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await screen.findByText('Saved.');
  expect((await ctx.page.settings.loadSettings()).scheduleHour).toBe(22);
  await waitFor(async () => {
    const next = Object.fromEntries((await listSavedSearches()).map((s) => [s.name, s.nextRunAt]));
    expect(new Date(next.Cafes!).getHours()).toBe(22);
    expect(next.Unscheduled).toBeNull();
  });
});

describe('the daily digest', () => {
  const digestBox = () => screen.getByRole('checkbox', { name: 'Daily digest' }) as HTMLInputElement;
  const quietBox = () => screen.getByRole('checkbox', { name: 'Skip the email when nothing happened' }) as HTMLInputElement;
  const hourPicker = () => screen.getByRole('combobox', { name: /^Send at or after/ }) as HTMLSelectElement;
  const sendTo = () => screen.getByRole('textbox', { name: /^Send to/ }) as HTMLInputElement;

  it('shows the stored choices, with the sending address standing in for a blank one, and saves the edits', async () => {
    await ctx.page.settings.saveSettings({ fromEmail: 'arlo@harborlight.photo' });
    await show();
    expect([digestBox().checked, hourPicker().value, sendTo().value, sendTo().placeholder, quietBox().checked]).toEqual([
      false,
      '7',
      '',
      'arlo@harborlight.photo',
      true,
    ]);
    fireEvent.click(digestBox());
    fireEvent.change(hourPicker(), { target: { value: '18' } });
    fireEvent.change(sendTo(), { target: { value: ' studio@harborlight.photo ' } });
    fireEvent.click(quietBox());
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText('Saved.');
    const s = await ctx.page.settings.loadSettings();
    expect([s.digestOn, s.digestHour, s.digestTo, s.digestSkipQuiet]).toEqual([true, 18, 'studio@harborlight.photo', false]);
  });

  it('has no "Send me one now" until the app passes the test send', async () => {
    await show();
    expect(screen.queryByRole('button', { name: 'Send me one now' })).toBeNull();
  });

  it('"Send me one now" saves the page first, then names the address it went to', async () => {
    let addressAtSend = '';
    let release!: () => void;
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    await show(async () => {
      addressAtSend = (await ctx.page.settings.loadSettings()).digestTo;
      await held;
      return addressAtSend;
    });
    fireEvent.change(sendTo(), { target: { value: 'studio@harborlight.photo' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send me one now' }));
    const busy = (await screen.findByRole('button', { name: 'Sending…' })) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    release();
    expect((await screen.findByRole('status')).textContent).toBe(
      'Sent a digest of the last 24 hours to studio@harborlight.photo.',
    );
    expect(addressAtSend).toBe('studio@harborlight.photo');
  });

  it('runs the real test send, and shows why it could not send as an error', async () => {
    const { sendTestDigest } = await import('../../inbox/digest');
    await show(sendTestDigest);
    fireEvent.click(screen.getByRole('button', { name: 'Send me one now' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Finish Settings → Sending.');
    expect(mails).toEqual([]);
    cleanup();

    await ctx.page.settings.saveSettings({
      smtpHost: 'smtp.example',
      smtpUsername: 'arlo',
      fromEmail: 'arlo@harborlight.photo',
      fromName: 'Arlo Reyes',
      postalAddress: '12 Pier St, Springfield, PA',
    });
    await show(sendTestDigest);
    fireEvent.click(screen.getByRole('button', { name: 'Send me one now' }));
    expect((await screen.findByRole('status')).textContent).toBe('Sent a digest of the last 24 hours to arlo@harborlight.photo.');
    expect(mails).toEqual([expect.objectContaining({ to: 'arlo@harborlight.photo', subject: 'VISTREL: a quiet day' })]);
  });
});
