// The domain health check against real DNS: NSD serving tests/fixtures/dns behind the
// DNS-over-HTTPS JSON resolver of tests/peers/doh.py. scripts/test starts both (tests/peers/dns.sh)
// and names them in VISTREL_DOH (the resolver's host:port) and VISTREL_DOH_DIR (its folder, with
// the log of the names asked).

import { createPublicKey } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import type { DomainHealth } from './domainHealth';

const resolver = vi.hoisted(() => ({ base: '' }));
vi.mock('../core/settings/config', async (original) => ({
  ...(await original<object>()),
  get DOH_BASE() {
    return resolver.base;
  },
}));

const PEER = process.env.VISTREL_DOH;
const PEER_DIR = process.env.VISTREL_DOH_DIR ?? '';

usePage();

const health = () => import('./domainHealth');

// ---- what the resolver was asked ----

const logFile = () => join(PEER_DIR, 'doh-requests.log');

// The names asked (type TXT each) while `call` ran; the resolver logs a request before answering it.
async function asked<T>(call: () => Promise<T>): Promise<{ outcome: PromiseSettledResult<T>; names: string[] }> {
  const mark = statSync(logFile()).size;
  const [outcome] = await Promise.allSettled([call()]);
  const lines = readFileSync(logFile()).subarray(mark).toString('utf8').split('\n').filter(Boolean);
  const names = lines.map((l) => {
    const { name, type } = JSON.parse(l) as { name: string; type: string };
    expect(type).toBe('TXT');
    return name;
  });
  return { outcome: outcome!, names };
}

const HOSTINGER = '_spf.mail.hostinger.com';
const STUDIO_SPF = 'v=spf1 include:_spf.mail.hostinger.com ip4:192.0.2.10 ~all';
const STUDIO_DMARC = 'v=DMARC1; p=quarantine; rua=mailto:dmarc@studio.example.com';
const OK = { ok: true, fix: null };
const NO_DKIM = (name: string) =>
  `No DKIM key found at ${name}. Turn on DKIM in your email provider's dashboard; it will show the record to add.`;

// The modulus length of the RSA key a DKIM record's p= holds; 0 when it holds none.
function dkimKeyBits(record: string | null): number {
  const p = /(?:^|;)\s*p=([^;]*)/.exec(record ?? '')?.[1] ?? '';
  try {
    return createPublicKey({ key: Buffer.from(p, 'base64'), format: 'der', type: 'spki' }).asymmetricKeyDetails?.modulusLength ?? 0;
  } catch {
    return 0;
  }
}

describe.skipIf(!PEER)('against real DNS (tests/peers/dns.sh; skipped without VISTREL_DOH, which scripts/test sets)', () => {
  const useResolver = () => (resolver.base = `http://${PEER}`);

  it.each<{
    name: string;
    fromEmail: string;
    dkimSelector: string;
    spfInclude: string;
    want: Partial<DomainHealth> & Record<string, unknown>;
    names: string[];
  }>([
    {
      name: 'all in order: the SPF split into two strings is one text, the DKIM key is found behind its CNAME',
      fromEmail: 'owner@studio.example.com',
      dkimSelector: 's1',
      spfInclude: HOSTINGER,
      want: {
        domain: 'studio.example.com',
        spf: { ...OK, record: STUDIO_SPF },
        dmarc: { ...OK, record: STUDIO_DMARC },
        dkim: { ...OK, record: expect.stringMatching(/^v=DKIM1; k=rsa; p=MII[A-Za-z0-9+/=]+$/) },
      },
      names: ['studio.example.com', '_dmarc.studio.example.com', 's1._domainkey.studio.example.com'],
    },
    {
      name: 'an address in capitals checks the lower-cased domain',
      fromEmail: 'Owner@Studio.EXAMPLE.com',
      dkimSelector: 's1',
      spfInclude: HOSTINGER,
      want: { domain: 'studio.example.com', spf: { ...OK, record: STUDIO_SPF }, dkim: expect.objectContaining(OK) },
      names: ['studio.example.com', '_dmarc.studio.example.com', 's1._domainkey.studio.example.com'],
    },
    {
      name: "an SPF record without the provider's include, no DMARC record, no DKIM key",
      fromEmail: 'owner@plain.example.com',
      dkimSelector: 's1',
      spfInclude: HOSTINGER,
      want: {
        spf: {
          ok: false,
          record: 'v=spf1 include:_spf.google.com ~all',
          fix: 'Add "include:_spf.mail.hostinger.com" to your existing SPF record on plain.example.com.',
        },
        dmarc: {
          ok: false,
          record: null,
          fix: 'Add a TXT record on _dmarc.plain.example.com: v=DMARC1; p=none; rua=mailto:owner@plain.example.com',
        },
        dkim: { ok: false, record: null, fix: NO_DKIM('s1._domainkey.plain.example.com') },
      },
      names: ['plain.example.com', '_dmarc.plain.example.com', 's1._domainkey.plain.example.com'],
    },
    {
      name: 'without a selector DKIM is not ok and not looked up',
      fromEmail: 'owner@studio.example.com',
      dkimSelector: ' ',
      spfInclude: HOSTINGER,
      want: {
        spf: { ...OK, record: STUDIO_SPF },
        dkim: {
          ok: false,
          record: null,
          fix: "Enter your DKIM selector (your email provider's DNS or DKIM page shows it) to check DKIM.",
        },
      },
      names: ['studio.example.com', '_dmarc.studio.example.com'],
    },
    {
      name: 'a name without TXT records and a name that does not exist are both "none"; the SPF fix names the include',
      fromEmail: 'owner@bare.example.com',
      dkimSelector: '',
      spfInclude: HOSTINGER,
      want: {
        spf: { ok: false, record: null, fix: 'Add a TXT record on bare.example.com: v=spf1 include:_spf.mail.hostinger.com ~all' },
        dmarc: expect.objectContaining({ ok: false, record: null }),
      },
      names: ['bare.example.com', '_dmarc.bare.example.com'],
    },
    {
      name: 'no SPF record and no provider include',
      fromEmail: 'owner@bare.example.com',
      dkimSelector: '',
      spfInclude: '',
      want: { spf: { ok: false, record: null, fix: 'Add a TXT record on bare.example.com: v=spf1 ~all' } },
      names: ['bare.example.com', '_dmarc.bare.example.com'],
    },
    {
      name: 'escapes in a TXT record are decoded: \\" \\\\ and UTF-8 bytes as \\DDD',
      fromEmail: 'owner@quoted.example.com',
      dkimSelector: '',
      spfInclude: HOSTINGER,
      want: {
        spf: { ...OK, record: 'v=spf1 include:_spf.mail.hostinger.com ~all' },
        dmarc: { ...OK, record: 'v=DMARC1; p=none; ruf=mailto:"café\\ops"@quoted.example.com' },
      },
      names: ['quoted.example.com', '_dmarc.quoted.example.com'],
    },
  ])('$name', async ({ fromEmail, dkimSelector, spfInclude, want, names }) => {
    useResolver();
    const { checkDomainHealth } = await health();
    const { outcome, names: sent } = await asked(() => checkDomainHealth({ fromEmail, dkimSelector, spfInclude }));
    expect(outcome.status === 'fulfilled' ? outcome.value : outcome.reason).toMatchObject(want);
    expect(sent).toEqual(names);
  });

  it('reads a 2048-bit DKIM key stored in three strings whole, skipping the CNAME entry', async () => {
    useResolver();
    const { lookupTxt } = await health();
    const texts = await lookupTxt('s1._domainkey.studio.example.com');
    expect(texts).toHaveLength(1);
    expect(dkimKeyBits(texts[0]!)).toBe(2048);
  });

  it.each([
    ['the server failed (SERVFAIL)', 'owner@broken.example.org', 'DNS lookup failed (2)', ['broken.example.org']],
    ['the server refused the name (REFUSED)', 'owner@elsewhere.invalid', 'DNS lookup failed (5)', ['elsewhere.invalid']],
  ])('a DNS status other than an answer fails the check: %s', async (_, fromEmail, text, names) => {
    useResolver();
    const { checkDomainHealth } = await health();
    const { outcome, names: sent } = await asked(() => checkDomainHealth({ fromEmail, dkimSelector: 's1', spfInclude: HOSTINGER }));
    expect(outcome).toMatchObject({ status: 'rejected', reason: new Error(text) });
    // The check ends at the failed look-up.
    expect(sent).toEqual(names);
  });

  it('an HTTP failure fails the look-up with the HTTP status', async () => {
    resolver.base = `http://${PEER}/nowhere`;
    const { lookupTxt } = await health();
    await expect(lookupTxt('studio.example.com')).rejects.toThrow(/^DNS lookup failed \(404\)$/);
  });
});

describe('the sending address', () => {
  it.each(['', 'owner.example.com', 'owner@', ' @ '])('%j has no domain: no look-up', async (fromEmail) => {
    // Nothing listens there: a look-up would fail with another text.
    resolver.base = 'http://127.0.0.1:9';
    const { checkDomainHealth } = await health();
    await expect(checkDomainHealth({ fromEmail })).rejects.toThrow(/^Enter your sending email address first\.$/);
  });
});
