// The "Proposal and contract" card and its editor on a real database: the empty card, making,
// editing and publishing a proposal, the signed record with its signatures and PDF, and the
// editor refused once the proposal was signed meanwhile.

import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { SENDING_READY } from '../../../tests/js/sending';
import { type Row, insertRow } from '../../../tests/js/rows';
import type { StudioEvent } from '../../pages/clientSite';
import type { PricingStart } from '../pricing/PricingPanel';

vi.setConfig({ testTimeout: 20_000 });

// What the card hands the PDF saver, the file manager and the pricing assistant.
const seen = vi.hoisted(() => ({ saved: [] as string[], revealed: [] as string[], pricing: [] as PricingStart[] }));

// The PDF itself is the saver's own business (and its tests'); here it answers a path.
vi.mock('./contractPdf', () => ({
  saveSignedContractPdf: async (id: string) => {
    seen.saved.push(id);
    return `/home/arlo/Studio/Lin launch party/Lin launch party - signed agreement ${id}.pdf`;
  },
}));

// The assistant asks Claude; a stand-in shows what it was started with and offers one price.
vi.mock('../pricing/PricingPanel', async (original) => ({
  ...(await original<object>()),
  PricingPanel: ({ job, onUse, onClose }: { job: PricingStart; onUse(cents: number): void; onClose(): void }) => {
    seen.pricing.push(job);
    return (
      <section aria-label="Pricing assistant">
        <button type="button" onClick={() => onUse(199_950)}>
          Use $1,999.50
        </button>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </section>
    );
  },
}));

let published: string[] = [];
// While set, the mail server refuses each message with this text, as the core answers.
let refusal: string | null = null;

const t = usePage({
  commands: {
    sftp_publish: async (a: Record<string, unknown>) => {
      published.push(...(a.files as { path: string }[]).map((f) => f.path));
      return 1;
    },
    smtp_send: async () => {
      if (refusal) throw refusal;
      return 'OK id=Q001';
    },
    'plugin:opener|reveal_item': async (a: Record<string, unknown>) => {
      seen.revealed.push(String(a.path));
      return null;
    },
  },
});

let copied: string[] = [];

beforeEach(() => {
  published = [];
  refusal = null;
  copied = [];
  seen.saved = [];
  seen.revealed = [];
  seen.pricing = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (s: string) => void copied.push(s) } });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const AT = '2026-05-01T10:00:00.000Z';
// 23:30 on June 1 in New York, already June 2 in UTC: the card's days are the studio's.
const NOW = '2026-06-02T03:30:00.000Z';
const XSS = '<img src=x onerror="window.hacked=1">';

async function seed({ settings = {}, project = {} as Row, services = [] as Row[] } = {}) {
  const { page } = t;
  await page.settings.saveSettings({
    ...CLIENT_SITE_READY,
    timezone: 'America/New_York',
    fromName: 'Arlo Reyes',
    fromEmail: 'arlo@harborlight.photo',
    businessName: 'Harbor Light',
    ...settings,
  });
  const db = await page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', {
    id: 'p1', client_id: 'c1', title: 'Lin launch party', genre: 'food', slug: 'linparty', status: 'inquiry',
    shoot_start: '2026-09-12', location: 'Pier 9', created_at: AT, updated_at: AT, ...project,
  });
  await (await import('./contracts')).seedContractTemplates();
  const clients = await import('../clients/clients');
  for (const s of services) await clients.saveService(s);
  const proposals = await import('./proposals');
  const rows = async (sql: string, values: unknown[] = []) => db.select<Record<string, unknown>>(sql, values);
  return { db, clients, proposals, rows };
}

type Ctx = Awaited<ReturnType<typeof seed>>;

const PLATE = { kind: 'package', name: 'Dinner plate', description: 'Plated dishes.', deliverables: '30 photos', priceCents: 90_000, hours: 3, genre: 'food' };
const PARTY = { kind: 'package', name: 'Four hours', deliverables: '200 photos', priceCents: 150_000, hours: 4, genre: 'events' };
const ALBUM = { kind: 'addon', name: 'Album', description: 'Linen, 20 pages.', priceCents: 40_050 };

async function show(navigate?: (page: unknown) => void) {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ProposalCard } = await import('./ProposalCard');
  const view = render(
    <ToastProvider>
      <ProposalCard projectId="p1" navigate={navigate} />
    </ToastProvider>,
  );
  await screen.findByText('Proposal and contract');
  return view;
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const input = (label: string | RegExp, i = 0) => screen.getAllByLabelText(label)[i] as HTMLInputElement;
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const item = (name: string) => within(screen.getByRole('group', { name }));
// The toast on screen once it reads `text` (an earlier one may still be showing).
const said = (role: 'status' | 'alert', text: string) => waitFor(() => expect(screen.getByRole(role).textContent).toBe(text));
const proposal = (status: string) => within(screen.getByRole('listitem', { name: `Proposal ${status}` }));

// A sent proposal of the dinner package and the album, the way the card's "Publish and send" leaves it.
async function sent(c: Ctx) {
  const id = await c.proposals.createProposal('p1');
  await c.proposals.sendProposal(id);
  return (await c.proposals.getProposal(id))!;
}

// The client signs the page: the text and total the page showed for the first package.
async function sign(c: Ctx, slug: string, name = 'Maya Lin') {
  const kit = await import('./contractScript');
  const p = (await c.proposals.proposalBySlug(slug))!;
  const choice = { packageId: String(p.offer.packages[0]?.id), addonIds: [] };
  const text = kit.fillSignedText(p.contractText, p.offer, choice, p.taxRate, p.depositPct);
  const event: StudioEvent = {
    at: new Date().toISOString(),
    s: slug,
    k: 'sign',
    d: { t: 'proposal', pkg: choice.packageId, add: [], name, email: 'maya@example.com', hash: await kit.contractHash(text), consent: true, total: kit.amounts(p.offer, choice, p.taxRate, p.depositPct).total },
    ip: '203.0.113.9',
    ua: 'Mozilla/5.0',
    replay: false,
  };
  return c.proposals.handleSignature(event);
}

describe('the card', () => {
  it.each([
    { name: 'without services', services: [], hint: ' Add your packages first in Settings → Services and pricing.' },
    { name: 'with services', services: [PLATE], hint: '' },
  ])('explains proposals $name', async ({ services, hint }) => {
    await seed({ services });
    const navigate = vi.fn();
    await show(navigate);
    const { EMPTY_TEXT } = await import('./ProposalCard');
    await waitFor(() => expect(screen.getByText(/^A proposal lists/).textContent).toBe(EMPTY_TEXT + hint));
    expect(button('New proposal')).toBeTruthy();
    if (hint) {
      fireEvent.click(button('Settings → Services and pricing'));
      expect(navigate).toHaveBeenCalledWith({ page: 'settings' });
    }
  });

  it('makes a proposal from the services that fit, edits it and saves the draft', async () => {
    const c = await seed({ services: [PLATE, PARTY, ALBUM] });
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'New proposal' }));

    // A food project is offered the food package and the add-on; the event package waits in the picker.
    await screen.findByRole('group', { name: 'Dinner plate' });
    expect((item('Dinner plate').getByLabelText('Price') as HTMLInputElement).value).toBe('900');
    expect((item('Album').getByLabelText('Price') as HTMLInputElement).value).toBe('400.50');
    const picker = screen.getByRole('combobox', { name: 'Add from your services…' }) as HTMLSelectElement;
    expect([...picker.options].map((o) => o.textContent)).toEqual(['Add from your services…', 'Four hours · $1,500']);
    type(picker, String([...picker.options][1]?.value));
    expect(screen.getByRole('group', { name: 'Four hours' })).toBeTruthy();
    // Everything on offer: nothing left to pick.
    expect(screen.queryByRole('combobox', { name: 'Add from your services…' })).toBeNull();

    // A typed item, priced in dollars: read when the field is left.
    fireEvent.click(button('Custom add-on'));
    const price = item('Add-on').getByLabelText('Price') as HTMLInputElement;
    expect(price.value).toBe('0');
    type(price, '$1,250.5');
    fireEvent.blur(price);
    expect(price.value).toBe('1250.50');
    type(item('Add-on').getByLabelText('Description'), 'A second photographer.');
    fireEvent.click(item('Dinner plate').getByRole('button', { name: 'Remove' }));

    type(screen.getByLabelText(/^Opening note/), 'Hi Maya!');
    // The contracts are read beside the services, and may arrive after them.
    await waitFor(() => expect((screen.getByLabelText('Contract') as HTMLSelectElement).value).toBe('builtin-commercial'));
    type(screen.getByLabelText(/^Retainer/), '150');
    type(screen.getByLabelText(/^Balance due/), '10');
    type(screen.getByLabelText(/^Sales tax/), '8.875');
    type(screen.getByLabelText(/^Open until/), '2026-07-04');
    fireEvent.click(button('Save draft'));
    await said('status', 'Saved.');

    const [row] = await c.rows('SELECT * FROM proposals');
    const offer = JSON.parse(String(row?.offer));
    expect(offer.packages.map((x: { name: string; priceCents: number }) => [x.name, x.priceCents])).toEqual([['Four hours', 150_000]]);
    expect(offer.addons).toEqual([
      { id: expect.any(String), name: 'Album', description: 'Linen, 20 pages.', priceCents: 40_050 },
      { id: expect.stringMatching(/^c[0-9a-z]{7}$/), name: 'Add-on', description: 'A second photographer.', priceCents: 125_050 },
    ]);
    // The retainer is held to 100 %; "Open until" is 23:59 of that day in New York.
    expect(row).toMatchObject({ status: 'draft', intro: 'Hi Maya!', deposit_pct: 100, balance_days_before: 10, tax_rate: 8.875, expires_at: '2026-07-05T03:59:00.000Z' });

    // The draft, listed, goes with two clicks.
    fireEvent.click(button('Close'));
    expect(proposal('draft').getByText('1 package · not sent')).toBeTruthy();
    fireEvent.click(proposal('draft').getByRole('button', { name: 'Edit' }));
    fireEvent.click(button('Delete'));
    fireEvent.click(button('Click again to delete'));
    await screen.findByText(/^A proposal lists/);
    expect(await c.rows('SELECT id FROM proposals')).toEqual([]);
  });

  it('starts the pricing assistant from the item, and changes the price only on its "Use"', async () => {
    await seed({ services: [PLATE, ALBUM] });
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'New proposal' }));
    await screen.findByRole('group', { name: 'Dinner plate' });
    fireEvent.click(button('Custom package'));
    type(item('Custom package').getByLabelText("What's included"), 'Up to 5 hrs of coverage');
    fireEvent.click(button('Custom package'));
    const [custom, bare] = screen.getAllByRole('group', { name: 'Custom package' });

    // The package's hours, else hours named in it, else 2 for a package and 1 for an add-on.
    const price = async (group: HTMLElement) => {
      fireEvent.click(within(group).getByRole('button', { name: 'Price it' }));
      await screen.findByRole('region', { name: 'Pricing assistant' });
      return seen.pricing.at(-1);
    };
    expect(await price(screen.getByRole('group', { name: 'Dinner plate' }))).toEqual({
      name: 'Dinner plate', kind: 'package', genre: 'food', description: 'Plated dishes.', deliverables: '30 photos', hours: 3,
      location: 'Pier 9', date: '2026-09-12', projectId: 'p1',
    });
    expect((await price(custom!))?.hours).toBe(5);
    expect((await price(bare!))?.hours).toBe(2);
    expect(await price(screen.getByRole('group', { name: 'Album' }))).toMatchObject({ kind: 'addon', hours: 1, description: 'Linen, 20 pages.' });

    // Closing leaves the price; "Use" sets it.
    fireEvent.click(within(screen.getByRole('region', { name: 'Pricing assistant' })).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('region', { name: 'Pricing assistant' })).toBeNull();
    expect((item('Album').getByLabelText('Price') as HTMLInputElement).value).toBe('400.50');
    fireEvent.click(item('Album').getByRole('button', { name: 'Price it' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Use $1,999.50' }));
    expect((item('Album').getByLabelText('Price') as HTMLInputElement).value).toBe('1999.50');
  });

  it.each([
    { name: 'without the clients site', settings: { sftpHost: '' }, services: [PLATE], contract: true, why: 'Set up your hosting in Settings → Hosting first.' },
    { name: 'without a package', settings: {}, services: [ALBUM], contract: true, why: 'Add at least one package to offer.' },
    { name: 'without a contract', settings: {}, services: [PLATE], contract: false, why: 'Pick a contract for this proposal.' },
    { name: 'with everything', settings: {}, services: [PLATE], contract: true, why: '' },
  ])('holds back publishing $name', async ({ settings, services, contract, why }) => {
    const c = await seed({ settings, services });
    const id = await c.proposals.createProposal('p1');
    if (!contract) await c.proposals.updateProposal(id, { contractTemplateId: null });
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    await waitFor(() => expect((screen.getByLabelText('Contract') as HTMLSelectElement).options.length).toBeGreaterThan(1));
    const publish = button('Publish and send');
    expect(publish.disabled).toBe(!!why);
    expect(publish.title).toBe(why);
  });

  it('publishes and sends, resends, and marks the proposal declined', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(NOW));
    const c = await seed({ services: [PLATE, ALBUM], settings: SENDING_READY });
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'New proposal' }));
    await screen.findByRole('group', { name: 'Dinner plate' });
    await waitFor(() => expect(button('Publish and send').disabled).toBe(false));
    expect(screen.queryByText(/^Republishing updates the page/)).toBeNull();
    fireEvent.click(button('Publish and send'));
    await said('status', 'Proposal published and on its way to the client.');

    // Sent on the evening of June 1 in New York, open for the default two weeks.
    await waitFor(() => expect(proposal('sent').getByText('Sent June 1 · open until June 15')).toBeTruthy());
    const [row] = await c.rows('SELECT slug, url FROM proposals');
    expect(published).toContain(`linparty/p-${row?.slug}/index.html`);
    fireEvent.click(proposal('sent').getByRole('button', { name: 'Copy link' }));
    await said('status', 'Link copied.');
    expect(copied).toEqual([row?.url]);

    // The client opens it; the card hears of it.
    await act(() => c.proposals.handleProposalView({ at: '2026-06-03T15:00:00.000Z', s: String(row?.slug), k: 'view', d: { t: 'proposal' }, ip: '', ua: '', replay: false }));
    await waitFor(() => expect(proposal('viewed').getByText('Sent June 1 · opened June 3 · open until June 15')).toBeTruthy());

    fireEvent.click(proposal('viewed').getByRole('button', { name: 'Edit and resend' }));
    expect(screen.getByText(/^Republishing updates the page/).textContent).toBe(
      'Republishing updates the page at the same link. Anyone who already opened it should refresh before signing.',
    );
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    type(item('Dinner plate').getByLabelText('Price'), '950');
    await waitFor(() => expect(button('Republish').disabled).toBe(false));
    fireEvent.click(button('Republish'));
    await said('status', 'Proposal updated.');
    expect(JSON.parse(String((await c.rows('SELECT offer FROM proposals'))[0]?.offer)).packages[0].priceCents).toBe(95_000);

    fireEvent.click(await screen.findByRole('button', { name: 'Edit and resend' }));
    fireEvent.click(button('Mark declined'));
    await waitFor(() => expect(proposal('declined').getByRole('button', { name: 'Edit and resend' })).toBeTruthy());
    expect((await c.rows('SELECT status FROM proposals'))[0]?.status).toBe('declined');
  });

  // The page goes up whatever becomes of its mail; the toast says which.
  it.each([
    [
      'the server refuses the address',
      () => (refusal = 'The server refused the recipient: 550 5.1.1 <maya@example.com>: Recipient address rejected: User unknown'),
      'alert',
      "Proposal published, but the email to the client didn't go out: The server refused the recipient: 550 5.1.1 <maya@example.com>: Recipient address rejected: User unknown",
    ],
    [
      'the rule asks first',
      (c: Ctx) => c.db.execute("UPDATE automations SET mode = 'ask' WHERE trigger = 'proposal_sent'"),
      'status',
      'Proposal published. Its email is waiting in your outbox for you to send.',
    ],
    [
      'the rule is off',
      (c: Ctx) => c.db.execute("UPDATE automations SET enabled = 0 WHERE trigger = 'proposal_sent'"),
      'status',
      'Proposal published. No email went to the client, as the "Proposal sent" email is off. Copy the link and send it yourself.',
    ],
  ] as const)('says what became of the mail when %s', async (_, given, role, text) => {
    const c = await seed({ services: [PLATE], settings: SENDING_READY });
    await (await import('../mail')).seedTemplates();
    await given(c);
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'New proposal' }));
    await waitFor(() => expect(button('Publish and send').disabled).toBe(false));
    fireEvent.click(button('Publish and send'));
    await said(role, text);
    const [row] = await c.rows('SELECT status, slug FROM proposals');
    expect(row?.status).toBe('sent');
    expect(published).toContain(`linparty/p-${row?.slug}/index.html`);
  });

  it('keeps what "Save draft" changes on a sent proposal until "Republish"', async () => {
    const c = await seed({ services: [PLATE] });
    const p = await sent(c);
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit and resend' }));
    expect(screen.getByText(/^Save draft keeps/).textContent).toBe(
      'Save draft keeps your changes here; until you republish, the client sees and signs the proposal as you last sent it.',
    );
    type(screen.getByLabelText(/^Balance due/), '30');
    type(item('Dinner plate').getByLabelText('Price'), '950');
    fireEvent.click(button('Save draft'));
    await said('status', 'Saved.');
    // What the client can sign is as it was sent.
    expect(await c.proposals.getProposal(p.id)).toMatchObject({ balanceDaysBefore: 7, offer: p.offer, contractText: p.contractText });
    expect(p.contractText).toContain('is due by September 5, 2026.');

    // Opened again, the editor shows what was saved, and republishing puts it in force.
    fireEvent.click(button('Close'));
    fireEvent.click(await screen.findByRole('button', { name: 'Edit and resend' }));
    expect(input(/^Balance due/).value).toBe('30');
    expect((item('Dinner plate').getByLabelText('Price') as HTMLInputElement).value).toBe('950');
    await waitFor(() => expect(button('Republish').disabled).toBe(false));
    fireEvent.click(button('Republish'));
    await said('status', 'Proposal updated.');
    const republished = await c.proposals.getProposal(p.id);
    expect(republished).toMatchObject({ balanceDaysBefore: 30, pending: null });
    expect(republished?.offer.packages[0]?.priceCents).toBe(95_000);
    expect(republished?.contractText).toContain('is due by August 13, 2026.');
  });

  it('lists the signed agreement with both signatures, its links and its PDF', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(NOW));
    const c = await seed({ services: [{ ...PLATE, name: XSS }, ALBUM], project: { portal_url: 'https://mysite.com/clients/linparty/' } });
    const p = await sent(c);
    await show();
    await screen.findByRole('listitem', { name: 'Proposal sent' });
    await act(async () => void (await sign(c, p.slug, `Maya ${XSS}`)));

    const signed = await screen.findByRole('listitem', { name: 'Proposal accepted' });
    const card = within(signed);
    expect(card.getByText(`Signed June 1 · ${XSS} · $900`)).toBeTruthy();
    // Once one is signed there is nothing new to propose, and the signed one isn't edited.
    expect(screen.queryByRole('button', { name: 'New proposal' })).toBeNull();
    expect(card.queryByRole('button', { name: /^Edit/ })).toBeNull();
    expect(card.queryByRole('button', { name: 'Copy link' })).toBeNull();

    const hash = String((await c.rows('SELECT contract_hash FROM proposals'))[0]?.contract_hash);
    expect(card.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      `Client Maya ${XSS} · June 1, 2026, 11:30 PM · 203.0.113.9 · ${hash.slice(0, 12)}`,
      `You Arlo Reyes · June 1, 2026, 11:30 PM · ${hash.slice(0, 12)}`,
    ]);
    expect(card.getAllByTitle('Fingerprint of the exact text signed')).toHaveLength(2);
    expect(document.querySelector('img')).toBeNull();

    fireEvent.click(card.getByRole('button', { name: 'Copy contract link' }));
    await said('status', 'Link copied.');
    expect(copied).toEqual(['https://mysite.com/clients/linparty/contract/']);

    fireEvent.click(card.getByRole('button', { name: 'Save as PDF' }));
    expect(card.getByRole('button', { name: 'Saving…' })).toBeTruthy();
    await said('status', `Saved Lin launch party - signed agreement ${p.id}.pdf in the project's folder.`);
    expect(seen.saved).toEqual([p.id]);
    await waitFor(() => expect(seen.revealed).toEqual([`/home/arlo/Studio/Lin launch party/Lin launch party - signed agreement ${p.id}.pdf`]));
    expect(card.getByRole('button', { name: 'Save as PDF' })).toBeTruthy();

    // A signed text changed afterwards no longer matches: the card says so instead of vouching for it.
    await c.db.execute("UPDATE proposals SET contract_text = contract_text || ' '");
    cleanup();
    await show();
    const changed = within(await screen.findByRole('listitem', { name: 'Proposal accepted' }));
    expect(changed.getByText('The signed text no longer matches its fingerprint.')).toBeTruthy();
    expect(changed.queryAllByTitle('Fingerprint of the exact text signed')).toEqual([]);
  });

  it.each(['Save draft', 'Republish'])('refuses "%s" once the proposal was signed meanwhile', async (action) => {
    const c = await seed({ services: [PLATE] });
    const p = await sent(c);
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit and resend' }));
    type(item('Dinner plate').getByLabelText('Price'), '1');
    // The studio poll accepts the signature while the editor is open.
    await act(async () => void (await sign(c, p.slug)));
    const signed = (await c.proposals.getProposal(p.id))!;

    await waitFor(() => expect(button(action).disabled).toBe(false));
    fireEvent.click(button(action));
    await said('alert', "This proposal was signed meanwhile, so it can't be changed.");
    // The editor closes on the signed record, which is as it was signed.
    await screen.findByRole('listitem', { name: 'Proposal accepted' });
    expect(screen.queryByRole('button', { name: action })).toBeNull();
    expect(await c.proposals.getProposal(p.id)).toEqual(signed);
  });

  it('shows names from services and the client as text', async () => {
    const c = await seed({ services: [{ ...PLATE, name: XSS }, { ...ALBUM, name: `${XSS} extra` }] });
    await c.proposals.createProposal('p1');
    await c.db.execute("UPDATE proposals SET offer = json_set(offer, '$.addons', json('[]'))");
    await show();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    const name = (await screen.findByRole('group', { name: XSS })).querySelector('input') as HTMLInputElement;
    expect(name.value).toBe(XSS);
    const picker = screen.getByRole('combobox', { name: 'Add from your services…' }) as HTMLSelectElement;
    expect(picker.options[1]?.textContent).toBe(`Add-on: ${XSS} extra · $400.50`);
    expect(document.querySelector('img')).toBeNull();
  });
});
