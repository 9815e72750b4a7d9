import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import { newFolder, usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import { toCsv } from './exportCsv';

type Args = Record<string, unknown>;
type ExportFile = { name: string; content: string };

let saved: { folder: string; files: ExportFile[] }[];
let revealed: string[];

const ctx = usePage({
  commands: {
    save_export: (args: Args) => {
      saved.push(args as unknown as (typeof saved)[number]);
      return `/home/ana/Downloads/${args.folder as string}`;
    },
    'plugin:opener|reveal_item': (args: Args) => {
      revealed.push(args.path as string);
      throw 'No file manager answered.';
    },
  },
});

beforeEach(() => {
  saved = [];
  revealed = [];
});

const BOM = '\uFEFF';

describe('toCsv', () => {
  it.each([
    { name: 'plain cells stand bare', rows: [['a', 'b c']], csv: 'h1,h2\r\na,b c' },
    { name: 'a double quote is doubled inside quotes', rows: [['say "hi"', 'x']], csv: 'h1,h2\r\n"say ""hi""",x' },
    { name: 'a comma is quoted', rows: [['a,b', 'x']], csv: 'h1,h2\r\n"a,b",x' },
    { name: 'line breaks are quoted', rows: [['a\nb', 'c\r\nd']], csv: 'h1,h2\r\n"a\nb","c\r\nd"' },
    { name: 'null and missing are empty', rows: [[null], [undefined, 'x']], csv: 'h1,h2\r\n\r\n,x' },
    { name: 'numbers and flags as text', rows: [[42, -3.5], [true, 0]], csv: 'h1,h2\r\n42,-3.5\r\ntrue,0' },
    { name: 'no rows: the header alone', rows: [], csv: 'h1,h2' },
  ])('$name', ({ rows, csv }) => {
    const text = toCsv(['h1', 'h2'], rows);
    expect(text).toBe(BOM + csv);
    expect(text.endsWith('\r\n')).toBe(false);
  });

  // A spreadsheet would run these as formulas.
  it.each([
    { name: 'equals', value: '=HYPERLINK("http://x")', cell: `"'=HYPERLINK(""http://x"")"` },
    { name: 'plus', value: '+1 555 0100', cell: "'+1 555 0100" },
    { name: 'minus', value: '-2+3', cell: "'-2+3" },
    { name: 'at', value: '@SUM(A1)', cell: "'@SUM(A1)" },
    { name: 'tab', value: '\tcmd', cell: "'\tcmd" },
    { name: 'carriage return', value: '\r=1', cell: `"'\r=1"` },
    { name: 'a sign further in', value: 'a=b-c', cell: 'a=b-c' },
    { name: 'a negative number', value: -7, cell: '-7' },
  ])('formula start: $name', ({ value, cell }) => {
    expect(toCsv(['h'], [[value]])).toBe(`${BOM}h\r\n${cell}`);
  });
});

const AT = '2026-03-01T10:00:00.000Z';

async function fixture() {
  const db = await ctx.page.db.db();
  const add = (table: string, row: Row) => insertRow(db, table, row);
  const audit = JSON.stringify({ stage: 'new', findings: [], summary: 'ok', auditedAt: AT });
  await add('leads', {
    id: 'l1', name: 'North, "Light" Studio', status: 'sent', score: 82, audit, stage: 'rebrand', industry: 'bakery',
    address: '1 Main St', distance_km: 10, phone: '+1 555 0100', email: 'hi@north.test', contact_name: 'Ana',
    contact_source: 'website', website: 'https://north.test',
    socials: JSON.stringify({ instagram: 'https://instagram.com/north', facebook: 'https://facebook.com/north' }),
    tags: JSON.stringify([{ group: 'signal', value: 'New menu' }, { group: 'gap', value: 'Dark photos' }]),
    snapshot_slug: 'north', snapshot_url: 'https://me.test/s/north', notes: 'line one\nline two',
    created_at: '2026-02-01T08:00:00.000Z', updated_at: AT, sent_at: '2026-02-03T09:30:00.000Z',
  });
  await add('leads', {
    id: 'l2', name: '=cmd()', status: 'new', score: 90, industry: 'gym', address: '', created_at: AT, updated_at: AT,
  });
  await add('snapshot_views', { slug: 'north', opens: 4, seconds: 60 });
  await add('sends', { id: 's1', lead_id: 'l1', to_email: 'hi@north.test', subject: 'Your menu', sent_at: '2026-02-03T09:30:12.000Z' });
  await add('sends', { id: 's2', lead_id: 'gone', to_email: 'x@gone.test', subject: 'Hello', sent_at: '2026-02-04T11:00:00.000Z' });
  await add('clients', { id: 'c1', name: 'Jordan Lee', created_at: AT, updated_at: AT });
  await add('projects', { id: 'p1', client_id: 'c1', title: 'Spring Gala', slug: 'gala', created_at: AT, updated_at: AT });
  await add('clients', { id: 'c2', name: '', created_at: AT, updated_at: AT });
  await add('projects', { id: 'p2', client_id: 'c2', title: 'Wedding', slug: 'wed', created_at: AT, updated_at: AT });
  const reply = { kind: 'interested', created_at: AT };
  await add('replies', { ...reply, id: 'r1', lead_id: 'l1', from_email: 'hi@north.test', received_at: '2026-02-05T12:00:00.000Z', summary: 'Yes please', answered_at: '2026-02-06T08:00:00.000Z' });
  await add('replies', { ...reply, id: 'r2', project_id: 'p1', from_email: 'j@lee.test', received_at: '2026-02-07T12:00:00.000Z', summary: 'Date?' });
  await add('replies', { ...reply, id: 'r3', project_id: 'p2', from_email: 'w@x.test', received_at: '2026-02-08T12:00:00.000Z', summary: '' });
  await add('replies', { ...reply, id: 'r4', from_email: 'who@x.test', received_at: '2026-02-09T12:00:00.000Z', kind: 'other' });
  await add('suppression', { value: 'no@x.test', kind: 'email', reason: 'unsubscribed', created_at: '2026-01-02T00:00:00.000Z' });
  await add('suppression', { value: 'x.test', kind: 'domain', reason: '', created_at: '2026-01-05T00:00:00.000Z' });
}

const EXPECTED: Record<string, string[][]> = {
  'leads.csv': [
    ['Business', 'Status', 'Score', 'Stage', 'Industry', 'Address', 'Miles from home', 'Phone', 'Email', 'Contact', 'Email source', 'Website', 'Social links', 'Signals and gaps', 'Snapshot', 'Snapshot views', 'Notes', 'Added', 'Sent'],
    // Higher score, but never audited: no Score.
    ["'=cmd()", 'new', '', '', 'gym', '', '', '', '', '', '', '', '', '', '', '', '', '2026-03-01', ''],
    ['North, "Light" Studio', 'sent', '82', 'rebrand', 'bakery', '1 Main St', '6', "'+1 555 0100", 'hi@north.test', 'Ana', 'website', 'https://north.test', 'https://instagram.com/north https://facebook.com/north', 'New menu; Dark photos', 'https://me.test/s/north', '4', 'line one\nline two', '2026-02-01', '2026-02-03'],
  ],
  'sends.csv': [
    ['Sent', 'Business', 'To', 'Subject'],
    ['2026-02-04 11:00', '(deleted)', 'x@gone.test', 'Hello'],
    ['2026-02-03 09:30', 'North, "Light" Studio', 'hi@north.test', 'Your menu'],
  ],
  'replies.csv': [
    ['Received', 'Business', 'From', 'Type', 'Summary', 'Answered'],
    ['2026-02-09 12:00', '', 'who@x.test', 'other', '', ''],
    ['2026-02-08 12:00', 'Wedding', 'w@x.test', 'interested', '', ''],
    ['2026-02-07 12:00', 'Jordan Lee', 'j@lee.test', 'interested', 'Date?', ''],
    ['2026-02-05 12:00', 'North, "Light" Studio', 'hi@north.test', 'interested', 'Yes please', '2026-02-06'],
  ],
  'do-not-contact.csv': [
    ['Value', 'Type', 'Reason', 'Added'],
    ['x.test', 'domain', '', '2026-01-05'],
    ['no@x.test', 'email', 'unsubscribed', '2026-01-02'],
  ],
};

describe('exportCsv', () => {
  it('writes the four files from the database into a dated folder and shows it, ignoring a failed reveal', async () => {
    await fixture();
    const { exportCsv } = await import('./exportCsv');
    const folder = await exportCsv();

    expect(saved).toHaveLength(1);
    const [{ folder: name, files }] = saved as [(typeof saved)[number]];
    expect(name).toMatch(/^VISTREL export \d{4}-\d{2}-\d{2} at \d{4}$/);
    expect(folder).toBe(`/home/ana/Downloads/${name}`);
    expect(revealed).toEqual([folder]);
    expect(files.map((f) => f.name)).toEqual(Object.keys(EXPECTED));
    for (const f of files) {
      const [header = [], ...rows] = EXPECTED[f.name] ?? [];
      expect(f.content, f.name).toBe(toCsv(header, rows));
    }
  });

  it("is the Leads screen's export hook", async () => {
    const { LEAD_HOOKS } = await import('../leads/shared/hooks');
    expect(await LEAD_HOOKS.exportLeads()).toMatch(/^\/home\/ana\/Downloads\/VISTREL export /);
    expect(saved[0]?.files.map((f) => f.content.split('\r\n').length)).toEqual([1, 1, 1, 1]);
  });

  const python = spawnSync('python3', ['--version']).status === 0;

  it.skipIf(!python)("reads back through Python's csv module", async () => {
    await fixture();
    const { exportCsv } = await import('./exportCsv');
    await exportCsv();
    const dir = join(newFolder(), 'export');
    mkdirSync(dir);
    for (const f of saved[0]!.files) writeFileSync(join(dir, f.name), f.content, 'utf8');
    const script = [
      'import csv, json, os, sys',
      'out = {}',
      'for name in sys.argv[2:]:',
      "    with open(os.path.join(sys.argv[1], name), encoding='utf-8-sig', newline='') as f:",
      '        out[name] = list(csv.reader(f))',
      'print(json.dumps(out))',
    ].join('\n');
    const run = spawnSync('python3', ['-c', script, dir, ...Object.keys(EXPECTED)], { encoding: 'utf8' });
    expect(run.stderr).toBe('');
    expect(JSON.parse(run.stdout)).toEqual(EXPECTED);
  });
});
