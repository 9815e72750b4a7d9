import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../tests/js/clientSite';
import { usePage } from '../../tests/js/page';

type Args = Record<string, unknown>;
let published: { path: string; text: string }[][] = [];
// When set, the host refuses every upload with this text.
let refuses = '';

const ctx = usePage({
  commands: {
    sftp_publish: (a: Args) => {
      if (refuses) throw refuses;
      published.push(
        (a.files as { path: string; base64: string }[]).map((f) => ({
          path: f.path,
          text: Buffer.from(f.base64, 'base64').toString('utf8'),
        })),
      );
      return published.at(-1)!.length;
    },
  },
});

beforeEach(() => {
  published = [];
  refuses = '';
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const READY = CLIENT_SITE_READY;
const FORM_URL = 'https://mysite.com/clients/inquire/';
const NOT_READY =
  'Set up hosting first (Settings → Hosting). The form lives in your clients folder, next to proposals and galleries.';

async function show(settings: Record<string, unknown> = READY) {
  await ctx.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../core/ui/toast');
  const { WebformSection } = await import('./WebformSection');
  render(
    <ToastProvider>
      <WebformSection />
    </ToastProvider>,
  );
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const textbox = (name: string | RegExp) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const kind = (label: string) => screen.getByRole('checkbox', { name: label }) as HTMLInputElement;
const stored = () => ctx.page.settings.loadSettings();

it('shows only the hosting hint without hosting', async () => {
  await show({ ...READY, sftpHost: '' });
  expect(await screen.findByText(NOT_READY)).toBeTruthy();
  expect(screen.queryAllByRole('button')).toEqual([]);
  expect(screen.queryByText('1. The booking form')).toBeNull();
});

it('asks for both clients folder fields when the Snapshot folder is the site root, then shows the form', async () => {
  await show({ ...READY, snapshotBaseUrl: 'https://mysite.com' });
  expect(await screen.findByText(/there's no folder beside them for client pages/)).toBeTruthy();
  expect(screen.queryByText('1. The booking form')).toBeNull();
  fireEvent.change(textbox(/Clients folder on your host/), { target: { value: 'public_html/clients' } });
  fireEvent.change(textbox(/Its web address/), { target: { value: 'https://mysite.com/clients' } });
  fireEvent.click(button('Save'));
  expect(await screen.findByText('1. The booking form')).toBeTruthy();
  expect(await stored()).toMatchObject({ studioBasePath: 'public_html/clients', studioBaseUrl: 'https://mysite.com/clients' });
});

describe('the booking form', () => {
  it('publishes with the unsaved heading, then offers the link and the embed code', async () => {
    await show();
    await screen.findByText('1. The booking form');
    expect(screen.queryByText('Open it')).toBeNull();
    expect(textbox('Heading').placeholder).toBe('Book a shoot');
    fireEvent.change(textbox('Heading'), { target: { value: 'Book a night out' } });
    fireEvent.click(button('Publish the form'));

    expect(await screen.findByText('Form published.')).toBeTruthy();
    // The page goes up after its script.
    expect(published.map((files) => files.map((f) => f.path))).toEqual([['inquire/embed.js', 'inquire/index.html']]);
    expect(published[0]![1]!.text).toContain('<h1>Book a night out</h1>');
    const s = await stored();
    expect(s.inquiryTitle).toBe('Book a night out');
    expect(s.inquiryPublished).not.toBe('');

    expect(await screen.findByRole('button', { name: 'Update the form' })).toBeTruthy();
    expect(screen.getByText('Open it')).toBeTruthy();
    expect(textbox(/^Link to it/).value).toBe(FORM_URL);
    expect(textbox('Embed code').value).toBe(`<div id="vl-inquiry"></div>\n<script src="${FORM_URL}embed.js" async></script>`);
    expect(textbox('Embed code').readOnly).toBe(true);
  });

  it('shows the default kinds checked, and the first change saves the whole list', async () => {
    await show();
    await screen.findByText('1. The booking form');
    const checked = (label: string) => kind(label).checked;
    expect(['Events', 'Nightlife', 'Brands and products'].map(checked)).toEqual([true, true, true]);
    expect(['Food and drink', 'Boudoir (partner businesses)'].map(checked)).toEqual([false, false]);

    fireEvent.click(kind('Nightlife'));
    fireEvent.click(kind('Food and drink'));
    fireEvent.click(button('Save'));
    await screen.findByText('Saved.');
    expect((await stored()).inquiryKinds).toEqual(['events', 'concerts', 'portraits', 'fashion', 'cosplay', 'brands', 'food']);
  });
});

describe('the webhook', () => {
  it.each([
    { name: 'first set-up', token: '', label: 'Set up the webhook', done: 'Webhook ready. Copy the URL into your form.' },
    { name: 'a token already there', token: 'a'.repeat(36), label: 'Re-upload the webhook', done: 'Webhook refreshed.' },
  ])('$name: "$label" publishes w.php with the logger it requires and says so', async ({ token, label, done }) => {
    await show({ ...READY, webhookToken: token });
    await screen.findByText('2. Your existing Elementor forms');
    expect(screen.queryByRole('textbox', { name: 'Webhook URL' }) === null).toBe(!token);
    fireEvent.click(button(label));
    expect(await screen.findByText(done)).toBeTruthy();
    expect(published.map((files) => files.map((f) => f.path))).toEqual([['_studio/logger.php', '_studio/w.php']]);
    const saved = (await stored()).webhookToken;
    expect(saved).toMatch(/^[0-9a-f]{36}$/);
    if (token) expect(saved).toBe(token);
    await waitFor(() => expect(textbox('Webhook URL').value).toBe(`https://mysite.com/clients/_studio/w.php?t=${saved}`));
    expect(button('Re-upload the webhook')).toBeTruthy();
  });

  it('offers no address and leaves the step open when the host refuses the upload', async () => {
    await show();
    await screen.findByText('2. Your existing Elementor forms');
    refuses = 'Disk quota exceeded';
    fireEvent.click(button('Set up the webhook'));
    expect(await screen.findByText('Disk quota exceeded')).toBeTruthy();
    expect(screen.queryByRole('textbox', { name: 'Webhook URL' })).toBeNull();
    expect(button('Set up the webhook')).toBeTruthy();
    // The set-up step counts the webhook done by its saved token.
    expect((await stored()).webhookToken).toBe('');
  });
});

describe('a copy field', () => {
  it('selects its text on focus and copies it, reading "Copied" for 1.6 s', async () => {
    const { CopyField } = await import('./WebformSection');
    const writeText = vi.fn(async (_text: string) => {});
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    render(<CopyField label="Link to it" value={FORM_URL} />);
    const field = textbox('Link to it');
    fireEvent.focus(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, FORM_URL.length]);

    await act(async () => fireEvent.click(button('Copy Link to it')));
    expect(writeText).toHaveBeenCalledWith(FORM_URL);
    expect(button('Copy Link to it').textContent).toBe('Copied');
    act(() => vi.advanceTimersByTime(1_599));
    expect(button('Copy Link to it').textContent).toBe('Copied');
    act(() => vi.advanceTimersByTime(1));
    expect(button('Copy Link to it').textContent).toBe('Copy');
  });
});
