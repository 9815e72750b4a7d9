import { type DefaultTreeAdapterMap, parse } from 'parse5';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import type { Audit, Finding, Lead, LeadEvent } from '../leads/shared/types';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

// The photo review is its own module's business; here a new review only moves auditedAt on, and
// a lead named in `reaudit.failing` fails.
const reaudit = vi.hoisted(() => ({ asked: [] as string[], failing: new Set<string>() }));
vi.mock('../leads/research/audit', async (original) => ({
  ...(await original<object>()),
  auditLead: async (id: string) => {
    reaudit.asked.push(id);
    if (reaudit.failing.has(id)) throw new Error('The review failed.');
    const store = await import('../leads/store/store');
    const lead = await store.getLead(id);
    await store.updateLead(id, { audit: { ...lead!.audit!, auditedAt: '2026-12-01T10:00:00.000Z' } });
    return (await store.getLead(id))!;
  },
}));

// ---- the hosting commands, recorded and answered ----

type Call = [name: string, args: Record<string, unknown>];
let calls: Call[] = [];
// A command named here fails with the text.
let failing: Record<string, string> = {};
const answered =
  (name: string, answer: (args: Record<string, unknown>) => unknown) =>
  (args: Record<string, unknown>): unknown => {
    calls.push([name, args]);
    if (failing[name]) throw failing[name];
    return answer(args);
  };

const pages = useAiStub({
  commands: {
    sftp_publish: answered('sftp_publish', (a) => (a.files as unknown[]).length),
    sftp_read_many: answered('sftp_read_many', (a) => (a.reads as unknown[]).map(() => ({ size: 10, text: '' }))),
    sftp_delete: answered('sftp_delete', (a) => (a.folders as unknown[]).length),
    sftp_remove_files: answered('sftp_remove_files', (a) => (a.files as unknown[]).length),
  },
});

beforeEach(() => {
  calls = [];
  failing = {};
  reaudit.asked = [];
  reaudit.failing.clear();
});

const HOSTING = {
  sftpHost: 'host.example',
  sftpUsername: 'sam',
  sftpBasePath: 'snapshots',
  snapshotBaseUrl: 'https://look.example.com/s/',
  trackerVersion: 5,
};
const hosted = (extra: Record<string, unknown> = {}) => pages.page.settings.saveSettings({ ...HOSTING, ...extra });

const snapshot = () => import('./snapshot');
const store = () => import('../leads/store/store');

const finding = (check: string, severity: Finding['severity'], observation: string): Finding => ({
  check,
  severity,
  observation,
  evidence: '',
  confidence: 0.9,
  pitchable: true,
});

const audit = (extra: Partial<Audit> = {}): Audit => ({
  stage: 'established',
  findings: [
    finding('people', 'low', 'No faces anywhere.'),
    finding('hero', 'high', 'The first photo is a dark storefront.'),
    finding('quality', 'none', 'Sharp enough.'),
    finding('stock', 'medium', 'Two stock photos on the menu page.'),
  ],
  quickWin: 'Swap the homepage photo for the patio at dusk.',
  summary: 'Good food, photographed in the dark.',
  shootIdea: 'A late-afternoon shoot on the patio.',
  shotIdeas: ['The patio at golden hour', 'Hands plating the special'],
  ownerName: null,
  auditedAt: '2026-12-13T23:30:00.000Z',
  ...extra,
});

const EVENT: LeadEvent = {
  start: '2027-06-05T18:00',
  end: null,
  type: 'festival',
  venue: 'Riverside Park',
  organizer: 'Friends of the Park',
  url: '',
  source: 'manual',
  pastPhotosUrl: null,
  recurring: true,
};

async function addLead(name: string, patch: Partial<Lead> = {}, event?: LeadEvent): Promise<Lead> {
  const { upsertFromPlace, updateLead, getLead } = await store();
  const { lead } = await upsertFromPlace({ id: `place-${name}`, displayName: { text: name }, ...(event ? { event } : {}) });
  await updateLead(lead!.id, { audit: audit(), status: 'audited', ...patch });
  return (await getLead(lead!.id))!;
}

const named = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
const published = () => named('sftp_publish').flatMap((a) => a.files as { path: string; base64: string }[]);
const text = (base64: string) => Buffer.from(base64, 'base64').toString('utf8');
const pageOf = (slug: string) => text(published().filter((f) => f.path === `${slug}/index.html`).at(-1)!.base64);

// ---- reading the page as a browser does ----

type Node = DefaultTreeAdapterMap['node'];
type Element = DefaultTreeAdapterMap['element'];

function elements(node: Node, out: Element[] = []): Element[] {
  if ('tagName' in node) out.push(node);
  const children = 'childNodes' in node ? node.childNodes : [];
  for (const child of children) elements(child, out);
  if ('content' in node && node.content) elements(node.content, out);
  return out;
}

function textOf(node: Node): string {
  if (node.nodeName === '#text') return (node as DefaultTreeAdapterMap['textNode']).value;
  return ('childNodes' in node ? node.childNodes : []).map(textOf).join('');
}

const attr = (el: Element, name: string) => el.attrs.find((a) => a.name === name)?.value;
const read = (html: string) => {
  const all = elements(parse(html));
  return {
    all,
    tag: (tag: string) => all.filter((e) => e.tagName === tag),
    text: (tag: string) => all.filter((e) => e.tagName === tag).map(textOf),
    link: (label: string) => all.find((e) => e.tagName === 'a' && textOf(e).includes(label)),
  };
};

// ---- publishing ----

describe('publishSnapshot', () => {
  it('uploads the brief, then the page, under one slug that a second publish keeps', async () => {
    await hosted();
    const { publishSnapshot } = await snapshot();
    const lead = await addLead('Blue Heron Bakery');

    const address = await publishSnapshot(lead);
    const stored = (await (await store()).getLead(lead.id))!;
    expect(stored.snapshotSlug).toMatch(/^[a-kmnp-z2-9]{20}$/);
    expect(address).toBe(`https://look.example.com/s/${stored.snapshotSlug}/`);
    expect(stored.snapshotUrl).toBe(address);
    expect(published().map((f) => f.path)).toEqual([
      `${stored.snapshotSlug}/brief/index.html`,
      `${stored.snapshotSlug}/index.html`,
    ]);
    expect(named('sftp_publish')[0]!.config).toEqual({
      host: 'host.example',
      port: 65002,
      username: 'sam',
      basePath: 'snapshots',
      protocol: 'sftp',
    });
    // The published page counts its views; the brief link is the page's own brief.
    const page = read(pageOf(stored.snapshotSlug));
    expect(page.tag('script')).toHaveLength(1);
    expect(attr(page.link('Plan a shoot with me')!, 'href')).toBe('brief/');

    calls = [];
    expect(await publishSnapshot(stored)).toBe(address);
    expect(published().map((f) => f.path)).toEqual([
      `${stored.snapshotSlug}/brief/index.html`,
      `${stored.snapshotSlug}/index.html`,
    ]);
    expect((await (await store()).getLead(lead.id))!.snapshotSlug).toBe(stored.snapshotSlug);
  });

  it.each([
    { name: 'the folder itself', slug: '.' },
    { name: 'the base folder', slug: '/' },
    { name: 'a climb out', slug: '../site' },
    { name: 'a short slug', slug: 'abc' },
    { name: 'letters outside the alphabet', slug: 'ABCDEFGHJKMNPQRSTUVW' },
  ])('renews a stored slug that is $name', async ({ slug }) => {
    await hosted();
    const { publishSnapshot } = await snapshot();
    const lead = await addLead('Blue Heron Bakery', { snapshotSlug: slug, snapshotUrl: 'https://look.example.com/s/x/' });
    const address = await publishSnapshot(lead);
    const fresh = (await (await store()).getLead(lead.id))!.snapshotSlug;
    expect(fresh).toMatch(/^[a-kmnp-z2-9]{20}$/);
    expect(address).toBe(`https://look.example.com/s/${fresh}/`);
    expect(published().every((f) => f.path.startsWith(`${fresh}/`))).toBe(true);
  });

  it('with an outside brief form uploads only the page, whose button carries lead= and business=', async () => {
    await hosted({ brandyUrl: 'https://forms.example.com/brief?src=mail' });
    const { publishSnapshot } = await snapshot();
    const lead = await addLead('Café & Co "West"');
    await publishSnapshot(lead);
    const slug = (await (await store()).getLead(lead.id))!.snapshotSlug;
    expect(published().map((f) => f.path)).toEqual([`${slug}/index.html`]);
    const href = attr(read(pageOf(slug)).link('Plan a shoot with me')!, 'href');
    expect(href).toBe(
      `https://forms.example.com/brief?src=mail&lead=${slug}&business=Caf%C3%A9%20%26%20Co%20%22West%22`,
    );
  });

  it.each([
    { name: 'hosting not set up', settings: { ...HOSTING, snapshotBaseUrl: '' }, patch: {}, error: 'Set up hosting in Settings → Hosting before sending.' },
    { name: 'a lead without an audit', settings: HOSTING, patch: { audit: null }, error: 'Audit the lead first.' },
  ])('refuses before any upload: $name', async ({ settings, patch, error }) => {
    await pages.page.settings.saveSettings(settings);
    const { publishSnapshot } = await snapshot();
    const lead = await addLead('Blue Heron Bakery', patch);
    await expect(publishSnapshot(lead)).rejects.toThrow(error);
    expect(calls).toEqual([]);
    expect((await (await store()).getLead(lead.id))!.snapshotUrl).toBe('');
  });

  it("passes an upload's error on and keeps the lead's old address", async () => {
    await hosted();
    const { publishSnapshot } = await snapshot();
    const lead = await addLead('Blue Heron Bakery');
    failing = { sftp_publish: 'Login failed: Authentication failed' };
    await expect(publishSnapshot(lead)).rejects.toThrow('Login failed: Authentication failed');
    expect((await (await store()).getLead(lead.id))!.snapshotUrl).toBe('');
  });
});

// ---- the page ----

describe('snapshotHtml', () => {
  const SLUG = 'abcdefghijkmnpqrstuv';
  const lead = (extra: Partial<Lead> = {}): Lead =>
    ({ id: 'l1', name: 'Blue Heron Bakery', snapshotSlug: SLUG, snapshotUrl: '', event: null, pitchGallery: '', audit: audit(), ...extra }) as Lead;

  async function html(l: Lead, extra: Record<string, unknown> = {}, call: string | null = null, tracked = false) {
    const s = await pages.page.settings.saveSettings({ timezone: 'America/New_York', ...extra });
    return (await snapshot()).snapshotHtml(l, s, tracked, call);
  }

  it('shows a business its review: findings by severity without the good ones, the date in his time zone', async () => {
    const page = read(await html(lead(), { snapshotBrandName: 'Sam Reed Photo', fromName: 'Sam Reed', postalAddress: '1 Main St, Media, PA' }));
    expect(page.text('title')).toEqual(['Photo Snapshot · Blue Heron Bakery']);
    expect(page.text('h1')).toEqual(['Photo SnapshotBlue Heron Bakery']);
    // 23:30 UTC on the 13th is the 13th in New York.
    expect(page.text('header')[0]).toBe('Sam Reed PhotoPrepared December 13, 2026');
    expect(page.text('h2')).toEqual(['What I noticed in your photos']);
    expect(page.all.filter((e) => attr(e, 'class') === 'card f').map(textOf)).toEqual([
      'First impressionPriorityThe first photo is a dark storefront.',
      'Stock or borrowed imagesWorth fixingTwo stock photos on the menu page.',
      'People and teamMinorNo faces anywhere.',
    ]);
    expect(page.text('h3')).toContain("Shots I'd want to get");
    expect(page.text('li')).toEqual(['The patio at golden hour', 'Hands plating the special']);
    expect(page.text('footer')).toEqual([
      'Sam Reed · 1 Main St, Media, PA' + 'This page is private to Blue Heron Bakery and hidden from search engines.',
    ]);
    expect(page.tag('script')).toHaveLength(0);
  });

  it.each([
    {
      name: 'no call address: plan a shoot through the brief',
      call: null,
      button: 'Plan a shoot with me',
      href: 'brief/',
      line: "A ten-minute brief. I'll read every answer.",
    },
    {
      name: 'a call address: book a call, or write a brief instead',
      call: 'https://cal.example.com/sam/15min',
      button: 'Book a quick call',
      href: 'https://cal.example.com/sam/15min',
      line: 'A short call to talk through the shoot and what it would cost. Rather write it down? Fill in a short brief instead.',
    },
    {
      name: 'a call address that is no web link counts as none',
      call: 'javascript:alert(1)',
      button: 'Plan a shoot with me',
      href: 'brief/',
      line: "A ten-minute brief. I'll read every answer.",
    },
  ])('call to action: $name', async ({ call, button, href, line }) => {
    const page = read(await html(lead(), {}, call));
    const cta = page.all.find((e) => attr(e, 'class') === 'cta')!;
    expect(textOf(cta)).toBe(button);
    expect(attr(page.link(button)!, 'href')).toBe(href);
    expect(textOf(page.all.find((e) => attr(e, 'class') === 'act')!)).toBe(button + line);
  });

  it('plans an event: its day and venue, no findings heading when every finding is fine', async () => {
    const fine = audit({ findings: [finding('hero', 'none', 'Lovely.'), finding('people', 'none', 'Crowds shown.')] });
    const page = read(await html(lead({ event: EVENT, audit: fine, name: 'River Fest' }), {}, 'https://cal.example.com/x'));
    expect(page.text('title')).toEqual(['Photo coverage plan · River Fest']);
    expect(page.text('p')).toContain('Saturday, June 5, 2027 · Riverside Park. A plan for photographing it.');
    expect(page.text('h2')).toEqual([]);
    expect(page.text('h3')).toEqual(["Shots I'd want to get", "The coverage I'd plan", 'One thing to do before the day']);
    expect(textOf(page.all.find((e) => attr(e, 'class') === 'act')!)).toContain('talk through the day');
  });

  it('an event with earlier photos worth a word gets them, and a check it does not know by its id', async () => {
    const mixed = audit({ findings: [finding('crowd-energy', 'medium', 'Empty front rows.')], shotIdeas: [], shootIdea: '' });
    const page = read(await html(lead({ event: { ...EVENT, start: '2027-06-05', venue: '' } })));
    expect(page.text('p')).toContain('Saturday, June 5, 2027. A plan for photographing it, plus a look at photos from earlier editions.');
    const unknown = read(await html(lead({ event: EVENT, audit: mixed })));
    expect(unknown.text('h2')).toEqual(['Photos from earlier editions']);
    expect(unknown.text('h3')).toEqual(['crowd-energy', 'One thing to do before the day']);
  });

  it('links the chosen gallery by its label and offers the newsletter', async () => {
    const gallery = 'https://samreed.example/galleries/food/';
    const page = read(
      await html(lead({ pitchGallery: gallery }), {
        galleryIndex: [{ url: gallery, label: 'food & drink', title: 'Food', fits: '', photos: 9 }],
        newsletterFormUrl: 'https://list.example.com/join',
        newsletterPitch: 'Notes on photos that sell.',
      }),
    );
    const button = page.link('See more of my food & drink work →')!;
    expect(attr(button, 'href')).toBe(gallery);
    expect(attr(button, 'target')).toBe('_blank');
    expect(page.text('h3')).toContain('Want more like this?');
    expect(attr(page.link('Join the list')!, 'href')).toBe('https://list.example.com/join');
    expect(page.text('small')).toEqual([
      "You'll get a confirmation email first, and nothing else arrives unless you confirm it.",
    ]);
  });

  it('keeps names, AI text and settings as text, and drops links that are not http(s)', async () => {
    const name = `</script><script>alert("x")</script><img src=x onerror=alert(1)> O'Neil's "Bar"`;
    const hostile = audit({
      summary: '<b onclick="x()">Bold</b> & </p><script>1</script>',
      quickWin: '"><svg onload=alert(1)>',
      findings: [finding('hero', 'high', '</div><iframe src="javascript:alert(1)">')],
      shotIdeas: ['<a href="javascript:alert(1)">click</a>'],
    });
    const html0 = await html(
      lead({ name, audit: hostile, pitchGallery: 'javascript:alert(1)' }),
      {
        snapshotBrandName: '<b>Brand</b>',
        fromName: '"><script>alert(2)</script>',
        logoUrl: 'javascript:alert(3)',
        newsletterFormUrl: 'javascript:alert(4)',
        newsletterPitch: '<i>x</i>',
        postalAddress: '</footer><script>3</script>',
        snapshotAccent: 'red;}</style><script>alert(5)</script>',
        snapshotFontFamily: 'x}</style><script>6</script>',
        snapshotFontCss: 'javascript:alert(7)',
        brandyUrl: 'javascript:alert(8)',
      },
      'javascript:alert(9)',
      true,
    );
    const page = read(html0);
    // Only the view beacon runs; nothing carries a handler, a frame or a javascript: link.
    expect(page.tag('script')).toHaveLength(1);
    expect(textOf(page.tag('script')[0]!)).toContain(SLUG);
    expect(page.tag('iframe').concat(page.tag('svg'), page.tag('img'), page.tag('b'), page.tag('i'))).toEqual([]);
    expect(page.all.filter((e) => e.attrs.some((a) => a.name.startsWith('on')))).toEqual([]);
    const links = page.all.flatMap((e) => e.attrs.filter((a) => a.name === 'href' || a.name === 'src').map((a) => a.value));
    expect(links.filter((l) => /javascript/i.test(l))).toEqual([]);
    expect(page.text('h1')).toEqual([`Photo Snapshot${name}`]);
    expect(page.text('title')).toEqual([`Photo Snapshot · ${name}`]);
    expect(page.text('p')).toContain('<b onclick="x()">Bold</b> & </p><script>1</script>');
    expect(page.text('li')).toEqual(['<a href="javascript:alert(1)">click</a>']);
    expect(page.text('header')[0]).toContain('<b>Brand</b>');
    // The style sheet keeps the default accent and no font from the settings.
    const style = page.text('style').join('');
    expect(style).toContain('--accent:#d6006f');
    expect(style).not.toMatch(/alert|script/);
  });
});

// ---- taking pages down ----

describe('removeSnapshots', () => {
  const good = ['abcdefghijkmnpqrstuv', '23456789abcdefghijkm'];

  it('deletes only real slugs, once each, and answers the count', async () => {
    await hosted();
    const { removeSnapshots } = await snapshot();
    expect(await removeSnapshots([...good, good[0]!, '', '.', '/', '..', 'abc', 'ABCDEFGHJKMNPQRSTUVW', `${good[0]}/..`])).toBe(2);
    expect(named('sftp_delete')).toEqual([{ config: expect.objectContaining({ basePath: 'snapshots' }), folders: good }]);
  });

  it('answers 0 without a call for no slugs or no hosting, and fails as a whole when the hosting does', async () => {
    const { removeSnapshots } = await snapshot();
    expect(await removeSnapshots(good)).toBe(0);
    await hosted();
    expect(await removeSnapshots([])).toBe(0);
    expect(await removeSnapshots(['.', '/'])).toBe(0);
    expect(calls).toEqual([]);
    failing = { sftp_delete: "Couldn't reach host.example on port 65002: Connection refused" };
    await expect(removeSnapshots(good)).rejects.toThrow("Couldn't reach host.example on port 65002");
  });
});

describe('deleting leads takes their pages down', () => {
  // A page the host can't take down stays listed, and the deletion says it stays online until a
  // later run reaches the host and takes it down; a folder a lead owns again is never taken.
  it('deleteLead and a do-not-contact removal delete the slugs they read first; pages the host keeps come down at a later run', async () => {
    await hosted();
    const { publishSnapshot } = await snapshot();
    const { deleteLead, getLead, suppress } = await store();
    const { pagesStayText, takeDownListedPages } = await import('./takeDown');
    const handle = await pages.page.db.db();
    const listed = async () =>
      (await handle.select<{ site: string; folder: string }>('SELECT site, folder FROM pages_to_take_down')).map((r) => `${r.site} ${r.folder}`).sort();
    const live = async (name: string, patch: Partial<Lead> = {}) => {
      const lead = await addLead(name, patch);
      await publishSnapshot(lead);
      return { id: lead.id, slug: (await getLead(lead.id))!.snapshotSlug };
    };
    const [one, two, three, kept] = [
      await live('Blue Heron Bakery'),
      await live('Green Door Cafe', { email: 'hello@greendoor.example' }),
      await live('Red Barn Market'),
      await live('Still Here Deli'),
    ];

    calls = [];
    expect(await deleteLead(one.id)).toBeNull();
    expect(await getLead(one.id)).toBeNull();
    expect(named('sftp_delete').map((a) => a.folders)).toEqual([[one.slug]]);
    expect(await listed()).toEqual([]);

    calls = [];
    failing = { sftp_delete: 'Login failed: no' };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await suppress('hello@greendoor.example', 'email', 'Unsubscribed 2026-12-14');
    expect(await getLead(two.id)).toBeNull();
    expect(await deleteLead(three.id)).toBe(pagesStayText('Login failed: no'));
    expect(await getLead(three.id)).toBeNull();
    expect(named('sftp_delete').map((a) => a.folders)).toEqual([[two.slug], [three.slug]]);
    // A restore brought back a lead whose folder was listed.
    await handle.execute("INSERT INTO pages_to_take_down (id, site, folder, listed_at) VALUES ($1, 'snapshots', $2, '')", [`snapshots:${kept.slug}`, kept.slug]);
    expect(await listed()).toEqual([`snapshots ${two.slug}`, `snapshots ${three.slug}`, `snapshots ${kept.slug}`].sort());

    await expect(takeDownListedPages()).rejects.toBe('Login failed: no');
    failing = {};
    calls = [];
    expect(await takeDownListedPages()).toBe(2);
    expect(named('sftp_delete').map((a) => [...(a.folders as string[])].sort())).toEqual([[two.slug, three.slug].sort()]);
    expect(await listed()).toEqual([]);
    vi.restoreAllMocks();
  });
});

// ---- publishing again ----

describe('the one-time refreshes at start', () => {
  async function live(name: string, patch: Partial<Lead> = {}): Promise<Lead> {
    const lead = await addLead(name, patch);
    await (await snapshot()).publishSnapshot(lead);
    return (await (await store()).getLead(lead.id))!;
  }

  it('do nothing without hosting and set no flag', async () => {
    const s = await snapshot();
    expect([await s.refreshSnapshotsOnce(), await s.refreshSnapshotCtaOnce(), await s.refreshGalleryButtonOnce()]).toEqual([0, 0, 0]);
    for (const flag of ['snapshotsPhotoOnly2', 'snapshotsCallCta2', 'snapshotsGalleryButton']) {
      expect(await pages.page.settings.hasFlag(flag)).toBe(false);
    }
  });

  it('review old screenshot-based audits again, republish, remove the screenshots, once', async () => {
    await hosted();
    const old = await live('Old Review', { audit: audit({ auditedAt: '2026-10-01T00:00:00.000Z' }) });
    const allFine = await live('Old But Fine', {
      audit: audit({ auditedAt: '2026-10-01T00:00:00.000Z', findings: [finding('hero', 'none', 'Fine.')] }),
    });
    const broken = await live('Review Fails', { audit: audit({ auditedAt: '2026-10-01T00:00:00.000Z' }) });
    const fresh = await live('New Review');
    await addLead('Never Published');
    reaudit.failing.add(broken.id);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    calls = [];

    const { refreshSnapshotsOnce } = await snapshot();
    expect(await refreshSnapshotsOnce()).toBe(4);
    expect(reaudit.asked.sort()).toEqual([old.id, broken.id].sort());
    expect(named('sftp_publish')).toHaveLength(4);
    expect((await (await store()).getLead(broken.id))!.audit!.auditedAt).toBe('2026-10-01T00:00:00.000Z');
    const removed = named('sftp_remove_files')[0]!.files as string[];
    expect(removed.sort()).toEqual(
      [old, allFine, broken, fresh].flatMap((l) => [`${l.snapshotSlug}/desktop.jpg`, `${l.snapshotSlug}/mobile.jpg`]).sort(),
    );
    expect(await pages.page.settings.hasFlag('snapshotsPhotoOnly2')).toBe(true);

    calls = [];
    expect(await refreshSnapshotsOnce()).toBe(0);
    expect(calls).toEqual([]);
    error.mockRestore();
  });

  it('the call button waits for a call that can be booked, flag unset', async () => {
    await hosted({ callUrl: 'https://cal.example.com/sam' });
    await live('Blue Heron Bakery');
    calls = [];
    const { refreshSnapshotCtaOnce } = await snapshot();
    expect(await refreshSnapshotCtaOnce()).toBe(0);
    expect(calls).toEqual([]);
    expect(await pages.page.settings.hasFlag('snapshotsCallCta2')).toBe(false);
  });

  it('the gallery button republishes the live pages that have a gallery, failures skipped, once', async () => {
    await hosted();
    const gallery = 'https://samreed.example/galleries/food/';
    const withGallery = await live('Blue Heron Bakery', { pitchGallery: gallery });
    const failingOne = await live('Green Door Cafe', { pitchGallery: gallery });
    await live('No Gallery');
    await addLead('Not Live', { pitchGallery: gallery });
    await (await store()).updateLead(failingOne.id, { audit: null });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    calls = [];

    const { refreshGalleryButtonOnce } = await snapshot();
    expect(await refreshGalleryButtonOnce()).toBe(1);
    expect(published().map((f) => f.path)).toEqual([
      `${withGallery.snapshotSlug}/brief/index.html`,
      `${withGallery.snapshotSlug}/index.html`,
    ]);
    expect(read(pageOf(withGallery.snapshotSlug)).link('See more of my food work')).toBeDefined();
    expect(await pages.page.settings.hasFlag('snapshotsGalleryButton')).toBe(true);
    expect(await refreshGalleryButtonOnce()).toBe(0);
    error.mockRestore();
  });
});

describe('the callers that publish again', () => {
  it('moving an event republishes its live page with the new day', async () => {
    await hosted();
    const lead = await addLead('River Fest', {}, EVENT);
    await (await snapshot()).publishSnapshot(lead);
    const slug = (await (await store()).getLead(lead.id))!.snapshotSlug;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    calls = [];

    const { moveEvent } = await import('../leads/events/venues');
    const moved = await moveEvent(lead.id, { date: '2027-06-12', start: '', end: '', venue: '', address: '' });
    expect(moved.republished).toBe(true);
    expect(read(pageOf(slug)).text('p')).toContain(
      'Saturday, June 12, 2027 · Riverside Park. A plan for photographing it, plus a look at photos from earlier editions.',
    );

    failing = { sftp_publish: 'Login failed: no' };
    expect((await moveEvent(lead.id, { date: '2027-06-19', start: '', end: '', venue: '', address: '' })).republished).toBe(false);
    warn.mockRestore();
  });

  it("the gallery upkeep gives live pages without a gallery the AI's pick and republishes them, once", async () => {
    const gallery = 'https://samreed.example/galleries/food/';
    await hosted({
      styleUrls: [gallery],
      galleryIndex: [{ url: gallery, label: 'food', title: 'Food', fits: 'restaurants', photos: 9 }],
      galleryScanAt: new Date().toISOString(),
    });
    await pages.page.settings.setFlag('gearFilled');
    await pages.storeClaudeKey();
    const picked = await addLead('Blue Heron Bakery');
    const closed = await addLead('Closed Cafe', { status: 'closed' });
    for (const l of [picked, closed]) await (await snapshot()).publishSnapshot(l);
    pages.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ url: gallery })) });
    calls = [];

    const { galleryUpkeep } = await import('../outreach/galleries');
    expect(await galleryUpkeep()).toEqual({ added: 0, backfilled: 1, gear: 0 });
    const lead = (await (await store()).getLead(picked.id))!;
    expect(lead.pitchGallery).toBe(gallery);
    expect(read(pageOf(lead.snapshotSlug)).link('See more of my food work →')).toBeDefined();
    expect((await (await store()).getLead(closed.id))!.pitchGallery).toBe('');
    expect(await pages.page.settings.hasFlag('galleryBackfill')).toBe(true);
  });
});
