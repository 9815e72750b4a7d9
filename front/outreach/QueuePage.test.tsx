import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { finding as aiFinding } from '../../tests/js/audits';
import { insertRow } from '../../tests/js/rows';
import { SENDING_READY } from '../../tests/js/sending';
import type { Audit, Finding, Lead } from '../leads/shared/types';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

// The core's stand-ins for the mail server and the hosting: `refuse` makes the next send fail.
let mails: { to: string; subject: string; text: string }[] = [];
let refuse: string | null = null;
const pages = useAiStub({
  commands: {
    smtp_send: (args) => {
      if (refuse) throw refuse;
      mails.push((args as { email: (typeof mails)[number] }).email);
      return '250 2.0.0 Ok: queued';
    },
    sftp_publish: () => ({ uploaded: 2 }),
  },
});

beforeEach(() => {
  mails = [];
  refuse = null;
});
afterEach(cleanup);

const HOSTING = {
  sftpHost: 'host.example',
  sftpUsername: 'arlo',
  sftpBasePath: 'public_html/review',
  snapshotBaseUrl: 'https://harborlight.photo/review',
  trackerVersion: 5,
};

const finding = (extra: Partial<Finding> = {}): Finding => aiFinding({ confidence: 0.904, ...extra });
const audit = (findings: Finding[]): Audit => ({
  stage: 'established',
  findings,
  quickWin: '',
  summary: 'Dim photos.',
  shootIdea: 'The bar at dusk.',
  shotIdeas: ['Bar at golden hour'],
  ownerName: null,
  auditedAt: '2026-12-01T10:00:00.000Z',
});

// A plain first pitch that scores well.
const GOOD_BODY =
  'Your short rib sells out by eight, and the room glows once the candles go on.\n\nI shoot restaurants around Springfield, mostly at dusk when the light is warm.\n\nOne shot I keep picturing: the bar at golden hour, a bartender mid-pour, the street soft behind. I put a few more ideas together here: {{snapshot}}\n\nWant me to send the first frame when it is done?';

const DAY = 86_400_000;
const ago = (days: number) => new Date(Date.now() - days * DAY).toISOString();

async function lead(name: string, patch: Partial<Lead> = {}): Promise<string> {
  const store = await import('../leads/store/store');
  const { lead: saved } = await store.upsertFromPlace({
    id: `p-${name}`,
    displayName: { text: name },
    websiteUri: `https://${name.toLowerCase().replace(/\W/g, '')}.example`,
  });
  await store.updateLead(saved!.id, { audit: audit([finding()]), email: `hello@${saved!.domain}`, ...patch });
  return saved!.id;
}

let made = 0;
async function draft(leadId: string, extra: Record<string, unknown> = {}): Promise<string> {
  const id = `d${++made}`;
  const body = (extra.body as string | undefined) ?? GOOD_BODY;
  const subject = (extra.subject as string | undefined) ?? 'Short rib at dusk';
  await insertRow(await pages.page.db.db(), 'drafts', {
    id,
    lead_id: leadId,
    subject,
    body,
    original_subject: subject,
    original_body: body,
    status: 'pending',
    created_at: ago(1 - made / 100),
    step: 0,
    ...extra,
  });
  return id;
}

async function show(leadId?: string) {
  const { ToastProvider } = await import('../core/ui/toast');
  const { QueuePage } = await import('./QueuePage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <QueuePage go={go} leadId={leadId} />
    </ToastProvider>,
  );
  await screen.findByText(/ of \d+\. Nothing sends until you press send\.|Nothing waiting\./);
  return go;
}

const titleOf = () => screen.getAllByRole('heading', { level: 2 })[0]!.textContent;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const emailField = () => screen.getByRole('textbox', { name: /^Email/ }) as HTMLTextAreaElement;
const subjectField = () => screen.getByRole('textbox', { name: /^Subject/ }) as HTMLInputElement;

describe('QueuePage', () => {
  it.each([
    { name: 'a lead with a draft', on: 'Harbor', title: 'To Harbor Inn', line: '2 of 3.' },
    { name: 'a lead without one', on: 'Nobody', title: 'To Ana at Corner Bistro', line: '1 of 3.' },
    { name: 'no lead', on: undefined, title: 'To Ana at Corner Bistro', line: '1 of 3.' },
  ])('opened on $name shows its draft first, else the oldest', async ({ on, title, line }) => {
    made = 0;
    const ids: Record<string, string> = {
      Corner: await lead('Corner Bistro', { contactName: 'Ana' }),
      Harbor: await lead('Harbor Inn'),
      Pier: await lead('Pier Cafe'),
      Nobody: await lead('Nobody Diner'),
    };
    await draft(ids.Corner!);
    await draft(ids.Harbor!);
    await draft(ids.Pier!);
    const go = await show(on && ids[on]);
    expect(titleOf()).toBe(title);
    expect(screen.getByText(new RegExp(`^${line}`))).toBeTruthy();
    fireEvent.click(button('Open lead'));
    expect(go).toHaveBeenCalledWith({ page: 'lead', id: on === 'Harbor' ? ids.Harbor : ids.Corner });
  });

  it('rejecting the last draft moves to the new last; rejecting the only one leaves the empty queue with focus on the title', async () => {
    made = 0;
    const a = await lead('Corner Bistro');
    const b = await lead('Harbor Inn');
    await draft(a);
    await draft(b);
    const go = await show(b);
    expect(button('Skip →').disabled).toBe(true);
    fireEvent.click(button('Reject'));
    await waitFor(() => expect(titleOf()).toBe('To Corner Bistro'));
    expect(screen.getByText(/^1 of 1\./)).toBeTruthy();

    button('Reject').focus();
    fireEvent.click(button('Reject'));
    await screen.findByText('Nothing waiting. Draft pitches from the Leads page.');
    expect(document.activeElement).toBe(screen.getByRole('heading', { name: 'Approval queue' }));
    fireEvent.click(button('Go to leads'));
    expect(go).toHaveBeenCalledWith({ page: 'leads' });
    expect(await (await pages.page.db.db()).select("SELECT count(*) AS n FROM drafts WHERE status = 'rejected'")).toEqual([{ n: 2 }]);
  });

  it('keeps send off without hosting or an address, and shows why', async () => {
    made = 0;
    await pages.page.settings.saveSettings(SENDING_READY);
    const a = await lead('Corner Bistro');
    const b = await lead('Harbor Inn', { email: '' });
    await draft(a);
    await draft(b);
    await show();
    expect(screen.getByText('Set up hosting so Snapshot pages can publish.').className).toBe('notice error');
    expect(button('Approve and send').disabled).toBe(true);

    await act(() => pages.page.settings.saveSettings(HOSTING));
    await waitFor(() => expect(button('Approve and send').disabled).toBe(false));
    expect(screen.queryByText('Set up hosting so Snapshot pages can publish.')).toBeNull();
    // The footer names the sender.
    expect(screen.getByText('Your signature and the required footer (Arlo Reyes · 12 Pier St, Springfield, PA · reply to unsubscribe) are added when it sends.')).toBeTruthy();

    // Skip moves on; the button that became disabled under the keyboard hands focus to the title.
    button('Skip →').focus();
    fireEvent.click(button('Skip →'));
    expect(titleOf()).toBe('To Harbor Inn');
    expect(screen.getByText('no email yet')).toBeTruthy();
    expect(button('Approve and send').disabled).toBe(true);
    expect(document.activeElement).toBe(screen.getAllByRole('heading', { level: 2 })[0]);
  });

  it('shows the evidence: usable findings, and the screenshot only as picture data', async () => {
    made = 0;
    const a = await lead('Corner Bistro', { score: 72 });
    const b = await lead('Harbor Inn', { audit: audit([finding({ confidence: 0.5 }), finding({ severity: 'none' })]) });
    await draft(a);
    await draft(b);
    const { screenshotCache } = await import('../leads/research/audit');
    screenshotCache.set(a, { desktop: 'data:image/png;base64,iVBORw0KGgo=', mobile: null });
    screenshotCache.set(b, { desktop: 'https://tracker.example/pixel.png', mobile: null });
    await show();
    const evidence = screen.getByRole('heading', { name: 'Evidence' }).closest('section') as HTMLElement;
    expect(within(evidence).getByRole('img', { name: 'Photo Gap Score 72/100' })).toBeTruthy();
    expect((within(evidence).getByAltText('Homepage') as HTMLImageElement).src).toBe('data:image/png;base64,iVBORw0KGgo=');
    expect(within(evidence).getByText('First impression')).toBeTruthy();
    expect(within(evidence).getByText('high')).toBeTruthy();
    expect(within(evidence).getByText('90% confident')).toBeTruthy();
    expect(within(evidence).getByText('Evidence: hero image 640 px wide')).toBeTruthy();

    fireEvent.click(button('Skip →'));
    const other = screen.getByRole('heading', { name: 'Evidence' }).closest('section') as HTMLElement;
    expect(within(other).queryByAltText('Homepage')).toBeNull();
    expect(within(other).getByText("No usable findings. Check the lead's audit.")).toBeTruthy();
  });

  it('one changed word takes the edit tip away and offers the rewrite', async () => {
    made = 0;
    await draft(await lead('Corner Bistro'), { reader: 'Owner-chef of a bistro' });
    await show();
    const tip = 'Emails people edited by hand got 18% more replies than untouched ones. Even one changed line in your own words helps.';
    expect(screen.getByText(tip)).toBeTruthy();
    expect(button('Rewrite with my edits').disabled).toBe(true);
    expect(button('Rewrite with my edits').title).toBe('Edit the email first');
    expect(screen.getByText('Written for: Owner-chef of a bistro')).toBeTruthy();
    const grade = () => document.querySelector('.queue-grade') as HTMLElement;
    expect(grade().textContent).toBe('Sounds human: A (90) · every sentence is about the same length');
    expect(grade().className).toBe('queue-grade good');
    expect(screen.getByText(/^\d+ words · \{\{snapshot\}\} becomes the Snapshot link$/)).toBeTruthy();

    fireEvent.change(emailField(), { target: { value: GOOD_BODY.replace('glows', 'hums') } });
    expect(screen.queryByText(tip)).toBeNull();
    expect(button('Rewrite with my edits').disabled).toBe(false);
    expect(button('Rewrite with my edits').title).toBe('Keeps your lines word for word and reworks the rest to fit');

    // Hints and the grade follow every keystroke.
    fireEvent.change(emailField(), { target: { value: 'A stunning — vibrant — room.' } });
    expect(screen.getByText("The Snapshot link token is missing, so the email won't link to the audit.")).toBeTruthy();
    expect(screen.getByText(/^6 words \(short; 60 to 90 words replied best\) · has a dash; .* · \{\{snapshot\}\} becomes the Snapshot link$/)).toBeTruthy();
    expect(grade().textContent).toMatch(/^Sounds human: [B-F]\+? \(\d+\) · AI-sounding words: stunning, vibrant · 2 dashes$/);
    expect(grade().className).toMatch(/^queue-grade (ok|low)$/);
  });

  it('a follow-up shows the thread so far in send order, with the real Snapshot link', async () => {
    made = 0;
    const c = await lead('Pier Cafe', { status: 'sent', snapshotUrl: 'https://harborlight.photo/review/abc123/' });
    const sent = async (id: string, step: number, body: string, at: string) =>
      insertRow(await pages.page.db.db(), 'drafts', {
        id,
        lead_id: c,
        subject: 'Pier',
        body,
        original_subject: 'Pier',
        original_body: body,
        status: 'sent',
        created_at: at,
        sent_at: at,
        step,
      });
    // Written in the other order, so the thread's order comes from when each went out.
    await sent('f1', 1, 'Still thinking about the patio.', ago(3));
    await sent('p0', 0, 'The plan is here: {{snapshot}}', ago(10));
    await draft(c, { step: 2, subject: 'Re: Pier', body: 'Leaving it here. Reply any time.' });
    await show();
    expect(titleOf()).toBe('Follow-up 2 · To Pier Cafe');
    expect(
      screen.getByText(
        "Goes in the same thread as your first email, so it shows under it in their inbox. If they reply, unsubscribe or bounce before you send it, it's withdrawn.",
      ),
    ).toBeTruthy();
    expect(screen.getByText('kept as a reply to the first email')).toBeTruthy();
    // A follow-up has no token to lose.
    expect(screen.queryByText(/token is missing/)).toBeNull();
    const thread = (await screen.findByRole('heading', { name: 'Earlier in this thread' })).closest('section') as HTMLElement;
    const items = within(thread).getAllByRole('listitem').map((li) => li.textContent);
    expect(items).toEqual([
      `Pitch${new Date(ago(10)).toLocaleDateString()}The plan is here: https://harborlight.photo/review/abc123/`,
      `Follow-up 1${new Date(ago(3)).toLocaleDateString()}Still thinking about the patio.`,
    ]);
  });

  it('a failed send keeps the edits on screen; a send that goes out moves to the next draft', async () => {
    made = 0;
    await pages.page.settings.saveSettings({ ...SENDING_READY, ...HOSTING });
    const a = await lead('Corner Bistro');
    await draft(a);
    await draft(await lead('Harbor Inn'));
    await show();
    const mine = GOOD_BODY.replace('glows', 'hums');
    fireEvent.change(subjectField(), { target: { value: 'Short rib, hum of the room' } });
    fireEvent.change(emailField(), { target: { value: mine } });

    refuse = '550 5.1.1 Mailbox unavailable';
    fireEvent.click(button('Approve and send'));
    expect(await screen.findByText('Send failed: 550 5.1.1 Mailbox unavailable')).toBeTruthy();
    await waitFor(() => expect(button('Approve and send').disabled).toBe(false));
    expect(emailField().value).toBe(mine);
    expect(subjectField().value).toBe('Short rib, hum of the room');
    expect(titleOf()).toBe('To Corner Bistro');

    refuse = null;
    fireEvent.click(button('Approve and send'));
    expect(await screen.findByText(/^Sent\. Snapshot: https:\/\/harborlight\.photo\/review\/\w+\/?$/)).toBeTruthy();
    await waitFor(() => expect(titleOf()).toBe('To Harbor Inn'));
    expect(screen.getByText(/^1 of 1\./)).toBeTruthy();
    expect(mails).toHaveLength(1);
    expect(mails[0]).toMatchObject({ to: 'hello@cornerbistro.example', subject: 'Short rib, hum of the room' });
    expect(mails[0]!.text).toContain('the room hums once the candles go on');
  });

  it('rewrites around the edits: a failed rewrite keeps them, a good one becomes the new original, and AI markup stays text', async () => {
    made = 0;
    await pages.storeClaudeKey();
    await draft(await lead('Corner Bistro'));
    await show();
    const line = 'We shot the Harbor Inn menu last spring.';
    const mine = GOOD_BODY.replace('I shoot restaurants around Springfield, mostly at dusk when the light is warm.', line);
    fireEvent.change(emailField(), { target: { value: mine } });

    const dropped = { json: claudeMessage(JSON.stringify({ subject: 'x', body: GOOD_BODY })) };
    pages.ai.reply('/v1/messages', dropped, dropped, dropped);
    fireEvent.click(button('Rewrite with my edits'));
    expect(
      await screen.findByText('The rewrite kept changing your lines, so your version is still here. Try again or send it as it is.'),
    ).toBeTruthy();
    expect(emailField().value).toBe(mine);
    expect(pages.ai.requests).toHaveLength(3);

    const marked = `<b>Your short rib</b> sells out by eight. ${line} <img src=x onerror="alert(1)"> One shot: the bar at golden hour, a bartender mid-pour. {{snapshot}}\n\nWant the first frame?`;
    pages.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ subject: '<i>Short rib</i> at dusk', body: marked })) });
    fireEvent.click(button('Rewrite with my edits'));
    expect(await screen.findByText(/^Rewritten around your edits\. Sounds human: [A-F]\+? \(\d+\)\.$/)).toBeTruthy();
    expect(emailField().value).toBe(marked);
    expect(subjectField().value).toBe('<i>Short rib</i> at dusk');
    expect(document.querySelector('.queue b, .queue i, .queue img:not([alt="Homepage"])')).toBeNull();
    // The new text is the new original: no edit, so the tip is back and the rewrite is off.
    expect(screen.getByText(/^Emails people edited by hand/)).toBeTruthy();
    expect(button('Rewrite with my edits').disabled).toBe(true);
  });

  it('regenerating a first pitch shows the new draft', async () => {
    made = 0;
    await pages.storeClaudeKey();
    const a = await lead('Corner Bistro', {
      audienceRead: { reader: 'Owner-chef', readerCares: 'full tables', demographics: [], psychographics: [], tone: 'plain', confidence: 0.8, at: '2026-12-01' },
    });
    await draft(a);
    await draft(await lead('Harbor Inn'));
    await show();
    const fresh = GOOD_BODY.replace('Your short rib sells out by eight', 'The short rib is gone by eight');
    pages.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ reader: 'Owner-chef', subject: 'Short rib by candlelight', body: fresh, gallery: null })) });
    fireEvent.click(button('Regenerate'));
    expect(await screen.findByText('New draft written.')).toBeTruthy();
    expect(subjectField().value).toBe('Short rib by candlelight');
    expect(titleOf()).toBe('To Corner Bistro');
    expect(screen.getByText(/^2 of 2\./)).toBeTruthy();
  });

  it('regenerating a follow-up drafts it again from the thread, even before it is due, and shows it', async () => {
    made = 0;
    await pages.storeClaudeKey();
    const c = await lead('Pier Cafe', { status: 'sent' });
    const db = await pages.page.db.db();
    await insertRow(db, 'sends', { id: 's1', lead_id: c, to_email: 'hello@piercafe.example', subject: 'RE: Pier at dusk', sent_at: ago(1), result: '', message_id: '<a@b>' });
    await insertRow(db, 'drafts', { id: 'p0', lead_id: c, subject: 'Pier at dusk', body: 'The plan: {{snapshot}}', original_subject: 'Pier at dusk', original_body: 'The plan: {{snapshot}}', status: 'sent', created_at: ago(1), sent_at: ago(1), step: 0 });
    const old = await draft(c, { step: 1, subject: 'Re: Pier at dusk', body: 'Still thinking about the patio.' });
    await draft(await lead('Harbor Inn'));
    await show();
    expect(titleOf()).toBe('Follow-up 1 · To Pier Cafe');

    const fresh = 'The patio at dusk would make the post the morning after. Want me to send it over?';
    pages.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ body: fresh })) });
    fireEvent.click(button('Regenerate'));
    expect(await screen.findByText('New draft written.')).toBeTruthy();
    expect(pages.ai.requests.some((r) => JSON.stringify(r.body).includes('FOLLOW-UP RULES'))).toBe(true);
    expect(emailField().value).toBe(fresh);
    expect(subjectField().value).toBe('Re: Pier at dusk');
    expect(titleOf()).toBe('Follow-up 1 · To Pier Cafe');
    expect(screen.getByText(/^2 of 2\./)).toBeTruthy();
    expect(await db.select('SELECT status FROM drafts WHERE id = $1', [old])).toEqual([{ status: 'rejected' }]);
  });

  it('a redraft that writes nothing says so and leaves the draft on screen', async () => {
    made = 0;
    const { OUTREACH_HOOKS } = await import('./hooks');
    const redraft = vi.fn(async () => null);
    OUTREACH_HOOKS.regenerateFollowUp = redraft;
    const c = await lead('Pier Cafe', { status: 'sent' });
    await draft(c, { step: 1, subject: 'Re: Pier', body: 'Still thinking about the patio.' });
    await show();
    fireEvent.click(button('Regenerate'));
    expect(await screen.findByText('No new draft was written: the lead is gone or an email to it just went out.')).toBeTruthy();
    expect(redraft).toHaveBeenCalledWith(c);
    expect(emailField().value).toBe('Still thinking about the patio.');
  });
});

describe('reading again after a sync pass', () => {
  const TYPED = 'Saw your new patio menu. I shoot restaurants around Springfield at dusk: {{snapshot}}';
  const SYNCED = 'The pier at dusk, a plate of short rib by the window. A few ideas: {{snapshot}}';
  it.each([
    { name: 'a draft left as it was takes its new text', typed: false, gone: false, line: '1 of 2.', title: 'To Corner Bistro', subject: 'Dusk on the pier', body: SYNCED },
    { name: 'a draft left as it was and gone elsewhere gives way', typed: false, gone: true, line: '1 of 1.', title: 'To Harbor Inn', subject: 'Short rib at dusk', body: GOOD_BODY },
    { name: 'a draft being edited keeps the typed text', typed: true, gone: false, line: '1 of 2.', title: 'To Corner Bistro', subject: 'Short rib at dusk', body: TYPED },
    { name: 'a draft being edited stays even when it left the queue elsewhere', typed: true, gone: true, line: '1 of 2.', title: 'To Corner Bistro', subject: 'Short rib at dusk', body: TYPED },
  ])('$name', async ({ typed, gone, line, title, subject, body }) => {
    made = 0;
    const first = await draft(await lead('Corner Bistro'));
    const other = await lead('Harbor Inn');
    await show();
    if (typed) fireEvent.change(emailField(), { target: { value: TYPED } });

    // The other computer's rows go in, then the screens are told.
    const db = await pages.page.db.db();
    if (gone) await db.execute("UPDATE drafts SET status = 'sent' WHERE id = $1", [first]);
    else await db.execute('UPDATE drafts SET subject = $1, body = $2 WHERE id = $3', ['Dusk on the pier', SYNCED, first]);
    await draft(other);
    window.dispatchEvent(new Event(pages.page.db.COUNTS_EVENT));

    await waitFor(() => expect([screen.getByText(/ of \d+\. Nothing sends/).textContent!.slice(0, line.length), titleOf()]).toEqual([line, title]), {
      timeout: 3000,
    });
    expect(subjectField().value).toBe(subject);
    expect(emailField().value).toBe(body);
  });
});
