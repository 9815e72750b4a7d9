import { describe, expect, it, vi } from 'vitest';
import {
  CLOUDFLARE_TOKEN,
  type CloudflareReply,
  cloudflareFailure,
  envelope,
  useCloudflareStub,
} from '../../tests/js/cloudflareStub';
import { usePage } from '../../tests/js/page';

vi.mock('../core/settings/config', async (original) =>
  (await import('../../tests/js/cloudflareStub')).onCloudflareStub(await original<object>()),
);

const current = usePage();
const stub = useCloudflareStub();

const NO_TOKEN = 'Add a Cloudflare API token first.';
const noZone = (host: string) =>
  `Couldn't find a Cloudflare zone for ${host}. Paste the Zone ID from the domain's Overview page.`;

type Token = string | null | 'unreadable';

// The module on this test's page, with the token saved as given ("unreadable": the keyring fails).
async function cloudflare({ token = CLOUDFLARE_TOKEN as Token, zoneId = '' } = {}) {
  const { transport, settings } = current.page;
  if (token === 'unreadable') {
    const invoke = transport.invoke.bind(transport);
    transport.invoke = (name, args) =>
      name === 'secret_get' ? Promise.reject('The keyring is locked.') : invoke(name, args);
  } else if (token !== null) {
    await transport.invoke('secret_set', { key: 'cloudflare_api_token', value: token });
  }
  if (zoneId) await settings.saveSettings({ cloudflareZoneId: zoneId });
  return import('./cloudflare');
}

const requests = () => stub.cloudflare.requests.map((r) => `${r.method} ${r.path}`);
const savedZone = async () => (await current.page.settings.reloadSettings()).cloudflareZoneId;

describe('cloudflareRequest', () => {
  it('sends the trimmed token and JSON, and answers the result', async () => {
    const { cloudflareRequest } = await cloudflare({ token: ` ${CLOUDFLARE_TOKEN}\n` });
    stub.cloudflare.addZone('example.com', 'z1');
    expect(await cloudflareRequest('/zones/z1/purge_cache', 'POST', { prefixes: ['example.com/a/'] })).toEqual({
      id: 'z1',
    });
    expect(stub.cloudflare.requests).toEqual([
      {
        method: 'POST',
        path: '/zones/z1/purge_cache',
        authorization: `Bearer ${CLOUDFLARE_TOKEN}`,
        contentType: 'application/json',
        body: { prefixes: ['example.com/a/'] },
      },
    ]);
  });

  it.each<{ name: string; token?: Token; reply?: CloudflareReply; error: string }>([
    { name: 'no token', token: null, error: NO_TOKEN },
    { name: 'a blank token', token: '  ', error: NO_TOKEN },
    { name: "a keyring that can't be read", token: 'unreadable', error: NO_TOKEN },
    { name: 'a token Cloudflare refuses', token: 'wrong', error: 'Authentication error' },
    {
      name: 'success false with status 200',
      reply: { json: cloudflareFailure(1003, 'Invalid or missing zone id.') },
      error: 'Invalid or missing zone id.',
    },
    {
      name: 'success false without errors',
      reply: { json: { success: false, errors: [] } },
      error: 'Cloudflare error 200',
    },
    {
      name: 'errors without a message',
      reply: { status: 429, json: { success: false, errors: [{ code: 971 }] } },
      error: 'Cloudflare error 429',
    },
    { name: "a proxy's page", reply: { status: 502, raw: '<html>Bad gateway</html>' }, error: 'Cloudflare error 502' },
    {
      name: 'status 200 that is not an answer',
      reply: { raw: '<html>Sign in to the Wi-Fi</html>' },
      error: 'Cloudflare error 200',
    },
    { name: 'a JSON list', reply: { json: [envelope({})] }, error: 'Cloudflare error 200' },
    {
      name: 'an error status with success true',
      reply: { status: 500, json: envelope({}) },
      error: 'Cloudflare error 500',
    },
  ])('fails on $name', async ({ token, reply, error }) => {
    const { cloudflareRequest } = await cloudflare(token === undefined ? {} : { token });
    if (reply) stub.cloudflare.reply(reply);
    await expect(cloudflareRequest('/user/tokens/verify')).rejects.toThrow(error);
    // Without a token nothing is sent.
    expect(stub.cloudflare.requests.length).toBe(error === NO_TOKEN ? 0 : 1);
  });
});

describe('purgeCloudflare', () => {
  it.each<{ name: string; token: Token; addresses: string[] }>([
    { name: 'no token', token: null, addresses: ['https://example.com/a/'] },
    { name: "a keyring that can't be read", token: 'unreadable', addresses: ['https://example.com/a/'] },
    { name: 'an empty list', token: CLOUDFLARE_TOKEN, addresses: [] },
  ])('purges nothing and asks nothing with $name', async ({ token, addresses }) => {
    const { purgeCloudflare } = await cloudflare({ token });
    expect(await purgeCloudflare(addresses)).toBe(0);
    expect(stub.cloudflare.requests).toEqual([]);
  });

  it('sends 250 prefixes of one host as 100, 100 and 50, in order', async () => {
    const { purgeCloudflare } = await cloudflare({ zoneId: 'z1' });
    stub.cloudflare.addZone('example.com', 'z1');
    const addresses = Array.from({ length: 250 }, (_, i) => `https://example.com/clients/p${i}/`);
    expect(await purgeCloudflare(addresses)).toBe(250);
    const purges = stub.cloudflare.purges();
    expect(purges.map((p) => p.prefixes.length)).toEqual([100, 100, 50]);
    expect(purges.flatMap((p) => p.prefixes)).toEqual(addresses.map((a) => a.replace('https://', '')));
  });

  it('purges folders by host and path, once each, in first-seen order, skipping what is no web address', async () => {
    const { purgeCloudflare } = await cloudflare();
    stub.cloudflare.addZone('example.com', 'z1');
    const purged = await purgeCloudflare([
      'https://Example.com:8443/clients/a/index.html',
      'https://example.com/clients/a/',
      'not an address',
      'mailto:studio@example.com',
      'https://example.com/clients/b/page.html?v=2#top',
      'https://example.com/index.html',
      'https://example.com/clients/index.html.bak',
      'https://www.example.com/clients/c/index.html',
    ]);
    expect(stub.cloudflare.purges()).toEqual([
      {
        zone: 'z1',
        prefixes: [
          'example.com/clients/a/',
          'example.com/clients/b/page.html',
          'example.com/',
          'example.com/clients/index.html.bak',
        ],
      },
      // The zone found for the first host is saved and serves the next host without a look-up.
      { zone: 'z1', prefixes: ['www.example.com/clients/c/'] },
    ]);
    expect(purged).toBe(5);
    expect(requests().filter((r) => r.startsWith('GET'))).toEqual(['GET /zones?name=example.com']);
  });

  it('looks a zone up once, saves it and uses it for later purges of other hosts', async () => {
    const { purgeCloudflare } = await cloudflare();
    stub.cloudflare.addZone('example.com', 'z1');
    expect(await purgeCloudflare(['https://photos.example.com/clients/a/'])).toBe(1);
    expect(await savedZone()).toBe('z1');
    stub.cloudflare.requests.length = 0;
    expect(await purgeCloudflare(['https://other-studio.net/clients/b/'])).toBe(1);
    expect(requests()).toEqual(['POST /zones/z1/purge_cache']);
  });

  it('ends with the error of the first failing request', async () => {
    const { purgeCloudflare } = await cloudflare({ zoneId: 'z1' });
    stub.cloudflare.addZone('example.com', 'z1');
    stub.cloudflare.reply({ json: envelope({ id: 'z1' }) }, { json: cloudflareFailure(1015, 'Rate limited.') });
    const addresses = Array.from({ length: 250 }, (_, i) => `https://example.com/p${i}/`);
    await expect(purgeCloudflare(addresses)).rejects.toThrow('Rate limited.');
    expect(stub.cloudflare.requests.length).toBe(2);
  });
});

describe('cloudflareZone', () => {
  it.each([
    {
      name: 'stops at the longest name with a zone',
      zones: { 'example.co.uk': 'zuk', 'co.uk': 'wrong' },
      names: ['a.b.example.co.uk', 'b.example.co.uk', 'example.co.uk'],
      answer: 'zuk',
    },
    {
      name: 'takes the whole host when it is a zone',
      zones: { 'a.b.example.co.uk': 'zhost', 'example.co.uk': 'wrong' },
      names: ['a.b.example.co.uk'],
      answer: 'zhost',
    },
    {
      name: 'tries down to the last two labels, never one',
      zones: { uk: 'wrong' },
      names: ['a.b.example.co.uk', 'b.example.co.uk', 'example.co.uk', 'co.uk'],
      answer: null,
    },
  ])('searches from the longest name down: $name', async ({ zones, names, answer }) => {
    const { cloudflareZone } = await cloudflare();
    for (const [name, id] of Object.entries(zones)) stub.cloudflare.addZone(name, id);
    const found = cloudflareZone('a.b.example.co.uk');
    if (answer) expect(await found).toBe(answer);
    else await expect(found).rejects.toThrow(noZone('a.b.example.co.uk'));
    expect(requests()).toEqual(names.map((n) => `GET /zones?name=${n}`));
    expect(await savedZone()).toBe(answer ?? '');
  });

  it('answers a saved Zone ID, trimmed, without asking', async () => {
    const { cloudflareZone } = await cloudflare({ zoneId: '  z-saved \n' });
    expect(await cloudflareZone('example.com')).toBe('z-saved');
    expect(stub.cloudflare.requests).toEqual([]);
  });

  it('skips an answer whose first zone has no id', async () => {
    const { cloudflareZone } = await cloudflare();
    stub.cloudflare.addZone('example.com', 'z1');
    stub.cloudflare.reply({ json: envelope([{ name: 'www.example.com' }]) });
    expect(await cloudflareZone('www.example.com')).toBe('z1');
    expect(requests()).toEqual(['GET /zones?name=www.example.com', 'GET /zones?name=example.com']);
  });
});

describe('testCloudflare', () => {
  const CONNECTED =
    "Connected. Updated client pages on clients.example.com will be cleared from Cloudflare's cache as they publish.";

  it('checks the token, finds the zone and purges a test folder, in that order', async () => {
    const { testCloudflare } = await cloudflare();
    stub.cloudflare.addZone('example.com', 'z1');
    expect(await testCloudflare('https://clients.example.com/c')).toBe(CONNECTED);
    expect(requests()).toEqual([
      'GET /user/tokens/verify',
      'GET /zones?name=clients.example.com',
      'GET /zones?name=example.com',
      'POST /zones/z1/purge_cache',
    ]);
    expect(stub.cloudflare.purges()).toEqual([{ zone: 'z1', prefixes: ['clients.example.com/__vistrel-purge-test/'] }]);
  });

  it.each<{ name: string; token?: Token; zone?: boolean; reply?: CloudflareReply[]; error: string; sent: number }>([
    { name: 'no token', token: null, error: NO_TOKEN, sent: 0 },
    { name: 'a bad token', token: 'revoked', error: 'Authentication error', sent: 1 },
    { name: 'no zone', zone: false, error: noZone('clients.example.com'), sent: 3 },
    {
      name: 'a token that may not purge',
      reply: [
        { json: envelope({ status: 'active' }) },
        { json: envelope([{ id: 'z1' }]) },
        { status: 403, json: cloudflareFailure(10000, 'Authentication error: purge not allowed') },
      ],
      error: 'Authentication error: purge not allowed',
      sent: 3,
    },
  ])('fails with the failing step on $name', async ({ token, zone = true, reply = [], error, sent }) => {
    const { testCloudflare } = await cloudflare(token === undefined ? {} : { token });
    if (zone) stub.cloudflare.addZone('clients.example.com', 'z1');
    stub.cloudflare.reply(...reply);
    await expect(testCloudflare('https://clients.example.com/c')).rejects.toThrow(error);
    expect(stub.cloudflare.requests.length).toBe(sent);
  });
});
