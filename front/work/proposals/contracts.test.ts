// Contract templates against a real database (the starters kept, restored and never deleted),
// the starters' own wording, and the first fill of a proposal's contract.

import { describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';

vi.setConfig({ testTimeout: 20_000 });

// Behind UTC and every studio zone below: a date-only shoot read as midnight UTC, or an instant
// read in this computer's zone instead of the studio's, lands on the day before.
useTimeZone('Pacific/Honolulu');

const pages = usePage();
const AT = '2026-06-01T10:00:00.000Z';

const tokensIn = (body: string) => [...body.matchAll(/\{\{([^}]*)\}\}/g)].map((m) => m[1]);

const FEES = `## Fees and payment

The fee for the work is {{total}}, which includes {{package}}{{addons_line}}. A non-refundable retainer of {{deposit}} is due when you sign; it holds the date and covers the time spent preparing for it. The balance of {{balance}} is due by {{balance_due}}. Payments can be made by card or bank transfer through the payment links on your project page.

Sales tax, if any, is shown on the invoice. Late balances may delay delivery of the finished images.`;

describe('the starters', () => {
  it.each([
    ['builtin-event', 'Event photography', 'events', '# Event photography agreement', ["## What I'll do", "## What you'll do", '## Delivery', '## Fees and payment', '## Using the photos']],
    ['builtin-portrait', 'Portrait and headshot session', 'portraits', '# Portrait session agreement', ['## The session', '## Delivery', '## Fees and payment', '## Using the photos']],
    ['builtin-commercial', 'Commercial photography (brands, products, food, spaces)', 'brands', '# Commercial photography agreement', ['## Scope', '## Delivery', '## Fees and payment', '## License']],
  ])('%s: its sections in order, the fixed fees wording and the shared close', async (id, name, genre, title, own) => {
    const { BUILTIN_CONTRACTS } = await import('./contracts');
    const b = BUILTIN_CONTRACTS.find((c) => c.id === id);
    expect(b && { name: b.name, genre: b.genre }).toEqual({ name, genre });
    const body = b?.body ?? '';
    expect(body.split('\n')[0]).toBe(title);
    const headings = body.split('\n').filter((l) => l.startsWith('## '));
    expect(headings).toEqual([...own, '## Changes and cancellation', '## Limits', '## The rest']);
    expect(body).toContain(FEES);
    expect(body).toContain('This agreement is between **{{business}}** ("I", "me") and **{{client_name}}**{{client_company_line}} ("you")');
    expect(body).toContain('governed by the laws of the State of {{state}}');
  });

  it('opens the event agreement with the fixed sentence, and every starter uses only known fill-ins', async () => {
    const { BUILTIN_CONTRACTS, CONTRACT_TOKENS } = await import('./contracts');
    expect(BUILTIN_CONTRACTS.map((b) => b.id)).toEqual(['builtin-event', 'builtin-portrait', 'builtin-commercial', 'builtin-release']);
    expect(BUILTIN_CONTRACTS[0]?.body).toContain(
      'This agreement is between **{{business}}** ("I", "me") and **{{client_name}}**{{client_company_line}} ("you") for photographs of **{{project}}** on **{{shoot_date}}** at **{{location}}**.',
    );
    for (const b of BUILTIN_CONTRACTS) {
      expect(tokensIn(b.body).filter((t) => !(CONTRACT_TOKENS as readonly string[]).includes(t ?? '')), b.id).toEqual([]);
      // The assistant removes these from the AI's drafts; the starters never had them.
      expect(b.body, b.id).not.toMatch(/\u2014|_{4,}|^#+ *Signature/m);
    }
    const release = BUILTIN_CONTRACTS[3];
    expect(release && { name: release.name, genre: release.genre }).toEqual({ name: 'Model release', genre: 'fashion' });
    expect(release?.body.split('\n')[0]).toBe('# Model release');
    for (const t of ['client_name', 'business', 'shoot_date', 'location', 'project', 'total', 'state']) {
      expect(release?.body).toContain(`{{${t}}}`);
    }
  });
});

describe('the templates table', () => {
  const count = async () =>
    (await (await pages.page.db.db()).select<{ n: number }>('SELECT count(*) AS n FROM contract_templates'))[0]?.n;

  it('seeds the starters once, never over an edit, and puts back one that went missing', async () => {
    const c = await import('./contracts');
    await c.seedContractTemplates();
    await c.seedContractTemplates();
    expect(await count()).toBe(4);

    await c.saveContractTemplate({ id: 'builtin-event', name: 'My events', genre: 'events', body: '# Mine\n' });
    const db = await pages.page.db.db();
    await db.execute("DELETE FROM contract_templates WHERE id = 'builtin-release'");
    await c.seedContractTemplates();
    const event = await c.getContractTemplate('builtin-event');
    expect(event && { name: event.name, body: event.body, builtin: event.builtin }).toEqual({ name: 'My events', body: '# Mine\n', builtin: true });
    expect((await c.getContractTemplate('builtin-release'))?.body).toBe(c.BUILTIN_CONTRACTS[3]?.body);
  });

  it('lists the starters first and then by name; adds, updates, deletes only its own', async () => {
    const c = await import('./contracts');
    const zebra = await c.saveContractTemplate({ name: 'Zebra shoots', genre: '', body: '# Z\n' });
    const alpha = await c.saveContractTemplate({ name: '  alpha weddings ', genre: 'weddings', body: '# A\n' });
    expect((await c.contractTemplates()).map((t) => [t.name, t.builtin])).toEqual([
      ['Commercial photography (brands, products, food, spaces)', true],
      ['Event photography', true],
      ['Model release', true],
      ['Portrait and headshot session', true],
      ['alpha weddings', false],
      ['Zebra shoots', false],
    ]);

    const before = await c.getContractTemplate(zebra);
    await new Promise((r) => setTimeout(r, 5));
    expect(await c.saveContractTemplate({ id: zebra, name: 'Zebra', genre: 'events', body: '# Z2\n' })).toBe(zebra);
    const after = await c.getContractTemplate(zebra);
    expect(after && { name: after.name, genre: after.genre, body: after.body, builtin: after.builtin }).toEqual({ name: 'Zebra', genre: 'events', body: '# Z2\n', builtin: false });
    expect(after && before && after.updatedAt > before.updatedAt).toBe(true);

    await c.deleteContractTemplate('builtin-portrait');
    await c.deleteContractTemplate(alpha);
    expect(await c.getContractTemplate('builtin-portrait')).not.toBeNull();
    expect(await c.getContractTemplate(alpha)).toBeNull();

    await expect(c.saveContractTemplate({ name: '  ', genre: '', body: '# x' })).rejects.toThrow('Give the contract a name.');
    await expect(c.saveContractTemplate({ name: 'Empty', genre: '', body: ' \n' })).rejects.toThrow('The contract has no text yet.');
  });

  it("restores a starter's name and wording, and leaves one's own alone", async () => {
    const c = await import('./contracts');
    await c.seedContractTemplates();
    await c.saveContractTemplate({ id: 'builtin-portrait', name: 'Headshots', genre: 'corporate', body: '# Edited\n' });
    const own = await c.saveContractTemplate({ name: 'Own', genre: '', body: '# Own\n' });
    await c.resetContractTemplate('builtin-portrait');
    await c.resetContractTemplate(own);
    const portrait = await c.getContractTemplate('builtin-portrait');
    expect(portrait && { name: portrait.name, body: portrait.body, builtin: portrait.builtin }).toEqual({
      name: 'Portrait and headshot session',
      body: c.BUILTIN_CONTRACTS[1]?.body,
      builtin: true,
    });
    expect((await c.getContractTemplate(own))?.body).toBe('# Own\n');

    // A starter gone from the table comes back whole.
    await (await pages.page.db.db()).execute("DELETE FROM contract_templates WHERE id = 'builtin-commercial'");
    await c.resetContractTemplate('builtin-commercial');
    expect((await c.getContractTemplate('builtin-commercial'))?.builtin).toBe(true);
  });
});

describe('filling', () => {
  it.each([
    ['replacement patterns land literally', '{{a}}/{{b}}/{{c}}/{{d}}', { a: '$&', b: 'x$1y', c: '$$', d: "$'$`" }, "$&/x$1y/$$/$'$`"],
    ['unknown and inherited names stay visible', '{{venue}} {{constructor}} {{toString}} {{a}}', { a: 'A' }, '{{venue}} {{constructor}} {{toString}} A'],
    ['a value is not filled again', '{{a}} {{b}}', { a: '{{b}}', b: 'B' }, '{{b}} B'],
    ['only the exact form is a token', '{{ a }} {a} {{a}}', { a: 'A' }, '{{ a }} {a} A'],
  ])('fillKnownTokens: %s', async (_name, text, values, expected) => {
    const { fillKnownTokens } = await import('./contracts');
    expect(fillKnownTokens(text, values)).toBe(expected);
  });

  it('knows the 50 states and DC by their postal codes', async () => {
    const { US_STATES } = await import('./contracts');
    expect(Object.keys(US_STATES).filter((k) => /^[A-Z]{2}$/.test(k))).toHaveLength(51);
    expect(new Set(Object.values(US_STATES)).size).toBe(51);
  });

  it.each([
    ['az', 'Arizona'],
    [' ny ', 'New York'],
    ['DC', 'the District of Columbia'],
    ['', 'Arizona'],
    [null, 'Arizona'],
    ['Ontario', 'Ontario'],
  ])('stateName(%j) is %j', async (typed, name) => {
    const { stateName } = await import('./contracts');
    expect(stateName(typed)).toBe(name);
  });

  const BODY =
    'B={{business}}|C={{client_name}}{{client_company_line}}|P={{project}}|D={{shoot_date}}|L={{location}}|due={{balance_due}}|S={{state}}|{{package}}{{addons_line}} {{total}} {{deposit}} {{balance}} {{package_details}}|{{venue}}';
  const CHOICE = '|{{package}}{{addons_line}} {{total}} {{deposit}} {{balance}} {{package_details}}|{{venue}}';

  const cases: {
    name: string;
    client?: Record<string, unknown>;
    project?: Record<string, unknown>;
    settings?: Record<string, unknown>;
    days?: number;
    expected: string;
  }[] = [
    {
      name: 'a company other than the name, a day-only shoot',
      client: { name: 'Maya Lin', company: 'Lin & Co' },
      project: { shoot_start: '2027-06-14', location: 'The Foundry' },
      settings: { businessName: 'Ray Studio', homeState: 'or' },
      expected: 'B=Ray Studio|C=Maya Lin of Lin & Co|P=Launch party|D=Monday, June 14, 2027|L=The Foundry|due=June 7, 2027|S=Oregon',
    },
    {
      name: 'the company is the name, no shoot date or place, the brand name stands in',
      client: { name: 'Acme Corp', company: 'ACME CORP' },
      settings: { snapshotBrandName: 'Ray Photo', fromName: 'Ray' },
      expected: 'B=Ray Photo|C=Acme Corp|P=Launch party|D=a date we agree in writing|L=a location we agree in writing|due=14 days after you sign|S=Arizona',
    },
    {
      name: 'an evening instant in the studio zone, the balance due a month back',
      client: { name: '', company: '' },
      project: { shoot_start: '2027-03-02T04:30:00Z', location: '  ' },
      settings: { fromName: 'Ray', timezone: 'America/Los_Angeles', homeState: 'DC' },
      days: 7,
      expected: 'B=Ray|C=the client|P=Launch party|D=Monday, March 1, 2027|L=a location we agree in writing|due=February 22, 2027|S=the District of Columbia',
    },
    {
      name: 'the same instant in a zone where it is already the next day',
      project: { shoot_start: '2027-03-02T04:30:00Z' },
      settings: { timezone: 'Asia/Tokyo', homeState: 'Puerto Rico' },
      days: 0,
      expected: 'B=the photographer|C=Maya Lin|P=Launch party|D=Tuesday, March 2, 2027|L=a location we agree in writing|due=March 2, 2027|S=Puerto Rico',
    },
    {
      name: 'a wall-clock time is its own day',
      project: { shoot_start: '2027-06-14T23:30', location: 'Pier 4' },
      settings: { timezone: 'America/New_York' },
      days: 30,
      expected: 'B=the photographer|C=Maya Lin|P=Launch party|D=Monday, June 14, 2027|L=Pier 4|due=May 15, 2027|S=Arizona',
    },
  ];

  it.each(cases)('fillContractBase: $name', async ({ client, project, settings, days, expected }) => {
    const { page } = pages;
    await page.settings.saveSettings({ businessName: '', snapshotBrandName: '', fromName: '', homeState: '', timezone: 'America/Phoenix', ...settings });
    const db = await page.db.db();
    await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', company: '', created_at: AT, updated_at: AT, ...client });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Launch party', slug: 'lp', created_at: AT, updated_at: AT, ...project });
    const c = await import('./contracts');
    const { getProject } = await import('../clients/clients');
    const id = await c.saveContractTemplate({ name: 'All fill-ins', genre: '', body: BODY });
    const proj = await getProject('p1');
    if (!proj) throw new Error('no project');
    const text = await c.fillContractBase({ contractTemplateId: id, balanceDaysBefore: days ?? 7 }, proj, await page.settings.loadSettings());
    // The choice's fill-ins and an unknown one wait for the proposal page.
    expect(text).toBe(expected + CHOICE);
  });

  it('needs a template that exists', async () => {
    const c = await import('./contracts');
    const settings = await pages.page.settings.loadSettings();
    const project = { title: 'X', shootStart: null, location: '', clientId: 'none' };
    for (const contractTemplateId of [null, 'gone']) {
      await expect(c.fillContractBase({ contractTemplateId, balanceDaysBefore: 7 }, project, settings)).rejects.toThrow(
        'Pick a contract for this proposal.',
      );
    }
  });
});
