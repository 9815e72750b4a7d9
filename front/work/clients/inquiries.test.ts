// Website requests become one client, one project and one thank-you: both normalizers on the
// shapes the form and Elementor Pro send, repeats and replays dropped, the calendar asked before
// anything is written, visitor text kept out of the places it would break.

import { describe, expect, it } from 'vitest';
import type { StudioEvent } from '../../pages/clientSite';
import { usePage } from '../../../tests/js/page';
import { useTimeZone } from '../../../tests/js/timeZone';

const ZONE = 'America/New_York';
const AT = '2026-03-01T15:00:00+00:00';

// The studio log as the hosting holds it, for the log reader's test.
let log = '';
const pages = usePage({ commands: { sftp_read: () => ({ size: new TextEncoder().encode(log).length, text: log }) } });

async function load() {
  const { page } = pages;
  await page.settings.saveSettings({ timezone: ZONE });
  const handle = await page.db.db();
  // The thank-you rule waits for approval, so nothing is sent.
  await (await import('../mail/templates')).seedTemplates();
  await handle.execute("UPDATE automations SET mode = 'ask'");
  const hooks = (await import('../shared/hooks')).WORK_HOOKS;
  delete hooks.busyTimes;
  const intake = await import('./inquiries');
  return { handle, hooks, intake, settings: page.settings };
}

const event = (d: unknown, extra: Partial<StudioEvent> = {}): StudioEvent =>
  ({ at: AT, s: 'inquire', k: 'inquire', d, ip: '203.0.113.9', ua: 'Mozilla/5.0', replay: false, ...extra }) as StudioEvent;

const FORM = {
  id: 'k3j9x0abq2',
  name: 'Maya Lin',
  email: 'Maya@Example.com',
  phone: '555-0100',
  kinds: ['portraits', 'other'],
  uses: ['Website', 'LinkedIn'],
  title: '',
  start: '2026-03-14T23:30:00.000Z',
  end: '2026-03-15T01:30:00.000Z',
  allDay: false,
  where: 'Pier 4',
  budget: '$500',
  heard: 'Instagram',
  notes: 'Team of six.\r\nBring a backdrop.',
};

type Row = Record<string, unknown>;
const rows = (handle: { select: (q: string) => Promise<Row[]> }, q: string) => handle.select(q);

describe('elementorInquiry', () => {
  // Simple shape: label to value, with Elementor's own keys beside the fields.
  const SIMPLE = {
    'First Name': 'Jane',
    'Last Name': 'Doe',
    'Your Email': 'jane@example.com',
    'Event Date': '3/14/2026',
    'Start Time': '7:30 pm',
    Date: 'December 14, 2026',
    Time: '10:02 am',
    'Page URL': 'https://studio.example/contact/',
    'Powered by': 'Elementor',
    form_name: 'Contact',
  };
  const advanced = (fields: Record<string, { title: string; value: unknown }>) => ({ form: { id: 'f1', name: 'Book' }, fields });

  it.each([
    {
      what: 'both name fields, the address, and 7:30 pm local on the 14th (after the spring change)',
      payload: SIMPLE,
      want: { name: 'Jane Doe', email: 'jane@example.com', start: '2026-03-14T23:30:00.000Z', end: null, allDay: false, formName: 'Contact', extra: [] },
    },
    {
      what: 'Date and Last updated do not mix; a date alone is all-day at noon',
      payload: advanced({
        date: { title: 'Date', value: '2026-07-04' },
        upd: { title: 'Last updated', value: '2026-01-02' },
        name: { title: 'Name', value: 'Sam Ortiz' },
        email: { title: 'Email', value: 'sam@example.com' },
      }),
      want: { name: 'Sam Ortiz', start: '2026-07-04T16:00:00.000Z', allDay: true, formName: 'Book', extra: ['Last updated: 2026-01-02'] },
    },
    {
      what: 'an end time before the start runs past midnight',
      payload: { Email: 'a@example.com', 'Event date': '2026-06-13', 'Start time': '22:00', 'End time': '2:00 am' },
      want: { start: '2026-06-14T02:00:00.000Z', end: '2026-06-14T06:00:00.000Z' },
    },
    {
      what: 'a time just after the spring change lands in daylight time',
      payload: { Email: 'a@example.com', 'Shoot day': '2026-03-08', 'Start time': '3:30 am' },
      want: { start: '2026-03-08T07:30:00.000Z' },
    },
    {
      what: 'the address found by its value; "Tell us" is the message, not a phone',
      payload: { Contact: 'lee@example.com', Name: 'Lee', 'Tell us more': 'A launch party' },
      want: { email: 'lee@example.com', phone: '', notes: 'A launch party', start: null, allDay: false },
    },
    {
      what: 'kinds matched to niches, anything else asked about first in the notes',
      payload: { Email: 'a@example.com', 'Shoot type': 'Headshots, Underwater, headshots', Message: 'Hi' },
      want: { kinds: ['portraits', 'other'], notes: 'They asked about: Headshots, Underwater, headshots\nHi' },
    },
    {
      what: 'line breaks in names and titles become blanks; lists and lengths are capped',
      payload: { Email: 'a@example.com', Name: `Jo\r\nBcc: x@evil.example ${'y'.repeat(200)}`, 'Company name': 'Acme\nInc', Uses: 'a,b,c,d,e,f,g,h,i,j' },
      want: { name: `Jo Bcc: x@evil.example ${'y'.repeat(97)}`, title: 'Acme Inc', uses: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'] },
    },
  ])('$what', async ({ payload, want }) => {
    const { intake } = await load();
    const inq = await intake.elementorInquiry(payload, AT, ZONE);
    expect(inq).toMatchObject({ source: 'elementor', ...want });
    expect(inq.ref).toMatch(/^el[0-9a-f]{18}$/);
  });

  it('gives two posts in one second from equally long addresses different refs', async () => {
    const { intake } = await load();
    const a = await intake.elementorInquiry({ Email: 'ann@example.com' }, AT, ZONE);
    const b = await intake.elementorInquiry({ Email: 'bob@example.com' }, AT, ZONE);
    expect(a.ref).not.toBe(b.ref);
    expect((await intake.elementorInquiry({ Email: 'ann@example.com' }, AT, ZONE)).ref).toBe(a.ref);
  });
});

describe('formInquiry', () => {
  it.each([
    { id: 'k3j9x0abq2', kept: true },
    { id: 'A_b-9', kept: true },
    { id: 'a%', kept: false },
    { id: 'x'.repeat(21), kept: false },
    { id: '', kept: false },
    { id: 42, kept: false },
  ])('keeps the page id $id only in its shape ($kept)', async ({ id, kept }) => {
    const { intake } = await load();
    const inq = await intake.formInquiry({ ...FORM, id }, AT);
    if (kept) expect(inq.ref).toBe(id);
    else expect(inq.ref).toMatch(/^fm[0-9a-f]{18}$/);
  });
});

describe('handleInquiry', () => {
  it('files the own form as a client, a project and its rows, and answers the notice', async () => {
    const { handle, intake, settings } = await load();
    const notice = await intake.handleInquiry(event(FORM));
    const when = 'Sat, Mar 14, 7:30 PM to 9:30 PM';
    expect(notice).toBe(`New request from Maya Lin: Portraits and headshots: Maya Lin, ${when}.`);
    const [client] = await rows(handle, 'SELECT name, email, phone FROM clients');
    expect(client).toEqual({ name: 'Maya Lin', email: 'maya@example.com', phone: '555-0100' });
    const [project] = await rows(handle, 'SELECT * FROM projects');
    expect(project).toMatchObject({
      title: 'Portraits and headshots: Maya Lin',
      genre: 'portraits',
      status: 'inquiry',
      shoot_start: '2026-03-14T23:30:00.000Z',
      shoot_end: '2026-03-15T01:30:00.000Z',
      location: 'Pier 4',
    });
    expect(project!.notes).toBe(
      [
        "Request from your website's booking form, Mar 1, 2026.",
        'What: Portraits and headshots, Something else',
        `When: ${when}`,
        'Where: Pier 4',
        'Photos for: Website, LinkedIn',
        'Budget: $500',
        'Phone: 555-0100',
        'Found you through: Instagram',
        '',
        'Team of six.\nBring a backdrop.',
      ].join('\n'),
    );
    expect(await rows(handle, 'SELECT kind, text FROM activity ORDER BY rowid')).toEqual([
      { kind: 'created', text: 'Project created.' },
      { kind: 'inquiry', text: `Maya Lin sent a request from your website's booking form for ${when}. (request k3j9x0abq2)` },
    ]);
    expect((await settings.loadSettings()).inquirySeen).toEqual(['k3j9x0abq2']);
  });

  it.each([
    {
      what: 'no date: "date not set", no times',
      d: { ...FORM, start: null, end: null, kinds: [] },
      when: 'When: date not set',
      shoot: [null, null],
      notice: 'New request from Maya Lin: Inquiry from Maya Lin.',
    },
    {
      what: 'an end more than 14 days on is dropped',
      d: { ...FORM, end: '2026-03-30T01:30:00.000Z' },
      when: 'When: Sat, Mar 14, 2026',
      shoot: ['2026-03-14T23:30:00.000Z', null],
    },
    {
      what: 'an all-day start keeps its local day',
      d: { ...FORM, start: '2026-03-14T16:00:00.000Z', end: null, allDay: true },
      when: 'When: Sat, Mar 14, 2026 (no times given)',
      shoot: ['2026-03-14', null],
    },
  ])('$what', async ({ d, when, shoot, notice }) => {
    const { handle, intake } = await load();
    const answer = await intake.handleInquiry(event(d));
    const [project] = await rows(handle, 'SELECT notes, shoot_start, shoot_end FROM projects');
    expect(String(project!.notes).split('\n')).toContain(when);
    expect([project!.shoot_start, project!.shoot_end]).toEqual(shoot);
    if (notice) expect(answer).toBe(notice);
  });

  it('files a webhook request under its form name', async () => {
    const { handle, intake } = await load();
    const answer = await intake.handleInquiry(
      event({ elementor: { 'First Name': 'Jane', 'Last Name': 'Doe', 'Your Email': 'Jane@Example.com', 'Event Date': '3/14/2026', 'Start Time': '7:30 pm', form_name: 'Contact', Budget: '$2k' } }),
    );
    expect(answer).toBe('New request from Jane Doe: Inquiry from Jane Doe, Sat, Mar 14, 2026.');
    const [project] = await rows(handle, 'SELECT notes FROM projects');
    expect(project!.notes).toBe('Request from your website (Contact form), Mar 1, 2026.\nWhen: Sat, Mar 14, 2026\nBudget: $2k');
    const [row] = await rows(handle, "SELECT text FROM activity WHERE kind = 'inquiry'");
    expect(row!.text).toMatch(/^Jane Doe sent a request from your website \(Contact form\) for Sat, Mar 14, 2026\. \(request el[0-9a-f]{18}\)$/);
  });

  it('files the same request once: a repeat, a log read again, a replay', async () => {
    const { handle, intake, settings } = await load();
    await intake.handleInquiry(event(FORM));
    expect(await intake.handleInquiry(event(FORM))).toBeUndefined();
    // The seen list lost (another computer, or older than it keeps): the history row still knows it.
    await settings.saveSettings({ inquirySeen: [] });
    expect(await intake.handleInquiry(event(FORM))).toBeUndefined();
    expect((await settings.loadSettings()).inquirySeen).toEqual(['k3j9x0abq2']);
    // A replayed line is never filed, only remembered.
    expect(await intake.handleInquiry(event({ ...FORM, id: 'replayed01' }, { replay: true }))).toBeUndefined();
    expect(await rows(handle, 'SELECT COUNT(*) AS n FROM projects')).toEqual([{ n: 1 }]);
    expect((await settings.loadSettings()).inquirySeen).toEqual(['k3j9x0abq2', 'replayed01']);
  });

  it('reads the ref as text, never as a pattern', async () => {
    const { handle, intake } = await load();
    await intake.handleInquiry(event({ ...FORM, id: 'abc' }));
    // "_" is LIKE's any-character: "(request a_c)" would have matched "(request abc)".
    expect(await intake.handleInquiry(event({ ...FORM, id: 'a_c' }))).toMatch(/^New request/);
    expect(await rows(handle, 'SELECT COUNT(*) AS n FROM projects')).toEqual([{ n: 2 }]);
  });

  it.each([
    { what: 'no address', d: { ...FORM, email: '' } },
    { what: 'not an address', d: { ...FORM, email: 'maya at example.com' } },
    { what: 'a webhook without one', d: { elementor: { Name: 'X', Message: 'hello' } } },
  ])('drops $what silently', async ({ d }) => {
    const { handle, intake, settings } = await load();
    expect(await intake.handleInquiry(event(d))).toBeUndefined();
    expect(await rows(handle, 'SELECT COUNT(*) AS n FROM clients')).toEqual([{ n: 0 }]);
    expect((await settings.loadSettings()).inquirySeen).toEqual([]);
  });

  it('keeps control characters out of the client name and the title', async () => {
    const { handle, intake } = await load();
    await intake.handleInquiry(event({ ...FORM, name: 'Maya\r\nBcc: x@evil.example', title: 'Gala\n2026', kinds: [] }));
    expect(await rows(handle, 'SELECT name FROM clients')).toEqual([{ name: 'Maya Bcc: x@evil.example' }]);
    expect(await rows(handle, 'SELECT title FROM projects')).toEqual([{ title: 'Gala 2026' }]);
  });

  it('asks the calendar before writing anything, and notes a clash', async () => {
    const { handle, hooks, intake } = await load();
    const asked: unknown[] = [];
    hooks.busyTimes = async (start, end, allDay) => {
      asked.push({ start, end, allDay, projects: await rows(handle, 'SELECT COUNT(*) AS n FROM projects') });
      return [
        { start: '2026-03-14T22:00:00Z', end: '2026-03-15T00:00:00Z' },
        { start: '2026-03-14T22:00:00Z', end: '2026-03-15T00:00:00Z' },
        { start: '2026-03-15T01:00:00Z', end: '2026-03-15T02:00:00Z' },
      ];
    };
    const answer = await intake.handleInquiry(event(FORM));
    expect(asked).toEqual([{ start: '2026-03-14T23:30:00.000Z', end: '2026-03-15T01:30:00.000Z', allDay: false, projects: [{ n: 0 }] }]);
    expect(answer).toMatch(/\. Your calendar already has something then\.$/);
    expect(await rows(handle, 'SELECT kind, text FROM activity ORDER BY rowid')).toEqual([
      { kind: 'created', text: 'Project created.' },
      {
        kind: 'clash',
        text: 'Calendar clash: you already have something Sat, Mar 14, 6:00 PM to Sat, Mar 14, 8:00 PM; Sat, Mar 14, 9:00 PM to Sat, Mar 14, 10:00 PM.',
      },
      {
        kind: 'inquiry',
        text: "Maya Lin sent a request from your website's booking form for Sat, Mar 14, 7:30 PM to 9:30 PM. Your calendar already has something then. (request k3j9x0abq2)",
      },
    ]);
  });

  it.each([
    { what: 'all day: local midnight for 24 hours', d: { ...FORM, start: '2026-03-14T16:00:00.000Z', end: null, allDay: true }, window: ['2026-03-14T04:00:00.000Z', '2026-03-15T04:00:00.000Z', true] },
    { what: 'a start alone: four hours', d: { ...FORM, end: null }, window: ['2026-03-14T23:30:00.000Z', '2026-03-15T03:30:00.000Z', false] },
  ])('asks the calendar for the window: $what', async ({ d, window }) => {
    const { hooks, intake } = await load();
    const asked: unknown[] = [];
    hooks.busyTimes = async (start, end, allDay) => {
      asked.push([start, end, allDay]);
      return [];
    };
    expect(await intake.handleInquiry(event(d))).not.toMatch(/calendar/);
    expect(asked).toEqual([window]);
  });

  it('writes the project and its request row together or not at all', async () => {
    const { handle, intake } = await load();
    // The write of the request row fails, as a quit between the two would leave it.
    await handle.execute(
      "CREATE TRIGGER no_inquiry BEFORE INSERT ON activity WHEN NEW.kind = 'inquiry' BEGIN SELECT RAISE(ABORT, 'disk full'); END",
    );
    await expect(intake.handleInquiry(event(FORM))).rejects.toThrow(/disk full/);
    expect(await rows(handle, 'SELECT COUNT(*) AS n FROM projects')).toEqual([{ n: 0 }]);
    expect(await rows(handle, 'SELECT COUNT(*) AS n FROM activity')).toEqual([{ n: 0 }]);
    // Sent again, the request is filed whole, once.
    await handle.execute('DROP TRIGGER no_inquiry');
    expect(await intake.handleInquiry(event(FORM))).toMatch(/^New request/);
    expect(await rows(handle, "SELECT kind FROM activity ORDER BY rowid")).toEqual([{ kind: 'created' }, { kind: 'inquiry' }]);
  });

  it('files the request when the calendar cannot be read', async () => {
    const { handle, hooks, intake } = await load();
    hooks.busyTimes = async () => {
      throw new Error('offline');
    };
    expect(await intake.handleInquiry(event(FORM))).toMatch(/^New request from Maya Lin/);
    expect(await rows(handle, "SELECT kind FROM activity WHERE kind = 'clash'")).toEqual([]);
  });

  it('queues one thank-you per address a day', async () => {
    const { handle, intake } = await load();
    await intake.handleInquiry(event({ ...FORM, id: 'first0001' }));
    // The same visitor again that day, in other letters: a second project, no second mail.
    await intake.handleInquiry(event({ ...FORM, id: 'second002', email: 'MAYA@example.com' }, { at: '2026-03-02T04:00:00+00:00' }));
    await intake.handleInquiry(event({ ...FORM, id: 'third0003' }, { at: '2026-03-02T15:00:00+00:00' }));
    expect(await rows(handle, 'SELECT COUNT(*) AS n FROM projects')).toEqual([{ n: 3 }]);
    expect(await rows(handle, 'SELECT to_email, dedupe FROM outbox ORDER BY dedupe')).toEqual([
      { to_email: 'maya@example.com', dedupe: 'rule-tpl-inquiry:maya@example.com:2026-03-01' },
      { to_email: 'maya@example.com', dedupe: 'rule-tpl-inquiry:maya@example.com:2026-03-02' },
    ]);
  });

  it('queues the thank-you of a request filed by a run that quit before queueing it, once', async () => {
    const { handle, intake, settings } = await load();
    await intake.handleInquiry(event(FORM));
    // As a quit right after the project was written leaves it: no mail, the request not remembered.
    await handle.execute('DELETE FROM outbox');
    await settings.saveSettings({ inquirySeen: [] });
    for (let read = 0; read < 2; read++) {
      expect(await intake.handleInquiry(event(FORM))).toBeUndefined();
      await settings.saveSettings({ inquirySeen: [] });
    }
    expect(await rows(handle, 'SELECT COUNT(*) AS n FROM projects')).toEqual([{ n: 1 }]);
    expect(await rows(handle, 'SELECT to_email FROM outbox')).toEqual([{ to_email: 'maya@example.com' }]);
  });
});

// A webhook's date written out in words, read on a computer on the studio's own clock: Monday
// 14 June 2027 starts there at the first instant, and 7:30 pm that day is the second.
describe.each([
  ['America/New_York', '2027-06-14T04:00:00.000Z', '2027-06-14T23:30:00.000Z'],
  ['Europe/Berlin', '2027-06-13T22:00:00.000Z', '2027-06-14T17:30:00.000Z'],
  ['Australia/Sydney', '2027-06-13T14:00:00.000Z', '2027-06-14T09:30:00.000Z'],
])('"June 14, 2027" from a studio in %s', (zone, midnight, evening) => {
  useTimeZone(zone);

  it('is filed on that day, with its "When" line and its calendar look-up', async () => {
    const { handle, hooks, intake, settings } = await load();
    await settings.saveSettings({ timezone: zone });
    const asked: unknown[] = [];
    hooks.busyTimes = async (start, end, allDay) => {
      asked.push([start, end, allDay]);
      return [];
    };
    await intake.handleInquiry(event({ elementor: { Email: 'jo@example.com', Name: 'Jo Park', 'Event date': 'June 14, 2027' } }));
    const [project] = await rows(handle, 'SELECT notes, shoot_start FROM projects');
    expect(project!.shoot_start).toBe('2027-06-14');
    expect(String(project!.notes).split('\n')).toContain('When: Mon, Jun 14, 2027 (no times given)');
    expect(asked).toEqual([[midnight, new Date(Date.parse(midnight) + 86_400_000).toISOString(), true]]);
    const timed = await intake.elementorInquiry({ Email: 'jo@example.com', 'Event date': 'Monday, June 14, 2027', 'Start time': '7:30 pm' }, AT, zone);
    expect(timed.start).toBe(evening);
  });
});

describe('the log reader', () => {
  it('hands logged form and webhook requests to the intake once loaded', async () => {
    const { handle, intake, settings } = await load();
    await settings.saveSettings({ sftpHost: 'host.example', sftpUsername: 'me', sftpBasePath: '/www/snap', snapshotBaseUrl: 'https://studio.example/snap/' });
    const line = (d: unknown) => JSON.stringify({ at: AT, s: 'inquire', k: 'inquire', d, ip: '203.0.113.9', ua: 'x' }) + '\n';
    log = '<?php exit; ?>\n' + line(FORM) + line({ elementor: { Name: 'Sam', Email: 'sam@example.com' } });
    const { pollStudioLog } = await import('../../pages/clientSite');
    expect(await pollStudioLog()).toEqual([
      'New request from Maya Lin: Portraits and headshots: Maya Lin, Sat, Mar 14, 7:30 PM to 9:30 PM.',
      'New request from Sam: Inquiry from Sam.',
    ]);
    expect(await rows(handle, 'SELECT title FROM projects ORDER BY title')).toEqual([{ title: 'Inquiry from Sam' }, { title: 'Portraits and headshots: Maya Lin' }]);
  });
});
