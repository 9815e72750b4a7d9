// @vitest-environment jsdom
// Pages are read with DOMParser, as in the app's web view.
//
// Text from outside (a web page, a listing, an e-mail, a visitor's answers, the AI's own answers
// about any of them) reaches the AI only inside a fence that the request's system text declares
// untrusted. Each row drives one place that builds AI requests, with a marker planted in every
// outside input it reads (the AI's answers included), and every marker must turn up only inside
// a declared fence. The photographer's own settings and his own e-mails stay as they are.
//
// A new place that builds requests needs a row: the first test counts them in front/.

import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import type { WireRequest, WireResponse } from '../../framework/js/http';
import type { Audit, Lead, LeadEvent } from '../../front/leads/shared/types';
import type { BriefAnswers } from '../../front/pages/briefAnswers';
import { type StubReply, claudeMessage, useAiStub } from './aiStub';
import { jpegWithExif } from './jpegExif';
import { message } from './eml';
import { insertRow } from './rows';

vi.mock('../../front/core/settings/config', async (original) => (await import('./aiStub')).onStub(await original<object>()));
// A lead's site as the audit reads it: the page's title is outside text.
const siteTitle = vi.hoisted(() => ({ text: '' }));
vi.mock('../../front/leads/research/siteFacts', async (original) => {
  const real = await original<typeof import('../../front/leads/research/siteFacts')>();
  const facts = (url: string) => {
    const empty = real.emptyFacts();
    return { ...empty, requestedUrl: url, reachable: true, title: siteTitle.text, text: siteTitle.text, photos: { ...empty.photos, imageCount: 3 } };
  };
  return { ...real, collectSiteFacts: async (url: string) => facts(url) };
});
// Node has no image decoder: the stand-in "scales" any photo whose header reads.
vi.mock('../../front/core/lib/imageScale', async (original) => ({
  ...(await original<object>()),
  scaleImage: async () => 'data:image/jpeg;base64,AAAA',
}));

// Drafting and the inbox load much of the app cold.
vi.setConfig({ testTimeout: 20_000 });

const env = useAiStub();

// ---- the outside ----

// Pages of the outside web by address; a photo for any address ending in .jpg.
let web: Record<string, string> = {};

async function serveWeb(): Promise<void> {
  const { setTransport } = await import('../../framework/js/transport');
  const real = env.page.transport;
  setTransport({
    invoke: async (name, args) => {
      const wire = args as unknown as WireRequest;
      if (name !== 'plugin:http|fetch' || wire.url.startsWith(env.ai.url)) return real.invoke(name, args);
      const photo = wire.url.endsWith('.jpg');
      const page = web[wire.url];
      const bytes = photo ? jpegWithExif({ width: 1500, height: 1000, model: 'X-T5', size: 20_000 }) : Buffer.from(page ?? '');
      const answer: WireResponse = {
        status: photo || page !== undefined ? 200 : 404,
        statusText: 'OK',
        url: wire.url,
        headers: [['content-type', photo ? 'image/jpeg' : 'text/html; charset=utf-8']],
        body: Buffer.from(bytes).toString('base64'),
      };
      return answer;
    },
    listen: (event, handler) => env.page.transport.listen(event, handler),
  });
}

const aiJson = (value: unknown): StubReply => ({ json: claudeMessage(JSON.stringify(value)) });
const aiText = (text: string): StubReply => ({ json: claudeMessage(text) });
const answerWith = (...replies: StubReply[]) => env.ai.reply('/v1/messages', ...replies);

// ---- what the AI was sent ----

interface Sent {
  system: string;
  texts: string[];
}

function textOf(value: unknown): string[] {
  if (typeof value === 'string') return [value];
  if (!Array.isArray(value)) return [];
  return value.flatMap((b: { type?: string; text?: string }) => (b?.type === 'text' && typeof b.text === 'string' ? [b.text] : []));
}

function sentOf(body: unknown): Sent {
  const b = body as { system?: unknown; messages?: { content?: unknown }[] };
  return { system: textOf(b.system).join(''), texts: (b.messages ?? []).flatMap((m) => textOf(m.content)) };
}

// Every request the AI was sent, the batch audits' included.
function sentRequests(): Sent[] {
  return env.ai.requests.flatMap((r) => {
    const body = r.body as { requests?: { params?: unknown }[] } | undefined;
    if (r.path === '/v1/messages/batches' && r.method === 'POST') return (body?.requests ?? []).map((q) => sentOf(q.params));
    if (r.method !== 'POST' || r.path.startsWith('/v1/messages/batches')) return [];
    return [sentOf(body)];
  });
}

// The spans of a text inside fences the system text declares.
function fencedSpans(system: string, text: string): [number, number][] {
  const tags = [...system.matchAll(/Text between <([\w-]+)> and <\/\1> is /g)].map((m) => m[1]!);
  return tags.flatMap((tag) =>
    [...text.matchAll(new RegExp(`<${tag}>\\n[\\s\\S]*?\\n</${tag}>`, 'g'))].map((m): [number, number] => [m.index, m.index + m[0].length]),
  );
}

// Where a marker stands outside every declared fence, with a little of its context.
function unfenced(marker: string, requests: readonly Sent[]): string[] {
  return requests.flatMap(({ system, texts }) =>
    [system, ...texts].flatMap((text) => {
      const spans = fencedSpans(system, text);
      return [...text.matchAll(new RegExp(marker, 'g'))]
        .filter((m) => !spans.some(([from, to]) => m.index >= from && m.index < to))
        .map((m) => text.slice(Math.max(0, m.index - 60), m.index + marker.length + 20));
    }),
  );
}

// The kinds of request sent: the usage rows name them; a batch is logged only once read.
async function sentKinds(): Promise<string[]> {
  const rows = await (await env.page.db.db()).select<{ kind: string }>('SELECT DISTINCT kind FROM usage ORDER BY kind');
  const batch = env.ai.requests.some((r) => r.method === 'POST' && r.path === '/v1/messages/batches');
  return [...rows.map((r) => r.kind), ...(batch ? ['audit (batch)'] : [])];
}

// ---- fixtures ----

type Mark = (what: string) => string;

const future = (days: number) => new Date(Date.now() + days * 86_400_000).toISOString().slice(0, 10);

const auditOf = (m: Mark): Audit => ({
  stage: 'established',
  findings: [
    {
      check: 'hero',
      severity: 'high',
      observation: m('finding'),
      evidence: m('evidence'),
      confidence: 0.9,
      pitchable: true,
    },
  ],
  quickWin: m('quickwin'),
  summary: m('summary'),
  shootIdea: m('shootidea'),
  shotIdeas: [m('shotidea')],
  ownerName: null,
  audience: {
    reader: m('auditreader'),
    readerCares: m('auditcares'),
    crowd: m('crowd'),
    crowdValues: m('crowdvalues'),
    tone: m('audittone'),
    confidence: 0.8,
  },
  facts: { title: m('sitetitle'), metaDescription: m('sitedescription') } as Audit['facts'],
  auditedAt: '2026-12-01T10:00:00.000Z',
});

const eventOf = (m: Mark, extra: Partial<LeadEvent> = {}): LeadEvent => ({
  start: future(30),
  end: null,
  type: 'galas',
  venue: m('venue'),
  organizer: m('organizer'),
  url: 'https://tickets.example/e/1',
  source: 'web',
  pastPhotosUrl: null,
  recurring: true,
  ...extra,
});

async function aiKey(): Promise<void> {
  await env.page.transport.invoke('secret_set', { key: 'claude_api_key', value: 'sk-ant-test' });
}

let leads = 0;
// A lead as a listing gave it, with the outside fields marked; `patch` as the lead store takes it.
async function leadOf(m: Mark, patch: Partial<Lead> = {}): Promise<Lead> {
  await aiKey();
  const store = await import('../../front/leads/store/store');
  const { lead } = await store.upsertFromPlace({
    id: `place-${++leads}`,
    displayName: { text: m('name') },
    formattedAddress: m('address'),
    websiteUri: `https://lead${leads}.example`,
  });
  await store.updateLead(lead!.id, { contactName: m('contact'), notes: m('notes'), ...patch });
  return (await store.getLead(lead!.id))!;
}

// A pitched lead with its audit, for the pitch and what follows it.
const auditedLead = (m: Mark, patch: Partial<Lead> = {}) =>
  leadOf(m, { audit: auditOf(m), email: 'hello@lead.example', status: 'audited', ...patch });

// ---- the builders ----

interface Row {
  name: string;
  // The request kinds it reaches, as the usage rows name them.
  kinds: string[];
  run: (m: Mark) => Promise<unknown>;
}

// A body the polish takes on (stock phrases, exclamations, sentences all alike), with gear named.
const ROUGH_BODY =
  "I hope this finds you well! I'd love to shoot your bar at dusk on a 35mm! I'd love to shoot it very soon! {{snapshot}}";

const quietly = (p: Promise<unknown>) => p.catch(() => null);

const AREA = { areaLabel: 'Springfield, IL', lat: 39.78, lng: -89.65, state: 'IL', radiusKm: 40 };

// A reply from the lead, as the inbox check stores it.
async function replyFrom(m: Mark, leadId: string): Promise<void> {
  await insertRow(await env.page.db.db(), 'replies', {
    id: `r-${leadId}`,
    lead_id: leadId,
    message_id: `${leadId}@mail.example`,
    from_email: 'dana@lead.example',
    from_name: m('fromname'),
    subject: m('subject'),
    received_at: '2026-12-02T15:04:00.000Z',
    body: m('replybody'),
    kind: 'interested',
    handled: 0,
    created_at: '2026-12-02T15:04:00.000Z',
  });
}

// A brief a visitor sent for the lead, with the AI's reading of it.
async function briefAnswersFor(m: Mark, leadId: string): Promise<BriefAnswers> {
  const answers: BriefAnswers = {
    id: `b-${leadId}`,
    leadId,
    submittedAt: '2026-12-03T00:00:00Z',
    data: { name: m('briefname'), story: m('briefstory') },
    read: { summary: m('readsummary'), wants: m('readwants') } as BriefAnswers['read'],
  };
  await insertRow(await env.page.db.db(), 'brandy_answers', {
    id: answers.id,
    lead_id: leadId,
    submitted_at: answers.submittedAt,
    data: JSON.stringify(answers.data),
    read: JSON.stringify(answers.read),
  });
  return answers;
}

const page = (title: string, body: string) => `<html><head><title>${title}</title></head><body>${body}</body></html>`;

const ROWS: Row[] = [
  {
    name: "a business's first pitch: its audience read, the draft, the gear strip, the gallery pick and the polish",
    kinds: ['audience', 'draft', 'gear-strip', 'gallery-pick', 'humanize'],
    run: async (m) => {
      await env.page.settings.saveSettings({ styleUrls: ['https://harborlight.photo/restaurants/'] });
      const lead = await auditedLead(m);
      answerWith(
        aiJson({ reader: m('readreader'), reader_cares: m('readcares'), demographics: [m('demo')], psychographics: [m('psycho')], tone: m('readtone'), confidence: 0.9 }),
        aiJson({ reader: m('draftreader'), subject: 'Dusk', body: ROUGH_BODY, gallery: null }),
      );
      const { draftPitch } = await import('../../front/outreach/pitch');
      await draftPitch(lead.id);
    },
  },
  {
    name: "an event's first pitch and a venue's",
    kinds: ['audience', 'draft', 'humanize'],
    run: async (m) => {
      const { draftPitch } = await import('../../front/outreach/pitch');
      const event = await auditedLead(m, { event: eventOf(m) });
      answerWith(aiJson({ reader: 'r' }), aiJson({ reader: 'r', subject: 's', body: ROUGH_BODY }));
      await draftPitch(event.id);
      const venue = await auditedLead(m, { shows: [{ leadId: 'x', name: m('show'), start: `${future(20)}T20:00`, url: '' }] });
      await quietly(draftPitch(venue.id));
    },
  },
  {
    name: 'a rewrite of a pitch around his edits',
    kinds: ['draft-revise'],
    run: async (m) => {
      const lead = await auditedLead(m);
      const db = await env.page.db.db();
      const body = 'The bar at dusk. {{snapshot}}';
      await insertRow(db, 'drafts', {
        id: 'd1',
        lead_id: lead.id,
        subject: 'Dusk',
        body,
        original_subject: 'Dusk',
        original_body: body,
        status: 'pending',
        created_at: '2026-12-01T10:00:00.000Z',
        step: 0,
        reader: m('reader'),
      });
      const { reviseDraftWithEdits } = await import('../../front/outreach/pitch');
      await quietly(reviseDraftWithEdits('d1', 'Dusk', `My own line about the bar. ${body}`));
    },
  },
  {
    name: 'a follow-up in the thread',
    kinds: ['followup', 'humanize'],
    run: async (m) => {
      const lead = await auditedLead(m, { status: 'sent' });
      const db = await env.page.db.db();
      const at = '2026-12-01T10:00:00.000Z';
      await insertRow(db, 'sends', { id: 's1', lead_id: lead.id, to_email: 'x@example.com', subject: 'Dusk', sent_at: at, result: '', message_id: '<m1.vistrel@harborlight.photo>' });
      const sent = { lead_id: lead.id, subject: 'Dusk', body: 'The bar at dusk. {{snapshot}}', original_subject: 'Dusk', original_body: 'x', created_at: at };
      await insertRow(db, 'drafts', { id: 'sent1', ...sent, status: 'sent', sent_at: at, step: 0, reader: m('reader') });
      answerWith(aiJson({ body: ROUGH_BODY }));
      const { draftFollowUpStep } = await import('../../front/inbox/followUps');
      await draftFollowUpStep(lead.id, true);
    },
  },
  {
    name: 'an answer to a reply, after a brief',
    kinds: ['reply-draft'],
    run: async (m) => {
      const lead = await auditedLead(m, { status: 'replied' });
      await replyFrom(m, lead.id);
      await briefAnswersFor(m, lead.id);
      answerWith(aiJson({ body: 'Thanks, the patio works. When suits you for a quick call?' }));
      const { listReplies } = await import('../../front/inbox/replies');
      const { draftResponse } = await import('../../front/inbox/answers');
      await draftResponse((await listReplies()).find((r) => r.leadId === lead.id)!);
    },
  },
  {
    name: 'an answer rewritten around his edits',
    kinds: ['reply-revise'],
    run: async (m) => {
      await aiKey();
      const { reviseWithEdits } = await import('../../front/inbox/answers');
      await quietly(reviseWithEdits({ body: m('replybody') }, 'Thanks for writing.', 'Thanks for writing, Dana.'));
    },
  },
  {
    name: 'the call invite after a brief',
    kinds: ['brandy-followup'],
    run: async (m) => {
      const lead = await auditedLead(m);
      const answers = await briefAnswersFor(m, lead.id);
      answerWith(aiJson({ body: 'Thanks for the brief. The patio at dusk stood out. Could we talk Tuesday or Wednesday?' }));
      const { draftFollowUp } = await import('../../front/inbox/answers');
      await draftFollowUp(lead, answers);
    },
  },
  {
    name: 'the sort of a reply',
    kinds: ['reply'],
    run: async (m) => {
      await aiKey();
      const { classifyReply } = await import('../../front/inbox/sorting');
      await quietly(classifyReply({ name: m('name'), event: eventOf(m) }, m('subject'), m('replybody')));
    },
  },
  {
    name: "a client's mail about their booking",
    kinds: ['client-reply'],
    run: async (m) => {
      await aiKey();
      const db = await env.page.db.db();
      const at = '2026-01-10T12:00:00.000Z';
      await insertRow(db, 'clients', { id: 'cl1', name: 'Lena Ortiz', email: 'lena@ortiz.test', created_at: at, updated_at: at });
      await insertRow(db, 'projects', { id: 'p1', client_id: 'cl1', title: 'Lena', status: 'booked', slug: 'p1', created_at: at, updated_at: at });
      await insertRow(db, 'bookings', { id: 'b1', project_id: 'p1', client_id: 'cl1', title: m('bookingtitle'), start: '2099-06-01T17:00:00.000Z', end: '2099-06-01T18:00:00.000Z', status: 'confirmed', created_at: at });
      const { clientReply } = await import('../../front/inbox/check');
      await clientReply(message({ fromEmail: 'lena@ortiz.test', subject: m('subject'), text: m('body') }), 'cl1', 'Lena Ortiz');
    },
  },
  {
    name: 'the reading of a note he logged',
    kinds: ['note-read'],
    run: async (m) => {
      const lead = await leadOf(m, { event: eventOf(m) });
      const { addContact } = await import('../../front/leads/notes/contacts');
      await addContact(lead.id, { name: m('person'), role: m('role'), email: 'sam@lead.example', phone: '' });
      const { readNote } = await import('../../front/leads/notes/notes');
      await quietly(readNote(lead.id, 'call', '2026-12-01T10:00', 'They moved it to Friday.'));
    },
  },
  {
    name: 'the people named in replies',
    kinds: ['contacts-read'],
    run: async (m) => {
      const lead = await leadOf(m);
      await replyFrom(m, lead.id);
      answerWith(aiJson({ people: [] }));
      const { suggestContacts } = await import('../../front/leads/notes/contacts');
      await suggestContacts(lead.id, true);
    },
  },
  {
    name: "the searches for a lead's address, website and organiser",
    kinds: ['contact', 'website'],
    run: async (m) => {
      const { findContact, findWebsite } = await import('../../front/leads/research/contact');
      const business = await leadOf(m);
      await findContact(business, [], '', false);
      await findWebsite(business);
      await findWebsite(await leadOf(m, { event: eventOf(m) }));
    },
  },
  {
    name: 'a lead from a pasted link',
    kinds: ['leadlink'],
    run: async (m) => {
      await aiKey();
      web['https://quay.example/'] = page(m('title'), `<p>${m('pagetext')}</p><a href="tel:555">Call</a>`);
      const { leadFromLink } = await import('../../front/leads/list/leadLink');
      await leadFromLink({ link: 'https://quay.example/', useAi: true, categories: ['Restaurant'], kind: 'event' });
    },
  },
  {
    name: "an audit of a business's site and of an event's",
    kinds: ['audit'],
    run: async (m) => {
      const { emptyFacts } = await import('../../front/leads/research/siteFacts');
      const { runClaudeAudit } = await import('../../front/leads/research/audit');
      const facts = { ...emptyFacts(), title: m('sitetitle'), text: m('sitetext') };
      await quietly(runClaudeAudit(await leadOf(m), facts));
      await quietly(runClaudeAudit(await leadOf(m, { event: eventOf(m) }), facts));
    },
  },
  {
    name: 'a half-price batch of audits',
    kinds: ['audit (batch)'],
    run: async (m) => {
      siteTitle.text = m('sitetitle');
      const lead = await leadOf(m, { event: eventOf(m) });
      const { submitAuditBatch } = await import('../../front/leads/research/batches');
      await submitAuditBatch([{ id: lead.id, name: lead.name }]);
    },
  },
  {
    name: 'the audit reworded after an event moved',
    kinds: ['event-reword'],
    run: async (m) => {
      const lead = await auditedLead(m, { event: eventOf(m) });
      const { moveEvent } = await import('../../front/leads/events/venues');
      await moveEvent(lead.id, { date: future(40), start: '', end: '', venue: m('newvenue'), address: '' });
    },
  },
  {
    name: 'the labels of his gallery pages',
    kinds: ['gallery-index'],
    run: async (m) => {
      await aiKey();
      const url = 'https://sam.photo/galleries/weddings/';
      web[url] = page(m('gallerytitle'), [1, 2, 3, 4].map((i) => `<img src="/p/${i}.jpg" alt="${m('alt')} photo">`).join(''));
      await env.page.settings.saveSettings({ styleUrls: [url] });
      const { scanGalleries } = await import('../../front/outreach/galleries');
      await quietly(scanGalleries({ force: true }));
    },
  },
  {
    name: 'his shooting style from his gallery photos',
    kinds: ['style'],
    run: async (m) => {
      await aiKey();
      const url = 'https://sam.photo/galleries/bands/';
      web[url] = page(m('gallerytitle'), [1, 2].map((i) => `<img src="https://sam.photo/p/${i}.jpg">`).join(''));
      await env.page.settings.saveSettings({ styleUrls: [url] });
      answerWith(aiText(`- ${m('editornotes')}`), aiText('What I shoot\n- Bands'));
      const { analyzeStyle } = await import('../../front/outreach/style');
      await analyzeStyle(() => {});
    },
  },
  {
    name: 'a theme from his site',
    kinds: ['theme-design'],
    run: async (m) => {
      await aiKey();
      web['https://sam.photo/'] = `<html><head><style>body{font-family:"${m('font')}";color:#123456}</style></head><body>Sam</body></html>`;
      const { themeFromSite } = await import('../../front/pages/siteStyle');
      await quietly(themeFromSite('https://sam.photo/'));
    },
  },
  {
    name: "the reading of a lead's brief answers",
    kinds: ['brandy-read'],
    run: async (m) => {
      const lead = await auditedLead(m);
      const { readBriefAnswers } = await import('../../front/pages/briefAnswers');
      await quietly(readBriefAnswers(lead, { story: m('answer') }));
    },
  },
  {
    name: "a shot list from a client's brief",
    kinds: ['shoot-brief'],
    run: async (m) => {
      await aiKey();
      const db = await env.page.db.db();
      const at = '2026-05-01T10:00:00.000Z';
      await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: at, updated_at: at });
      await insertRow(db, 'projects', {
        id: 'p1', client_id: 'c1', title: m('projecttitle'), genre: 'event', slug: 'linlaunch01', status: 'booked',
        shoot_start: '2026-06-14T23:30:00.000Z', location: m('location'), portal_url: '', created_at: at, updated_at: at,
      });
      await insertRow(db, 'project_briefs', { project_id: 'p1', plan: '', submitted_at: at, data: JSON.stringify({ musts: m('musts'), schedule: m('schedule') }) });
      const { writeShotList } = await import('../../front/work/brief/projectBrief');
      await quietly(writeShotList('p1'));
    },
  },
  {
    name: "a price check's second try, reading its own research back",
    kinds: ['pricing'],
    run: async (m) => {
      await aiKey();
      answerWith(aiText(`I found three studios: ${m('research')}.`), aiText('Still no JSON.'));
      const { priceJob } = await import('../../front/work/pricing/pricing');
      const job = { name: 'Event coverage', kind: 'package', genre: 'events', description: 'Party.', deliverables: '', shootHours: 2, finalImages: null, location: '', date: '', clientType: 'business', usage: 'web', secondShooter: 0, assistant: 0, rentals: 0, permits: 0, tollsParking: 0, products: 0, nights: null, notes: '', serviceId: null, projectId: null };
      await priceJob(job as never);
    },
  },
  {
    name: 'his voice profile from pages about him',
    kinds: ['voice'],
    run: async (m) => {
      await aiKey();
      web['https://press.example/sam'] = page('Sam', `<p>${m('presstext')}</p>`);
      await env.page.settings.saveSettings({ voiceUrls: ['https://press.example/sam'] });
      const { buildVoiceProfile } = await import('../../front/outreach/voice');
      await buildVoiceProfile();
    },
  },
  {
    name: 'a calendar page read by the AI',
    kinds: ['events:calendar'],
    run: async (m) => {
      await aiKey();
      web['https://cal.example/events'] = page('Events', `<p>${m('calendartext')} ${'Music on the lawn every week. '.repeat(20)}</p>`);
      const { readCalendar } = await import('../../front/leads/events/calendars');
      await readCalendar('https://cal.example/events', { ...AREA, max: 5, focus: '' }, 8);
    },
  },
  // Nothing from outside: his own words and search plans, and the key test.
  {
    name: 'his experience, a template in his voice, the contract assistant and the key test',
    kinds: ['experience', 'template-voice', 'contract', 'test'],
    run: async () => {
      await aiKey();
      await env.page.settings.saveSettings({ voiceBio: 'Sam, weddings and bands.' });
      await quietly((await import('../../front/outreach/experience')).suggestExperience());
      const settings = await env.page.settings.loadSettings();
      await quietly((await import('../../front/outreach/human')).rewriteInVoice(settings, 'Hi {{client_name}}', 'Your gallery is ready.'));
      await quietly((await import('../../front/work/proposals/contractAssistant')).writeContract({ what: 'Weddings' }));
      await (await import('../../front/core/ai/claude')).testClaudeKey();
    },
  },
  {
    name: 'the web searches for signals and events',
    kinds: ['signal:custom', 'events:custom'],
    run: async () => {
      await aiKey();
      await (await import('../../front/leads/search/signals')).runSignal('new bakeries', { ...AREA, industries: [], customIndustries: ['bakeries'] }, 5);
      await (await import('../../front/leads/events/events')).searchEventKind('dog shows', true, { ...AREA, max: 5, focus: 'dogs' }, 8);
    },
  },
];

// Every place in front/ that sends the AI a request, by file, with the kind each one sends: the
// request kinds the rows above must reach between them.
const SITES: Record<string, string[]> = {
  'core/ai/claude.ts': ['test'],
  'inbox/answers.ts': ['reply-draft', 'reply-revise', 'brandy-followup'],
  'inbox/check.ts': ['client-reply'],
  'inbox/followUps.ts': ['followup'],
  'inbox/sorting.ts': ['reply'],
  'leads/research/audit.ts': ['audit'],
  'leads/research/batches.ts': ['audit (batch)'],
  'leads/events/calendars.ts': ['events:calendar'],
  'leads/research/contact.ts': ['contact', 'website'],
  'leads/notes/contacts.ts': ['contacts-read'],
  'leads/events/events.ts': ['events:custom'],
  'leads/list/leadLink.ts': ['leadlink'],
  'leads/notes/notes.ts': ['note-read'],
  'leads/search/signals.ts': ['signal:custom'],
  'leads/events/venues.ts': ['event-reword'],
  'outreach/experience.ts': ['experience'],
  'outreach/galleries.ts': ['gallery-index', 'gallery-pick'],
  'outreach/human.ts': ['humanize', 'template-voice'],
  'outreach/pitch.ts': ['audience', 'gear-strip', 'draft', 'draft-revise'],
  'outreach/style.ts': ['style', 'style'],
  'outreach/voice.ts': ['voice'],
  'pages/briefAnswers.ts': ['brandy-read'],
  'pages/siteStyle.ts': ['theme-design'],
  'work/proposals/contractAssistant.ts': ['contract'],
  'work/pricing/pricing.ts': ['pricing', 'pricing'],
  'work/brief/projectBrief.ts': ['shoot-brief'],
};

// Calls of callClaude, and bodies built outside the AI client itself (the batch audits), by file.
function requestSites(): Record<string, number> {
  const root = join(__dirname, '../../front');
  const counts: Record<string, number> = {};
  for (const file of readdirSync(root, { recursive: true, encoding: 'utf8' })) {
    if (!/\.tsx?$/.test(file) || /\.test\.tsx?$/.test(file)) continue;
    const path = relative(root, join(root, file)).split('\\').join('/');
    const text = readFileSync(join(root, file), 'utf8');
    const calls = text.match(/(?<!function )\bcallClaude\(/g)?.length ?? 0;
    const bodies = path.startsWith('core/') ? 0 : (text.match(/(?<!function )\bbuildBody\(/g)?.length ?? 0);
    if (calls + bodies) counts[path] = calls + bodies;
  }
  return counts;
}

describe('outside text reaches the AI fenced', () => {
  it('has a row for every place that builds AI requests', () => {
    expect(requestSites()).toEqual(Object.fromEntries(Object.entries(SITES).map(([file, kinds]) => [file, kinds.length])));
    const reached = new Set(ROWS.flatMap((r) => r.kinds));
    expect(Object.values(SITES).flat().filter((kind) => !reached.has(kind))).toEqual([]);
  });

  it.each(ROWS)('$name', async ({ kinds, run }) => {
    web = {};
    siteTitle.text = '';
    await serveWeb();
    const planted = new Set<string>();
    let n = 0;
    await run((what) => {
      const marker = `qx${what.replace(/\W/g, '')}${++n}qx`;
      planted.add(marker);
      return marker;
    });
    const requests = sentRequests();
    expect(await sentKinds()).toEqual(expect.arrayContaining(kinds));
    const everything = requests.map((r) => [r.system, ...r.texts].join('\n')).join('\n');
    const reached = [...planted].filter((marker) => everything.includes(marker));
    if (planted.size) expect(reached.length).toBeGreaterThan(0);
    expect(reached.flatMap((marker) => unfenced(marker, requests))).toEqual([]);
  });
});
