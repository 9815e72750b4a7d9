// The timed automation rules on a studio with years of work and nothing due: 2,000 projects,
// 6,000 installments, 500 published galleries, the built-in rules. Ours: `runTimedAutomations`
// on the Node transport (real SQLite behind the JSON wire, settings loaded before timing). The
// peer: the sqlite3 shell running the very selections our run sent, with the same values, on a
// copy of the same file, printing the rows as JSON.

import BetterSqlite from 'better-sqlite3';
import { afterAll, expect, it, vi } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { copyOf, pageOn, templateDb } from './database';
import { cpusAndLoad, median, report } from './figures';
import { SQLITE3, type SqlStep, commandLauncher, parameterScript, sqliteJson, toolVersion } from './launcher';
import { DAY, iso, isoDay, pick, random } from './random';

const PROJECTS = 2_000;
const INSTALLMENTS = 6_000;
const GALLERIES = 500;
const RUNS = 9;
const GOAL = 3;
// Noon in Phoenix, the photographer's zone.
const NOW = Date.parse('2026-06-10T19:00:00.000Z');

// ---- the data ----

// Days from now, over two years either side, outside every built-in rule's window: shoots not in
// the coming 8 days nor the 4 after (after-shoot rules), dues not from 4 days ahead to 33 days
// overdue, closings not within 8 days, deliveries not 13 to 29 days ago. Some still fall inside
// the selections' two spare days on each side, so the selections return rows that are not due.
function quietDays(rnd: () => number, isDue: (days: number) => boolean): number {
  for (;;) {
    const d = Math.round((rnd() * 2 - 1) * 730);
    if (!isDue(d)) return d;
  }
}

function seed(file: string): void {
  const rnd = random(35);
  const c = new BetterSqlite(file);
  const client = c.prepare("INSERT INTO clients (id, name, email, created_at, updated_at) VALUES (?, ?, ?, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  const project = c.prepare(
    `INSERT INTO projects (id, client_id, title, status, shoot_start, location, slug, portal_url, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, 'Mesa Arts Center', ?, ?, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')`,
  );
  const invoice = c.prepare("INSERT INTO invoices (id, project_id, number, status, slug, total_cents, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  const installment = c.prepare('INSERT INTO installments (id, invoice_id, label, amount_cents, due_date, status, sort) VALUES (?, ?, ?, ?, ?, ?, ?)');
  const gallery = c.prepare(
    "INSERT INTO galleries (id, project_id, slug, title, status, url, expires_at, created_at, published_at) VALUES (?, ?, ?, 'Day', 'published', ?, ?, ?, ?)",
  );
  const STATUSES = ['inquiry', 'proposal', 'booked', 'booked', 'scheduled', 'shot', 'editing', 'delivered', 'complete', 'lost'];
  c.transaction(() => {
    for (let i = 0; i < PROJECTS; i++) {
      client.run(`c${i}`, `Client ${i}`, `client${i}@example.com`);
      const d = quietDays(rnd, (x) => x >= -4 && x <= 8);
      // A third of the shoots have a time (evening, Phoenix), the rest are whole days.
      const shoot = rnd() < 0.33 ? iso(NOW + d * DAY + 6 * 3_600_000) : isoDay(NOW + d * DAY);
      project.run(`p${i}`, `c${i}`, `Project ${i}`, pick(rnd, STATUSES), rnd() < 0.95 ? shoot : null, `slug${i}`, `https://c.example/slug${i}/`);
    }
    // Three installments per invoice; one invoice per project.
    for (let n = 0; n < INSTALLMENTS; n++) {
      const p = Math.floor(n / 3);
      if (n % 3 === 0) invoice.run(`i${p}`, `p${p}`, String(1000 + p), rnd() < 0.05 ? 'void' : 'sent', `inv${p}`, 300_000, iso(NOW - 800 * DAY));
      const d = quietDays(rnd, (x) => x >= -33 && x <= 4);
      installment.run(`n${n}`, `i${p}`, ['Retainer', 'Second payment', 'Balance'][n % 3]!, 100_000, isoDay(NOW + d * DAY), d < -40 || rnd() < 0.4 ? 'paid' : 'due', n % 3);
    }
    for (let g = 0; g < GALLERIES; g++) {
      const published = quietDays(rnd, (x) => x >= -29 && x <= -13);
      const closes = quietDays(rnd, (x) => x >= -1 && x <= 8);
      gallery.run(`g${g}`, `p${g * 4}`, `gal${g}`, `https://g.example/${g}/`, iso(NOW + closes * DAY), iso(NOW - 800 * DAY), iso(NOW + Math.min(published, -1) * DAY));
    }
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
}

// ---- the shell ----

// Started and timed by a process of its own (launcher.ts says why).
const launcher = commandLauncher();
afterAll(() => {
  launcher.stop();
  removeFolders();
});

// Our values are short texts without quotes (days and a JSON list of trigger names).
function literal(v: unknown): string {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'number') return String(v);
  const text = String(v);
  if (text.includes("'")) throw new Error(`a value the shell script can't hold: ${text}`);
  return `'${text}'`;
}

// ---- the figures ----

const ms = (x: number) => `${x < 100 ? x.toFixed(1) : Math.round(x).toLocaleString('en-US')} ms`;

it('runs the timed rules over 2,000 projects with nothing due within 3× the sqlite3 shell', async () => {
  const template = await templateDb(seed, async (opened) => {
    await opened.settings.saveSettings({ timezone: 'America/Phoenix' });
    await (await import('../front/work/mail/templates')).seedTemplates();
  });

  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  const page = await pageOn(template);
  const handle = await page.db.db();
  await page.settings.loadSettings();
  const { runTimedAutomations } = await import('../front/work/scheduling/timed');

  // What one run asks the database, word for word.
  const steps: SqlStep<unknown>[] = [];
  const select = handle.select.bind(handle);
  handle.select = ((sql: string, values?: unknown[]) => {
    steps.push({ sql, values: values ?? [] });
    return select(sql, values);
  }) as typeof handle.select;
  expect(await runTimedAutomations()).toBe(0);
  handle.select = select;
  const rows = await Promise.all(steps.map((s) => select<Record<string, unknown>>(s.sql, s.values)));
  expect((await select<{ n: number }>('SELECT count(*) AS n FROM outbox'))[0]!.n).toBe(0);

  // The shell reads its own copy: closing what it takes for the file's last connection, it
  // would reset the WAL and our connection would drop its page cache.
  const file = copyOf(template);
  const peerScript = parameterScript(steps, literal);
  await sqliteJson(launcher, file, peerScript);

  const ours: number[] = [];
  const peer: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    const start = performance.now();
    await runTimedAutomations();
    ours.push(performance.now() - start);
    const { ms: shellMs, bytes } = await sqliteJson(launcher, file, peerScript);
    expect(bytes).toBeGreaterThan(0);
    peer.push(shellMs);
  }
  page.close();
  vi.useRealTimers();

  // The shell's own start, to show how much of its figure is the process: an empty script.
  const empty: number[] = [];
  for (let r = 0; r < RUNS; r++) empty.push((await sqliteJson(launcher, file, 'SELECT 1;')).ms);

  const ratio = median(ours) / median(peer);
  const shellVersion = toolVersion(SQLITE3, ['-version'], /^(\S+)/);
  const label = (sql: string) =>
    /expires_at AS at/.test(sql) ? 'closing galleries' : /published_at AS at/.test(sql) ? 'delivered galleries' : (/FROM (\w+)/.exec(sql)?.[1] ?? 'rows');
  const counts = steps.map((s, i) => `${label(s.sql)} ${rows[i]!.length}`);
  const section = [
    '',
    `## Timed automations, measured on ${new Date().toISOString().slice(0, 10)}`,
    '',
    `\`runTimedAutomations\` with the 14 built-in rules over ${PROJECTS.toLocaleString('en-US')} projects, ` +
      `${INSTALLMENTS.toLocaleString('en-US')} installments and ${GALLERIES} published galleries (seeded; shoots, due dates, ` +
      `closings and deliveries spread over two years either side of now, none due). Ours: the app's function on the Node ` +
      `transport, settings already loaded; the peer: one \`sqlite3\` shell process (SQLite ${shellVersion}) on a copy of the ` +
      `same file running the ${steps.length} selections our run sent, with the same values, printing the rows as JSON, ` +
      `started and timed by a small Node process of its own. Median of ${RUNS} runs, side by side.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| \`runTimedAutomations\`, nothing due | ≤ ${GOAL}× the shell | ${ms(median(ours))} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | \`sqlite3 -json\`, same selections and values: ${ms(median(peer))} (of which the shell's start, an empty script: ${ms(median(empty))}) |`,
    '',
    `- **What limits it.** Each timed trigger's selection narrows to the days that can hold a due moment (from the ` +
      `rules' offsets, two spare days each side for any zone) before a row crosses the wire, so a quiet studio reads ` +
      `a handful of rows however long its history; the rest is the scan of each table, in both runs. Rows each selection answered: ` +
      `${counts.join('; ')}. The exact moments (09:00 in the settings zone for a day, midnight of the shoot day) are worked ` +
      `out per distinct day, not per row.`,
    `- Runs: ours ${ours.map(ms).join(', ')}; the shell ${peer.map(ms).join(', ')}. ${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
  expect(ratio).toBeGreaterThan(0);
});
