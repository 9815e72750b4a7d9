// @vitest-environment jsdom
// The client portal on a real database, with the clients site's commands recorded: the next step,
// the sections and their edge cases, the companion files, leaving the brief stages, overlapping
// publishes, and hostile text. This computer is in Tokyo while the studio works in Phoenix, so a
// date read on the wrong clock shows.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';
import { SENT_BEFORE_TEXT } from '../brief/projectBriefPage';

vi.setConfig({ testTimeout: 20_000 });
useTimeZone('Asia/Tokyo');

type Files = Map<string, string>;
let publishes: Files[] = [];
let removed: string[][] = [];
// Set by a test to hold or fail the next publish.
let gate: (() => Promise<void>) | null = null;

const current = usePage({
  commands: {
    sftp_publish: async (a: Record<string, unknown>) => {
      const files = a.files as { path: string; base64: string }[];
      // The fixed files of the clients site are installed once; only the portal's publishes count.
      if (files.some((f) => f.path.startsWith('_studio/'))) return files.length;
      const wait = gate;
      gate = null;
      await wait?.();
      publishes.push(new Map(files.map((f) => [f.path, Buffer.from(f.base64, 'base64').toString('utf8')])));
      return files.length;
    },
    sftp_remove_files: async (a: Record<string, unknown>) => {
      removed.push(a.files as string[]);
      return 1;
    },
  },
});

beforeEach(() => {
  publishes = [];
  removed = [];
  gate = null;
});

const AT = '2025-05-01T17:00:00.000Z';
const SLUG = 'linwed0123456789abcd';
const BASE = `https://mysite.com/clients/${SLUG}`;
const PAY = 'https://buy.stripe.com/test_retainer';

interface State {
  status?: string;
  title?: string;
  shootStart?: string | null;
  location?: string;
  client?: Row;
  proposal?: Row;
  // Installments of one sent invoice, in schedule order.
  installments?: Row[];
  invoices?: Row[];
  bookings?: Row[];
  types?: Row[];
  galleries?: Row[];
  brief?: boolean;
  settings?: Row;
}

async function seed(state: State = {}) {
  const { page } = current;
  await page.settings.saveSettings({ ...CLIENT_SITE_READY, timezone: 'America/Phoenix', businessName: 'Harbor Light', ...state.settings });
  const db = await page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT, ...state.client });
  await insertRow(db, 'projects', {
    id: 'p1',
    client_id: 'c1',
    title: state.title ?? 'Lin wedding',
    slug: SLUG,
    status: state.status ?? 'inquiry',
    shoot_start: state.shootStart ?? null,
    location: state.location ?? '',
    created_at: AT,
    updated_at: AT,
  });
  if (state.proposal) {
    // A signed proposal's text matches its fingerprint unless the test says otherwise.
    const { sha256Hex } = await import('../proposals/contractScript');
    await insertRow(db, 'proposals', {
      contract_hash: sha256Hex(String(state.proposal.contract_text ?? '')),
      id: 'pr1',
      project_id: 'p1',
      slug: 'prop1',
      status: 'sent',
      url: `${BASE}/p-prop1/`,
      created_at: AT,
      ...state.proposal,
    });
  }
  for (const invoice of state.invoices ?? (state.installments ? [{}] : [])) {
    await insertRow(db, 'invoices', { id: 'inv1', project_id: 'p1', number: 'VT-1001', status: 'sent', slug: 'i1', total_cents: 200_000, url: `${BASE}/i-i1/`, created_at: AT, ...invoice });
  }
  for (const [i, n] of (state.installments ?? []).entries()) {
    await insertRow(db, 'installments', { id: `n${i}`, invoice_id: 'inv1', label: 'Retainer', amount_cents: 50_000, sort: i, ...n });
  }
  for (const [i, b] of (state.bookings ?? []).entries()) {
    await insertRow(db, 'bookings', { id: `b${i}`, project_id: 'p1', title: 'Session', status: 'confirmed', created_at: AT, ...b });
  }
  for (const [i, t] of (state.types ?? []).entries()) {
    await insertRow(db, 'session_types', { id: `t${i}`, created_at: AT, ...t });
  }
  for (const [i, g] of (state.galleries ?? []).entries()) {
    await insertRow(db, 'galleries', { id: `g${i}`, project_id: 'p1', slug: `g${i}`, status: 'published', created_at: AT, ...g });
  }
  if (state.brief) await insertRow(db, 'project_briefs', { project_id: 'p1', data: '{}', submitted_at: AT });
  const portal = await import('./portal');
  return { db, portal, publish: () => portal.publishPortal('p1') };
}

const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');
const last = (): Files => publishes[publishes.length - 1] ?? new Map();
const portalDoc = () => parse(last().get(`${SLUG}/index.html`) ?? '');
const texts = (doc: Document, selector: string) => [...doc.querySelectorAll(selector)].map((e) => (e.textContent ?? '').trim());
const nextStep = (doc: Document) => {
  const a = doc.querySelector<HTMLAnchorElement>('.next a');
  return a ? [a.textContent, a.getAttribute('href')] : null;
};

describe('the next step', () => {
  const due = (patch: Row = {}): Row => ({ status: 'due', stripe_link_url: PAY, ...patch });
  it.each<[string, State, [string, string] | null]>([
    ['a sent proposal comes before an unpaid retainer', { proposal: {}, installments: [due()] }, ['Review and sign your proposal', `${BASE}/p-prop1/`]],
    ['a viewed one too', { proposal: { status: 'viewed' }, installments: [due()] }, ['Review and sign your proposal', `${BASE}/p-prop1/`]],
    ['signed: the retainer', { proposal: { status: 'accepted' }, installments: [due(), due({ label: 'Balance' })] }, ['Pay the retainer: $500', PAY]],
    ['a paid retainer: the balance', { installments: [due({ status: 'paid' }), due({ label: 'Final BALANCE', amount_cents: 150_050 })] }, ['Pay the final balance: $1,500.50', PAY]],
    ['a nothing-owed installment is passed over', { installments: [due({ amount_cents: 0, stripe_link_url: '' }), due({ label: 'Balance' })] }, ['Pay the balance: $500', PAY]],
    // The first one owed has no link yet: the balance behind it is not offered instead.
    ['no link on the first one owed', { status: 'booked', installments: [due({ stripe_link_url: '' }), due({ label: 'Balance' })] }, ['Fill in your shoot brief', `${BASE}/brief/`]],
    ['a processing payment is not asked again', { installments: [due({ status: 'processing' })] }, null],
    ['the newest gallery', { status: 'editing', galleries: [{ title: 'Proofs', url: 'https://mysite.com/g/old/', published_at: '2025-06-20T00:00:00Z' }, { title: 'Finals', url: 'https://mysite.com/g/new/', published_at: '2025-07-01T00:00:00Z' }] }, ['See your photos', 'https://mysite.com/g/new/']],
    ['a brief already sent', { status: 'scheduled', brief: true }, null],
  ])('%s', async (_, state, expected) => {
    const c = await seed(state);
    await c.publish();
    expect(nextStep(portalDoc())).toEqual(expected);
  });
});

describe('the sections', () => {
  it('shows an empty project as such, with its companion file and stored address', async () => {
    const c = await seed({ client: { email: '' } });
    expect(await c.publish()).toBe(`${BASE}/`);
    const doc = portalDoc();
    expect(doc.title).toBe('Lin wedding · Harbor Light');
    expect(texts(doc, 'h1')).toEqual(['Lin wedding']);
    expect(texts(doc, 'main > p.muted')).toEqual(['For Maya Lin', 'Everything for your project will show up here.']);
    expect([...last().keys()].sort()).toEqual([`${SLUG}/index.html`, `${SLUG}/me.json`]);
    expect(JSON.parse(last().get(`${SLUG}/me.json`) ?? '')).toEqual({ name: 'Maya Lin', email: '' });
    const stored = await c.db.select<{ portal_url: string; updated_at: string }>('SELECT portal_url, updated_at FROM projects');
    expect(stored[0]?.portal_url).toBe(`${BASE}/`);
    expect(stored[0]?.updated_at).not.toBe(AT);
    // The same address again: the project is not touched.
    await c.publish();
    expect(await c.db.select('SELECT portal_url, updated_at FROM projects')).toEqual(stored);
  });

  it('gives the shoot its own card only when no booking starts on its day', async () => {
    const types = [
      { name: 'Engagement walk', slug: 'engagement-ab12', public: 0 },
      { name: 'Intro call', slug: 'intro-cd34', public: 1 },
      { name: 'Old tasting', slug: 'tasting-ef56', public: 0, active: 0 },
    ];
    const shoot = { shootStart: '2025-06-14', location: 'Pier 9', types };
    // 01:30 UTC on June 15 is the evening of June 14 in Phoenix.
    const sameDay = { title: 'Wedding day', start: '2025-06-15T01:30:00Z', end: '2025-06-15T06:00:00Z', location: 'Desert Botanical' };
    const cancelled = { ...sameDay, id: 'gone', title: 'Rehearsal', status: 'cancelled', start: '2025-06-20T01:00:00Z' };

    const c = await seed({ ...shoot, bookings: [sameDay, cancelled] });
    await c.publish();
    let doc = portalDoc();
    expect(texts(doc, 'main > p.muted')[0]).toBe('For Maya Lin · Saturday, June 14, 2025 · Pier 9');
    expect(texts(doc, 'section h2')).toEqual(['Schedule']);
    expect(texts(doc, 'section .card')).toEqual(['Wedding daySaturday, June 14, 2025 at 6:30 PM · Desert Botanical']);
    const book = [...doc.querySelectorAll('section a')].map((a) => [a.textContent, a.getAttribute('href')]);
    expect(book).toEqual([['Book: Engagement walk', 'https://mysite.com/clients/book/engagement-ab12/?p=' + SLUG]]);

    await c.db.execute("UPDATE bookings SET start = '2025-06-13T01:30:00Z' WHERE id = 'b0'");
    await c.publish();
    doc = portalDoc();
    expect(texts(doc, 'section .card')).toEqual([
      'Lin weddingSaturday, June 14, 2025 · Pier 9',
      'Wedding dayThursday, June 12, 2025 at 6:30 PM · Desert Botanical',
    ]);
  });

  it('lists invoices neither draft nor void, each installment in its state, and the payment note', async () => {
    const c = await seed({
      settings: { paymentNote: 'Checks to Harbor Light LLC.' },
      invoices: [{}, { id: 'inv0', number: 'VT-0999', status: 'void' }, { id: 'inv2', number: 'VT-1002', status: 'draft' }],
      installments: [
        // Paid at 02:00 UTC on June 2: still June 1 in Phoenix.
        { label: 'Retainer', status: 'paid', due_date: '2025-05-20', paid_at: '2025-06-02T02:00:00.000Z' },
        { label: 'Second', status: 'processing', due_date: '2025-06-01' },
        { label: 'Dropped', status: 'void' },
        { label: 'Balance', status: 'due', due_date: '2025-06-07', stripe_link_url: PAY, amount_cents: 150_000 },
        { label: 'Prints', status: 'due' },
      ],
    });
    await c.publish();
    const doc = portalDoc();
    expect(texts(doc, 'section h2')).toEqual(['Payments']);
    expect(texts(doc, 'section .card strong')).toEqual(['Invoice VT-1001']);
    expect(doc.querySelector(`a[href="${BASE}/i-i1/"]`)?.textContent).toBe('View invoice');
    const rows = [...doc.querySelectorAll('section tr')].map((tr) => [...tr.children].map((td) => td.textContent));
    expect(rows).toEqual([
      ['Retainer', '$500', 'Paid Jun 1'],
      ['SecondDue Sunday, June 1, 2025', '$500', 'Processing'],
      ['Dropped', '$500', 'Void'],
      ['BalanceDue Saturday, June 7, 2025', '$1,500', 'Pay $1,500'],
      ['Prints', '$500', 'Due'],
    ]);
    expect(texts(doc, 'section p.small')).toEqual(['Checks to Harbor Light LLC.']);
  });

  it.each<[string, Row, string, string[]]>([
    ['sent', { expires_at: '2025-06-01T06:59:00.000Z' }, 'Waiting for your signature, open until Saturday, May 31, 2025', ['Open proposal']],
    ['declined', { status: 'declined' }, 'Declined', ['Open proposal']],
  ])('a %s proposal', async (_, proposal, state, buttons) => {
    const c = await seed({ proposal });
    await c.publish();
    const doc = portalDoc();
    expect(texts(doc, 'section .card span')).toEqual([state]);
    expect(texts(doc, 'section .card a')).toEqual(buttons);
  });

  // An earlier proposal sent again: sending withdraws the newer one, which the client can no
  // longer sign.
  it.each<[string, string, string, string]>([
    ['an open one before a newer withdrawn one', 'sent', 'Waiting for your signature', 'Open proposal'],
    ['a signed one before a newer withdrawn one', 'accepted', 'Signed Friday, May 9, 2025', 'Signed contract'],
  ])('shows %s', async (_, status, state, button) => {
    const { sha256Hex } = await import('../proposals/contractScript');
    const text = '# Agreement\n\nMaya books the wedding.';
    const c = await seed({
      proposal: { status, accepted_at: status === 'accepted' ? '2025-05-10T03:00:00.000Z' : null, contract_text: text, contract_hash: sha256Hex(text) },
    });
    await insertRow(c.db, 'proposals', { id: 'pr2', project_id: 'p1', slug: 'prop2', status: 'declined', url: `${BASE}/p-prop2/`, created_at: '2025-05-02T00:00:00.000Z' });
    await c.publish();
    const doc = portalDoc();
    expect(texts(doc, 'section .card span')).toEqual([state]);
    expect(texts(doc, 'section .card a')).toEqual([button]);
    expect(nextStep(doc)).toEqual(status === 'sent' ? ['Review and sign your proposal', `${BASE}/p-prop1/`] : null);
    expect(last().has(`${SLUG}/contract/index.html`)).toBe(status === 'accepted');
  });

  it('shows the newest of proposals none of which is open or signed', async () => {
    const c = await seed({ proposal: { status: 'declined' } });
    await insertRow(c.db, 'proposals', { id: 'pr0', project_id: 'p1', slug: 'prop0', status: 'draft', created_at: '2025-05-03T00:00:00.000Z' });
    await insertRow(c.db, 'proposals', { id: 'pr2', project_id: 'p1', slug: 'prop2', status: 'declined', url: `${BASE}/p-prop2/`, created_at: '2025-05-02T00:00:00.000Z' });
    await c.publish();
    expect(portalDoc().querySelector('section .card a')?.getAttribute('href')).toBe(`${BASE}/p-prop2/`);
  });

  it('publishes the signed contract beside the portal, and leaves off one whose text was changed', async () => {
    const { sha256Hex } = await import('../proposals/contractScript');
    const text = '# Agreement\n\nMaya books the wedding.';
    const hash = sha256Hex(text);
    const c = await seed({
      proposal: { status: 'accepted', accepted_at: '2025-05-10T03:00:00.000Z', contract_text: text, contract_hash: hash },
    });
    await insertRow(c.db, 'signatures', { id: 's1', proposal_id: 'pr1', signer: 'client', name: 'Maya Lin', signed_at: '2025-05-10T03:00:00.000Z', doc_hash: hash });
    await c.publish();
    expect(texts(portalDoc(), 'section .card span')).toEqual(['Signed Friday, May 9, 2025']);
    expect(portalDoc().querySelector('section a')?.getAttribute('href')).toBe(`${BASE}/contract/`);
    expect(parse(last().get(`${SLUG}/contract/index.html`) ?? '').body.textContent).toContain('Maya books the wedding.');

    await c.db.execute("UPDATE proposals SET contract_text = 'Maya pays double.'");
    await c.publish();
    expect(last().has(`${SLUG}/contract/index.html`)).toBe(false);
    expect(texts(portalDoc(), 'section .card')).toEqual(['Signed Friday, May 9, 2025']);
  });
});

describe('the brief stages', () => {
  it('publishes the brief page while booked and takes it down once the project has left them', async () => {
    const c = await seed({ status: 'booked' });
    const briefPage = () => parse(last().get(`${SLUG}/brief/index.html`) ?? '').body.textContent ?? '';
    await c.publish();
    expect(briefPage()).toContain('Hi Maya.');
    expect(briefPage()).not.toContain(SENT_BEFORE_TEXT.trim());
    expect(texts(portalDoc(), 'section .card span')).toEqual([
      "A few minutes of questions: the schedule, who matters and the shots you'd hate to miss.",
    ]);

    await insertRow(c.db, 'project_briefs', { project_id: 'p1', data: '{}', submitted_at: AT });
    await c.publish();
    expect(briefPage()).toContain(SENT_BEFORE_TEXT.trim());
    expect(texts(portalDoc(), 'section .card')).toEqual(['Thanks, I have your answers. Change anything by sending it again.Open it']);
    expect(removed).toEqual([]);

    await c.db.execute("UPDATE projects SET status = 'delivered'");
    await c.publish();
    expect(last().has(`${SLUG}/brief/index.html`)).toBe(false);
    expect(texts(portalDoc(), 'section h2')).toEqual([]);
    expect(removed).toEqual([[`${SLUG}/brief/index.html`]]);
    // Already gone: not asked again.
    await c.publish();
    expect(removed).toHaveLength(1);

    // Back in a brief stage, and out again: published, then removed again.
    await c.db.execute("UPDATE projects SET status = 'editing'");
    await c.publish();
    expect(last().has(`${SLUG}/brief/index.html`)).toBe(true);
    await c.db.execute("UPDATE projects SET status = 'complete'");
    await c.publish();
    expect(removed).toHaveLength(2);
  });
});

// Holds the next publish until released (or failed), telling when it has reached the site.
function holdNextPublish() {
  let reached!: () => void;
  let finish!: (error?: Error) => void;
  const arrived = new Promise<void>((resolve) => {
    reached = resolve;
  });
  gate = () => {
    reached();
    return new Promise<void>((resolve, reject) => {
      finish = (error) => (error ? reject(error) : resolve());
    });
  };
  return { arrived, release: (error?: Error) => finish(error) };
}

describe('overlapping publishes', () => {
  it('publishes the state after the last call, with the calls made meanwhile sharing one run', async () => {
    const c = await seed({ installments: [{ stripe_link_url: PAY }] });
    const held = holdNextPublish();
    const first = c.publish();
    await held.arrived;
    // Paid while the first publish is on its way: its page is already out of date.
    await c.db.execute("UPDATE installments SET status = 'paid', paid_at = '2025-05-02T18:00:00Z'");
    const second = c.publish();
    const third = c.publish();
    held.release();
    expect(await Promise.all([first, second, third])).toEqual([`${BASE}/`, `${BASE}/`, `${BASE}/`]);
    expect(publishes).toHaveLength(2);
    expect(nextStep(parse(publishes[0]?.get(`${SLUG}/index.html`) ?? ''))).toEqual(['Pay the retainer: $500', PAY]);
    expect(nextStep(portalDoc())).toBeNull();
    expect(texts(portalDoc(), 'td.state')).toEqual(['Paid May 2']);
  });

  it('runs the waiting publish after one that failed', async () => {
    const c = await seed();
    const held = holdNextPublish();
    const first = c.publish();
    await held.arrived;
    const second = c.publish();
    held.release(new Error('Connection reset'));
    await expect(first).rejects.toThrow('Connection reset');
    expect(await second).toBe(`${BASE}/`);
    expect(publishes).toHaveLength(1);
  });
});

describe('hostile text', () => {
  const HOSTILE = `</script><script>alert(1)</script><img src=x onerror="alert('x')"> "Quoted" & 'single'`;

  it('stays text, and a javascript: link never becomes one', async () => {
    const c = await seed({
      title: HOSTILE,
      location: HOSTILE,
      shootStart: '2025-06-14',
      client: { name: HOSTILE },
      settings: { paymentNote: HOSTILE },
      proposal: { status: 'declined', url: 'javascript:alert(1)' },
      installments: [{ label: HOSTILE, status: 'due', stripe_link_url: 'javascript:alert(1)//https://buy.stripe.com/x' }],
      galleries: [{ title: HOSTILE, url: 'javascript:alert(2)' }],
      bookings: [{ title: HOSTILE, start: '2025-06-20T17:00:00Z', end: '2025-06-20T18:00:00Z', location: HOSTILE }],
    });
    await c.publish();
    const doc = portalDoc();
    expect(doc.querySelectorAll('script')).toHaveLength(1);
    expect(doc.querySelectorAll('img[onerror], [onerror]')).toHaveLength(0);
    expect(doc.querySelector('h1')?.textContent).toBe(HOSTILE);
    expect(doc.title).toBe(`${HOSTILE} · Harbor Light`);
    expect([...doc.querySelectorAll('[href]')].map((a) => a.getAttribute('href')).filter((h) => !/^(https:|mailto:)/.test(h ?? ''))).toEqual([]);
    expect(nextStep(doc)).toBeNull();
    expect(texts(doc, 'td.state')).toEqual(['Due']);
    expect(texts(doc, 'section p.small')).toEqual([HOSTILE]);
    const me = last().get(`${SLUG}/me.json`) ?? '';
    expect(me).not.toMatch(/[<>]/);
    expect(JSON.parse(me)).toEqual({ name: HOSTILE, email: 'maya@example.com' });
  });
});

describe('the thanks after paying', () => {
  it.each([
    ['?paid=1', false],
    ['?x=2&paid=1', false],
    ['?paid=10', true],
    ['', true],
  ])('%s leaves it hidden: %s', async (search, hidden) => {
    const c = await seed();
    await c.publish();
    const doc = portalDoc();
    const script = doc.querySelector('script')?.textContent ?? '';
    new Function('location', 'document', script)({ search }, doc);
    expect(doc.getElementById('paid')?.hidden).toBe(hidden);
    expect(doc.getElementById('paid')?.textContent).toBe('Thanks for your payment. It can take a few minutes to show here.');
  });
});

describe('failures', () => {
  it('names a missing project, and a clients site that is not set up', async () => {
    const c = await seed();
    await expect(c.portal.publishPortal('nope')).rejects.toThrow('Project not found.');
    await current.page.settings.saveSettings({ sftpHost: '' });
    await expect(c.publish()).rejects.toThrow('Set up hosting in Settings');
    expect(publishes).toEqual([]);
  });
});

describe('long dates', () => {
  it.each([
    ['a day is that day in any zone', '2025-06-14', 'Pacific/Kiritimati', true, 'Saturday, June 14, 2025'],
    ['an instant on the studio clock', '2025-06-15T01:30:00Z', 'America/Phoenix', true, 'Saturday, June 14, 2025 at 6:30 PM'],
    ['an instant without its time', '2025-06-15T01:30:00Z', 'America/Phoenix', false, 'Saturday, June 14, 2025'],
    ['a wall-clock time stays as written', '2025-06-14T18:00', 'America/Phoenix', true, 'Saturday, June 14, 2025 at 6:00 PM'],
    ['not a date', 'next June', 'America/Phoenix', true, ''],
  ])('%s', async (_, value, zone, withTime, expected) => {
    const { longDate } = await import('./portalPage');
    expect(longDate(value, zone, withTime)).toBe(expected);
  });
});
