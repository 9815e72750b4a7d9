import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';

// A DNS-over-HTTPS JSON resolver on loopback answering TXT queries from `zone`, and logging them.
const resolver = vi.hoisted(() => ({ base: '' }));
vi.mock('../core/settings/config', async (original) => ({
  ...(await original<object>()),
  get DOH_BASE() {
    return resolver.base;
  },
}));

let zone: Record<string, string[]> = {};
let asked: string[] = [];
let server: Server;

beforeAll(async () => {
  server = createServer((req, res) => {
    const name = new URL(req.url ?? '/', 'http://x').searchParams.get('name') ?? '';
    asked.push(name);
    const texts = zone[name];
    const body = texts
      ? { Status: 0, Answer: texts.map((t) => ({ name, type: 16, data: JSON.stringify(t) })) }
      : { Status: 3 };
    res.writeHead(200, { 'content-type': 'application/dns-json' });
    res.end(JSON.stringify(body));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  resolver.base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((done) => server.close(() => done())));

const ctx = usePage(() => ({ reachable: [resolver.base.replace('http://', '')] }));

beforeEach(() => {
  zone = {};
  asked = [];
});
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { DomainSection } = await import('./DomainSection');
  render(
    <ToastProvider>
      <DomainSection />
    </ToastProvider>,
  );
  return (await screen.findByRole('button', { name: 'Check my domain' })) as HTMLButtonElement;
}

function findings(): string[][] {
  return screen.getAllByRole('listitem').map((li) => [
    li.querySelector('strong')?.textContent ?? '',
    within(li).getByText(/^(Pass|Missing)$/).textContent ?? '',
  ]);
}

it('asks for the sending email before it can check', async () => {
  const check = await show();
  expect(screen.getByText('Set your sending email in the Sending step first.')).toBeTruthy();
  expect(check.disabled).toBe(true);
});

it('checks with the saved address, selector and the provider SPF include, and shows each finding', async () => {
  await ctx.page.settings.saveSettings({ fromEmail: 'me@studio.example', providerId: 'google', postalAddress: '' });
  zone = {
    'studio.example': ['v=spf1 include:_spf.google.com ~all'],
    'mail._domainkey.studio.example': ['v=DKIM1; k=rsa; p=MIGf'],
  };
  const check = await show();
  // The selector typed but not saved is what the check uses.
  fireEvent.change(screen.getByRole('textbox', { name: /^DKIM selector/ }), { target: { value: 'mail' } });
  fireEvent.click(check);
  await screen.findByText('studio.example');
  expect(findings()).toEqual([
    ['SPF', 'Pass'],
    ['DKIM', 'Pass'],
    ['DMARC', 'Missing'],
  ]);
  expect(screen.getByText('v=spf1 include:_spf.google.com ~all')).toBeTruthy();
  expect(
    screen.getByText('Add a TXT record on _dmarc.studio.example: v=DMARC1; p=none; rua=mailto:me@studio.example'),
  ).toBeTruthy();
  expect(asked).toEqual(['studio.example', '_dmarc.studio.example', 'mail._domainkey.studio.example']);
  const saved = await ctx.page.settings.loadSettings();
  expect(saved.dkimSelector).toBe('mail');
  // Without a postal address the step stays open.
  expect(saved.setupDone.domain).toBeUndefined();
});

it.each([
  { address: '12 Main St, Springfield, IL', failing: false, done: true },
  { address: '   ', failing: false, done: undefined },
  { address: '12 Main St, Springfield, IL', failing: true, done: undefined },
])('ticks off the step for address "$address" with a failing resolver $failing: $done', async ({ address, failing, done }) => {
  await ctx.page.settings.saveSettings({ fromEmail: 'me@studio.example', providerId: 'custom' });
  if (failing) resolver.base = resolver.base.replace(/:(\d+)$/, ':1');
  try {
    const check = await show();
    fireEvent.change(screen.getByRole('textbox', { name: /^Business postal address/ }), { target: { value: address } });
    fireEvent.click(check);
    if (failing) await screen.findByRole('alert');
    else await screen.findByText('studio.example');
    await waitFor(() => expect(check.disabled).toBe(false));
  } finally {
    resolver.base = resolver.base.replace(/:1$/, `:${(server.address() as AddressInfo).port}`);
  }
  expect((await ctx.page.settings.loadSettings()).setupDone.domain).toBe(done);
});
