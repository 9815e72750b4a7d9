import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OutgoingEmail } from '../../framework/js/commands';
import { openUrl } from '../../framework/js/opener';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { type Row, insertRow } from '../../tests/js/rows';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));
vi.mock('../../framework/js/opener', () => ({ openUrl: vi.fn(async () => {}) }));

// What went to the mail server.
const mails: OutgoingEmail[] = [];
const stub = useAiStub({
  claudeKey: true,
  commands: {
    smtp_send: (args) => {
      mails.push((args as { email: OutgoingEmail }).email);
      return '250 Ok';
    },
  },
});
beforeEach(() => {
  mails.length = 0;
});
const AT = '2026-03-01T10:00:00.000Z';
const MARKUP = '<img src=x onerror="window.__pwned=1">';

const READING = {
  summary: 'They want the new patio shot before the summer menu.',
  strengths: ['Patio at golden hour'],
  weaknesses: [],
  opportunities: ['Instagram squares'],
  threats: [],
  contradictions: ['Wants calm photos of a loud room'],
  wants: 'Patio and menu photos by June, budget unclear.',
  callQuestions: ['Who signs off?'],
};

const ANSWERS = {
  age: '2 to 5 years',
  team: '',
  competitors: MARKUP,
  findings: [
    { check: 'hero', observation: 'The hero photo is a stock image.', reaction: "That's right", note: 'Never liked it' },
    { check: 'dark', observation: 'The room looks dark.', reaction: '', note: '' },
  ],
  answers: [
    { q: "What's changed since your current photos were taken?", a: 'A new patio.' },
    { q: 'Who comes in?', a: '   ' },
  ],
  help: ['The space, inside and out', 'Fresh photos for social'],
  timing: 'In the next month',
  budget: '',
  name: 'Dana',
  email: 'dana@cornerbakery.com',
  phone: '',
};

beforeEach(() => {
  vi.mocked(openUrl).mockClear();
});

afterEach(cleanup);

async function addLead(row: Row = {}): Promise<void> {
  await insertRow(await stub.page.db.db(), 'leads', { id: 'L1', name: 'Corner Bakery', status: 'brandy', created_at: AT, updated_at: AT, ...row });
}

async function addAnswers(id: string, row: Row = {}): Promise<void> {
  await insertRow(await stub.page.db.db(), 'brandy_answers', {
    id,
    lead_id: 'L1',
    submitted_at: AT,
    data: JSON.stringify(ANSWERS),
    read: JSON.stringify(READING),
    ...row,
  });
}

async function show(settings: Record<string, unknown> = {}) {
  await stub.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../core/ui/toast');
  const { BriefAnswersCard } = await import('./BriefAnswersCard');
  const lead = (await (await import('../leads/store/store')).getLead('L1'))!;
  const onChange = vi.fn();
  const { container } = render(
    <ToastProvider>
      <BriefAnswersCard lead={lead} settings={await stub.page.settings.loadSettings()} onChange={onChange} />
    </ToastProvider>,
  );
  return { onChange, container };
}

describe('answers', () => {
  it('shows the reading, newest first, with only the lists that have points', async () => {
    await addLead();
    await addAnswers('older', { submitted_at: '2026-02-01T10:00:00.000Z', read: JSON.stringify({ ...READING, summary: 'Older reading.' }) });
    await addAnswers('newer');
    await show();
    await screen.findByRole('heading', { name: 'Shoot brief answers' });
    const items = screen.getAllByRole('listitem').filter((li) => li.classList.contains('ba-item'));
    expect(items).toHaveLength(2);
    const first = items[0]!;
    expect(within(first).getByText(READING.summary)).toBeTruthy();
    expect(within(items[1]!).getByText('Older reading.')).toBeTruthy();
    expect(first.querySelector('.ba-when')?.textContent).toMatch(/^Answered .+ by Dana · dana@cornerbakery\.com$/);
    expect(first.querySelector('.ba-reading p:nth-of-type(2)')?.textContent).toBe(`What they want: ${READING.wants}`);
    expect([...first.querySelectorAll('.ba-list h4')].map((h) => h.textContent)).toEqual([
      'Must-have shots',
      'Where they’ll be used',
      'Mismatches',
      'Ask on the call',
    ]);
  });

  it('shows their own answers on request, as text, with what they skipped', async () => {
    await addLead();
    await addAnswers('a1');
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'See their answers' }));
    const raw = document.querySelector('.ba-raw') as HTMLElement;
    const lines = [...raw.querySelectorAll('p, li, .ba-question')].map((e) => e.textContent);
    expect(lines).toEqual([
      'Open: 2 to 5 years',
      'In the photos: skipped',
      `Photos they admire: ${MARKUP}`,
      "The hero photo is a stock image. → That's right: Never liked it",
      'The room looks dark. → no answer',
      "What's changed since your current photos were taken?A new patio.",
      'Who comes in?(skipped)',
      'Photos of: The space, inside and out, Fresh photos for social',
      'Timing: In the next month',
      'Budget: skipped',
    ]);
    expect(document.querySelector('img')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Hide their answers' }));
    expect(document.querySelector('.ba-raw')).toBeNull();
  });

  it('reads unread answers on request and stores the reading', async () => {
    await addLead();
    await addAnswers('a1', { read: null });
    stub.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ ...READING, summary: 'Freshly read.' })) });
    const { onChange } = await show();
    expect(await screen.findByText('Not read yet.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Read them now' }));
    expect((await screen.findByRole('status')).textContent).toBe('Read.');
    await screen.findByText('Freshly read.');
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('Not read yet.')).toBeNull();
  });
});

describe('before any answers', () => {
  const PAGE = 'https://studio.example/s/abc123';

  it('offers the brief link the replies use', async () => {
    await addLead({ snapshot_slug: 'abc123', snapshot_url: PAGE });
    await show();
    await screen.findByRole('heading', { name: 'Shoot brief' });
    expect(screen.getByText('Not answered yet. This is the shoot brief link your replies use for Corner Bakery.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open it' }));
    expect(openUrl).toHaveBeenCalledWith(`${PAGE}/brief/`);
    // No clipboard here: the link itself shows, to copy by hand.
    fireEvent.click(screen.getByRole('button', { name: 'Copy link' }));
    expect((await screen.findByRole('status')).textContent).toBe(`${PAGE}/brief/`);
    expect(screen.getByRole('button', { name: 'Refresh page' }).title).toBe('Republish with the latest audit and wording');
  });

  it('has nothing to republish with an outside form', async () => {
    await addLead({ snapshot_slug: 'abc123' });
    await show({ brandyUrl: 'https://forms.example/brief' });
    await screen.findByRole('heading', { name: 'Shoot brief' });
    expect(screen.queryByRole('button', { name: 'Refresh page' })).toBeNull();
  });

  it('shows nothing without answers or a link', async () => {
    await addLead();
    const { container } = await show();
    // Nothing to wait for: give the read of the answers time to come back.
    await new Promise((r) => setTimeout(r, 100));
    expect(container.textContent).toBe('');
  });
});

describe('the call invite', () => {
  const INVITE = 'Thanks Dana. The new patio sounds like the place to start. Pick a time for a quick call: {{call}} and we talk it through.';

  it('drafts it to the address they typed, and sends it in two clicks', async () => {
    await addLead({ email: 'hello@cornerbakery.com' });
    await addAnswers('a1');
    await insertRow(await stub.page.db.db(), 'sends', {
      id: 's1', lead_id: 'L1', to_email: 'hello@cornerbakery.com', subject: 'Photos for Corner Bakery', sent_at: AT, message_id: '<p1@x>',
    });
    stub.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ body: INVITE })) });
    const { onChange } = await show({
      smtpHost: 'smtp.example', smtpUsername: 'arlo', fromEmail: 'arlo@studio.example', fromName: 'Arlo',
      postalAddress: '12 Pier St', callUrl: 'https://cal.example/arlo',
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Draft a call invite' }));
    const body = (await screen.findByRole('textbox', { name: 'Your invite' })) as HTMLTextAreaElement;
    expect(screen.queryByRole('button', { name: 'Draft a call invite' })).toBeNull();
    expect(screen.getByText('To dana@cornerbakery.com')).toBeTruthy();
    expect((screen.getByRole('textbox', { name: 'Subject' }) as HTMLInputElement).value).toBe('Re: Photos for Corner Bakery');
    expect(body.value).toBe(INVITE.replace('{{call}}', 'https://cal.example/arlo'));

    const send = () => screen.getByRole('button', { name: /^(Send|Click again to send)$/ }) as HTMLButtonElement;
    fireEvent.change(body, { target: { value: ' ' } });
    expect(send().disabled).toBe(true);
    fireEvent.change(body, { target: { value: 'See you Tuesday.' } });
    fireEvent.click(send());
    expect(send().textContent).toBe('Click again to send');
    fireEvent.click(send());
    await waitFor(() => expect(onChange).toHaveBeenCalled());
    expect(screen.getAllByRole('status').map((s) => s.textContent)).toContain('Sent.');
    expect(mails).toHaveLength(1);
    expect(mails[0]).toMatchObject({ to: 'dana@cornerbakery.com', inReplyTo: '<p1@x>' });
    const { getLead } = await import('../leads/store/store');
    expect((await getLead('L1'))?.notes).toMatch(/^Sent call invite after the shoot brief on \d{4}-\d{2}-\d{2}\.$/);
    expect(screen.queryByRole('textbox', { name: 'Your invite' })).toBeNull();
    // It went: said so, and not offered again.
    expect(await screen.findByText(/^Call invite sent on \w{3} \d{1,2}, \d{4}\.$/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Draft a call invite' })).toBeNull();
  });

  it('warns that an invite a stop cut off may have gone out and offers it again; a later brief gets its own', async () => {
    await addLead({ call_invite: JSON.stringify({ brief: AT, at: AT, state: 'interrupted' }) });
    await addAnswers('a1');
    await addAnswers('a2', { submitted_at: '2026-03-05T10:00:00.000Z' });
    await show();
    await screen.findByRole('heading', { name: 'Shoot brief answers' });
    const { INVITE_INTERRUPTED_TEXT } = await import('./answers');
    const [later, cut] = screen.getAllByRole('listitem').filter((li) => li.classList.contains('ba-item'));
    expect(within(cut!).getByText(INVITE_INTERRUPTED_TEXT)).toBeTruthy();
    expect(within(cut!).getByRole('button', { name: 'Draft a call invite' })).toBeTruthy();
    expect(within(later!).queryByText(INVITE_INTERRUPTED_TEXT)).toBeNull();
    expect(within(later!).getByRole('button', { name: 'Draft a call invite' })).toBeTruthy();
  });

  it('cannot send with no address to write to; Cancel offers the draft again', async () => {
    await addLead({ email: '' });
    await addAnswers('a1', { data: JSON.stringify({ ...ANSWERS, email: 'not an address' }) });
    stub.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ body: INVITE })) });
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'Draft a call invite' }));
    await screen.findByRole('textbox', { name: 'Your invite' });
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('textbox', { name: 'Your invite' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Draft a call invite' })).toBeTruthy();
  });
});
