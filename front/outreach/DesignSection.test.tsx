import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';

// The core's sender: what went out.
let mails: { to: string; html: string | null; text: string }[] = [];
const ctx = usePage({
  commands: {
    smtp_send: (args) => {
      mails.push((args as { email: (typeof mails)[number] }).email);
      return '250 2.0.0 Ok';
    },
  },
});
beforeEach(() => {
  mails = [];
});
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { DesignSection } = await import('./DesignSection');
  render(
    <ToastProvider>
      <DesignSection />
    </ToastProvider>,
  );
  await screen.findByText('Preview');
}

const button = (name: string) => screen.getByRole('button', { name });
const frame = () => screen.getByTitle('Email preview') as HTMLIFrameElement;
const DARK_RULE = /@media\s*\(\s*prefers-color-scheme\s*:\s*dark\s*\)/;

it('previews the unsaved signature in a frame that may run nothing, light or forced dark', async () => {
  await ctx.page.settings.saveSettings({ emailStyle: 'branded', brandColor: '#0a7d5a', fromName: 'Sam Reed' });
  await show();
  // No HTML signature yet: the toggle starts on plain text.
  const signature = within(screen.getByRole('group', { name: 'Signature' }));
  expect(signature.getByRole('button', { name: 'Plain text' }).getAttribute('aria-pressed')).toBe('true');
  fireEvent.click(signature.getByRole('button', { name: 'HTML' }));
  fireEvent.change(screen.getByRole('textbox', { name: 'HTML signature' }), {
    target: { value: '<p><b>Sam Reed</b> · Harbor Light</p><script>alert(1)</script>' },
  });

  expect(frame().getAttribute('sandbox')).toBe('');
  const light = frame().getAttribute('srcdoc')!;
  expect(light).toContain('<b>Sam Reed</b> · Harbor Light');
  expect(light).not.toContain('<script>');
  expect(light).toContain('color:#0a7d5a');
  expect(light).toContain('https://yourdomain.com/photo-review/sample/');
  // Light whatever the window's own scheme: the dark rules are there but never apply.
  expect(light).not.toMatch(DARK_RULE);
  expect(light).toMatch(/@media not all\s*\{[^}]*\.em-bg\{background:#1c1c1e!important\}/);

  fireEvent.click(button('Dark'));
  const dark = frame().getAttribute('srcdoc')!;
  expect(dark).not.toMatch(DARK_RULE);
  expect(dark).toMatch(/@media all\s*\{[^}]*\.em-bg\{background:#1c1c1e!important\}/);
  // The small-screen rule is left as it was.
  expect(dark).toContain('@media only screen and (max-width:620px){');
  expect(screen.getByText('This sends as HTML with a plain-text copy.')).toBeTruthy();

  // Nothing of this was saved.
  expect((await ctx.page.settings.loadSettings()).signatureHtml).toBe('');
  expect(button('Save').hasAttribute('disabled')).toBe(false);
});

it('a plain composition shows the text alone, without an HTML view to switch to', async () => {
  await ctx.page.settings.saveSettings({ emailStyle: 'personal', signature: 'Sam\nharborlight.photo', postalAddress: '12 Pier St' });
  await show();
  expect(screen.queryByTitle('Email preview')).toBeNull();
  expect(screen.queryByRole('group', { name: 'Format' })).toBeNull();
  expect(screen.queryByRole('button', { name: 'Dark' })).toBeNull();
  expect(screen.getByText('This sends as plain text only.')).toBeTruthy();
  const text = document.querySelector('pre')!.textContent!;
  expect(text).toContain('Would it be worth a quick chat next week?\n\nSam\nharborlight.photo\n\n—\nYour name · 12 Pier St');

  // An HTML signature stored starts the toggle on HTML, and makes the message HTML.
  cleanup();
  await ctx.page.settings.saveSettings({ signatureHtml: '<p>Sam</p>' });
  await show();
  expect(screen.getByRole('group', { name: 'Signature' }).querySelector('[aria-pressed="true"]')?.textContent).toBe('HTML');
  expect(screen.getByRole('group', { name: 'Format' })).toBeTruthy();
  fireEvent.click(within(screen.getByRole('group', { name: 'Format' })).getByRole('button', { name: 'Plain text' }));
  expect(screen.queryByTitle('Email preview')).toBeNull();
  expect(document.querySelector('pre')!.textContent).toContain('Sam\n\n—');
});

it('sends the sample only with a sending address, saving the page first', async () => {
  await show();
  expect(button('Send the sample to myself').hasAttribute('disabled')).toBe(true);
  expect(screen.getByText('Set your sending email in the Sending step first.')).toBeTruthy();

  cleanup();
  await ctx.page.settings.saveSettings({ fromEmail: 'sam@harborlight.photo', smtpHost: 'smtp.example', smtpUsername: 'sam' });
  await show();
  fireEvent.change(screen.getByRole('textbox', { name: 'Plain text signature' }), { target: { value: 'Sam Reed' } });
  fireEvent.click(button('Send the sample to myself'));
  expect(button('Sending…').hasAttribute('disabled')).toBe(true);
  await waitFor(() =>
    expect(screen.getByRole('status').textContent).toBe('Sample sent to sam@harborlight.photo. Check it in your inbox.'),
  );
  expect(mails.map((m) => [m.to, m.text.includes('\n\nSam Reed\n\n—')])).toEqual([['sam@harborlight.photo', true]]);
  expect((await ctx.page.settings.loadSettings()).signature).toBe('Sam Reed');
});

it('measures a branded logo, then draws the preview again with it', async () => {
  localStorage.clear();
  // A logo of 400 × 100 that loads at once.
  class LoadedImage {
    naturalWidth = 400;
    naturalHeight = 100;
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    set src(_url: string) {
      setTimeout(() => this.onload?.(), 0);
    }
  }
  vi.stubGlobal('Image', LoadedImage);
  try {
    await ctx.page.settings.saveSettings({ emailStyle: 'branded', logoUrl: 'https://sam.photo/logo.png' });
    await show();
    await waitFor(() => expect(frame().getAttribute('srcdoc')).toContain('<img src="https://sam.photo/logo.png"'));
    expect(frame().getAttribute('srcdoc')).toContain('width="160" height="40"');
  } finally {
    vi.unstubAllGlobals();
  }
});
