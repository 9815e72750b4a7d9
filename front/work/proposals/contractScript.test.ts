// The contract kit as the app runs it and as the published proposal page runs its embedded copy:
// the same text and fingerprint for any offer and choice, and the money module's rounding.

import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../../core/settings/settings';
import { simpleMarkdown } from '../../pages/clientSite';
import { type Choice, type Offer, amounts, contractHash, fill, fillSignedText, money, offerPrint, sha256Hex, tokens } from './contractScript';
import { depositSplit, tax } from '../shared/money';
import { proposalPageHtml } from './proposalPage';

// The page runs as a browser runs it, scripts and all. (jsdom ships no types.)
type PageWindow = Window & typeof globalThis;
const { JSDOM } = createRequire(import.meta.url)('jsdom') as {
  JSDOM: new (
    html: string,
    options: { url: string; runScripts: 'dangerously'; beforeParse?(window: PageWindow): void },
  ) => { window: PageWindow; serialize(): string };
};

const node256 = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');

describe('the kit', () => {
  it.each([
    [-507, '-$5.07'],
    [120_000, '$1,200'],
    [0, '$0'],
    [5, '$0.05'],
    [123_456_789, '$1,234,567.89'],
    [99.5, '$1'],
    [Number.NaN, '$0'],
  ])('money(%s) is %s', (cents, text) => {
    expect(money(cents)).toBe(text);
  });

  it('hashes the NIST vectors and any UTF-8 text as Node does, without crypto', () => {
    expect(sha256Hex('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    expect(sha256Hex('')).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    expect(sha256Hex('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq')).toBe(
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1',
    );
    expect(sha256Hex('a'.repeat(1_000_000))).toBe('cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0');
    // Lengths around the padding boundary, accents, emoji and a lone surrogate (TextEncoder's U+FFFD).
    for (const text of ['x'.repeat(55), 'x'.repeat(56), 'x'.repeat(64), 'Łukasz Żółć · 山 · 📷', 'broken \ud800 half', '\udc00']) {
      expect(sha256Hex(text)).toBe(node256(text));
    }
  });

  it('fills only tokens it has, and a value holding "$&" stays as it is', () => {
    expect(fill('{{a}} {{b}} {{toString}} {{a}}', { a: '$& and $1 and $$' })).toBe('$& and $1 and $$ {{b}} {{toString}} $& and $1 and $$');
  });

  it('adds up tax and the retainer exactly as the invoices do', () => {
    let seed = 7;
    const rand = () => ((seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648);
    for (let i = 0; i < 2000; i++) {
      const price = Math.floor(rand() * 10_000_000);
      const rate = [0, 5, 8.875, 7.25, 10.1, 12.345][Math.floor(rand() * 6)] ?? 0;
      const pct = [0, 25, 30, 33.3, 50, 100, 120][Math.floor(rand() * 7)] ?? 0;
      const offer: Offer = { packages: [{ id: 'p', name: 'P', description: '', priceCents: price }], addons: [] };
      const a = amounts(offer, { packageId: 'p', addonIds: [] }, rate, pct);
      expect(a.tax).toBe(tax(price, rate));
      const split = depositSplit(a.total, pct);
      expect([a.deposit, a.balance]).toEqual([split.deposit, split.balance]);
    }
  });

  it('fills the choice tokens, skipping add-ons the offer does not have', () => {
    const offer: Offer = {
      packages: [{ id: 'p1', name: 'Half day', description: 'Four hours.', deliverables: '150 photos', priceCents: 125_000 }],
      addons: [
        { id: 'a1', name: 'Album', description: '', priceCents: 40_000 },
        { id: 'a2', name: 'Rush', description: '', priceCents: 10_050 },
      ],
    };
    expect(tokens(offer, { packageId: 'p1', addonIds: ['a2', 'zz', 'a1'] }, 10, 30)).toEqual({
      package: 'Half day',
      package_details: 'Four hours. Deliverables: 150 photos.',
      addons_line: ', plus Album, Rush',
      total: '$1,925.55',
      deposit: '$578',
      balance: '$1,347.55',
    });
    expect(tokens(offer, { packageId: 'nope', addonIds: [] }, 0, 30)).toMatchObject({ package: '', package_details: '', addons_line: '', total: '$0' });
  });
});

// ---- the page's copy ----

const WORDS = ['Half day', 'Album', '<img src=x onerror=alert(1)>', 'Łukasz', '$&', '"quoted"', 'Rush **bold**', '山', '</script>'];

function randomOffer(rand: () => number): Offer {
  const word = () => WORDS[Math.floor(rand() * WORDS.length)] ?? '';
  const item = (prefix: string, i: number) => ({
    id: `${prefix}${i}`,
    name: `${word()} ${i}`,
    description: rand() < 0.5 ? word() : '',
    deliverables: rand() < 0.5 ? word() : '',
    priceCents: Math.floor(rand() * 500_000) - (rand() < 0.05 ? 10_000 : 0),
  });
  return {
    packages: Array.from({ length: 1 + Math.floor(rand() * 3) }, (_, i) => item('p', i)),
    addons: Array.from({ length: Math.floor(rand() * 4) }, (_, i) => item('a', i)),
  };
}

const BASE = [
  '# Agreement with {{client_name}}',
  'The fee is {{total}} for {{package}}{{addons_line}}.',
  '## Details\n{{package_details}}',
  '- Retainer {{deposit}}\n- Balance {{balance}}',
  'Unknown {{venue}} stays.',
].join('\n\n');

const settings = { ...DEFAULTS, timezone: 'America/Phoenix', businessName: 'Harbor Light' } as Settings;

interface Posted {
  k: string;
  d: { pkg: string; add: string[]; hash: string; total: number; dep: number; days: number; tax: number; exp: string };
}

// The published page in a browser without crypto.subtle (an http site): its own SHA-256 runs.
async function openPage(offer: Offer, taxRate: number, depositPct: number) {
  const html = proposalPageHtml(settings, {
    proposal: { slug: 's1', intro: '', offer, contractText: BASE, taxRate, depositPct, balanceDaysBefore: 7, expiresAt: null },
    project: { title: 'Lin wedding' },
    client: { name: 'Maya Lin', email: 'maya@example.com' },
    portalUrl: 'https://mysite.com/clients/lin/',
  });
  const posts: Posted[] = [];
  const dom = new JSDOM(html, {
    url: 'http://mysite.com/clients/lin/p-s1/',
    runScripts: 'dangerously',
    beforeParse(window) {
      Object.assign(window, {
        fetch: async (_url: string, init: { body: string }) => {
          posts.push(JSON.parse(init.body) as Posted);
          return { ok: true, status: 200 };
        },
      });
    },
  });
  const doc = dom.window.document;
  const sign = async (choice: Choice) => {
    for (const input of doc.querySelectorAll<HTMLInputElement>('input[name=pkg], input[name=add]')) {
      const on = input.name === 'pkg' ? input.value === choice.packageId : choice.addonIds.includes(input.value);
      if (input.checked !== on) {
        input.checked = on;
        input.dispatchEvent(new dom.window.Event('change'));
      }
    }
    const shown = doc.getElementById('doc')?.innerHTML;
    doc.querySelector<HTMLInputElement>('#consent')!.checked = true;
    const before = posts.length;
    doc.getElementById('sign')?.dispatchEvent(new dom.window.Event('submit', { cancelable: true }));
    await untilPosted(() => posts.length > before && posts[posts.length - 1]?.k === 'sign');
    return { shown, posted: posts[posts.length - 1] as Posted };
  };
  return { dom, doc, posts, sign };
}

async function untilPosted(ok: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !ok(); i++) await new Promise((r) => setTimeout(r, 5));
  if (!ok()) throw new Error('The page posted nothing.');
}

describe('the proposal page', () => {
  it('signs the same text and fingerprint the app recomputes, for 500 random offers and choices', async () => {
    let seed = 42;
    const rand = () => ((seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648);
    for (let n = 0; n < 500; n++) {
      const offer = randomOffer(rand);
      const taxRate = [0, 8.875, 5.5][n % 3] ?? 0;
      const depositPct = [30, 0, 100, 33.3][n % 4] ?? 0;
      const page = await openPage(offer, taxRate, depositPct);
      const choice: Choice = {
        packageId: offer.packages[Math.floor(rand() * offer.packages.length)]?.id ?? '',
        addonIds: offer.addons.filter(() => rand() < 0.5).map((a) => a.id),
      };
      const { shown, posted } = await page.sign(choice);
      const text = fillSignedText(BASE, offer, choice, taxRate, depositPct);
      expect(posted.d.hash).toBe(await contractHash(text));
      expect(posted.d.total).toBe(amounts(offer, choice, taxRate, depositPct).total);
      // The terms and the offer it showed beside the text.
      expect(posted.d).toMatchObject({ dep: depositPct, days: 7, tax: taxRate, exp: '', offer: offerPrint(offer, choice) });
      // Compared as the browser serialises it (quotes in text come back bare).
      const expected = page.doc.createElement('div');
      expected.innerHTML = simpleMarkdown(text);
      expect(shown).toBe(expected.innerHTML);
      page.dom.window.close();
    }
  }, 120_000);

  it('keeps hostile names as text, posts the view once a session, and shows the total and split', async () => {
    const offer: Offer = {
      packages: [{ id: 'p1', name: '<img src=x onerror=alert(1)>', description: '</script><b>x</b>', priceCents: 100_000 }],
      addons: [{ id: 'a1', name: 'Album', description: '', priceCents: 25_050 }],
    };
    const page = await openPage(offer, 10, 30);
    const { doc } = page;
    expect(doc.querySelectorAll('img, b, [onerror]')).toHaveLength(0);
    expect(doc.querySelector('label.opt strong')?.textContent).toBe('<img src=x onerror=alert(1)>');
    const rows = () => [...doc.querySelectorAll('#sum tr')].map((r) => r.textContent);
    expect(rows()).toEqual(['Subtotal$1,000', 'Tax (10%)$100', 'Total$1,100', 'Retainer due when you sign$330', 'Balance due later$770']);
    doc.querySelector<HTMLInputElement>('input[name=add]')!.click();
    expect(rows()[2]).toBe('Total$1,375.55');
    expect(page.posts.map((p) => p.k)).toEqual(['view']);
    expect(page.posts[0]?.d).toEqual({ t: 'proposal' });
    // Opened again in the same session: no second view.
    const posts: string[] = [];
    const again = new JSDOM(page.dom.serialize(), {
      url: 'http://mysite.com/clients/lin/p-s1/',
      runScripts: 'dangerously',
      beforeParse(w) {
        w.sessionStorage.setItem('vs1', '1');
        Object.assign(w, { fetch: async (_u: string, init: { body: string }) => posts.push(init.body) && { ok: true } });
      },
    });
    expect(page.dom.window.sessionStorage.getItem('vs1')).toBe('1');
    expect(posts).toEqual([]);
    page.dom.window.close();
    again.window.close();
  });

  it('asks for everything before signing, and replaces the form once the offer has expired or was replaced', async () => {
    const offer: Offer = { packages: [{ id: 'p1', name: 'Half day', description: '', priceCents: 100_000 }], addons: [] };
    const page = await openPage(offer, 0, 30);
    page.doc.querySelector<HTMLInputElement>('#name')!.value = ' ';
    page.doc.getElementById('sign')?.dispatchEvent(new page.dom.window.Event('submit', { cancelable: true }));
    expect(page.doc.getElementById('err')?.textContent).toBe('Type your full name and email, tick the box, and pick a package.');
    expect(page.posts.filter((p) => p.k === 'sign')).toHaveLength(0);

    const html = proposalPageHtml(settings, {
      proposal: { slug: 's2', intro: '', offer, contractText: BASE, taxRate: 0, depositPct: 30, balanceDaysBefore: 7, expiresAt: '2020-01-01T06:59:00.000Z' },
      project: { title: 'Old' },
      client: { name: 'Maya Lin', email: '' },
      portalUrl: '',
    });
    const expired = new JSDOM(html, { url: 'http://mysite.com/', runScripts: 'dangerously', beforeParse: (w) => Object.assign(w, { fetch: async () => ({ ok: true }) }) });
    expect(expired.window.document.getElementById('signbox')?.textContent).toBe(
      "This proposal has expired. Reply to my email and I'll send a fresh one.",
    );
    expect(expired.window.document.querySelector('h1 + p')?.textContent).toBe('Proposal for Maya Lin · open until December 31');

    const replacedHtml = proposalPageHtml(settings, {
      proposal: { slug: 's3', intro: '', offer, contractText: BASE, taxRate: 0, depositPct: 30, balanceDaysBefore: 7, expiresAt: '2099-01-01T06:59:00.000Z' },
      project: { title: 'Replaced' },
      client: { name: 'Maya Lin', email: '' },
      portalUrl: '',
      replaced: true,
    });
    const replaced = new JSDOM(replacedHtml, { url: 'http://mysite.com/', runScripts: 'dangerously', beforeParse: (w) => Object.assign(w, { fetch: async () => ({ ok: true }) }) });
    expect(replaced.window.document.getElementById('signbox')?.textContent).toBe(
      "This proposal has been replaced. Reply to my email and I'll send you the new one.",
    );
    expect(replaced.window.document.getElementById('sum-rows')?.children.length).toBeGreaterThan(0);
    page.dom.window.close();
    expired.window.close();
    replaced.window.close();
  });
});
