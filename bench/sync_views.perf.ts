// `syncViews` in the real window: a views log of 20,000 lines (about 5 MB, 500 slugs) read with
// `sftp_read` over the sshd peer and folded into snapshot_views, 500 leads owning the slugs (each
// tagged on its first open). The peer: OpenSSH's `sftp` fetching the same file (password through
// sshpass) and a Python script folding the same lines the same way into a copy of the same
// database.

import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { cpusAndLoad, medianBy, report } from './figures';
import { PYTHON3, toolVersion } from './launcher';
import { timedTransport } from './timedTransport';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { ensureTrusted, sftpBatch, sshdReviewPages, usePeers } from './peers';
import { pick, random } from './random';
import { SET_UP, appPage } from './appWindow';

const LINES = 20_000;
const SLUGS = 500;
const RUNS = 3;
const GOAL = 2;
// Below the views script's cap (5,000,000 bytes): a full log is removed once read, and each run
// reads the same one.
const CAP = 5_000_000;
const LOG = '_vistrel/views.log.php';
const ALPHABET = 'abcdefghijkmnpqrstuvwxyz23456789';

// Real browsers' agents, each with a short tail so the log comes near the cap.
const AGENTS = [
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 Safari/605.1.15 Ecosia/10.2.1',
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 Edg/124.0.2478.67 (x64)',
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 Mobile/15E148 Safari/604.1',
  'Mozilla/5.0 (Linux; Android 14; Pixel 8 Pro Build/AP1A.240405.002) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.6367.82 Mobile Safari/537.36',
  'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0 (compatible; desktop build; language en-US; region US; tz America/New_York)',
  'Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.6367.118 Safari/537.36',
].map((ua) => `${ua} (en-US; Bench)`);

const rnd = random(20261214);
const slugs = Array.from({ length: SLUGS }, () => Array.from({ length: 20 }, () => pick(rnd, [...ALPHABET])).join(''));

// The log as t.php writes it: its PHP head, then one JSON line per hit.
function viewsLog(): string {
  const start = Date.parse('2026-11-14T00:00:00Z');
  const lines = ['<?php exit; ?>'];
  for (let i = 0; i < LINES; i++) {
    const open = rnd() < 0.35;
    const at = new Date(start + Math.floor(rnd() * 30 * 86_400_000)).toISOString().slice(0, 19) + '+00:00';
    const line = { at, s: slugs[i % SLUGS]!, e: open ? 'open' : 'ping', t: open ? 0 : Math.floor(rnd() * 900), ua: pick(rnd, AGENTS) };
    lines.push(JSON.stringify(line));
  }
  return lines.join('\n') + '\n';
}

// Folds the same way as syncViews: bots and "_" slugs skipped, pings' seconds clamped to an hour,
// the totals upserted with the offset in one transaction, then each lead first opened tagged.
const PYTHON = String.raw`
import json, math, re, sqlite3, sys
from datetime import datetime, timezone
BOT = re.compile(r'bot|crawl|spider|slurp|preview|scanner|proofpoint|mimecast|barracuda|python|curl|wget|headless|phantom|lighthouse|VISTREL', re.I)
HEAD = '<?php exit; ?>'
TAG = {'group': 'signal', 'value': 'Viewed Snapshot', 'trigger': True}
log, path = sys.argv[1], sys.argv[2]
data = open(log, 'rb').read()
whole = data[:data.rfind(b'\n') + 1]
texts = [l for l in whole.decode('utf-8').split('\n') if l.strip()]
if texts and texts[0].startswith(HEAD):
    texts.pop(0)
text = lambda v: v if isinstance(v, str) else ''
totals = {}
for line in texts:
    try:
        v = json.loads(line)
    except ValueError:
        continue
    if not isinstance(v, dict):
        continue
    slug = text(v.get('s'))
    if not slug or slug.startswith('_') or BOT.search(text(v.get('ua'))):
        continue
    t = totals.setdefault(slug, {'slug': slug, 'opens': 0, 'seconds': 0, 'first': None, 'last': None})
    if v.get('e') == 'open':
        t['opens'] += 1
    else:
        s = v.get('t')
        t['seconds'] += min(3600, max(0, round(s))) if isinstance(s, (int, float)) and not isinstance(s, bool) and math.isfinite(s) else 0
    at = text(v.get('at'))
    if at:
        if t['first'] is None or at < t['first']: t['first'] = at
        if t['last'] is None or at > t['last']: t['last'] = at
now = datetime.now(timezone.utc).isoformat(timespec='milliseconds').replace('+00:00', 'Z')
db = sqlite3.connect(path, isolation_level=None)
keys = json.dumps(list(totals))
before = dict(db.execute('SELECT slug, opens FROM snapshot_views WHERE slug IN (SELECT value FROM json_each(?))', (keys,)))
leads = {}
for id, slug, name, tags in db.execute("SELECT id, snapshot_slug, name, tags FROM leads WHERE snapshot_slug != '' AND snapshot_slug IN (SELECT value FROM json_each(?)) ORDER BY rowid", (keys,)):
    leads.setdefault(slug, (id, name, tags))
db.execute('BEGIN IMMEDIATE')
db.executemany('''INSERT INTO snapshot_views (slug, opens, seconds, first_at, last_at) VALUES (?, ?, ?, ?, ?)
  ON CONFLICT(slug) DO UPDATE SET opens = coalesce(opens, 0) + excluded.opens, seconds = coalesce(seconds, 0) + excluded.seconds,
  first_at = CASE WHEN first_at IS NULL OR excluded.first_at < first_at THEN excluded.first_at ELSE first_at END,
  last_at = CASE WHEN last_at IS NULL OR excluded.last_at > last_at THEN excluded.last_at ELSE last_at END''',
  [(t['slug'], t['opens'], t['seconds'], t['first'], t['last']) for t in totals.values()])
db.execute("INSERT INTO settings (key, value) VALUES ('viewsLogOffset', ?), ('viewsLastCheck', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", (json.dumps(len(whole)), json.dumps(now)))
db.execute('COMMIT')
names = []
for t in totals.values():
    lead = leads.get(t['slug'])
    if not lead or t['opens'] < 1 or (before.get(t['slug']) or 0) > 0:
        continue
    id, name, tags = lead
    names.append(name)
    tags = json.loads(tags or '[]')
    if not any(x.get('group') == TAG['group'] and x.get('value') == TAG['value'] for x in tags):
        db.execute('UPDATE leads SET tags = ?, updated_at = ? WHERE id = ?', (json.dumps(tags + [TAG]), now, id))
row = db.execute('SELECT count(*), sum(opens), sum(seconds), min(first_at), max(last_at) FROM snapshot_views').fetchone()
print(json.dumps({'names': len(names), 'rows': row[0], 'opens': row[1], 'seconds': row[2], 'first': row[3], 'last': row[4]}))
`;

const hosted = usePeers(['sshd'], 'views');
let app: AppWindow;
let logBytes = 0;
let pristine = '';

async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...SET_UP,
    ...sshdReviewPages(hosted.folder.path),
    trackerVersion: 3,
    viewsLogOffset: 0,
    inboxCheckMinutes: 0,
  });
  const db = await page.db.db();
  const at = new Date().toISOString();
  await db.execute('BEGIN');
  for (const [i, slug] of slugs.entries()) {
    await db.execute(
      `INSERT INTO leads (id, name, domain, status, snapshot_slug, snapshot_url, created_at, updated_at)
       VALUES ($1, $2, $3, 'sent', $4, $5, $6, $6)`,
      [`l${i}`, `Bakery ${i}`, `bakery-${i}.example`, slug, `https://harborlight.photo/review/${slug}/`, at],
    );
  }
  await db.execute('COMMIT');
  await db.execute('PRAGMA wal_checkpoint(TRUNCATE)');
  page.close();
  pristine = join(hosted.peers.dir, 'pristine.db');
  copyFileSync(page.dbFile, pristine);
}

beforeAll(async () => {
  hosted.folder.mkdir('_vistrel');
  const file = join(hosted.folder.path, LOG);
  writeFileSync(file, viewsLog());
  hosted.folder.own(LOG);
  logBytes = statSync(file).size;
  writeFileSync(join(hosted.peers.dir, 'fold.py'), PYTHON);
  app = await openAppWindow('vistrel-bench-views-', { prepare: seed });
});

afterAll(async () => {
  await app?.close();
  removeFolders();
});

interface Totals {
  names: number;
  rows: number;
  opens: number;
  seconds: number;
  first: string;
  last: string;
}

interface OursRun {
  ms: number;
  totals: Totals;
  bridge: Record<string, { calls: number; ms: number }>;
}

// From a fresh state (no view rows, no tags, offset 0), syncViews timed with each command timed.
const OURS_BODY = `
  const handle = await views.db();
  await handle.execute('DELETE FROM snapshot_views', []);
  await handle.execute("UPDATE leads SET tags = '[]'", []);
  await views.saveSettings({ viewsLogOffset: 0 });
  ${timedTransport('views')}
  let names;
  const t0 = performance.now();
  try {
    names = (await views.syncViews()).names;
  } finally {
    views.setTransport(null);
  }
  const ms = performance.now() - t0;
  const [row] = await handle.select('SELECT count(*) AS n, sum(opens) AS o, sum(seconds) AS s, min(first_at) AS f, max(last_at) AS l FROM snapshot_views', []);
  return { ms, bridge, totals: { names: names.length, rows: row.n, opens: row.o, seconds: row.s, first: row.f, last: row.l } };`;

interface PeerRun {
  ms: number;
  fetchMs: number;
  foldMs: number;
  totals: Totals;
}

function peerRun(): PeerRun {
  const copy = join(hosted.peers.dir, 'peer.db');
  const local = join(hosted.peers.dir, 'views.log.php');
  for (const f of [copy, `${copy}-wal`, `${copy}-shm`, local]) if (existsSync(f)) spawnSync('rm', ['-f', f]);
  copyFileSync(pristine, copy);
  const fetchMs = sftpBatch(`get ${join(hosted.folder.path, LOG)} ${local}\n`);
  const t1 = performance.now();
  const fold = spawnSync(PYTHON3, [join(hosted.peers.dir, 'fold.py'), local, copy]);
  const foldMs = performance.now() - t1;
  if (fold.status !== 0) throw new Error(`the fold failed: ${fold.stderr.toString()}`);
  return { ms: fetchMs + foldMs, fetchMs, foldMs, totals: JSON.parse(fold.stdout.toString()) as Totals };
}

const ms1 = (x: number) => `${x.toFixed(0)} ms`;

it(`folds a views log of ${LINES} lines within ${GOAL} times sftp and Python`, async () => {
  expect(logBytes).toBeLessThan(CAP);
  const code = await bundle(
    `export { syncViews } from '${root}/front/pages/tracker';
     export { saveSettings } from '${root}/front/core/settings/settings';
     export { db } from '${root}/front/core/data/db';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';`,
    { name: 'views' },
  );
  const run = <T>(body: string) => runBundled<T>(app.session, code, body);
  await run(`await views.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });`);
  await ensureTrusted(hosted.peers);

  // Warm-up of both: the host key, the login paths, the window's code, the file in the cache.
  // The app's own page folds the logs 4 s after it starts (and every inboxCheckMinutes, 0 here):
  // that fold is let through first, so it never runs beside a measured one.
  const own = await run<boolean>(`
    const handle = await views.db();
    for (let i = 0; i < 60; i++) {
      if ((await handle.select("SELECT 1 FROM settings WHERE key = 'viewsLastCheck'", [])).length) return true;
      await new Promise((r) => setTimeout(r, 500));
    }
    return false;`);
  expect(own).toBe(true);
  await run<OursRun>(OURS_BODY);
  peerRun();

  const ours: OursRun[] = [];
  const peer: PeerRun[] = [];
  for (let r = 0; r < RUNS; r++) {
    ours.push(await run<OursRun>(OURS_BODY));
    peer.push(peerRun());
  }
  for (const o of ours) expect(o.totals).toEqual(peer[0]!.totals);
  const { totals } = ours[0]!;
  expect(totals.rows).toBe(SLUGS);

  const o = medianBy(ours, (x) => x.ms);
  const p = medianBy(peer, (x) => x.ms);
  const ratio = o.ms / p.ms;
  const detail = Object.entries(o.bridge)
    .sort((x, y) => y[1].ms - x[1].ms)
    .map(([n, x]) => `${n} ${x.calls}× ${x.ms / x.calls >= 10 ? ms1(x.ms / x.calls) : `${(x.ms / x.calls).toFixed(1)} ms`}`)
    .join(', ');
  const waited = Object.values(o.bridge).reduce((a, x) => a + x.ms, 0);
  const read = o.bridge['sftp_read'] ?? { calls: 0, ms: 0 };
  const updates = Object.entries(o.bridge).filter(([n]) => n.includes('UPDATE leads'));
  const tagging = updates.reduce((a, [, x]) => ({ calls: a.calls + x.calls, ms: a.ms + x.ms }), { calls: 0, ms: 0 });
  console.log(ours.map((x) => `ours ${ms1(x.ms)}`).join(', '), '|', peer.map((x) => `peer ${ms1(x.ms)} (${ms1(x.fetchMs)} + ${ms1(x.foldMs)})`).join(', '), '\n', detail);

  const section = [
    '',
    '## Snapshot views',
    '',
    `\`syncViews\` in the real window (the module bundled by Vite and run by WebDriver on the app's database and bridges): ` +
      `a views log as the counter writes it (\`views.log.php\`, its PHP head and ${LINES.toLocaleString('en-US')} JSON lines, ` +
      `${(logBytes / 1e6).toFixed(2)} MB, just under the counter's 5,000,000-byte cap so it is not removed after reading; ` +
      `${SLUGS} slugs, a third of the hits opens, one agent in six a robot) read from offset 0 with \`sftp_read\` over the ` +
      `loopback sshd peer (password login) and folded into \`snapshot_views\`, ${SLUGS} leads owning the slugs, each tagged ` +
      `on its first open. The peer: OpenSSH's \`sftp\` in batch mode (password through \`sshpass\`) fetching the same file, ` +
      `then a Python ${toolVersion(PYTHON3, ['-c', 'import platform; print(platform.python_version())'], /^(\S+)/)} ` +
      `script (the \`sqlite3\` module) folding the lines by the same rules into a copy of the same database: the view rows ` +
      `and the offset upserted in one transaction, then each lead first opened tagged with its own UPDATE. Both from a fresh ` +
      `state each run (no view rows, no tags); median of ${RUNS} runs after a warm-up, ours and the peer's in turn, each ` +
      `process started inside the peer's time.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${LINES.toLocaleString('en-US')} lines read and folded | ≤ ${GOAL}× the peer | ${ms1(o.ms)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | \`sftp\` + Python: ${ms1(p.ms)} (the fetch ${ms1(p.fetchMs)}, the fold ${ms1(p.foldMs)}) |`,
    `| Of which: the log read (\`sftp_read\`, login included) | | ${ms1(read.ms)} | | \`sftp\`: ${ms1(p.fetchMs)} |`,
    `| Of which: the leads tagged (${tagging.calls} call${tagging.calls === 1 ? '' : 's'}) | | ${ms1(tagging.ms)} | | |`,
    '',
    `- **Where the time goes.** ${ms1(waited)} of ${ms1(o.ms)} waiting on the core; the page's own work (the text split ` +
      `and parsed, the totals) ${ms1(Math.max(0, o.ms - waited))}. By command: ${detail}.`,
    `- Runs: ours ${ours.map((x) => ms1(x.ms)).join(', ')}; the peer ${peer.map((x) => ms1(x.ms)).join(', ')}. ` +
      `${totals.rows} view rows, ${totals.opens} opens, ${totals.seconds} seconds, ${totals.names} leads first opened. ` +
      `${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});
