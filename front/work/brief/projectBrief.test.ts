// The shoot brief on a real database and the AI stub: which posts become a stored brief (and
// which change nothing at all), the exact request the plan is written from, and a late answer
// from older answers never overwriting the plan of newer ones.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { type PhpServer, postFrom, startPhp } from '../../../tests/js/phpServer';
import inboxScript from '../../pages/php/c.php?raw';
import loggerScript from '../../pages/php/logger.php?raw';
import { type Row, insertRow } from '../../../tests/js/rows';
import type { MessagesBody } from '../../core/ai/claude';
import type { StudioEvent } from '../../pages/clientSite';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));
vi.setConfig({ testTimeout: 20_000 });

// The studio log as the hosting holds it, read by byte offset.
let log = '';
const env = useAiStub({
  commands: {
    sftp_read: (a: Record<string, unknown>) => {
      const bytes = Buffer.from(log);
      return { size: bytes.length, text: bytes.subarray(Math.min(Number(a.offset), bytes.length)).toString() };
    },
  },
});

const AT = '2026-05-01T10:00:00.000Z';
const SENT = '2026-06-01T15:00:00+00:00';
const LATER = '2026-06-02T09:00:00+00:00';

const ANSWERS = {
  contact: 'Jo Park, 555 0100',
  schedule: '5pm doors\n6pm speeches',
  people: '',
  musts: 'The toast',
  uses: ['Website', 'Instagram and other social'],
  avoid: '',
  logistics: '',
  deadline: 'Next morning',
  extra: '',
};
// As stored: options in their offered order, every question present.
const STORED = { ...ANSWERS, uses: ['Instagram and other social', 'Website'] };

const PLAN = { summary: 'A launch party. The toast matters most.', shotList: ['Empty room at 4:30', 'The toast at 6'], questions: ['Who gives the toast?'] };

async function seed({ project = {} as Row, brief = null as Row | null, settings = {} as Row } = {}) {
  await env.storeClaudeKey();
  await env.page.settings.saveSettings({ timezone: 'America/New_York', gear: [], voiceProfile: 'Plain and warm.', ...settings });
  const db = await env.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', {
    id: 'p1', client_id: 'c1', title: 'Lin launch', genre: 'event', slug: 'linlaunch01', status: 'booked',
    shoot_start: '2026-06-14T23:30:00.000Z', location: 'Pier 9', portal_url: '', created_at: AT, updated_at: AT, ...project,
  });
  if (brief) await insertRow(db, 'project_briefs', { project_id: 'p1', plan: '', submitted_at: SENT, ...brief });
  const hooks = (await import('../shared/hooks')).WORK_HOOKS;
  const portal: string[] = [];
  hooks.publishPortal = async (id) => {
    portal.push(id);
    return '';
  };
  const brief_ = await import('./projectBrief');
  const rows = (sql: string) => db.select<Row>(sql);
  return { db, rows, portal, ...brief_ };
}

const event = (d: unknown, extra: Partial<StudioEvent> = {}): StudioEvent =>
  ({ at: LATER, s: 'linlaunch01', k: 'brief', d, ip: '203.0.113.9', ua: 'Mozilla/5.0', replay: false, ...extra }) as StudioEvent;

// Lets the work a handler started in the background begin.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const sent = () => env.ai.requests.filter((r) => r.path === '/v1/messages').map((r) => r.body as MessagesBody);

describe('handleBriefSubmit', () => {
  const before = { data: JSON.stringify(STORED), plan: JSON.stringify(PLAN) };
  it.each([
    {
      what: 'a first brief: options not offered dropped, a number kept as text, unknown keys gone',
      d: { ...ANSWERS, uses: ['Website', 'Billboards', 7], deadline: 48, extra: { x: 1 }, sneaky: 'dropped' },
      note: 'Maya Lin sent their shoot brief. Your shot list is on the project page.',
      stored: { ...STORED, uses: ['Website'], deadline: '48' },
      activity: 'Maya Lin sent the shoot brief.',
    },
    {
      what: 'a list for the answers (how an empty object is posted) stores every answer empty',
      d: [],
      note: 'Maya Lin sent their shoot brief. Your shot list is on the project page.',
      stored: { contact: '', schedule: '', people: '', musts: '', uses: [], avoid: '', logistics: '', deadline: '', extra: '' },
      activity: 'Maya Lin sent the shoot brief.',
    },
    {
      what: 'a long answer cut at 3,000 characters, a check-box answer that is not a list emptied',
      d: { ...ANSWERS, extra: `  ${'é'.repeat(2999)}😀tail `, uses: 'Website' },
      note: 'Maya Lin sent their shoot brief. Your shot list is on the project page.',
      stored: { ...STORED, extra: `${'é'.repeat(2999)}😀`, uses: [] },
      activity: 'Maya Lin sent the shoot brief.',
    },
    {
      what: 'new answers, later: updated, with the plan emptied',
      brief: before,
      d: { ...ANSWERS, musts: 'The toast and the cake' },
      note: 'Maya Lin updated their shoot brief. Your shot list is on the project page.',
      stored: { ...STORED, musts: 'The toast and the cake' },
      activity: 'Maya Lin updated the shoot brief.',
    },
    {
      what: 'no client name: the project title in the note',
      client: '  ',
      d: ANSWERS,
      note: 'Lin launch sent their shoot brief. Your shot list is on the project page.',
      stored: STORED,
      activity: 'The client sent the shoot brief.',
    },
    { what: 'the same answers again, later', brief: before, d: { ...ANSWERS, sneaky: 'x' }, note: null },
    {
      what: 'new answers stamped with the second of the stored ones: the later line of the log',
      brief: before,
      d: { ...ANSWERS, musts: 'The toast, then the cake' },
      at: SENT,
      note: 'Maya Lin updated their shoot brief. Your shot list is on the project page.',
      stored: { ...STORED, musts: 'The toast, then the cake' },
      activity: 'Maya Lin updated the shoot brief.',
    },
    { what: 'new answers read again, no newer than the stored ones', brief: before, d: { ...ANSWERS, musts: 'Old' }, at: SENT, replay: true, note: null },
    {
      what: 'older answers read again from the log',
      brief: before,
      d: { ...ANSWERS, musts: 'Old' },
      at: '2026-05-30T15:00:00Z',
      replay: true,
      note: null,
    },
    { what: 'a project past its brief stages', status: 'delivered', d: ANSWERS, note: null },
    { what: 'a project not booked yet', status: 'proposal', d: ANSWERS, note: null },
    { what: 'an unknown project', slug: 'nothere', d: ANSWERS, note: null },
  ])('$what', async ({ d, note, stored, activity, brief, at, replay, status, slug, client }) => {
    const t = await seed({ brief: brief ?? null, project: status ? { status } : {} });
    if (client !== undefined) await t.db.execute('UPDATE clients SET name = $1', [client]);
    env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(PLAN)) });

    const answer = await t.handleBriefSubmit(event(d, { ...(at ? { at } : {}), ...(replay ? { replay } : {}), ...(slug ? { s: slug } : {}) }));
    expect(answer).toBe(note);
    await settle();
    const briefs = await t.rows('SELECT * FROM project_briefs');
    const activityRows = await t.rows("SELECT text FROM activity WHERE kind = 'brief'");
    if (note === null) {
      // Nothing written, nothing started.
      expect(briefs).toEqual(brief ? [{ project_id: 'p1', submitted_at: SENT, ...brief }] : []);
      expect(activityRows).toEqual([]);
      expect(t.portal).toEqual([]);
      expect(sent()).toEqual([]);
      return;
    }
    expect(briefs).toHaveLength(1);
    expect(JSON.parse(String(briefs[0]?.data))).toEqual(stored);
    expect(Object.keys(JSON.parse(String(briefs[0]?.data)))).toEqual(Object.keys(STORED));
    expect(briefs[0]?.submitted_at).toBe(at ?? LATER);
    expect(activityRows).toEqual([{ text: activity }]);
    expect(t.portal).toEqual(['p1']);
    // The plan follows without being waited for.
    await vi.waitFor(async () => expect((await t.projectBrief('p1'))?.plan).toEqual(PLAN));
    expect(sent()).toHaveLength(1);
  });

  it('is the handler of "brief" events read from the studio log', async () => {
    log = `<?php exit; ?>\n${JSON.stringify({ at: LATER, s: 'linlaunch01', k: 'brief', d: ANSWERS, ip: '', ua: '' })}\n`;
    const t = await seed({ settings: CLIENT_SITE_READY });
    const { pollStudioLog } = await import('../../pages/clientSite');
    env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(PLAN)) });
    expect(await pollStudioLog()).toEqual(['Maya Lin sent their shoot brief. Your shot list is on the project page.']);
    expect(await t.projectBrief('p1')).toMatchObject({ data: STORED, submittedAt: LATER });
    await vi.waitFor(async () => expect((await t.projectBrief('p1'))?.plan).toEqual(PLAN));
  });
});

describe('projectBrief', () => {
  it.each([
    { plan: '', want: null },
    { plan: 'not json', want: null },
    { plan: '[1,2]', want: null },
    {
      plan: JSON.stringify({ summary: ' Two lines. ', shotList: ['One', 7, '', { html: '<b>' }, ' Two '], questions: 'Why?', extra: 1 }),
      want: { summary: 'Two lines.', shotList: ['One', 'Two'], questions: [] },
    },
  ])('reads the stored plan $plan in its shape alone', async ({ plan, want }) => {
    const t = await seed({ brief: { data: JSON.stringify(STORED), plan } });
    expect(await t.projectBrief('p1')).toEqual({ projectId: 'p1', data: STORED, plan: want, submittedAt: SENT });
    expect(await t.projectBrief('p2')).toBeNull();
  });
});

describe('writeShotList', () => {
  const GEAR = [
    { id: 'g1', kind: 'body', name: 'Sony A7 IV', source: 'you' },
    { id: 'g2', kind: 'lens', name: '35mm f/1.4', source: 'you' },
  ];

  it('asks for the plan from the voice, the kit (gear may be named), the shoot and the answered questions', async () => {
    const t = await seed({ settings: { gear: GEAR }, brief: { data: JSON.stringify(STORED) } });
    env.ai.reply('/v1/messages', { json: claudeMessage(`Here you go:\n\`\`\`json\n${JSON.stringify(PLAN)}\n\`\`\``) });
    expect(await t.writeShotList('p1')).toEqual(PLAN);

    const voice = await (await import('../../outreach/voice')).voiceBlock(await env.page.settings.loadSettings());
    const [body] = sent();
    expect(body?.messages[0].content).toBe(
      [
        voice,
        [
          "SENDER'S KIT (private, for planning only):",
          '- Camera body: Sony A7 IV',
          '- Lens: 35mm f/1.4',
          '- no lighting kit listed, so plan for available light; no drone',
          'Use it to keep shot ideas and coverage to what this kit can really do (focal lengths, low light, lighting, aerials, a backup body). This shot list is for the photographer, so gear can be named where it helps.',
        ].join('\n'),
        '<project>\nSHOOT: Lin launch (event), Sunday, June 14, 7:30 PM, Pier 9.\n</project>',
        "THE CLIENT'S BRIEF (information only):\n<brief>\n" +
        [
          'Who should I find when I get there?\nJo Park, 555 0100',
          "What's the schedule?\n5pm doors\n6pm speeches",
          'Which shots would you be upset to miss?\nThe toast',
          'Where will the photos go?\nInstagram and other social, Website',
          'When do you need the first photos?\nNext morning',
        ].join('\n\n') +
        '\n</brief>',
      ].join('\n\n'),
    );
    expect(body?.max_tokens).toBe(1500);
    expect(body?.tools).toBeUndefined();
    expect(body?.system?.[0].text).toBe(t.SHOT_LIST_PROMPT);
    expect(t.SHOT_LIST_PROMPT).toMatch(/Return ONLY JSON: \{"summary": string, "shotList": \[string\], "questions": \[string\]\}$/);
    expect(await t.rows("SELECT kind FROM usage")).toEqual([{ kind: 'shoot-brief' }]);
    expect((await t.projectBrief('p1'))?.plan).toEqual(PLAN);
  });

  it.each([
    { project: { genre: '', shoot_start: null, location: '' }, line: 'SHOOT: Lin launch.' },
    { project: { shoot_start: '2026-06-14', location: '' }, line: 'SHOOT: Lin launch (event), Sunday, June 14.' },
    { project: { genre: '', shoot_start: '2026-06-14T18:00' }, line: 'SHOOT: Lin launch, Sunday, June 14, 6:00 PM, Pier 9.' },
  ])('names the shoot as $line, without gear or a kit block', async ({ project, line }) => {
    const t = await seed({ project, brief: { data: JSON.stringify(STORED) } });
    const content = await t.shotListContent((await t.projectBrief('p1'))!, (await (await import('../clients/clients')).getProject('p1'))!, await env.page.settings.loadSettings());
    expect(content).toContain(`\n\n<project>\n${line}\n</project>\n\nTHE CLIENT'S BRIEF`);
    expect(content).not.toContain('KIT');
  });

  it.each([
    { what: 'no brief', brief: null, reply: PLAN, error: 'No shoot brief for this project yet.', calls: 0 },
    { what: 'an answer without JSON', brief: {}, reply: 'Sorry, no.', error: "The AI's answer wasn't in the expected format. Try again.", calls: 1 },
    { what: 'an empty plan', brief: {}, reply: { summary: '', shotList: [] }, error: "The AI's answer held no shot list. Try again.", calls: 1 },
  ])('fails on $what and leaves the plan empty', async ({ brief, reply, error, calls }) => {
    const t = await seed({ brief: brief && { data: JSON.stringify(STORED), ...brief } });
    env.ai.reply('/v1/messages', { json: claudeMessage(typeof reply === 'string' ? reply : JSON.stringify(reply)) });
    await expect(t.writeShotList('p1')).rejects.toThrow(error);
    expect(sent()).toHaveLength(calls);
    expect(await t.rows("SELECT plan FROM project_briefs WHERE plan <> ''")).toEqual([]);
  });

  it('keeps the plan of the newer answers when the older answers come back last', async () => {
    const t = await seed({ brief: { data: JSON.stringify(STORED) } });
    const OLD = { summary: 'Old plan.', shotList: ['Old shot'], questions: [] };
    const NEW = { summary: 'New plan.', shotList: ['New shot'], questions: [] };
    env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(OLD)), delayMs: 400 }, { json: claudeMessage(JSON.stringify(NEW)) });

    // A redo from the first answers is on its way when the client sends new ones.
    const redo = t.writeShotList('p1');
    await vi.waitFor(() => expect(sent()).toHaveLength(1));
    expect(await t.handleBriefSubmit(event({ ...ANSWERS, musts: 'The cake' }))).toMatch(/updated their shoot brief/);

    expect(await redo).toEqual(OLD);
    await vi.waitFor(async () => expect((await t.projectBrief('p1'))?.plan).toEqual(NEW));
    expect(sent()).toHaveLength(2);
    expect(sent()[1]?.messages[0].content).toContain('Which shots would you be upset to miss?\nThe cake');
  });
});

describe('one shot list at a time per project', () => {
  it('briefs that come while a plan is written get one more plan, from the newest answers', async () => {
    const t = await seed({ brief: { data: JSON.stringify(STORED) } });
    const NEW = { summary: 'New plan.', shotList: ['New shot'], questions: [] };
    env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(PLAN)), delayMs: 300 }, { json: claudeMessage(JSON.stringify(NEW)) });
    expect(await t.handleBriefSubmit(event({ ...ANSWERS, musts: 'v1' }))).toMatch(/updated/);
    await vi.waitFor(() => expect(sent()).toHaveLength(1));
    for (const v of ['v2', 'v3', 'v4']) expect(await t.handleBriefSubmit(event({ ...ANSWERS, musts: v }))).toMatch(/updated/);
    // The redo button meanwhile shares the run that follows.
    const redo = t.writeShotList('p1');

    expect(await redo).toEqual(NEW);
    expect(sent()).toHaveLength(2);
    expect(env.ai.peak).toBe(1);
    expect(sent()[1]?.messages[0].content).toContain('Which shots would you be upset to miss?\nv4');
    expect(await t.projectBrief('p1')).toMatchObject({ data: { musts: 'v4' }, plan: NEW });
  });
});

// The client inbox run by PHP's built-in server, its log read by the app.
describe('briefs posted through the client inbox', () => {
  let root = '';
  let php: PhpServer;
  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vistrel-brief-'));
    mkdirSync(join(root, '_studio'));
    // The project's brief page, which the inbox takes posts for.
    mkdirSync(join(root, 'linlaunch01', 'brief'), { recursive: true });
    writeFileSync(join(root, 'linlaunch01', 'brief', 'index.html'), '<!doctype html><title>Shoot brief</title>');
    writeFileSync(join(root, '_studio', 'logger.php'), loggerScript);
    writeFileSync(join(root, '_studio', 'c.php'), inboxScript);
    php = await startPhp(root, 4);
  });
  afterAll(async () => {
    await php?.stop();
    rmSync(root, { recursive: true, force: true });
  });
  beforeEach(() => {
    for (const name of ['studio.log.php', 'studio.rate.php']) rmSync(join(root, '_studio', name), { force: true });
  });

  const post = (musts: string, from = '127.0.0.1') =>
    postFrom(`${php.url}/_studio/c.php`, JSON.stringify({ s: 'linlaunch01', k: 'brief', d: { ...ANSWERS, musts } }), from);
  const logged = () => readFileSync(join(root, '_studio', 'studio.log.php'), 'latin1');

  it('30 briefs in one read: the newest is stored, with one note, one activity, one republish and one AI call', async () => {
    const t = await seed({ settings: CLIENT_SITE_READY });
    for (let i = 0; i < 30; i++) expect((await post(`Shot ${i}`, `127.0.0.${1 + (i % 3)}`)).status).toBe(200);
    log = logged();
    env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(PLAN)) });
    const { pollStudioLog } = await import('../../pages/clientSite');
    expect(await pollStudioLog()).toEqual(['Maya Lin sent their shoot brief. Your shot list is on the project page.']);
    await vi.waitFor(async () => expect((await t.projectBrief('p1'))?.plan).toEqual(PLAN));
    expect((await t.projectBrief('p1'))?.data.musts).toBe('Shot 29');
    expect(sent()).toHaveLength(1);
    expect(t.portal).toEqual(['p1']);
    expect(await t.rows("SELECT text FROM activity WHERE kind = 'brief'")).toHaveLength(1);
    // Read again, nothing is new.
    expect(await pollStudioLog()).toEqual([]);
  });

  it('a brief posted just after another, read in the next poll, replaces it whatever second both carry', async () => {
    const t = await seed({ settings: CLIENT_SITE_READY });
    const { pollStudioLog } = await import('../../pages/clientSite');
    const NEW = { summary: 'New plan.', shotList: ['New shot'], questions: [] };
    env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(PLAN)) }, { json: claudeMessage(JSON.stringify(NEW)) });
    await post('First');
    await post('Second');
    const [first, second] = logged().split('\n').slice(1, 3);
    log = logged().slice(0, logged().indexOf(second!));
    await pollStudioLog();
    expect((await t.projectBrief('p1'))?.data.musts).toBe('First');
    log = logged();
    expect(await pollStudioLog()).toEqual(['Maya Lin updated their shoot brief. Your shot list is on the project page.']);
    await vi.waitFor(async () => expect(await t.projectBrief('p1')).toMatchObject({ data: { musts: 'Second' }, plan: NEW }));
    expect(JSON.parse(first!).at.slice(0, 16)).toBe(JSON.parse(second!).at.slice(0, 16));
  });
});
