import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';

type Args = Record<string, unknown>;
let calls: [string, Args][] = [];
// What the next sftp_test answers, in order: a text, or an Error whose message it fails with.
let loginAnswers: (string | Error)[] = [];

const answer = (name: string, result: (a: Args) => unknown) => (a: Args) => {
  calls.push([name, a]);
  return result(a);
};

const ctx = usePage({
  commands: {
    sftp_test: answer('sftp_test', () => {
      const next = loginAnswers.shift() ?? 'Connected. The folder is there.';
      if (next instanceof Error) throw next.message;
      return next;
    }),
    sftp_publish: answer('sftp_publish', (a) => (a.files as unknown[]).length),
  },
});

beforeEach(() => {
  calls = [];
  loginAnswers = [];
});
afterEach(cleanup);

const CHANGED_KEY = 'SHA256:q1w2e3R4t5y6U7i8o9p0+/AbCdEfGhIjKlMnOpQrStU';
const IDENTITY_CHANGED = `The hosting server's identity has changed since the last connection (its key is now ${CHANGED_KEY}). If your host moved your site to a new server, accept the new key in Settings → Hosting; otherwise someone may be intercepting the connection.`;

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { HostingSection } = await import('./HostingSection');
  render(
    <ToastProvider>
      <HostingSection />
    </ToastProvider>,
  );
  await screen.findByRole('combobox', { name: 'Your web host' });
}

const select = (name: string) => screen.getByRole('combobox', { name }) as HTMLSelectElement;
const port = () => screen.getByRole('spinbutton', { name: 'Port' }) as HTMLInputElement;
const folder = () => screen.getByRole('textbox', { name: /^Folder for your Snapshot pages/ }) as HTMLInputElement;
const address = () => screen.getByRole('textbox', { name: /^Public URL of that folder/ }) as HTMLInputElement;
const pick = (name: string, value: string) => fireEvent.change(select(name), { target: { value } });
const type = (field: HTMLInputElement, value: string) => fireEvent.change(field, { target: { value } });
const click = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const warning = () => screen.queryByText('Plain FTP sends your password unencrypted. Use it only if your host offers nothing else.');
const named = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);

const READY = {
  hostProvider: 'hostinger',
  sftpHost: 'ssh.example.net',
  sftpUsername: 'u123',
  sftpBasePath: 'domains/mysite.com/public_html/photo-review',
  snapshotBaseUrl: 'https://mysite.com/photo-review/',
};

it.each([
  { name: 'SFTP to plain FTP', steps: [['Connection', 'ftp']], port: '21', protocol: 'ftp' },
  { name: 'SiteGround', steps: [['Your web host', 'siteground']], port: '21', protocol: 'ftps' },
  { name: 'SiteGround, then SFTP', steps: [['Your web host', 'siteground'], ['Connection', 'sftp']], port: '22', protocol: 'sftp' },
  { name: 'Hostinger via FTPS back to SFTP', steps: [['Connection', 'ftps'], ['Connection', 'sftp']], port: '65002', protocol: 'sftp' },
  { name: 'Namecheap', steps: [['Your web host', 'namecheap']], port: '21098', protocol: 'sftp' },
])('$name gives port $port', async ({ steps, port: expected, protocol }) => {
  await show();
  for (const [field, value] of steps) pick(field!, value!);
  expect(port().value).toBe(expected);
  expect(select('Connection').value).toBe(protocol);
  expect(!!warning()).toBe(protocol === 'ftp');
});

it.each([
  { name: 'empty under SFTP', protocol: 'sftp', typed: '', stored: 22 },
  { name: 'zero under SFTP', protocol: 'sftp', typed: '0', stored: 22 },
  { name: 'empty under FTP', protocol: 'ftp', typed: '', stored: 21 },
  { name: 'zero under FTPS', protocol: 'ftps', typed: '0', stored: 21 },
  { name: 'a real port', protocol: 'sftp', typed: '2222', stored: 2222 },
])('a port typed $name is stored as $stored', async ({ protocol, typed, stored }) => {
  await ctx.page.settings.saveSettings({ hostProtocol: protocol });
  await show();
  type(port(), typed);
  fireEvent.blur(port());
  expect(port().value).toBe(String(stored));
  // The page's Save, after the password's own.
  fireEvent.click(screen.getAllByRole('button', { name: 'Save' }).at(-1)!);
  await screen.findByText('Saved.');
  expect((await ctx.page.settings.loadSettings()).sftpPort).toBe(stored);
});

it('the folder follows the public address while it is still the guide’s, and never once edited', async () => {
  await ctx.page.settings.saveSettings({ hostProvider: '', sftpBasePath: 'old/place' });
  await show();
  pick('Your web host', 'hostinger');
  expect(folder().value).toBe('domains/yourdomain.com/public_html/photo-review');
  expect(screen.getByText(/^hPanel → Websites → Manage/)).toBeTruthy();

  for (const typed of ['h', 'https://www.mys', 'https://www.mysite.com/photo-review']) type(address(), typed);
  expect(folder().value).toBe('domains/mysite.com/public_html/photo-review');

  type(folder(), 'domains/mysite.com/public_html/snaps');
  type(address(), 'https://othersite.com/snaps');
  expect(folder().value).toBe('domains/mysite.com/public_html/snaps');

  // No host chosen: the choice alone is forgotten, the connection stays.
  pick('Your web host', '');
  expect(folder().value).toBe('domains/mysite.com/public_html/snaps');
  expect(port().value).toBe('65002');
  expect(screen.queryByText(/^hPanel/)).toBeNull();
});

it('publishing a test page without a public address fails and publishes nothing', async () => {
  await ctx.page.settings.saveSettings({ ...READY, snapshotBaseUrl: '' });
  await show();
  click('Publish a test page');
  expect((await screen.findByRole('alert')).textContent).toBe('Fill in the host, username, folder and public URL first.');
  expect(named('sftp_publish')).toEqual([]);
  expect((await ctx.page.settings.loadSettings()).setupDone).toEqual({});
});

it('publishes the one test page, saving the page first, and ticks the step off', async () => {
  await ctx.page.settings.saveSettings({ ...READY, sftpUsername: '' });
  await show();
  type(screen.getByRole('textbox', { name: 'Username' }) as HTMLInputElement, 'u123');
  click('Publish a test page');
  expect(await screen.findByText('Published. Open https://mysite.com/photo-review/_vistrel-test/ to check it loads.')).toBeTruthy();

  const [sent] = named('sftp_publish');
  expect(sent?.config).toEqual({
    host: 'ssh.example.net',
    port: 65002,
    username: 'u123',
    basePath: 'domains/mysite.com/public_html/photo-review',
    protocol: 'sftp',
  });
  const files = sent?.files as { path: string; base64: string }[];
  expect(files.map((f) => f.path)).toEqual(['_vistrel-test/index.html']);
  const html = Buffer.from(files[0]!.base64, 'base64').toString('utf8');
  expect(html).toMatch(/<meta name="robots" content="noindex">/);
  expect(html).toMatch(/<title>VISTREL test<\/title>/);
  expect(html).toMatch(/<p style="font-family: sans-serif">VISTREL can publish here\.<\/p>/);
  expect((await ctx.page.settings.loadSettings()).setupDone).toEqual({ hosting: true });
});

it('after a changed server key, "Accept the new key" tests again trusting that key', async () => {
  await ctx.page.settings.saveSettings(READY);
  loginAnswers = [new Error(IDENTITY_CHANGED), 'Connected. The folder is there.'];
  await show();
  click('Test login');
  expect((await screen.findByRole('alert')).textContent).toBe(IDENTITY_CHANGED);
  expect(screen.getByText(CHANGED_KEY)).toBeTruthy();

  click('Accept the new key');
  expect(await screen.findByText('Connected. The folder is there.')).toBeTruthy();
  const [first, second] = named('sftp_test');
  expect(first?.config).not.toHaveProperty('trustKey');
  expect(second?.config).toEqual({ ...(first?.config as object), trustKey: CHANGED_KEY });
  await waitFor(() => expect(screen.queryByRole('button', { name: 'Accept the new key' })).toBeNull());
});

it('any other login failure offers no key to accept', async () => {
  await ctx.page.settings.saveSettings(READY);
  loginAnswers = [new Error('Login failed: Authentication failed')];
  await show();
  click('Test login');
  expect((await screen.findByRole('alert')).textContent).toBe('Login failed: Authentication failed');
  expect(screen.queryByRole('button', { name: 'Accept the new key' })).toBeNull();
});
