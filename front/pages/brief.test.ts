// @vitest-environment jsdom
// The page is parsed as a browser would; publishing runs on the Node transport.

import { beforeEach, describe, expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';
import { DEFAULTS, type Settings } from '../core/settings/settings';
import type { Audit, Finding, Lead } from '../leads/shared/types';
import { BRIEF_LABELS, BRIEF_QUESTIONS, briefHtml, briefUrl } from './brief';

// The core's stand-in for uploads: every sftp_publish is recorded; `refuseRead` fails the
// tracker's look at the folder, so its install fails.
let published: { config: { host: string }; files: { path: string; base64: string }[] }[] = [];
let refuseRead = false;

const pages = usePage({
  commands: {
    sftp_publish: (args) => {
      published.push(args as (typeof published)[number]);
      return (args.files as unknown[]).length;
    },
    sftp_read_many: (args) => {
      if (refuseRead) throw 'Connection refused';
      return (args.reads as unknown[]).map(() => ({ text: '', size: 0 }));
    },
  },
});

beforeEach(() => {
  published = [];
  refuseRead = false;
});

const finding = (check: string, severity: Finding['severity'], observation: string): Finding => ({
  check,
  severity,
  observation,
  evidence: '',
  confidence: 0.8,
  pitchable: true,
});

const AUDIT: Audit = {
  stage: 'established',
  findings: [finding('hero', 'medium', 'The first photo is a dark hallway.')],
  quickWin: 'Swap the first photo.',
  summary: 'Dim photos.',
  shootIdea: 'The bar at dusk.',
  shotIdeas: [],
  ownerName: null,
  auditedAt: '2026-12-01T10:00:00.000Z',
};

function leadOf(extra: Partial<Lead> = {}): Lead {
  return {
    id: 'lead-1',
    placeId: null,
    name: 'Salt & Ember',
    address: '12 Main St, Media, PA',
    lat: null,
    lng: null,
    phone: '',
    website: '',
    domain: '',
    rating: null,
    reviewCount: null,
    priceLevel: '',
    types: [],
    mapsUrl: '',
    industry: 'restaurant',
    distanceKm: null,
    stage: 'established',
    status: 'sent',
    score: 0,
    tags: [],
    email: '',
    contactName: '',
    contactSource: '',
    audit: AUDIT,
    snapshotSlug: 'k3m9x2p7q4r8s5t6v2w3',
    snapshotUrl: 'https://snap.example/k3m9x2p7q4r8s5t6v2w3/',
    notes: '',
    createdAt: '',
    updatedAt: '',
    sentAt: null,
    socials: {},
    event: null,
    shows: [],
    whyMe: '',
    pitchGallery: '',
    audienceRead: null,
    ...extra,
  };
}

const EVENT: Lead['event'] = {
  start: '2027-05-01',
  end: null,
  type: 'festival',
  venue: 'The Pier',
  organizer: '',
  url: '',
  source: '',
  pastPhotosUrl: null,
  recurring: true,
};

const settingsOf = (extra: Partial<Settings> = {}): Settings => ({ ...DEFAULTS, fromName: 'Sam Rivera', ...extra }) as Settings;

const docOf = (html: string) => new DOMParser().parseFromString(html, 'text/html');
const texts = (doc: Document, selector: string) => [...doc.querySelectorAll(selector)].map((e) => e.textContent ?? '');
const values = (doc: Document, name: string) =>
  [...doc.querySelectorAll<HTMLInputElement>(`input[name="${name}"]`)].map((e) => e.value);
const scriptData = (doc: Document) => JSON.parse(doc.getElementById('brief-data')?.textContent ?? 'null');

// Every element with its attribute names, in document order: the page's shape without its texts.
const shape = (html: string) =>
  [...docOf(html).querySelectorAll('*')].map((e) => `${e.tagName}[${e.getAttributeNames().join(',')}]`);

describe('briefHtml', () => {
  it.each([
    {
      name: 'business',
      lead: leadOf(),
      title: 'A shoot brief for Salt & Ember',
      about: 'About the business',
      age: 'How long has Salt & Ember been open to customers?',
      submit: 'Send my brief',
      sets: { existing: BRIEF_QUESTIONS.existing, new: BRIEF_QUESTIONS.new },
      findingsIntro: BRIEF_LABELS.business.findingsIntro,
    },
    {
      name: 'event',
      lead: leadOf({ name: 'Harbor Days', event: EVENT }),
      title: 'Photo coverage for Harbor Days',
      about: 'About the event',
      age: 'Has Harbor Days run before?',
      submit: 'Send my answers',
      sets: { existing: BRIEF_QUESTIONS.event, new: BRIEF_QUESTIONS.event },
      findingsIntro: 'These came up when I looked at photos from earlier editions. Tell me where I got it wrong.',
    },
  ])('$name labels, questions in both sets and the submit text', ({ lead, title, about, age, submit, sets, findingsIntro }) => {
    const doc = docOf(briefHtml(lead, settingsOf()));
    expect(doc.title).toBe(title);
    expect(doc.querySelector('form h1')?.textContent).toBe(title);
    expect(texts(doc, 'h2')[0]).toBe(about);
    expect(doc.querySelector('fieldset[data-name=age] legend')?.textContent).toBe(age);
    expect(doc.querySelector('button.send')?.textContent).toBe(submit);
    expect(doc.body.textContent).toContain(findingsIntro);
    for (const set of ['existing', 'new'] as const) {
      expect(texts(doc, `.set[data-set=${set}] label`)).toEqual(sets[set].map((q) => q.question.replaceAll('{biz}', lead.name)));
      expect(doc.querySelectorAll(`.set[data-set=${set}] textarea[rows="3"]`)).toHaveLength(6);
    }
    const L = lead.event ? BRIEF_LABELS.event : BRIEF_LABELS.business;
    expect(values(doc, 'age')).toEqual(L.ageOptions);
    expect(values(doc, 'team')).toEqual(L.teamOptions);
    expect(values(doc, 'help')).toEqual(L.helpOptions);
    expect(doc.querySelectorAll('input[name=help][type=checkbox]')).toHaveLength(L.helpOptions.length);
    expect(values(doc, 'timing')).toEqual(L.timingOptions);
    expect(doc.querySelector('form')?.hasAttribute('novalidate')).toBe(true);
    expect(doc.querySelector('footer')?.innerHTML).toBe(
      'Sam Rivera<br>Your answers go only to Sam Rivera and are never shared.',
    );
  });

  it.each([
    { name: 'pre-launch opens with the new set', stage: 'pre-launch' as const, shown: 'new' },
    { name: 'an open business opens with the existing set', stage: 'new' as const, shown: 'existing' },
    { name: 'no stage opens with the existing set', stage: null, shown: 'existing' },
  ])('$name', ({ stage, shown }) => {
    const doc = docOf(briefHtml(leadOf({ stage }), settingsOf()));
    const visible = [...doc.querySelectorAll('.set')].filter((e) => !e.hasAttribute('hidden')).map((e) => e.getAttribute('data-set'));
    expect(visible).toEqual([shown]);
    expect(scriptData(doc).stageSet).toBe(shown);
  });

  it.each([
    { name: 'the default options', options: DEFAULTS.brandyBudgetOptions, want: [...DEFAULTS.brandyBudgetOptions, "I'd rather not say"] },
    { name: 'empty entries dropped', options: ['', ' Under $500 ', '   ', 'More'], want: ['Under $500', 'More', "I'd rather not say"] },
    { name: 'no options', options: [], want: [] },
    { name: 'only empty entries', options: ['', ' '], want: [] },
  ])('budget: $name', ({ options, want }) => {
    const doc = docOf(briefHtml(leadOf(), settingsOf({ brandyBudgetOptions: options })));
    expect(values(doc, 'budget')).toEqual(want);
    expect(doc.body.textContent?.includes('Do you have a budget in mind?')).toBe(want.length > 0);
  });

  it('shows up to three findings above none, highest first, with the check label and the reactions', () => {
    const audit: Audit = {
      ...AUDIT,
      findings: [
        finding('quality', 'low', 'Soft focus.'),
        finding('hero', 'high', 'A dark hallway first.'),
        finding('stock', 'none', 'All original.'),
        finding('made-up', 'medium', 'Something else.'),
        finding('people', 'high', 'No faces anywhere.'),
      ],
    };
    const doc = docOf(briefHtml(leadOf({ audit }), settingsOf()));
    expect(texts(doc, '.finding legend')).toEqual(['First impression', 'People and team', 'made-up']);
    expect(texts(doc, '.finding .obs')).toEqual(['A dark hallway first.', 'No faces anywhere.', 'Something else.']);
    expect(values(doc, 'finding-0')).toEqual(["That's right", "That's on purpose", 'Not sure']);
    expect(doc.querySelector<HTMLInputElement>('#note-2')?.placeholder).toBe('Anything I should know? (optional)');
    expect(scriptData(doc).findings).toEqual([
      { check: 'hero', observation: 'A dark hallway first.' },
      { check: 'people', observation: 'No faces anywhere.' },
      { check: 'made-up', observation: 'Something else.' },
    ]);

    const none = docOf(briefHtml(leadOf({ audit: { ...AUDIT, findings: [finding('hero', 'none', 'Fine.')] } }), settingsOf()));
    expect(none.querySelectorAll('.finding')).toHaveLength(0);
    expect(texts(none, 'h2')).not.toContain('What I noticed');
  });

  it('keeps the honeypot out of sight, the tab order and autofill', () => {
    const doc = docOf(briefHtml(leadOf(), settingsOf()));
    const trap = doc.getElementById('website') as HTMLInputElement;
    expect(doc.querySelector('label[for=website]')?.textContent).toBe('Website');
    expect(trap.tabIndex).toBe(-1);
    expect(trap.getAttribute('autocomplete')).toBe('off');
    expect(trap.closest('.hp')?.getAttribute('aria-hidden')).toBe('true');
    expect(doc.getElementById('err')?.hasAttribute('hidden')).toBe(true);
    expect(doc.getElementById('thanks')?.hasAttribute('hidden')).toBe(true);
  });

  it('writes outside text as text everywhere and the logo only when it is a web address', () => {
    const hostile = '</script><img src=x onerror=alert(1)>"\' $& {biz}';
    const evil: Audit = {
      ...AUDIT,
      findings: [finding('hero', 'high', '<a href="javascript:alert(1)">javascript:alert(1)</a></textarea>')],
    };
    const evilSettings = settingsOf({
      fromName: '<b>Sam</b> "Rivera"',
      snapshotBrandName: '</title><script>alert(1)</script>',
      postalAddress: '<i onclick=x>1 Main</i>',
      logoUrl: 'javascript:alert(1)',
      snapshotFontCss: 'javascript:alert(1)',
      snapshotAccent: 'red;}</style><script>alert(1)</script>',
      brandyBudgetOptions: ['"><img src=x>'],
    });
    const calm = settingsOf({ fromName: 'Sam Rivera', snapshotBrandName: 'Lumen', postalAddress: '1 Main', brandyBudgetOptions: ['Some'] });
    const html = briefHtml(leadOf({ name: hostile, audit: evil, stage: 'pre-launch' }), evilSettings);
    const plain = briefHtml(leadOf({ name: 'Plain', audit: AUDIT, stage: 'pre-launch' }), calm);

    expect(shape(html)).toEqual(shape(plain));
    const doc = docOf(html);
    expect(doc.querySelector('form h1')?.textContent).toBe(`A shoot brief for ${hostile}`);
    expect(doc.querySelector('.finding .obs')?.textContent).toBe(evil.findings[0]?.observation);
    expect(doc.querySelector('header strong')?.textContent).toBe('</title><script>alert(1)</script>');
    expect(doc.querySelector('footer')?.textContent).toContain('<b>Sam</b> "Rivera" · <i onclick=x>1 Main</i>');
    expect(values(doc, 'budget')[0]).toBe('"><img src=x>');
    const data = scriptData(doc);
    expect(data.s).toBe('k3m9x2p7q4r8s5t6v2w3');
    expect(data.sets.new[5]).toBe(`What's the story behind ${hostile} that a photo could tell?`);
    expect(data.findings[0].observation).toBe(evil.findings[0]?.observation);
    expect(html).not.toContain('javascript:alert(1)"');
    expect(html).not.toContain('red;}');
    expect(doc.querySelector('link[rel=stylesheet]')).toBeNull();
  });

  it('shows the logo with the brand as its text and the name beside it', () => {
    const doc = docOf(briefHtml(leadOf(), settingsOf({ logoUrl: 'https://sam.photo/logo.png', snapshotBrandName: 'Lumen' })));
    const img = doc.querySelector('header img');
    expect(img?.getAttribute('src')).toBe('https://sam.photo/logo.png');
    expect(img?.getAttribute('alt')).toBe('Lumen');
    expect(doc.querySelector('header .brand span')?.textContent).toBe('Sam Rivera');
    expect(doc.querySelector('.sig')?.textContent).toBe('Sam');

    const bare = docOf(briefHtml(leadOf(), settingsOf({ fromName: '' })));
    expect(bare.querySelector('header')).toBeNull();
    expect(bare.querySelector('.sig')).toBeNull();
    expect(bare.querySelector('footer')?.textContent).toBe('Your answers go only to me and are never shared.');
  });
});

describe('briefUrl', () => {
  it.each([
    {
      name: 'an outside form: business then lead, blanks as plus',
      brandyUrl: 'https://forms.example/brief',
      lead: {},
      want: 'https://forms.example/brief?business=Salt+%26+Ember&lead=k3m9x2p7q4r8s5t6v2w3',
    },
    {
      name: 'an outside form with a query already',
      brandyUrl: 'https://forms.example/f?id=7',
      lead: {},
      want: 'https://forms.example/f?id=7&business=Salt+%26+Ember&lead=k3m9x2p7q4r8s5t6v2w3',
    },
    {
      name: 'an outside form, a lead without a slug',
      brandyUrl: 'https://forms.example/brief',
      lead: { snapshotSlug: '' },
      want: 'https://forms.example/brief?business=Salt+%26+Ember',
    },
    { name: 'the Snapshot address with its slash', brandyUrl: '', lead: {}, want: 'https://snap.example/k3m9x2p7q4r8s5t6v2w3/brief/' },
    {
      name: 'the Snapshot address without a slash',
      brandyUrl: '',
      lead: { snapshotUrl: 'https://snap.example/abc' },
      want: 'https://snap.example/abc/brief/',
    },
    { name: 'several slashes', brandyUrl: '', lead: { snapshotUrl: 'https://snap.example/abc//' }, want: 'https://snap.example/abc/brief/' },
    { name: 'no address', brandyUrl: '', lead: { snapshotUrl: '' }, want: '' },
  ])('$name', ({ brandyUrl, lead, want }) => {
    expect(briefUrl(leadOf(lead), { brandyUrl })).toBe(want);
  });
});

describe('publishBrief', () => {
  const HOSTING: Partial<Settings> = {
    sftpHost: 'host.example',
    sftpUsername: 'sam',
    sftpBasePath: '/public_html/s',
    snapshotBaseUrl: 'https://snap.example',
  };
  const decoded = (b64: string) => Buffer.from(b64, 'base64').toString('utf8');
  // Loaded on the test's page, so its commands reach that page's transport.
  const publishBrief = async (...args: Parameters<typeof import('./brief').publishBrief>) =>
    (await import('./brief')).publishBrief(...args);

  it('uploads nothing for an outside form and answers its address', async () => {
    const s = settingsOf({ ...HOSTING, brandyUrl: 'https://forms.example/b' });
    expect(await publishBrief(leadOf(), s)).toBe('https://forms.example/b?business=Salt+%26+Ember&lead=k3m9x2p7q4r8s5t6v2w3');
    expect(published).toEqual([]);
  });

  it.each([
    { name: 'without hosting', settings: {}, lead: {} },
    { name: 'without a slug', settings: HOSTING, lead: { snapshotSlug: '' } },
    { name: 'without an audit', settings: HOSTING, lead: { audit: null } },
  ])('answers nothing $name', async ({ settings, lead }) => {
    expect(await publishBrief(leadOf(lead), settingsOf({ ...settings, trackerVersion: 5 }))).toBe('');
    expect(published).toEqual([]);
  });

  it("uploads the page into the slug's brief folder with the saved settings", async () => {
    await pages.page.settings.saveSettings({ ...HOSTING, trackerVersion: 5 });
    const lead = leadOf();
    expect(await publishBrief(lead)).toBe('https://snap.example/k3m9x2p7q4r8s5t6v2w3/brief/');
    expect(published).toHaveLength(1);
    expect(published[0]?.config.host).toBe('host.example');
    expect(published[0]?.files.map((f) => f.path)).toEqual(['k3m9x2p7q4r8s5t6v2w3/brief/index.html']);
    const settings = await pages.page.settings.loadSettings();
    expect(decoded(published[0]?.files[0]?.base64 ?? '')).toBe(briefHtml(lead, settings));
  });

  it('publishes the page when the tracker cannot be installed', async () => {
    refuseRead = true;
    await pages.page.settings.saveSettings({ ...HOSTING, trackerVersion: 0 });
    expect(await publishBrief(leadOf())).toBe('https://snap.example/k3m9x2p7q4r8s5t6v2w3/brief/');
    expect(published.map((p) => p.files.map((f) => f.path))).toEqual([['k3m9x2p7q4r8s5t6v2w3/brief/index.html']]);
  });
});
