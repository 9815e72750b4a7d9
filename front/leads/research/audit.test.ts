// The website audit on real SQLite against the AI stub, with the site facts under the test's control.

import { describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import type { SettingsPatch } from '../../core/settings/settings';
import type { SiteFacts } from '../shared/types';

vi.mock('../../core/settings/config', async (original) => {
  const { onStub } = await import('../../../tests/js/aiStub');
  const config = onStub(await original<typeof import('../../core/settings/config')>());
  return {
    ...config,
    get HUNTER_API_BASE() {
      return `${config.AI_API_BASE.claude}/v2/domain-search`;
    },
  };
});

// The facts each address gives; an address not listed is unreachable.
const site = vi.hoisted(() => ({ pages: new Map<string, unknown>(), asked: [] as string[] }));
vi.mock('./siteFacts', async (original) => ({
  ...(await original<object>()),
  collectSiteFacts: async (url: string) => {
    site.asked.push(url);
    return site.pages.get(url) ?? (await original<typeof import('./siteFacts')>()).emptyFacts();
  },
}));

const stub = useAiStub();

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const JPEG = (n: number) => `data:image/jpeg;base64,/9j/${n}AAA=`;

function facts(over: Partial<SiteFacts> = {}): SiteFacts {
  return {
    requestedUrl: 'https://rosiebakes.com',
    finalUrl: 'https://rosiebakes.com/',
    reachable: true,
    https: true,
    status: 200,
    platform: 'Squarespace',
    hasFavicon: true,
    copyrightYear: 2019,
    logoIsSvg: false,
    logoFound: true,
    fontFamilies: ['Lora'],
    colorCount: 6,
    socials: { instagram: 'https://www.instagram.com/rosiebakes/' },
    emails: ['rosie@rosiebakes.com'],
    title: 'Rosie Bakes',
    metaDescription: 'Sourdough in Salem',
    mobileScore: 61,
    desktopScore: 88,
    photos: {
      imageCount: 7,
      stockSources: ['Unsplash'],
      measuredCount: 5,
      lowResCount: 2,
      maxLongSide: 1600,
      cameraFileNames: [],
      missingAlt: 3,
      hasGallery: false,
      listingPhotoCount: null,
      listingOwnerPhotoCount: null,
    },
    text: 'Fresh sourdough every morning.',
    screenshotDesktop: null,
    screenshotMobile: null,
    sampleImages: [],
    ...over,
  };
}

// An answer with a high, pitchable hero gap and nothing else.
const REVIEW = {
  stage: 'established',
  findings: [
    { check: 'hero', severity: 'high', observation: 'The first photo is dark.', evidence: 'Hero 640 px.', confidence: 0.9, pitchable: true },
    { check: 'stock', severity: 'none', observation: '', evidence: '', confidence: 0.5, pitchable: false },
  ],
  quick_win: 'Retake the counter shot by the window.',
  summary: 'Two sentences.',
  owner_name: 'Rosie Hart',
  shoot_idea: 'A morning at the counter, 20 images, for the site.',
  shot_ideas: ['Loaves at dawn', '', 'Rosie at the oven', 7],
  audience: { reader: 'Rosie', reader_cares: 'her regulars' },
};
const reviewReply = (json: unknown = REVIEW) => ({ json: claudeMessage(JSON.stringify(json)) });

async function prepare(settings: SettingsPatch = {}, keys: Record<string, string> = {}) {
  for (const [key, value] of Object.entries({ claude_api_key: 'sk-ant-test', ...keys })) {
    await stub.page.transport.invoke('secret_set', { key, value });
  }
  await stub.page.settings.saveSettings(settings);
  site.pages.clear();
  site.asked.length = 0;
  return import('./audit');
}

type Row = Record<string, unknown>;

async function lead(id: string, fields: Row = {}): Promise<string> {
  const row: Row = {
    id,
    name: id,
    status: 'new',
    website: 'https://rosiebakes.com',
    domain: 'rosiebakes.com',
    created_at: '2026-01-01T00:00:00.000Z',
    updated_at: '2026-01-01T00:00:00.000Z',
    ...fields,
  };
  const columns = Object.keys(row);
  // Column names come from this file's fixtures.
  await (await stub.page.db.db()).execute(
    `INSERT INTO leads (${columns.join(', ')}) VALUES (${columns.map((_, i) => `$${i + 1}`).join(', ')})`,
    Object.values(row),
  );
  return id;
}

async function stored(id: string) {
  return (await import('../store/store')).getLead(id);
}

const aiCalls = () => stub.ai.requests.filter((r) => r.path === '/v1/messages').length;
const hunterAsked = () => stub.ai.requests.some((r) => r.path.startsWith('/v2/domain-search'));

const EVENT = {
  start: '2026-09-12',
  end: null,
  type: 'festival',
  venue: 'Riverside Park',
  organizer: 'Salem Arts Council',
  url: 'https://www.eventbrite.com/e/123',
  source: 'eventbrite',
  pastPhotosUrl: null,
  recurring: false,
};

describe('the AI request', () => {
  it('an event with screenshots, two samples and the style matches the golden request', async () => {
    const { auditCall } = await prepare();
    await lead('fest', {
      name: 'Salem Lantern Festival',
      address: 'Riverside Park, Salem, OR',
      review_count: 42,
      rating: 4.6,
      types: JSON.stringify(['event', 'festival', 'park', 'market', 'music', 'food']),
      industry: 'Events',
      event: JSON.stringify(EVENT),
    });
    const request = auditCall(
      (await stored('fest'))!,
      facts({
        screenshotDesktop: PNG,
        screenshotMobile: PNG,
        sampleImages: [JPEG(1), JPEG(2)],
        text: 'Lanterns on the river. '.repeat(400),
      }),
      'Documentary, available light, wide then close. '.repeat(100),
      'Two bodies, a 35 mm and an 85 mm.',
    );
    await expect(JSON.stringify(request, null, 2) + '\n').toMatchFileSnapshot(
      '../../../tests/fixtures/golden/audit-call-event.json',
    );
  });

  it('without pictures says so, and leaves out a data address that is no image', async () => {
    const { auditCall } = await prepare();
    await lead('rosie', { name: 'Rosie Bakes', review_count: null });
    const request = auditCall((await stored('rosie'))!, facts({ screenshotDesktop: 'data:text/html;base64,PGI+' }), '', '');
    expect(request).toMatchObject({ kind: 'audit', maxTokens: 6000, webSearches: 0 });
    const content = request.content as { type: string; text?: string }[];
    expect(content).toHaveLength(1);
    expect(content[0]?.text?.split('\n')).toEqual([
      '<listing>',
      'Business: Rosie Bakes',
      'Map listing: ; review count unknown; rating n/a; price level n/a; categories ',
      '</listing>',
      'Industry focus: ',
      'Measured facts:',
      '<site_facts>',
      expect.stringMatching(/^\{"requestedUrl"/),
      '</site_facts>',
      'Homepage text (truncated):',
      '<page_text>',
      'Fresh sourdough every morning.',
      '</page_text>',
      "No screenshots or photos could be loaded this time. Keep visual judgments to low confidence and don't dwell on the missing images.",
    ]);
  });
});

describe('reading the answer', () => {
  it('keeps non-empty shot ideas and an audience only with a reader', async () => {
    const { auditFrom, stripFacts } = await prepare();
    const stripped = stripFacts(facts());
    expect(stripped).not.toHaveProperty('text');
    const audit = auditFrom(REVIEW, stripped);
    expect(audit).toMatchObject({
      shotIdeas: ['Loaves at dawn', 'Rosie at the oven'],
      ownerName: 'Rosie Hart',
      audience: { reader: 'Rosie', readerCares: 'her regulars', crowd: '', confidence: 0.5 },
    });
    expect(auditFrom({ ...REVIEW, audience: { reader: '', crowd: 'locals' } }, stripped).audience).toBeUndefined();
    expect(auditFrom({ ...REVIEW, audience: undefined, shoot_idea: undefined }, stripped)).toMatchObject({
      shootIdea: '',
    });
  });
});

// Weights under which a new lead 200 km away can reach 45 at most.
const STRICT: SettingsPatch = { minLeadScore: 50, weightGap: 0.2, weightStage: 0.5, weightDistance: 2, radiusKm: 40 };

describe('the minimum score', () => {
  it('closes a new lead that cannot reach it without asking the AI; from its page the audit runs', async () => {
    const { auditLead } = await prepare(STRICT);
    await lead('far', { distance_km: 200, email: 'a@rosiebakes.com', notes: 'From the map.' });
    await lead('page', { distance_km: 200, email: 'b@rosiebakes.com' });
    site.pages.set('https://rosiebakes.com', facts());

    const closed = await auditLead('far');
    expect(closed).toMatchObject({ status: 'closed', score: 45, audit: null });
    expect(closed.notes).toBe('From the map.\nClosed without a review: it could score 45 at most, under your minimum of 50.');
    expect(stub.ai.requests).toEqual([]);
    expect(site.asked).toEqual([]);

    stub.ai.reply('/v1/messages', reviewReply());
    await stub.page.settings.saveSettings({ gear: [{ id: 'g1', kind: 'body', name: 'Sony A7 IV', source: 'you' }] });
    const full = await auditLead('page', { respectMinimum: false });
    expect(stub.ai.requests).toHaveLength(1);
    // His kit goes with the review, so shot ideas stay within it.
    expect(JSON.stringify(stub.ai.requests[0]?.body)).toContain("SENDER'S KIT (private, for planning only):\\n- Camera body: Sony A7 IV");
    expect(full.audit?.summary).toBe('Two sentences.');
    expect(full.status).toBe('closed');
    expect(full.notes).toBe(`Closed: scored ${full.score}, under your minimum of 50.`);
  });

  it.each([
    { status: 'new', after: 'closed', note: true },
    { status: 'audited', after: 'closed', note: true },
    { status: 'sent', after: 'sent', note: false },
  ])('a $status lead scoring under it ends $after', async ({ status, after, note }) => {
    const { auditFrom, finishAudit, stripFacts } = await prepare(STRICT);
    await lead('l', { status, distance_km: 200, email: 'rosie@rosiebakes.com', notes: 'Met at the fair.' });
    const done = await finishAudit('l', auditFrom(REVIEW, stripFacts(facts())), []);
    expect(done.status).toBe(after);
    expect(done.score).toBeLessThan(50);
    expect(done.notes.includes('Closed: scored')).toBe(note);
  });
});

describe('the contact', () => {
  it.each([
    {
      name: 'a lead with an e-mail keeps it and nobody is asked',
      settings: { useHunter: true },
      fields: { email: 'orders@rosiebakes.com', contact_name: 'Sam', contact_source: 'Hunter' },
      contact: { email: 'orders@rosiebakes.com', contactName: 'Sam', contactSource: 'Hunter' },
      hunter: false,
      ai: 0,
    },
    {
      name: 'a closing lead gets only its own site address',
      settings: { ...STRICT, useHunter: true },
      fields: { distance_km: 200 },
      emails: ['info@rosiebakes.com'],
      contact: { email: 'info@rosiebakes.com', contactName: 'Rosie Hart', contactSource: 'Website', status: 'closed' },
      hunter: false,
      ai: 0,
    },
    {
      name: 'a closing lead without one gets none',
      settings: { ...STRICT, useHunter: true },
      fields: { distance_km: 200 },
      contact: { email: '', contactName: 'Rosie Hart', contactSource: '', status: 'closed' },
      hunter: false,
      ai: 0,
    },
    {
      name: 'an open lead with a pitch goes on to Hunter and the AI',
      settings: { useHunter: true },
      contact: { email: '', contactName: 'Rosie Hart', contactSource: '', status: 'audited' },
      hunter: true,
      ai: 1,
    },
  ])('$name', async ({ settings, fields, emails, contact, hunter, ai }) => {
    const { auditFrom, finishAudit, stripFacts } = await prepare(settings, { hunter_api_key: 'hk' });
    await lead('l', fields);
    const done = await finishAudit('l', auditFrom(REVIEW, stripFacts(facts())), emails ?? []);
    expect(done).toMatchObject(contact);
    expect(hunterAsked()).toBe(hunter);
    expect(aiCalls()).toBe(ai);
  });
});

describe('gathering an event', () => {
  const ORGANISER = 'https://salemarts.org';
  const PAST = 'https://salemarts.org/2025-photos';
  const pastPage = facts({
    requestedUrl: PAST,
    screenshotDesktop: PNG,
    socials: { instagram: 'https://www.instagram.com/salemarts/' },
  });

  it.each([
    { name: 'earlier photos on its own site are reviewed', past: PAST, reviewed: [PAST] },
    { name: 'earlier photos on a social network are not', past: 'https://www.facebook.com/media/set/?set=a.1', reviewed: [ORGANISER] },
    { name: 'an earlier-photos page that cannot be reached gives way to the organiser', past: 'https://salemarts.org/gone', reviewed: ['https://salemarts.org/gone', ORGANISER] },
  ])('$name', async ({ past, reviewed }) => {
    const { gatherForAudit, screenshotCache } = await prepare();
    await lead('fest', { website: ORGANISER, event: JSON.stringify({ ...EVENT, pastPhotosUrl: past }) });
    site.pages.set(PAST, pastPage);
    site.pages.set(ORGANISER, facts({ requestedUrl: ORGANISER }));

    const { lead: gathered, facts: got } = await gatherForAudit('fest');
    expect(site.asked).toEqual(reviewed);
    expect(got?.requestedUrl).toBe(reviewed.at(-1));
    if (reviewed.at(-1) === PAST) {
      // The earlier edition's profiles join the review, not the lead.
      expect(gathered.socials).toEqual({ instagram: 'https://www.instagram.com/salemarts' });
      expect((await stored('fest'))?.socials).toEqual({});
      expect(screenshotCache.get('fest')).toEqual({ desktop: PNG, mobile: null });
    } else {
      expect((await stored('fest'))?.socials).toEqual({ instagram: 'https://www.instagram.com/rosiebakes' });
    }
  });
});

describe('leads without a site', () => {
  it('an event whose organiser page shows no photo gets the fixed event review', async () => {
    const { auditLead } = await prepare();
    await lead('fest', {
      name: 'Salem Lantern Festival',
      website: 'https://salemarts.org',
      email: 'hello@salemarts.org',
      event: JSON.stringify(EVENT),
    });
    site.pages.set('https://salemarts.org', facts({ photos: { ...facts().photos, imageCount: 0 } }));

    const done = await auditLead('fest');
    expect(stub.ai.requests).toEqual([]);
    expect(done.audit).toMatchObject({
      stage: 'new',
      summary:
        "This looks like a first edition, so there are no earlier photos yet. Whatever gets shot this time becomes the event's only record and next year's promotion.",
      shootIdea:
        'Coverage of Salem Lantern Festival on Saturday, September 12 at Riverside Park: setup and details, arrivals, the crowd at its peak, the main act or speakers, sponsors and partners. Around 75 to 150 edited images, with a dozen same-night selects for social.',
      ownerName: 'Salem Arts Council',
      facts: { reachable: false },
    });
    expect(done.audit?.findings.map((f) => [f.check, f.severity, f.observation])).toEqual([
      ['hero', 'none', 'No photos from an earlier edition turned up, so there was nothing to review.'],
      ...['stock', 'quality', 'coverage', 'consistency', 'people', 'freshness', 'listing', 'social'].map((c) => [c, 'none', 'Not checked.']),
    ]);
    expect(done.status).toBe('audited');
  });

  it('a business without a website gets the fixed review, with the website search first', async () => {
    const { auditLead } = await prepare();
    await lead('corner', { website: '', domain: '', review_count: 4, email: 'c@corner.test' });
    stub.ai.reply('/v1/messages', reviewReply({ website: null, email: null, owner: null, socials: {} }));

    const done = await auditLead('corner');
    expect(done.audit).toMatchObject({ stage: 'new', shootIdea: '', ownerName: null });
    expect(done.audit?.findings.filter((f) => f.severity !== 'none').map((f) => [f.check, f.severity, f.pitchable])).toEqual([
      ['hero', 'high', true],
      ['coverage', 'medium', true],
    ]);
    expect(done.tags.map((t) => t.value)).toEqual(['Hero', 'Coverage', 'New', 'Few reviews', 'No website']);
  });
});

describe('a failed audit', () => {
  it('stores no review and keeps the status, but keeps the website found on the way', async () => {
    const { auditLead } = await prepare();
    await lead('l', { website: '', domain: '', email: 'x@rosiebakes.com' });
    stub.ai.reply(
      '/v1/messages',
      reviewReply({ website: 'rosiebakes.com', email: null, owner: 'Rosie Hart', socials: {} }),
      { status: 500, json: { type: 'error', error: { type: 'api_error', message: 'Internal server error' } } },
    );
    site.pages.set('https://rosiebakes.com', facts());

    await expect(auditLead('l')).rejects.toThrow('Internal server error');
    expect(await stored('l')).toMatchObject({
      status: 'new',
      audit: null,
      website: 'https://rosiebakes.com',
      domain: 'rosiebakes.com',
      contactName: 'Rosie Hart',
    });
  });
});

describe('many leads', () => {
  it('audits three at a time, names those in progress and goes on past a failure', async () => {
    const { runLeadBatch } = await prepare();
    for (const id of ['A', 'B', 'C', 'D']) await lead(id, { email: `${id}@rosiebakes.com` });
    site.pages.set('https://rosiebakes.com', facts());
    stub.ai.reply('/v1/messages', ...Array.from({ length: 4 }, () => ({ ...reviewReply(), delayMs: 150 })));

    const seen: string[] = [];
    const outcome = await runLeadBatch(
      ['A', 'B', 'Ghost', 'C', 'D'].map((id) => ({ id, name: id })),
      'audit',
      (p) => seen.push(p.current),
    );
    expect(outcome).toEqual({ ok: 4, failed: 1, errors: ['Ghost: Lead not found.'] });
    expect(stub.ai.peak).toBe(3);
    expect(seen.slice(0, 3)).toEqual(['A', 'A and B', 'A, B and Ghost']);
    expect(seen).toContain('A, B and C');
    expect(seen.at(-1)).toBe('');
  });

  it('drafts pitches through the pitch drafter, one lead at a time', async () => {
    const { runLeadBatch } = await prepare();
    for (const id of ['A', 'B']) await lead(id, { email: `${id}@rosiebakes.com` });
    const seen: string[] = [];
    const outcome = await runLeadBatch(
      ['A', 'B'].map((id) => ({ id, name: id })),
      'draft',
      (p) => seen.push(p.current),
    );
    expect(outcome).toEqual({
      ok: 0,
      failed: 2,
      errors: ['A: Audit this lead before drafting.', 'B: Audit this lead before drafting.'],
    });
    expect(seen).toEqual(['A', '', 'B', '']);
  });

  it('leaves a lead waiting in a half-price batch to it, from a bulk run or from its page', async () => {
    const { runLeadBatch, auditLead } = await prepare();
    for (const id of ['queued', 'other']) await lead(id, { email: `${id}@rosiebakes.com` });
    const db = await stub.page.db.db();
    await db.execute("INSERT INTO batch_jobs (id, kind, created_at, total, status) VALUES ('b1', 'audit', '2026-01-01', 1, 'in_progress')");
    await db.execute("INSERT INTO batch_items (id, batch_id, lead_id, facts, emails) VALUES ('i1', 'b1', 'queued', '{}', '[]')");
    site.pages.set('https://rosiebakes.com', facts());
    stub.ai.reply('/v1/messages', reviewReply());

    const waiting = 'Already queued for a half-price audit. Results usually arrive within an hour.';
    expect(await runLeadBatch(['queued', 'other'].map((id) => ({ id, name: id })), 'audit')).toEqual({
      ok: 1,
      failed: 1,
      errors: [`queued: ${waiting}`],
    });
    await expect(auditLead('queued', { respectMinimum: false })).rejects.toThrow(waiting);
    expect(aiCalls()).toBe(1);
    expect((await stored('queued'))?.status).toBe('new');
    // Once its batch is read, the lead can be audited again.
    await db.execute("UPDATE batch_jobs SET status = 'done'");
    stub.ai.reply('/v1/messages', reviewReply());
    expect((await auditLead('queued'))?.status).toBe('audited');
  });

  it('stops taking leads once the spending cap is reached and counts the rest failed', async () => {
    const { runLeadBatch } = await prepare({ claudeMonthlyCapUsd: 0.000001 });
    for (const id of ['A', 'B', 'C', 'D', 'E']) await lead(id, { email: `${id}@rosiebakes.com` });
    site.pages.set('https://rosiebakes.com', facts());
    stub.ai.reply('/v1/messages', ...Array.from({ length: 3 }, () => ({ ...reviewReply(), delayMs: 100 })));

    const outcome = await runLeadBatch(
      ['A', 'B', 'C', 'D', 'E'].map((id) => ({ id, name: id })),
      'audit',
    );
    expect(outcome.ok).toBe(3);
    expect(outcome.failed).toBe(2);
    expect(outcome.errors).toEqual([expect.stringMatching(/^D: This month's AI spending cap/)]);
    expect((await stored('E'))?.status).toBe('new');
  });
});
