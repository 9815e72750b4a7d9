// Proposals on a real database: making one from the catalogue, sending and resending, the view
// and the signature that come back through the studio log, and the signed record's guards.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { STRIPE_TEST_KEY, useStripeStub } from '../../../tests/js/stripeStub';
import type { StudioEvent } from '../../pages/clientSite';
import type { Choice, Offer } from './contractScript';

vi.mock('../../core/settings/config', async (original) =>
  (await import('../../../tests/js/stripeStub')).onStripeStub(await original<object>()),
);

vi.setConfig({ testTimeout: 20_000 });

let published: { path: string; base64?: string }[] = [];
let mails: { email: { to: string; subject: string } }[] = [];
// Set by holdNextPublish: the next transfer waits for it.
let hold: { reached: () => void; until: Promise<void> } | null = null;

const current = usePage({
  commands: {
    sftp_publish: async (a: Record<string, unknown>) => {
      const held = hold;
      hold = null;
      if (held) {
        held.reached();
        await held.until;
      }
      published.push(...(a.files as { path: string }[]));
      return 1;
    },
    smtp_send: async (a: Record<string, unknown>) => {
      mails.push(a as (typeof mails)[number]);
      return 'OK id=Q001';
    },
  },
});

const stub = useStripeStub();

beforeEach(() => {
  published = [];
  mails = [];
  hold = null;
});

// The next page transfer waits until released; `reached` settles once it has started.
function holdNextPublish(): { reached: Promise<void>; release: () => void } {
  let release = () => undefined as void;
  let reached = () => undefined as void;
  const until = new Promise<void>((resolve) => (release = resolve));
  const started = new Promise<void>((resolve) => (reached = resolve));
  hold = { reached, until };
  return { reached: started, release };
}

// What the client is asked to pay: each pay link, by the name Stripe shows, and what it charges.
function payLinks(): [string, number][] {
  return [...stub.stripe.links.values()].map((l) => [
    String(l.params['payment_intent_data[description]']),
    stub.stripe.prices.get(l.price)?.unit_amount ?? 0,
  ]);
}

const AT = '2027-03-01T17:00:00.000Z';

async function setUp({ genre = 'events', email = 'maya@example.com', leadId = null as string | null, stripe = false } = {}) {
  const { page } = current;
  if (stripe) await page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: STRIPE_TEST_KEY });
  await page.settings.saveSettings({
    ...CLIENT_SITE_READY,
    fromEmail: 'arlo@harborlight.photo',
    fromName: 'Arlo Reyes',
    businessName: 'Harbor Light',
    smtpHost: 'smtp.example',
    smtpUsername: 'arlo',
    timezone: 'America/Phoenix',
    homeState: 'az',
  });
  const db = await page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email, company: 'Lin & Co', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', {
    id: 'p1',
    client_id: 'c1',
    lead_id: leadId,
    title: 'Lin launch party',
    genre,
    slug: 'linparty',
    status: 'inquiry',
    shoot_start: '2027-06-12',
    location: 'Pier 9',
    created_at: AT,
    updated_at: AT,
  });
  const clients = await import('../clients/clients');
  const proposals = await import('./proposals');
  const kit = await import('./contractScript');
  const activity = async () =>
    (await db.select<{ kind: string; text: string }>('SELECT kind, text FROM activity ORDER BY rowid')).map((a) => `${a.kind}: ${a.text}`);
  return { db, clients, proposals, kit, activity, settings: page.settings };
}

type Ctx = Awaited<ReturnType<typeof setUp>>;

interface PageData {
  offer: Offer;
  base: string;
  tax: number;
  dep: number;
  days: number;
  exp: string;
}

// The data the proposal page last published for that slug carries: what the client sees and signs.
function pageData(slug: string): PageData {
  const file = published.filter((f) => f.path.endsWith(`/p-${slug}/index.html`)).at(-1);
  const html = Buffer.from(String(file?.base64), 'base64').toString('utf8');
  return JSON.parse(String(/var D = (.*);\n/.exec(html)?.[1])) as PageData;
}

async function catalogue(c: Ctx) {
  const { saveService } = c.clients;
  await saveService({ kind: 'package', name: 'Four hours', description: 'The party.', deliverables: '200 photos', priceCents: 150_000, hours: 4, genre: 'events' });
  await saveService({ kind: 'package', name: 'Dinner plate', priceCents: 90_000, genre: 'food' });
  await saveService({ kind: 'package', name: 'Any shoot', priceCents: 50_000 });
  await saveService({ kind: 'addon', name: 'Album', priceCents: 40_050 });
}

// A sent proposal of one package and one add-on, 8 % tax, 30 % retainer.
async function sent(c: Ctx) {
  await catalogue(c);
  const id = await c.proposals.createProposal('p1');
  await c.proposals.updateProposal(id, { taxRate: 8, depositPct: 30 });
  await c.proposals.sendProposal(id);
  return (await c.proposals.getProposal(id))!;
}

// What the page posts for a choice: the hash and total of the text the client saw.
async function signEvent(c: Ctx, slug: string, choice: Choice, extra: Record<string, unknown> = {}, at = new Date().toISOString()): Promise<StudioEvent> {
  const p = (await c.proposals.proposalBySlug(slug))!;
  const text = c.kit.fillSignedText(p.contractText, p.offer, choice, p.taxRate, p.depositPct);
  const total = c.kit.amounts(p.offer, choice, p.taxRate, p.depositPct).total;
  return {
    at,
    s: slug,
    k: 'sign',
    d: { t: 'proposal', pkg: choice.packageId, add: choice.addonIds, name: 'Maya Lin', email: 'maya.lin@example.com', hash: await c.kit.contractHash(text), consent: true, total, ...extra },
    ip: '203.0.113.9',
    ua: 'Mozilla/5.0 (X11; Linux x86_64)',
    replay: false,
  };
}

// What the page posts when the client signs a choice (its first package when none is given) as
// that page shows it: the hash and total of the text it fills, and the terms and offer it shows
// (a page published before pages posted them sends none).
async function signPage(
  c: Ctx,
  slug: string,
  page = pageData(slug),
  withTerms = true,
  choice: Choice = { packageId: String(page.offer.packages[0]?.id), addonIds: [] },
): Promise<string | null> {
  const text = c.kit.fillSignedText(page.base, page.offer, choice, page.tax, page.dep);
  const total = c.kit.amounts(page.offer, choice, page.tax, page.dep).total;
  const terms = withTerms ? { dep: page.dep, days: page.days, tax: page.tax, exp: page.exp, offer: c.kit.offerPrint(page.offer, choice) } : {};
  return c.proposals.handleSignature(await signEvent(c, slug, choice, { hash: await c.kit.contractHash(text), total, ...terms }));
}

const SIGNED_NOTE = 'Maya Lin signed the contract for Lin launch party.';
const MISMATCH_NOTE = "Lin launch party: a signature didn't match the proposal text and wasn't recorded.";
const MISMATCH_LINE =
  "proposal: A signature came in, but the signed text didn't match the proposal, so it wasn't recorded. Republish the proposal and ask the client to sign again.";
const retainerLinks = (retainer: number, balance: number): [string, number][] => [
  ['Lin launch party: Retainer (invoice VT-1001)', retainer],
  ['Lin launch party: Balance (invoice VT-1001)', balance],
];

// A draft of one $1,000 package under a contract of the photographer's own that names neither the
// retainer nor the balance date: only the summary shows them. A 30 % retainer, no tax.
async function ownTermsDraft(c: Ctx): Promise<string> {
  const body = '# My terms\n\nI photograph **{{project}}** for {{total}}, which includes {{package}}.';
  const templateId = await (await import('./contracts')).saveContractTemplate({ name: 'My terms', genre: '', body });
  const id = await c.proposals.createProposal('p1');
  const offer = { packages: [{ id: 'k1', name: 'Coverage', description: '', priceCents: 100_000 }], addons: [] };
  await c.proposals.updateProposal(id, { contractTemplateId: templateId, depositPct: 30, taxRate: 0, offer });
  return id;
}

async function ownTermsSent(c: Ctx) {
  const id = await ownTermsDraft(c);
  await c.proposals.sendProposal(id);
  return (await c.proposals.getProposal(id))!;
}

describe('making and sending', () => {
  it.each([
    { genre: 'food', offered: ['Dinner plate', 'Any shoot'], contract: 'builtin-commercial', leadId: null },
    { genre: '', offered: ['Four hours', 'Dinner plate', 'Any shoot'], contract: 'builtin-commercial', leadId: null },
    { genre: '', offered: ['Four hours', 'Dinner plate', 'Any shoot'], contract: 'builtin-event', leadId: 'lead1' },
    { genre: 'events', offered: ['Four hours', 'Any shoot'], contract: 'builtin-event', leadId: null },
  ])('a $genre project is offered $offered with $contract', async ({ genre, offered, contract, leadId }) => {
    const c = await setUp({ genre, leadId });
    await catalogue(c);
    const p = (await c.proposals.getProposal(await c.proposals.createProposal('p1')))!;
    expect(p.offer.packages.map((x) => x.name)).toEqual(offered);
    expect(p.offer.addons.map((x) => x.name)).toEqual(['Album']);
    expect(p).toMatchObject({ status: 'draft', depositPct: 30, balanceDaysBefore: 7, taxRate: 0, intro: '' });
    expect(p.slug).toHaveLength(20);
    // Without a genre or a lead: the first template of the list, built-ins first.
    expect(p.contractTemplateId).toBe(contract);
  });

  it('refuses to send without a package, a client address or a contract', async () => {
    const c = await setUp({ email: '' });
    const id = await c.proposals.createProposal('p1');
    await expect(c.proposals.sendProposal(id)).rejects.toThrow('Add at least one package to offer.');
    await c.proposals.updateProposal(id, { offer: { packages: [{ id: 'x', name: 'X', description: '', priceCents: 1 }], addons: [] } });
    await expect(c.proposals.sendProposal(id)).rejects.toThrow("Add the client's email first.");
    await c.clients.updateClient('c1', { email: 'maya@example.com' });
    await c.proposals.updateProposal(id, { contractTemplateId: null });
    await expect(c.proposals.sendProposal(id)).rejects.toThrow('Pick a contract for this proposal.');
    await expect(c.proposals.createProposal('nope')).rejects.toThrow('Project not found.');
  });

  it('sends once, then resends at the same address without a second mail or history line', async () => {
    const c = await setUp();
    const p = await sent(c);
    expect(p.status).toBe('sent');
    expect(p.url).toBe(`https://mysite.com/clients/linparty/p-${p.slug}/`);
    expect(published.map((f) => f.path)).toContain(`linparty/p-${p.slug}/index.html`);
    // Until the project's own page is up, an empty one keeps its folder from listing the pages in it.
    const blanks = () =>
      published.filter((f) => f.path === 'linparty/index.html' && !Buffer.from(String(f.base64), 'base64').toString('utf8').includes('<body')).length;
    expect(blanks()).toBe(1);
    // The base fill: everything but the choice.
    expect(p.contractText).toContain('**Maya Lin** of Lin & Co');
    expect(p.contractText).toContain('on **Saturday, June 12, 2027** at **Pier 9**');
    expect(p.contractText).toContain('The fee for the work is {{total}}');
    // Fourteen days to decide.
    expect(Date.parse(String(p.expiresAt)) - Date.parse(String(p.sentAt))).toBeGreaterThan(13.9 * 86_400_000);
    expect((await c.clients.getProject('p1'))?.status).toBe('proposal');

    await c.proposals.handleProposalView({ at: '2027-03-02T01:00:00+00:00', s: p.slug, k: 'view', d: { t: 'proposal' }, ip: '', ua: '', replay: false });
    await c.proposals.handleProposalView({ at: '2027-03-05T01:00:00+00:00', s: p.slug, k: 'view', d: { t: 'proposal' }, ip: '', ua: '', replay: false });
    published = [];
    await c.proposals.sendProposal(p.id);
    expect(blanks()).toBe(0);
    const again = (await c.proposals.getProposal(p.id))!;
    expect(again).toMatchObject({ status: 'viewed', sentAt: p.sentAt, url: p.url, viewedAt: '2027-03-02T01:00:00+00:00' });
    const outbox = await c.db.select<{ automation_id: string }>('SELECT automation_id FROM outbox');
    expect(outbox).toHaveLength(1);
    expect((await c.activity()).filter((a) => a.startsWith('proposal'))).toEqual(['proposal: Proposal sent.', 'proposal: The client opened the proposal.']);

    // Only a draft can be deleted; a declined one sent again is sent.
    await c.proposals.deleteProposal(p.id);
    expect(await c.proposals.getProposal(p.id)).not.toBeNull();
    await c.proposals.declineProposal(p.id);
    await c.proposals.sendProposal(p.id);
    expect((await c.proposals.getProposal(p.id))?.status).toBe('sent');
  });

  it.each(['a first sending', 'a resend'])('keeps an edit saved while %s publishes for the next sending', async (when) => {
    const c = await setUp({ stripe: true });
    const id = await ownTermsDraft(c);
    if (when === 'a resend') await c.proposals.sendProposal(id);
    const { reached, release } = holdNextPublish();
    const sending = c.proposals.sendProposal(id);
    await reached;
    const saving = c.proposals.updateProposal(id, { depositPct: 100, intro: 'Looking forward to it.' });
    release();
    await Promise.all([sending, saving]);

    // The page went out at 30 %, and so did the record the signature is checked against.
    const p = (await c.proposals.getProposal(id))!;
    expect(pageData(p.slug).dep).toBe(30);
    expect(p).toMatchObject({ status: 'sent', depositPct: 30, intro: '' });
    expect(c.proposals.asEdited(p)).toMatchObject({ depositPct: 100, intro: 'Looking forward to it.' });
    expect(await signPage(c, p.slug)).toBe(SIGNED_NOTE);
    expect(payLinks()).toEqual(retainerLinks(30_000, 70_000));
  });
});

describe('signing', () => {
  it('accepts a matching signature: both signatures, the invoice, the client address and the mail', async () => {
    const c = await setUp();
    await c.clients.updateClient('c1', { email: '' });
    await c.db.execute("UPDATE clients SET email = 'maya@example.com'");
    const p = await sent(c);
    await c.db.execute("UPDATE clients SET email = ''");
    const [pkg] = p.offer.packages;
    // The client switched package after the page loaded and took the add-on plus one it never had.
    const note = await c.proposals.handleSignature(await signEvent(c, p.slug, { packageId: String(pkg?.id), addonIds: [String(p.offer.addons[0]?.id)] }, { add: [String(p.offer.addons[0]?.id), 'zz'] }));
    expect(note).toBe('Maya Lin signed the contract for Lin launch party.');

    const signed = (await c.proposals.getProposal(p.id))!;
    expect(signed.status).toBe('accepted');
    expect(signed.accepted).toEqual({ packageId: pkg?.id, addonIds: [p.offer.addons[0]?.id], subtotalCents: 190_050, taxCents: 15_204, totalCents: 205_254 });
    expect(signed.contractText).toContain('The fee for the work is $2,052.54, which includes Four hours, plus Album.');
    expect(signed.contractHash).toBe(await c.kit.contractHash(signed.contractText));
    const sigs = await c.proposals.signaturesFor(p.id);
    expect(sigs.map((s) => [s.signer, s.name, s.email, s.ip, s.userAgent, s.docHash])).toEqual([
      ['client', 'Maya Lin', 'maya.lin@example.com', '203.0.113.9', 'Mozilla/5.0 (X11; Linux x86_64)', signed.contractHash],
      ['studio', 'Arlo Reyes', 'arlo@harborlight.photo', '', 'VISTREL', signed.contractHash],
    ]);
    expect(sigs.every((s) => s.consent === c.proposals.CONSENT)).toBe(true);
    expect(await c.proposals.signatureProblem(signed, sigs)).toBeNull();
    expect((await c.clients.getClient('c1'))?.email).toBe('maya.lin@example.com');

    const invoices = await (await import('../money/invoices')).invoicesFor('p1');
    expect(invoices.map((i) => i.totalCents)).toEqual([205_254]);
    const schedule = await (await import('../money/invoices')).installmentsFor(String(invoices[0]?.id));
    expect(schedule.map((n) => [n.label, n.amountCents])).toEqual([['Retainer', 61_600], ['Balance', 143_654]]);
    expect(await c.activity()).toContain('contract: Maya Lin signed the contract ($2,052.54).');
    expect((await c.db.select<{ subject: string }>('SELECT subject FROM outbox ORDER BY rowid')).map((r) => r.subject)).toEqual([
      'Your proposal for Lin launch party',
      "You're almost booked for Lin launch party",
    ]);

    // A second signature finds it accepted.
    expect(await c.proposals.handleSignature(await signEvent(c, p.slug, { packageId: String(pkg?.id), addonIds: [] }))).toBeNull();
    expect(await c.proposals.signaturesFor(p.id)).toHaveLength(2);
    // The editor, opened before the signature, can no longer overwrite the signed record.
    await expect(c.proposals.updateProposal(p.id, { intro: 'Hi', offer: { packages: [], addons: [] } })).rejects.toThrow(
      "This proposal was signed meanwhile, so it can't be changed.",
    );
    await expect(c.proposals.sendProposal(p.id)).rejects.toThrow("This proposal was signed meanwhile, so it can't be changed.");
    expect((await c.proposals.getProposal(p.id))?.contractText).toBe(signed.contractText);
  });

  it.each([
    { name: 'a changed text', extra: { hash: 'f'.repeat(64) } },
    { name: 'a total the page never showed', extra: { total: 1 } },
    { name: 'no total', extra: { total: undefined } },
  ])('refuses $name as a mismatch', async ({ extra }) => {
    const c = await setUp();
    const p = await sent(c);
    const note = await c.proposals.handleSignature(await signEvent(c, p.slug, { packageId: String(p.offer.packages[0]?.id), addonIds: [] }, extra));
    expect(note).toBe("Lin launch party: a signature didn't match the proposal text and wasn't recorded.");
    expect((await c.proposals.getProposal(p.id))?.status).toBe('sent');
    expect(await c.proposals.signaturesFor(p.id)).toEqual([]);
  });

  it('accepts up to a day after the expiry, and drops malformed signatures silently', async () => {
    const c = await setUp();
    const p = await sent(c);
    await c.proposals.updateProposal(p.id, { expiresAt: '2027-03-10T06:59:00.000Z' });
    await c.proposals.sendProposal(p.id);
    const choice = { packageId: String(p.offer.packages[0]?.id), addonIds: [] };
    expect(await c.proposals.handleSignature(await signEvent(c, p.slug, choice, {}, '2027-03-11T07:59:00+00:00'))).toBe(
      'Lin launch party: a signature arrived after the proposal expired.',
    );
    // A package the offer no longer has is an old tab's, told as a mismatch ("the offer a page showed").
    for (const extra of [{ consent: 'yes' }, { name: '  ' }, { pkg: '' }]) {
      expect(await c.proposals.handleSignature(await signEvent(c, p.slug, choice, extra))).toBeNull();
    }
    expect(await c.proposals.signaturesFor(p.id)).toEqual([]);
    expect(await c.proposals.handleSignature(await signEvent(c, p.slug, choice, {}, '2027-03-11T05:59:00+00:00'))).toContain('signed the contract');
  });

  it('keeps only the client signature without countersigning, and a bad address off the client', async () => {
    const c = await setUp();
    await c.settings.saveSettings({ autoCountersign: false });
    const p = await sent(c);
    await c.db.execute("UPDATE clients SET email = ''");
    const name = `Maya\u0007 Lin${'x'.repeat(200)}`;
    await c.proposals.handleSignature(await signEvent(c, p.slug, { packageId: String(p.offer.packages[0]?.id), addonIds: [] }, { name, email: 'maya@a@b.com' }));
    const sigs = await c.proposals.signaturesFor(p.id);
    expect(sigs.map((s) => s.signer)).toEqual(['client']);
    expect(sigs[0]?.name).toHaveLength(120);
    expect(sigs[0]?.name).not.toMatch(/\u0007/);
    expect((await c.clients.getClient('c1'))?.email).toBe('');
  });

  it('records all of an acceptance or none of it', async () => {
    const c = await setUp();
    const p = await sent(c);
    await c.db.execute("CREATE TRIGGER no_more BEFORE INSERT ON signatures WHEN NEW.signer = 'studio' BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    const note = await c.proposals.handleSignature(await signEvent(c, p.slug, { packageId: String(p.offer.packages[0]?.id), addonIds: [] }));
    expect(note).toMatch(/^A signature for Lin launch party couldn't be recorded: .*disk is full.*\. Ask the client to sign again\.$/);
    expect((await c.proposals.getProposal(p.id))?.status).toBe('sent');
    expect(await c.proposals.signaturesFor(p.id)).toEqual([]);
    expect(await (await import('../money/invoices')).invoicesFor('p1')).toEqual([]);
  });

  it.each([
    ['maya@example.com', 'maya@example.com'],
    [' maya@example.com ', 'maya@example.com'],
    ['maya@@example.com', ''],
    ['maya example@x.com', ''],
    ['maya@x.com\r\nBcc: a@b.c', ''],
    ['@example.com', ''],
    ['maya@', ''],
    [`${'m'.repeat(160)}@x.com`, ''],
    ['maya@x.com,eve@y.com', ''],
    ['Maya <maya@x.com>', ''],
    [42, ''],
  ])('plainEmail(%j) is %j', async (input, out) => {
    const { plainEmail } = await import('../../core/lib/values');
    expect(plainEmail(input)).toBe(out);
  });
});

describe("a sent proposal's terms", () => {
  // The invoice the signature made, the balance date the invoices card offers, and the reminder
  // that goes out three days before the balance falls due.
  async function billed(c: Ctx, reminderAt: string) {
    const invoices = await import('../money/invoices');
    const [invoice] = await invoices.invoicesFor('p1');
    const schedule = await invoices.installmentsFor(String(invoice?.id));
    const balanceDue = await invoices.balanceDueFromShoot({ id: 'p1', shootStart: '2027-06-12' });
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      vi.setSystemTime(new Date(reminderAt));
      await (await import('../scheduling/timed')).runTimedAutomations();
    } finally {
      vi.useRealTimers();
    }
    const reminders = await c.db.select<{ subject: string }>("SELECT subject FROM outbox WHERE automation_id = 'rule-tpl-due'");
    return {
      taxRate: invoice?.taxRate,
      total: invoice?.totalCents,
      schedule: schedule.map((n) => [n.label, n.amountCents, n.dueDate]),
      balanceDue,
      reminders: reminders.map((r) => r.subject),
    };
  }
  const today = async () => (await import('../../core/lib/zones')).dateInZone(Date.now(), 'America/Phoenix');

  it.each([{ balanceDaysBefore: 30 }, { depositPct: 50 }, { taxRate: 10 }])(
    'signs, invoices and reminds on the terms sent, whatever was saved since: %o',
    async (edit) => {
      const c = await setUp();
      // 8 % tax, a 30 % retainer and the balance 7 days before the June 12 shoot.
      const p = await sent(c);
      const page = pageData(p.slug);
      await c.proposals.updateProposal(p.id, edit);
      // A new look publishes the page again, as it was sent.
      await c.proposals.republishProposal(p.id);
      expect(pageData(p.slug)).toEqual(page);

      expect(await signPage(c, p.slug)).toBe('Maya Lin signed the contract for Lin launch party.');
      expect((await c.proposals.getProposal(p.id))?.contractText).toContain(
        'The fee for the work is $1,620, which includes Four hours. A non-refundable retainer of $486 is due when you sign; it holds the date and covers the time spent preparing for it. The balance of $1,134 is due by June 5, 2027.',
      );
      expect(await billed(c, '2027-06-02T17:00:00.000Z')).toEqual({
        taxRate: 8,
        total: 162_000,
        schedule: [['Retainer', 48_600, await today()], ['Balance', 113_400, '2027-06-05']],
        balanceDue: { date: '2027-06-05', days: 7 },
        reminders: ['Reminder: $1,134 due Saturday, June 5'],
      });
    },
  );

  it('puts what was saved in force when the proposal is sent again', async () => {
    const c = await setUp();
    const p = await sent(c);
    await c.proposals.updateProposal(p.id, { balanceDaysBefore: 30, depositPct: 50, taxRate: 10 });
    await c.proposals.sendProposal(p.id);
    expect(pageData(p.slug)).toMatchObject({ tax: 10, dep: 50 });

    expect(await signPage(c, p.slug)).toBe('Maya Lin signed the contract for Lin launch party.');
    expect((await c.proposals.getProposal(p.id))?.contractText).toContain(
      'The fee for the work is $1,650, which includes Four hours. A non-refundable retainer of $825 is due when you sign; it holds the date and covers the time spent preparing for it. The balance of $825 is due by May 13, 2027.',
    );
    expect(await billed(c, '2027-05-10T17:00:00.000Z')).toEqual({
      taxRate: 10,
      total: 165_000,
      schedule: [['Retainer', 82_500, await today()], ['Balance', 82_500, '2027-05-13']],
      balanceDue: { date: '2027-05-13', days: 30 },
      reminders: ['Reminder: $825 due Thursday, May 13'],
    });
  });

  it.each([
    { term: 'retainer', edit: { depositPct: 100 }, links: [['Lin launch party: Payment in full (invoice VT-1001)', 100_000]] },
    { term: 'balance date', edit: { balanceDaysBefore: 30 }, links: retainerLinks(30_000, 70_000) },
    { term: 'closing date', edit: { expiresAt: '2099-12-31T06:59:00.000Z' }, links: retainerLinks(30_000, 70_000) },
  ])('refuses a signature from a page that showed another $term than the one sent since', async ({ edit, links }) => {
    const c = await setUp({ stripe: true });
    const p = await ownTermsSent(c);
    // An old tab: "Retainer due when you sign $300", the same text and total as the page sent since.
    const oldTab = pageData(p.slug);
    await c.proposals.updateProposal(p.id, edit);
    await c.proposals.sendProposal(p.id);

    expect(await signPage(c, p.slug, oldTab)).toBe(MISMATCH_NOTE);
    expect(await c.activity()).toContain(MISMATCH_LINE);
    expect((await c.proposals.getProposal(p.id))?.status).toBe('sent');
    expect(await c.proposals.signaturesFor(p.id)).toEqual([]);
    expect(payLinks()).toEqual([]);
    // The page as it is now signs, and bills what it shows.
    expect(await signPage(c, p.slug)).toBe(SIGNED_NOTE);
    expect(payLinks()).toEqual(links);
  });

  it('checks a signature from a page published before pages posted their terms by its text and total', async () => {
    const c = await setUp({ stripe: true });
    const p = await ownTermsSent(c);
    const oldTab = pageData(p.slug);
    await c.proposals.updateProposal(p.id, { taxRate: 10 });
    await c.proposals.sendProposal(p.id);
    // The total it showed is no longer the proposal's.
    expect(await signPage(c, p.slug, oldTab, false)).toBe(MISMATCH_NOTE);
    await c.proposals.updateProposal(p.id, { taxRate: 0, depositPct: 50 });
    await c.proposals.sendProposal(p.id);
    expect(await signPage(c, p.slug, oldTab, false)).toBe(SIGNED_NOTE);
    expect(payLinks()).toEqual(retainerLinks(50_000, 50_000));
  });
});

describe('the offer a page showed', () => {
  const OFFER: Offer = {
    packages: [
      { id: 'k1', name: 'Wedding day', description: 'Eight hours, two photographers', deliverables: '600 photos', priceCents: 300_000 },
      { id: 'k2', name: 'Elopement', description: 'Two hours', priceCents: 120_000 },
    ],
    addons: [{ id: 'a1', name: 'Album', description: 'Twenty pages', priceCents: 40_000 }],
  };
  const changed = (edit: (o: Offer) => void): Offer => {
    const o = structuredClone(OFFER);
    edit(o);
    return o;
  };
  const first = (o: Offer) => o.packages[0]!;
  const album = (o: Offer) => o.addons[0]!;

  // An old tab signs the wedding day and the album, as first sent, under a contract of the
  // photographer's own that names neither: only the offer on the page shows them.
  it.each([
    { change: 'the package described anew at its price', offer: changed((o) => void (first(o).description = 'Four hours, one photographer')), signs: false },
    { change: 'the package renamed', offer: changed((o) => void (first(o).name = 'Half day')), signs: false },
    { change: 'what the package includes', offer: changed((o) => void (first(o).deliverables = '300 photos')), signs: false },
    { change: 'the add-on described anew', offer: changed((o) => void (album(o).description = 'Ten pages')), signs: false },
    { change: 'prices moved between them at the same total', offer: changed((o) => void ((first(o).priceCents = 260_000), (album(o).priceCents = 80_000))), signs: false },
    { change: 'the package taken out of the offer', offer: changed((o) => void o.packages.shift()), signs: false },
    { change: 'the add-on taken out of the offer', offer: changed((o) => void o.addons.pop()), signs: false },
    { change: 'another package', offer: changed((o) => void (o.packages[1]!.description = 'Three hours')), signs: true },
    { change: 'nothing', offer: OFFER, signs: true },
  ])('$change: signed is $signs', async ({ offer, signs }) => {
    const c = await setUp();
    const body = '# My terms\n\nI photograph **{{project}}** for {{total}}.';
    const templateId = await (await import('./contracts')).saveContractTemplate({ name: 'My terms', genre: '', body });
    const id = await c.proposals.createProposal('p1');
    await c.proposals.updateProposal(id, { contractTemplateId: templateId, taxRate: 0, offer: OFFER });
    await c.proposals.sendProposal(id);
    const { slug } = (await c.proposals.getProposal(id))!;
    const oldTab = pageData(slug);
    await c.proposals.updateProposal(id, { offer });
    await c.proposals.sendProposal(id);

    const signed = await signPage(c, slug, oldTab, true, { packageId: 'k1', addonIds: ['a1'] });
    if (signs) {
      expect(signed).toBe(SIGNED_NOTE);
      return;
    }
    expect(signed).toBe(MISMATCH_NOTE);
    expect(await c.activity()).toContain(MISMATCH_LINE);
    expect((await c.proposals.getProposal(id))?.status).toBe('sent');
    expect(await c.proposals.signaturesFor(id)).toEqual([]);
    // The page as it is now signs, and the invoice bills what it shows.
    const now = pageData(slug);
    const choice = { packageId: String(first(now.offer).id), addonIds: now.offer.addons.map((a) => String(a.id)) };
    expect(await signPage(c, slug, now, true, choice)).toBe(SIGNED_NOTE);
    const [invoice] = await (await import('../money/invoices')).invoicesFor('p1');
    expect(invoice?.items.map((l) => [l.name, l.description, l.unitCents])).toEqual(
      [first(now.offer), ...now.offer.addons].map((x) => [x.name, x.description, x.priceCents]),
    );
  });
});

describe('one signed proposal a project', () => {
  const SECOND_NOTE = 'Lin launch party: a signature came in for a second proposal and wasn\'t recorded.';
  const SECOND_LINE =
    "proposal: A signature came in for a second proposal after one was already signed, so it wasn't recorded. Let the client know which agreement stands.";
  const REPLACED = "This proposal has been replaced. Reply to my email and I'll send you the new one.";
  const pageHtml = (slug: string) =>
    Buffer.from(String(published.filter((f) => f.path.endsWith(`/p-${slug}/index.html`)).at(-1)?.base64), 'base64').toString('utf8');

  it('withdraws the proposals sent before when a new one is sent', async () => {
    const c = await setUp({ stripe: true });
    const first = await sent(c);
    const second = (await c.proposals.getProposal(await c.proposals.createProposal('p1')))!;
    await c.proposals.sendProposal(second.id);

    expect((await c.proposals.getProposal(first.id))?.status).toBe('declined');
    const html = pageHtml(first.slug).replaceAll('&#39;', "'");
    expect(html).toContain(`<div id="signbox"><p>${REPLACED}</p></div>`);
    expect(html).not.toContain('<form id="sign"');
    // The old tab's signature is dropped; the new page's is the one.
    expect(await signPage(c, first.slug)).toBeNull();
    expect(await signPage(c, second.slug)).toBe(SIGNED_NOTE);
    expect(payLinks()).toEqual(retainerLinks(45_000, 105_000));
  });

  it('accepts one of two proposals signed back to back, and refuses the other with a note', async () => {
    const c = await setUp({ stripe: true });
    const first = await sent(c);
    const second = (await c.proposals.getProposal(await c.proposals.createProposal('p1')))!;
    await c.proposals.sendProposal(second.id);
    // Both open, as an older build left them.
    await c.db.execute("UPDATE proposals SET status = 'sent' WHERE id = $1", [first.id]);

    const notes = await Promise.all([signPage(c, first.slug), signPage(c, second.slug)]);
    expect([...notes].sort()).toEqual([SECOND_NOTE, SIGNED_NOTE]);
    expect((await c.activity()).filter((a) => a === SECOND_LINE)).toHaveLength(1);
    const winner = notes[0] === SIGNED_NOTE ? first : second;
    const loser = winner === first ? second : first;
    expect((await c.proposals.getProposal(loser.id))?.status).toBe('sent');
    expect(await c.proposals.signaturesFor(loser.id)).toEqual([]);
    // A later one is refused the same way, and the other can't be sent again.
    expect(await signPage(c, loser.slug)).toBe(SECOND_NOTE);
    await expect(c.proposals.sendProposal(loser.id)).rejects.toThrow('This project already has a signed proposal.');

    expect((await c.proposals.signaturesFor(winner.id)).map((s) => s.signer)).toEqual(['client', 'studio']);
    const totals = (await (await import('../money/invoices')).invoicesFor('p1')).map((i) => i.totalCents);
    expect(totals).toHaveLength(1);
    expect(payLinks()).toEqual(winner === first ? retainerLinks(48_600, 113_400) : retainerLinks(45_000, 105_000));
  });
});

describe('the invoice a signature owes', () => {
  it('comes at the next start when a quit cut it off, once, even after it was voided', async () => {
    const c = await setUp({ stripe: true });
    const p = await ownTermsSent(c);
    // Accepted by an older build, and invoiced then: its proposal names no invoice.
    await insertRow(c.db, 'projects', { id: 'p2', client_id: 'c1', title: 'Old job', slug: 'oldjob', status: 'booked', created_at: AT, updated_at: AT });
    await insertRow(c.db, 'proposals', {
      id: 'old', project_id: 'p2', slug: 'oldslug', status: 'accepted', offer: '{}', created_at: AT, accepted_at: AT,
      accepted: JSON.stringify({ packageId: 'k1', addonIds: [], subtotalCents: 50_000, taxCents: 0, totalCents: 50_000 }),
    });
    await c.db.execute("CREATE TRIGGER quit BEFORE INSERT ON invoices BEGIN SELECT RAISE(ABORT, 'the app quit'); END");
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await signPage(c, p.slug)).toBe(SIGNED_NOTE);
    await c.db.execute('DROP TRIGGER quit');
    const invoices = await import('../money/invoices');
    // The studio event read again finds the proposal accepted.
    expect(await signPage(c, p.slug)).toBeNull();
    expect(await invoices.invoicesFor('p1')).toEqual([]);

    expect(await c.proposals.invoiceSignedProposals()).toBe(1);
    expect(await c.proposals.invoiceSignedProposals()).toBe(0);
    const [invoice] = await invoices.invoicesFor('p1');
    await invoices.voidInvoice(String(invoice?.id));
    expect(await c.proposals.invoiceSignedProposals()).toBe(0);

    expect((await invoices.invoicesFor('p1')).map((i) => [i.number, i.status, i.totalCents])).toEqual([['VT-1001', 'void', 100_000]]);
    expect(await invoices.invoicesFor('p2')).toEqual([]);
    expect(payLinks()).toEqual(retainerLinks(30_000, 70_000));
    expect((await c.proposals.signaturesFor(p.id)).map((s) => `${s.signer} ${s.name}`)).toEqual(['client Maya Lin', 'studio Arlo Reyes']);
    vi.restoreAllMocks();
  });
});

describe('the signed contract page', () => {
  it('shows the signed text and signatures, and refuses a text edited after signing', async () => {
    const c = await setUp();
    const p = await sent(c);
    await c.proposals.handleSignature(await signEvent(c, p.slug, { packageId: String(p.offer.packages[0]?.id), addonIds: [] }));
    const signed = (await c.proposals.getProposal(p.id))!;
    const sigs = await c.proposals.signaturesFor(p.id);
    const { contractHtml } = await import('./proposalPage');
    const settings = await c.settings.loadSettings();
    const html = contractHtml(settings, 'Lin <img src=x onerror=alert(1)>', signed, sigs);
    expect(html).toContain('Client: Maya Lin');
    expect(html).toMatch(/Signed electronically \w+day, \w+ \d+, \d{4} at \d+:\d\d [AP]M MST · maya\.lin@example\.com · from 203\.0\.113\.9/);
    expect(html).toContain(`Document fingerprint (SHA-256): <span class="fp">${signed.contractHash}</span>. Both parties agreed to sign electronically.`);
    expect(html).not.toContain('<img');

    const edited = { ...signed, contractText: signed.contractText.replace('$1,620', '$1,260') };
    expect(() => contractHtml(settings, 'Lin', edited, sigs)).toThrow('The signed text no longer matches its fingerprint.');
    expect(await c.proposals.signatureProblem(edited, sigs)).toBe('The signed text no longer matches its fingerprint.');
  });
});
