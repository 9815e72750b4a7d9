// Snapshot tracking: two small PHP scripts in the tracker folder beside the Snapshot pages (a view
// counter the pages' beacon calls, and the inbox the brief page posts to), and the readers that
// fold their logs into `snapshot_views` and `brandy_answers` by byte offset.
//
// The logs are `views.log.php` and `answers.log.php`: each starts with a line that ends PHP at
// once, so a web request for them shows nothing even where .htaccess is not read (nginx, php -S),
// and the scripts write no "<" after it. Each script checks the log's size under its lock and
// appends nothing to a full log, so a full log never changes again: once the app has read it to
// its end it removes it, and its offset goes back to 0. A log found shorter than its offset is
// read again from 0; answers already filed (same lead, same time) are skipped, so that costs no
// second AI reading. The inbox writes through the clients site's `logger.php`, uploaded beside
// it: it limits the briefs per address and counts those it turns away, which
// `checkRefusedPosts` of the clients site tells.

import type { ReadResult } from '../../framework/js/commands';
import { fetch } from '../../framework/js/http';
import { invoke } from '../../framework/js/index';
import { single } from '../core/lib/async';
import { db, now, uid } from '../core/data/db';
import { type Settings, loadSettings, reloadSettings, saveSettings } from '../core/settings/settings';
import { type LeadPatch, getLead, rowToLead, updateLead, updateLeads } from '../leads/store';
import type { Lead, LeadTag } from '../leads/shared/types';
import { readBriefAnswers } from './briefAnswers';
import { clientPagesReady, clientSiteBase, installStudioHelpers } from './clientSite';
import { TRACKER_FOLDER, hostingReady, sftpConfig } from './hosting';
import { pageFile, scriptJson } from './pageParts';
import answersScript from './php/a.php?raw';
import htaccess from './php/htaccess.txt?raw';
import loggerScript from './php/logger.php?raw';
import viewsScript from './php/t.php?raw';
import * as sql from './trackerDb';

// The version the installer writes; readers of views need 1, readers of answers 2.
const TRACKER_VERSION = 5;

const VIEWS_LOG = `${TRACKER_FOLDER}/views.log.php`;
const ANSWERS_LOG = `${TRACKER_FOLDER}/answers.log.php`;
// The answers log's first line also names its generation.
const LOG_HEAD = '<?php exit;';
// The scripts' caps: t.php appends while the log is below 5,000,000 bytes, a.php while it is at
// most 10,000,000. A log past its cap no longer changes.
const VIEWS_FULL = (size: number) => size >= 5_000_000;
const ANSWERS_FULL = (size: number) => size > 10_000_000;

// A folder whose index page is one of these shows that page, never a listing.
const INDEX_PAGES = ['index.html', 'index.htm', 'index.php'];
// An offset past any file: sftp_read answers the size and no text.
const SIZE_ONLY = Number.MAX_SAFE_INTEGER;
// Reads of a log in one run at most (8 MiB each): a full answers log's worth, so a log that fell
// behind (the app was off, or a flood came) is read through in one poll.
const MAX_READS = 2;

// User agents whose views are not counted: robots, mail scanners, link previews, our own checks.
const BOT_AGENTS =
  /bot|crawl|spider|slurp|preview|scanner|proofpoint|mimecast|barracuda|python|curl|wget|headless|phantom|lighthouse|VISTREL/i;

const VIEWED_TAG: LeadTag = { group: 'signal', value: 'Viewed Snapshot', trigger: true };
const BRIEF_TAG: LeadTag = { group: 'signal', value: 'Sent shoot brief', trigger: true };

const CHECK_AGENT = 'VISTREL setup check';
// The settings check's slug: a.php knows it; its view lines start with it and are never counted.
const CHECK_SLUG = '_vistrel-test';
const CHECK_TIMEOUT_MS = 30_000;

// ---- installing ----

// Uploads the scripts when the hosting is set up and they are older than this version (or
// always, with force), then records the version. An empty index page goes to the Snapshot
// folder when it has none, so the folder of every lead's page is never listed; a site's own
// index page there is left alone.
export async function installTracker(settings?: Settings, { force = false } = {}): Promise<void> {
  const s = settings ?? (await loadSettings());
  if (!hostingReady(s) || (!force && s.trackerVersion >= TRACKER_VERSION)) return;
  const config = sftpConfig(s);
  const files = [
    pageFile(`${TRACKER_FOLDER}/t.php`, viewsScript),
    // What a.php requires goes up before it, so the inbox is never live without it.
    pageFile(`${TRACKER_FOLDER}/logger.php`, loggerScript),
    pageFile(`${TRACKER_FOLDER}/a.php`, answersScript),
    pageFile(`${TRACKER_FOLDER}/.htaccess`, htaccess),
    { path: `${TRACKER_FOLDER}/index.html`, base64: '' },
  ];
  const present = await invoke('sftp_read_many', {
    config,
    reads: INDEX_PAGES.map((path) => ({ path, offset: SIZE_ONLY })),
  });
  if (present.every((r) => r.size === 0)) files.push({ path: 'index.html', base64: '' });
  await invoke('sftp_publish', { config, files });
  await saveSettings({ trackerVersion: TRACKER_VERSION });
}

// ---- the beacon ----

// Runs in the published page, in the slug's folder. Counts an open once the page has been
// visible for 2.5 s on end (a page opened in a background tab counts once it is shown), and on
// every hide reports the seconds since it was last shown. The photographer's own look (me=1)
// sends nothing.
const beacon = (slug: string) => `(function () {
  var url = "../${TRACKER_FOLDER}/t.php?s=" + encodeURIComponent(${scriptJson(slug)});
  if (/[?&]me=1(&|$)/.test(location.search)) return;
  var hidden = function () { return document.visibilityState === "hidden"; };
  var hit = function (e, t) {
    var u = url + "&e=" + e + (t ? "&t=" + t : "") + "&r=" + Math.random().toString(36).slice(2);
    try { if (navigator.sendBeacon && navigator.sendBeacon(u)) return; } catch (x) {}
    new Image().src = u;
  };
  var opened = false, since = Date.now(), timer = 0;
  var wait = function () {
    clearTimeout(timer);
    timer = setTimeout(function () {
      if (!opened && !hidden()) { opened = true; hit("open"); }
    }, 2500);
  };
  wait();
  document.addEventListener("visibilitychange", function () {
    if (hidden()) {
      clearTimeout(timer);
      if (opened) hit("ping", Math.round((Date.now() - since) / 1000));
    } else {
      since = Date.now();
      if (!opened) wait();
    }
  });
})();`;

export function trackerScript(slug: string): string {
  return `<script>${beacon(slug)}</script>`;
}

// ---- reading the logs ----

const prefetched = new Map<string, ReadResult>();
const cacheKey = (path: string, offset: number) => `${offset}:${path}`;

// Reads both logs over one login and keeps the results for the two readers.
export async function prefetchLogs(): Promise<void> {
  const s = await loadSettings();
  prefetched.clear();
  if (!hostingReady(s)) return;
  const reads: { path: string; offset: number }[] = [];
  if (s.trackerVersion >= 1) reads.push({ path: VIEWS_LOG, offset: s.viewsLogOffset });
  if (s.trackerVersion >= 2) reads.push({ path: ANSWERS_LOG, offset: s.answersLogOffset });
  if (!reads.length) return;
  const results = await invoke('sftp_read_many', { config: sftpConfig(s), reads });
  reads.forEach((r, i) => {
    const result = results[i];
    if (result) prefetched.set(cacheKey(r.path, r.offset), result);
  });
}

// The prefetched result of exactly this path and offset, taken once; otherwise a fresh read.
export async function readCachedLog(settings: Settings, path: string, offset: number): Promise<ReadResult> {
  const key = cacheKey(path, offset);
  const kept = prefetched.get(key);
  if (kept) {
    prefetched.delete(key);
    return kept;
  }
  return invoke('sftp_read', { config: sftpConfig(settings), path, offset });
}

interface LogRead {
  // Where this read started: the saved offset, or 0 when the log was shorter.
  offset: number;
  // The offset after the whole lines read.
  end: number;
  size: number;
  lines: unknown[];
}

// The whole lines after the offset, parsed (null for a line that isn't JSON), read on while the
// log holds more, up to MAX_READS reads; the log's first line, which only stops PHP, is left out.
async function readLog(s: Settings, path: string, saved: number): Promise<LogRead> {
  let offset = saved;
  let result = await readCachedLog(s, path, offset);
  if (result.size < offset) {
    offset = 0;
    result = await readCachedLog(s, path, 0);
  }
  const texts: string[] = [];
  let end = offset;
  let size = result.size;
  for (let reads = 1; ; reads++) {
    const whole = result.text.slice(0, result.text.lastIndexOf('\n') + 1);
    texts.push(...whole.split('\n').filter((line) => line.trim() !== ''));
    end += new TextEncoder().encode(whole).length;
    if (!whole || end >= size || reads >= MAX_READS) break;
    result = await readCachedLog(s, path, end);
    // Removed or cut meanwhile: the next poll starts it again.
    if (result.size < end) break;
    size = result.size;
  }
  if (offset === 0 && texts[0]?.startsWith(LOG_HEAD)) texts.shift();
  const lines = texts.map((line) => {
    try {
      return JSON.parse(line) as unknown;
    } catch {
      return null;
    }
  });
  return { offset, end, size, lines };
}

// A full log read to its end is removed, so the script starts a new one; true when it went. One
// the host keeps stays read to its end, and the next run tries again: the lines read are counted.
async function removeIfDone(s: Settings, path: string, read: LogRead, full: (size: number) => boolean) {
  if (read.end !== read.size || !full(read.size)) return false;
  const removed = await invoke('sftp_remove_files', { config: sftpConfig(s), files: [path] }).catch((e: unknown) => {
    console.warn(`The full log ${path} stays on the site:`, e);
    return 0;
  });
  return removed === 1;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');
const hasTag = (lead: Lead, tag: LeadTag) => lead.tags.some((t) => t.group === tag.group && t.value === tag.value);

async function leadsBySlug(slugs: readonly string[]): Promise<Map<string, Lead>> {
  const byslug = new Map<string, Lead>();
  for (const row of await sql.selectLeadsBySlugs(await db(), slugs)) {
    const lead = rowToLead(row);
    if (!byslug.has(lead.snapshotSlug)) byslug.set(lead.snapshotSlug, lead);
  }
  return byslug;
}

// The lines that name a slug, not counting our own checks' ("_…").
const slugged = (lines: readonly unknown[]) =>
  lines.filter(isRecord).filter((l) => textOf(l.s) !== '' && !textOf(l.s).startsWith('_'));

interface LeadLines {
  leads: Map<string, Lead>;
  // The lines of those leads' Snapshots, in log order.
  lines: Record<string, unknown>[];
  unknown: number;
}

// The counter and the inbox are public, so a log can name any slug: only the lines of a lead's
// Snapshot are kept, the others just counted.
async function ofLeads(lines: Record<string, unknown>[]): Promise<LeadLines> {
  const leads = lines.length ? await leadsBySlug([...new Set(lines.map((l) => textOf(l.s)))]) : new Map<string, Lead>();
  const known = lines.filter((l) => leads.has(textOf(l.s)));
  return { leads, lines: known, unknown: lines.length - known.length };
}

// What one read of a log brought: the leads to name, and how many lines named a slug no lead has
// (read past, never stored).
export interface LogSync {
  names: string[];
  unknown: number;
}

const NOTHING: LogSync = { names: [], unknown: 0 };

// ---- views ----

// Folds the new lines of the views log into the rows of the leads' Snapshots; names the leads
// whose Snapshot was opened for the first time.
export async function syncViews(): Promise<LogSync> {
  const s = await loadSettings();
  if (!hostingReady(s) || s.trackerVersion < 1) return NOTHING;
  const read = await readLog(s, VIEWS_LOG, s.viewsLogOffset);
  const { leads, lines, unknown } = await ofLeads(slugged(read.lines).filter((l) => !BOT_AGENTS.test(textOf(l.ua))));

  const totals = new Map<string, sql.ViewTotals>();
  for (const line of lines) {
    const slug = textOf(line.s);
    const total = totals.get(slug) ?? { slug, opens: 0, seconds: 0, first: null, last: null };
    totals.set(slug, total);
    if (line.e === 'open') total.opens += 1;
    else total.seconds += typeof line.t === 'number' && Number.isFinite(line.t) ? Math.min(3600, Math.max(0, Math.round(line.t))) : 0;
    const at = textOf(line.at);
    if (at) {
      if (total.first === null || at < total.first) total.first = at;
      if (total.last === null || at > total.last) total.last = at;
    }
  }

  const slugs = [...totals.keys()];
  const handle = await db();
  const before = new Map((slugs.length ? await sql.selectViewRows(handle, slugs) : []).map((r) => [r.slug, r]));
  await sql.foldViews(handle, [...totals.values()], read.end, now());
  await reloadSettings();

  const names: string[] = [];
  const tagged = new Map<string, LeadPatch>();
  for (const total of totals.values()) {
    const lead = leads.get(total.slug);
    if (!lead || total.opens < 1 || (before.get(total.slug)?.opens ?? 0) > 0) continue;
    names.push(lead.name);
    if (!hasTag(lead, VIEWED_TAG)) tagged.set(lead.id, { tags: [...lead.tags, VIEWED_TAG] });
  }
  // One write tags them all: a log can name hundreds of leads first opened.
  await updateLeads(tagged);

  if (await removeIfDone(s, VIEWS_LOG, read, VIEWS_FULL)) await saveSettings({ viewsLogOffset: 0 });
  return { names, unknown };
}

export const collectViews = single(syncViews);

// ---- brief answers ----

interface Answer {
  lead: Lead;
  at: string;
  answers: unknown;
}

// Files the new brief answers, tags and moves their leads, and names those leads. A log read
// again from its start files nothing twice, and however often one lead's brief was posted, only
// the latest of a read is given to the AI.
export async function syncAnswers(): Promise<LogSync> {
  const s = await loadSettings();
  if (!hostingReady(s) || s.trackerVersion < 2) return NOTHING;
  const read = await readLog(s, ANSWERS_LOG, s.answersLogOffset);
  const { leads, lines, unknown } = await ofLeads(slugged(read.lines));
  const handle = await db();
  const filed = leads.size ? await sql.selectFiledAnswers(handle, [...leads.values()].map((l) => l.id)) : new Set<string>();

  const fresh: Answer[] = [];
  for (const line of lines) {
    const lead = leads.get(textOf(line.s));
    const at = textOf(line.at) || now();
    const key = `${lead?.id}\n${at}`;
    if (!lead || filed.has(key)) continue;
    filed.add(key);
    fresh.push({ lead, at, answers: line.a ?? [] });
  }

  const latest = new Map(fresh.map((f, i) => [f.lead.id, i]));
  const names: string[] = [];
  for (const [i, { lead, at, answers }] of fresh.entries()) {
    const reading = latest.get(lead.id) === i ? await readBriefAnswers(lead, answers).catch(() => null) : null;
    await sql.insertAnswers(handle, {
      id: uid(),
      leadId: lead.id,
      submittedAt: at,
      data: JSON.stringify(answers),
      read: reading === null ? null : JSON.stringify(reading),
    });
    const current = (await getLead(lead.id)) ?? lead;
    const contact = isRecord(answers) ? textOf(answers.name).trim().slice(0, 80) : '';
    await updateLead(lead.id, {
      ...(hasTag(current, BRIEF_TAG) ? {} : { tags: [...current.tags, BRIEF_TAG] }),
      ...(current.status === 'call' || current.status === 'client' ? {} : { status: 'brandy' }),
      ...(contact && !current.contactName ? { contactName: contact } : {}),
    });
    if (!names.includes(lead.name)) names.push(lead.name);
  }

  await saveSettings({ answersLogOffset: read.end, answersLastCheck: now() });
  if (await removeIfDone(s, ANSWERS_LOG, read, ANSWERS_FULL)) await saveSettings({ answersLogOffset: 0 });
  return { names, unknown };
}

export const collectAnswers = single(syncAnswers);

// ---- what the screens read ----

export interface SnapshotViews {
  opens: number;
  seconds: number;
  firstAt: string | null;
  lastAt: string | null;
}

export async function viewsFor(slug: string): Promise<SnapshotViews | null> {
  if (!slug) return null;
  const row = (await sql.selectViewRows(await db(), [slug]))[0];
  return row ? { opens: row.opens ?? 0, seconds: row.seconds ?? 0, firstAt: row.first_at, lastAt: row.last_at } : null;
}

export type RecentView = sql.RecentViewRow;

// Leads whose Snapshot was read within the last `days` 24-hour days, newest first.
export async function recentViews(days = 7): Promise<RecentView[]> {
  const since = new Date(Date.now() - days * 86_400_000).toISOString().slice(0, 19);
  return sql.selectRecentViews(await db(), since);
}

// 45s, 2m, 2m 5s.
export function formatSeconds(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  if (total < 60) return `${total}s`;
  const rest = total % 60;
  return `${Math.floor(total / 60)}m${rest ? ` ${rest}s` : ''}`;
}

// ---- the settings check ----

// Uploads the scripts again, then checks the counter, its log, the inbox, the client pages and the
// log's privacy from outside; answers the result or fails with what to fix.
export async function testTracker(): Promise<string> {
  const s = await loadSettings();
  if (!hostingReady(s)) throw new Error('Finish the hosting settings first.');
  await installTracker(s, { force: true });

  const base = s.snapshotBaseUrl.replace(/\/+$/, '');
  const folder = `${base}/${TRACKER_FOLDER}`;
  const options = { headers: { 'User-Agent': CHECK_AGENT }, timeout: CHECK_TIMEOUT_MS };

  // A line only this run writes: one that an earlier check left proves nothing of the log now.
  const slug = `${CHECK_SLUG}-${uid(12)}`;
  const counter = await fetch(`${folder}/t.php?s=${slug}&e=open&r=${Date.now()}`, { ...options, maxBytes: 65_536 });
  if (!counter.ok) {
    throw new Error(`The counter answered ${counter.status}. Your host or a security plugin may be blocking ${folder}/t.php.`);
  }
  if (!(counter.headers.get('content-type') ?? '').includes('image/gif')) {
    throw new Error('The counter URL returned a web page instead of running. Check that PHP runs in your Snapshot folder.');
  }

  const ownLine = `"s":"${slug}"`;
  const log = await invoke('sftp_read', { config: sftpConfig(s), path: VIEWS_LOG, offset: 0 });
  if (!log.text.includes(ownLine)) {
    throw new Error(
      VIEWS_FULL(log.size)
        ? "The counter ran, but its log is full, so views aren't being counted. VISTREL empties it the next time it collects views; run this check again in a few minutes."
        : "The counter ran but couldn't write its log. The folder may not be writable.",
    );
  }

  // The inbox answers the check's own post with whether it could log a brief now, naming what
  // stops it, and neither logs, limits nor counts it.
  const inbox = await fetch(`${folder}/a.php`, {
    ...options,
    method: 'POST',
    headers: { ...options.headers, 'Content-Type': 'text/plain;charset=UTF-8' },
    body: JSON.stringify({ s: CHECK_SLUG, a: { test: true } }),
    maxBytes: 65_536,
  });
  const problem = inbox.ok ? '' : await inbox.json().then((b: { log?: unknown }) => b?.log, () => '');
  if (problem === 'full') {
    throw new Error(
      "Views work, but the questionnaire inbox's log is full, so briefs from leads are turned away. VISTREL empties it the next time it collects briefs; run this check again in a few minutes.",
    );
  }
  if (problem === 'unwritable') {
    throw new Error(
      "Views work, but the questionnaire inbox couldn't write its log. The folder may not be writable, or your hosting space may be full.",
    );
  }
  if (!inbox.ok) {
    throw new Error(
      `Views work, but the questionnaire inbox answered ${inbox.status}. A firewall or security plugin may be blocking form posts to ${folder}/a.php.`,
    );
  }

  // The client pages beside the Snapshot folder: their fixed files go up afresh, and the site's
  // index page must answer, as every page there does only when the host takes its .htaccess.
  if (clientPagesReady(s)) {
    await installStudioHelpers(s, { force: true });
    const pages = `${clientSiteBase(s).baseUrl}/`;
    const answer = await fetch(pages, { ...options, maxBytes: 65_536 });
    if (!answer.ok) {
      throw new Error(
        `Views work, but your client pages answered ${answer.status} at ${pages}. Your host may be refusing a setting in that folder's .htaccess file, or a security plugin may be blocking it.`,
      );
    }
  }

  const exposed = await fetch(`${folder}/views.log.php`, { ...options, maxBytes: 6_000_000, truncate: true })
    .then(async (r) => r.ok && (await r.text()).includes(ownLine))
    .catch(() => false);
  return exposed
    ? "Counting works, but the log is publicly readable. Your host is ignoring .htaccess; tell me and I'll move the log."
    : 'View tracking and the questionnaire inbox both work, and their logs are private.';
}
