// The clients site: a second web folder beside the Snapshot folder that holds every client page
// (proposals, invoices, galleries, bookings, the inquiry form), its fixed files, and the studio
// log that those pages post to. Pages post an event to `_studio/c.php` (or an outside form
// builder to `w.php`); the script appends one JSON line to `_studio/studio.log.php` through
// `logger.php`, which both require from beside them; the app reads the new lines by byte offset
// and hands each event to the handler of its kind.
//
// The log starts with a line that ends PHP at once (a web request for it shows nothing even where
// .htaccess is not read) and names the log's generation; its lines are ASCII JSON, so byte offsets
// hold. The scripts check its size under their lock and append nothing once it is past LOG_CAP,
// so a full log never changes again: read to its end, it is removed and its offset goes back to
// 0, and the scripts start a new one, of a new generation. Every line carries an id; a handled id
// goes into `studio_handled`, which syncs, so no computer handles a line twice, whatever offset
// it kept. The offset, with its generation, only spares reading again.

import type { ReadResult, SftpConfig } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { type Db, type Statement, db, now } from '../core/data/db';
import { escapeHtml } from '../core/lib/html';
import { type Settings, loadSettings, reloadSettings, saveSettings } from '../core/settings/settings';
import { mainButton, themeOf } from '../core/settings/theme';
import { sha256Hex } from '../core/lib/hash';
import { trimmedText } from '../core/lib/values';
import { plural } from '../core/lib/words';
import { purgeCloudflare } from './cloudflare';
import { TRACKER_FOLDER, hostingReady, sftpConfig } from './hosting';
import { httpLink, pageFile, pageHead } from './pageParts';
import inboxScript from './php/c.php?raw';
import clientsHtaccess from './php/clients.htaccess?raw';
import loggerScript from './php/logger.php?raw';
import studioHtaccess from './php/studio.htaccess?raw';
import webhookScript from './php/w.php?raw';

export const STUDIO_FOLDER = '_studio';
// The version of the fixed files the installer writes; raising it re-installs them on the next
// publish everywhere. A change to logger.php raises it too: that file also goes up with w.php,
// and the c.php on the server must match it.
const STUDIO_PHP_VERSION = 6;
export const STUDIO_LOG = `${STUDIO_FOLDER}/studio.log.php`;
// The scripts append while the log is at most this many bytes; past LOG_ROOM only what the
// photographer can't lose (signatures, bookings, inquiries, briefs).
const LOG_CAP = 20_000_000;
const LOG_ROOM = 15_000_000;
// Where the app tells the scripts how far it has read, and where they count the posts they turned
// away; both private as the log is.
const READ_FILE = `${STUDIO_FOLDER}/studio.read.php`;
const REFUSED_FILE = `${STUDIO_FOLDER}/studio.refused.php`;
const PRIVATE_HEAD = '<?php exit; ?>\n';
// Reads of the log in one run at most (8 MiB each): a full log's worth.
const MAX_READS = 3;
const READ_LIMIT_MS = 60_000;
const TOKEN_PLACEHOLDER = '__WEBHOOK_TOKEN__';
const TOKEN_SHAPE = /^[0-9a-f]{36}$/;
// A folder deleteClientFolders may take: one segment, or a project's gallery folder
// ("slug/g-slug"); never `_studio`, "..", or any other path.
const FOLDER_NAME = /^[a-z0-9-]+(?:\/g-[a-z0-9]+)?$/;

export const NOT_READY_TEXT =
  'Set up hosting in Settings → Hosting first; client pages publish next to your Snapshot folder.';
const LOG_LATE_TEXT = "The studio log didn't answer within a minute.";
const DEFAULT_FOOTER_NOTE = "This page is private to you. Please don't share the link.";
const ROBOTS = 'User-agent: *\nDisallow: /\n';
const EMPTY_INDEX = '<!doctype html><meta name=robots content=noindex><title></title>';

// ---- where the clients site lives ----

// The path or address with one trailing slash removed and its last segment replaced by "clients".
function besideLast(text: string): string {
  const trimmed = text.endsWith('/') ? text.slice(0, -1) : text;
  const cut = trimmed.lastIndexOf('/');
  return cut < 0 ? 'clients' : `${trimmed.slice(0, cut + 1)}clients`;
}

// The Snapshot address with "clients" in place of its last folder; '' at a site root, which has
// no folder to replace (the studio fields must then be set by hand).
function clientsUrlBeside(snapshotUrl: string): string {
  let url: URL;
  try {
    url = new URL(snapshotUrl);
  } catch {
    return '';
  }
  const path = url.pathname.endsWith('/') ? url.pathname.slice(0, -1) : url.pathname;
  if (path === '') return '';
  return `${url.origin}${besideLast(path)}`;
}

type SiteSettings = Pick<Settings, 'studioBasePath' | 'studioBaseUrl' | 'sftpBasePath' | 'snapshotBaseUrl'>;

export function clientSiteBase(s: SiteSettings): { basePath: string; baseUrl: string } {
  const basePath = trimmedText(s.studioBasePath) || besideLast(trimmedText(s.sftpBasePath));
  const snapshot = trimmedText(s.snapshotBaseUrl);
  const url = trimmedText(s.studioBaseUrl) || (snapshot ? clientsUrlBeside(snapshot) : '');
  return { basePath, baseUrl: url.endsWith('/') ? url.slice(0, -1) : url };
}

export function clientPagesReady(s: Settings): boolean {
  return hostingReady(s) && clientSiteBase(s).baseUrl !== '';
}

export function clientSftpConfig(s: Settings): SftpConfig {
  return { ...sftpConfig(s), basePath: clientSiteBase(s).basePath };
}

// ---- publishing ----

// What c.php and w.php require: it goes up before either, so neither is live without it.
const LOGGER_PATH = `${STUDIO_FOLDER}/logger.php`;

export type ClientFile =
  | { path: string; base64: string; html?: undefined }
  | { path: string; html?: string; base64?: undefined };

// An index page that says nothing, for a folder with no page of its own: hosts list the files of a
// folder without one, and many refuse the .htaccess line that would turn that off (Options).
export const emptyIndex = (folder: string): ClientFile => ({ path: `${folder}/index.html`, html: EMPTY_INDEX });

// A project's folder has the portal for its page, which follows each page published in it; until
// the portal is first up, an empty page keeps the folder from listing them.
export const projectFolderIndex = (project: { slug: string; portalUrl: string }): ClientFile[] =>
  project.portalUrl ? [] : [emptyIndex(project.slug)];

// Uploads the inbox, the access files, robots.txt and empty index pages when the clients site is
// ready and they are older than this version (or always, with force), then records the version.
export async function installStudioHelpers(settings?: Settings, { force = false } = {}): Promise<void> {
  const s = settings ?? (await loadSettings());
  if (!clientPagesReady(s) || (!force && (Number(s.studioPhpVersion) || 0) >= STUDIO_PHP_VERSION)) return;
  await invoke('sftp_publish', {
    config: clientSftpConfig(s),
    files: [
      pageFile(LOGGER_PATH, loggerScript),
      pageFile(`${STUDIO_FOLDER}/c.php`, inboxScript),
      pageFile(`${STUDIO_FOLDER}/.htaccess`, studioHtaccess),
      pageFile(`${STUDIO_FOLDER}/index.html`, EMPTY_INDEX),
      pageFile('robots.txt', ROBOTS),
      pageFile('.htaccess', clientsHtaccess),
      pageFile('index.html', EMPTY_INDEX),
    ],
  });
  await saveSettings({ studioPhpVersion: STUDIO_PHP_VERSION });
}

// Addresses whose purge waits for the outermost collectingPurges to end.
let held: { depth: number; addresses: Set<string> } | null = null;

// The cache must not keep serving an old copy of a changed page, yet a purge that fails never
// fails the change itself.
async function purgeQuietly(addresses: string[]): Promise<void> {
  if (!addresses.length) return;
  if (held) {
    for (const a of addresses) held.addresses.add(a);
    return;
  }
  try {
    await purgeCloudflare(addresses);
  } catch (e) {
    console.warn('cloudflare purge', e);
  }
}

const unique = (items: string[]) => [...new Set(items)];

// Runs a batch of publishes (every live page again) with their cache purges held back and sent
// together when it ends, a hundred addresses a request, instead of a request per page. Purges of
// anything else published meanwhile wait for the end too; nested batches end with the outermost.
export async function collectingPurges<T>(run: () => Promise<T>): Promise<T> {
  const own = (held ??= { depth: 0, addresses: new Set() });
  own.depth += 1;
  try {
    return await run();
  } finally {
    own.depth -= 1;
    if (own.depth === 0) {
      held = null;
      await purgeQuietly([...own.addresses]);
    }
  }
}

const isIndexPage = (path: string) => path === 'index.html' || path.endsWith('/index.html');

// A page's index goes up after the files it loads, so a visitor never gets a page whose parts
// are still the old ones or missing.
const indexesLast = <T extends { path: string }>(files: readonly T[]): T[] => [
  ...files.filter((f) => !isIndexPage(f.path)),
  ...files.filter((f) => isIndexPage(f.path)),
];

// Publishes the files under the clients site (installing its fixed files first when they are
// old) and answers the site's address.
export async function publishClientFiles(files: readonly ClientFile[]): Promise<string> {
  const s = await loadSettings();
  if (!clientPagesReady(s)) throw new Error(NOT_READY_TEXT);
  await installStudioHelpers(s);
  await invoke('sftp_publish', {
    config: clientSftpConfig(s),
    files: indexesLast(files).map((f) =>
      f.base64 !== undefined ? { path: f.path, base64: f.base64 } : pageFile(f.path, f.html ?? ''),
    ),
  });
  const { baseUrl } = clientSiteBase(s);
  const changed = files.map((f) => {
    const cut = f.path.lastIndexOf('/');
    return cut < 0 ? `${baseUrl}/${f.path}` : `${baseUrl}/${f.path.slice(0, cut)}/`;
  });
  await purgeQuietly(unique(changed));
  return baseUrl;
}

// Removes files of the clients site; answers how many were removed.
export async function removeClientFiles(paths: readonly string[]): Promise<number> {
  const s = await loadSettings();
  if (!clientPagesReady(s) || !paths.length) return 0;
  const removed = await invoke('sftp_remove_files', { config: clientSftpConfig(s), files: [...paths] });
  const { baseUrl } = clientSiteBase(s);
  await purgeQuietly(
    unique(paths.map((p) => (p.lastIndexOf('/') < 0 ? p : p.slice(0, p.lastIndexOf('/'))))).map((f) => `${baseUrl}/${f}/`),
  );
  return removed;
}

// Deletes whole folders of the clients site (a project's pages, the inquiry form); answers how
// many were removed. Only plain folder names are taken: a name that could reach `_studio`, the
// site's base or anything outside it is refused, never deleted.
export async function deleteClientFolders(names: readonly string[]): Promise<number> {
  const s = await loadSettings();
  const folders = unique(names.filter((n) => FOLDER_NAME.test(n)));
  const refused = names.filter((n) => !FOLDER_NAME.test(n));
  if (refused.length) console.warn('Refused to delete client folders:', refused);
  if (!clientPagesReady(s) || !folders.length) return 0;
  const removed = await invoke('sftp_delete', { config: clientSftpConfig(s), folders });
  const { baseUrl } = clientSiteBase(s);
  await purgeQuietly(folders.map((f) => `${baseUrl}/${f}/`));
  return removed;
}

// ---- the form builder's webhook ----

function newToken(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(18));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The token is written into PHP source, so only its own shape goes there: any other stored value
// (typed, synced, damaged) is replaced by a new one. A new token is saved only once w.php is up:
// the saved token is what offers the address and counts the step done, and a form pointed at a
// script that isn't there loses every submission.
export async function publishWebhook(): Promise<string> {
  const s = await loadSettings();
  const stored = s.webhookToken;
  const token = typeof stored === 'string' && TOKEN_SHAPE.test(stored) ? stored : newToken();
  await publishClientFiles([
    { path: LOGGER_PATH, html: loggerScript },
    { path: `${STUDIO_FOLDER}/w.php`, html: webhookScript.split(TOKEN_PLACEHOLDER).join(token) },
  ]);
  if (token !== stored) await saveSettings({ webhookToken: token });
  return webhookUrl({ ...s, webhookToken: token });
}

// '' until the site has an address and the webhook a token.
export function webhookUrl(s: SiteSettings & Pick<Settings, 'webhookToken'>): string {
  const { baseUrl } = clientSiteBase(s);
  const token = typeof s.webhookToken === 'string' ? s.webhookToken : '';
  return baseUrl && token ? `${baseUrl}/${STUDIO_FOLDER}/w.php?t=${token}` : '';
}

// ---- what the pages carry ----

function readStudioLog(s: Settings, offset: number): Promise<ReadResult> {
  return invoke('sftp_read', { config: clientSftpConfig(s), path: STUDIO_LOG, offset });
}

// The inbox's address relative to a page `depth` folders below the site's base.
export function inboxPhpPath(depth: number): string {
  return `${'../'.repeat(Math.max(0, Math.floor(depth)))}${STUDIO_FOLDER}/c.php`;
}

// The page-side poster: vl(address, slug, kind, data) resolves with the response when it is OK.
// Plain text, not JSON: hosts' bot shields challenge JSON posts, and a plain-text post needs no
// preflight when the form is embedded in another site.
export const postScript = `function vl(u, s, k, d) {
  var w = document.getElementById("website");
  return fetch(u, {
    method: "POST",
    headers: { "Content-Type": "text/plain;charset=UTF-8" },
    body: JSON.stringify({ s: s, k: k, d: d || {}, website: w ? String(w.value || "") : "" })
  }).then(function (r) {
    if (!r.ok) throw new Error("The post failed (" + r.status + ").");
    return r;
  });
}`;

// ---- the document of every client page ----

interface ClientPage {
  // Plain text; escaped here.
  title: string;
  // HTML, built by the page from escaped text.
  body: string;
  extraHead?: string;
  // Gallery pages.
  wide?: boolean;
  // Plain text; the private-link line when absent.
  footerNote?: string;
  // Page script text.
  script?: string;
}

type ShellSettings = Parameters<typeof pageHead>[0]['settings'] &
  Pick<Settings, 'businessName' | 'brandColor' | 'fromEmail'>;

function studioName(s: Pick<Settings, 'businessName' | 'snapshotBrandName' | 'fromName'>): string {
  return trimmedText(s.businessName) || trimmedText(s.snapshotBrandName) || trimmedText(s.fromName);
}

function shellCss(s: ShellSettings): string {
  const t = themeOf(s);
  const b = mainButton(t);
  return [
    t.titleSize === undefined ? 'h1{font-size:clamp(26px,5vw,38px)}' : '',
    'h3{font-size:18px;margin:24px 0 8px}',
    'header.top{display:flex;align-items:center;justify-content:flex-start;gap:12px;margin-bottom:32px}',
    'header.top .name{font-weight:600}',
    '.row{display:flex;gap:12px;align-items:center;justify-content:space-between;flex-wrap:wrap}',
    `.btn{display:inline-block;background:${b.bg};color:${b.color};border-radius:${b.radius}px;padding:${b.pad};` +
      `font-weight:${b.weight};border:${b.border};font-size:16px;font-family:inherit;text-decoration:none;cursor:pointer}`,
    '.btn:disabled,.btn[aria-disabled=true]{opacity:.5;cursor:default}',
    '.btn.ghost{background:transparent;color:var(--ink);border:1px solid var(--line)}',
    '.pill{display:inline-block;padding:2px 10px;border-radius:999px;font-size:12px;border:1px solid var(--line);color:var(--muted)}',
    '.pill.high{background:var(--accent);border-color:var(--accent);color:var(--on-accent)}',
    'table{width:100%;border-collapse:collapse}',
    'th,td{text-align:left;padding:8px 0;border-bottom:1px solid var(--line);vertical-align:top}',
    'th.num,td.num{text-align:right;white-space:nowrap}',
    'label{display:block;font-weight:600;margin:14px 0 6px}',
    'input[type=text],input[type=email],input[type=tel],input[type=date],input[type=number],textarea,select{' +
      'width:100%;padding:10px 12px;border:1px solid var(--line);border-radius:8px;background:var(--card);color:var(--ink);font:inherit}',
    'textarea{min-height:110px;resize:vertical}',
    'label.opt{display:flex;gap:10px;align-items:flex-start;font-weight:400;margin:8px 0;padding:12px 14px;' +
      'border:1px solid var(--line);border-radius:var(--radius);background:var(--card);cursor:pointer}',
    'label.opt:has(input:checked){border-color:var(--accent)}',
    '.doc{max-height:520px;overflow:auto;padding:18px 20px;border:1px solid var(--line);border-radius:var(--radius);background:var(--card)}',
    '@media print{.doc{max-height:none;overflow:visible}}',
    '.hp{position:absolute;left:-10000px;top:auto;width:1px;height:1px;overflow:hidden}',
    '.err{color:#c62a2a}',
  ]
    .filter(Boolean)
    .join('\n');
}

export function clientPageShell(s: ShellSettings, page: ClientPage): string {
  const name = studioName(s);
  const look = { ...s, snapshotAccent: trimmedText(s.snapshotAccent) || trimmedText(s.brandColor) };
  const head = pageHead({
    title: name ? `${page.title} · ${name}` : page.title,
    settings: look,
    width: page.wide ? 1180 : 780,
    paddings: [36, 20, 72],
    css: shellCss(s),
    selectors: { button: '.btn,.btn.ghost', ghost: '.btn.ghost' },
  });
  const extra = page.extraHead ? `${page.extraHead}\n` : '';
  const logo = httpLink(s.logoUrl);
  const brand = logo
    ? `<img src="${escapeHtml(logo)}" alt="${escapeHtml(name)}">${name ? `<span class="name">${escapeHtml(name)}</span>` : ''}`
    : name
      ? `<strong>${escapeHtml(name)}</strong>`
      : '';
  const address = trimmedText(s.postalAddress);
  const email = trimmedText(s.fromEmail);
  const who = [
    escapeHtml(name),
    address ? escapeHtml(address) : '',
    email ? `<a href="mailto:${escapeHtml(email)}">${escapeHtml(email)}</a>` : '',
  ].filter(Boolean);
  const note = page.footerNote ?? DEFAULT_FOOTER_NOTE;
  return [
    `${head.slice(0, -'</head>'.length)}${extra}</head>`,
    '<body>',
    '<main>',
    brand ? `<header class="top">${brand}</header>` : '',
    page.body,
    `<footer>${who.join(' · ')}<br>${escapeHtml(note)}</footer>`,
    '</main>',
    // "</script" inside the text would end the element early.
    page.script ? `<script>${page.script.replace(/<\/script/gi, '<\\/script')}</script>` : '',
    '</body>',
    '</html>',
  ]
    .filter(Boolean)
    .join('\n');
}

// ---- terms, contracts and notes ----

// Headings (# to ###), bulleted lists (- or •), paragraphs with line breaks, and **strong** text;
// everything else is escaped text. Self-contained, so a page script can carry its very text
// (`simpleMarkdown.toString()`) and render a contract as the app does.
export function simpleMarkdown(text: string): string {
  const heading = /^#{1,3}\s/;
  const bullet = /^\s*[-\u2022]\s+/;
  const escapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const inline = (t: string) =>
    t.replace(/[&<>"']/g, (c) => escapes[c] || c).replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
  const blocks: string[] = [];
  String(text)
    .replace(/\r/g, '')
    .split(/\n{2,}/)
    .forEach((block) => {
      const lines = block.replace(/^\s+/, '').split('\n');
      if (heading.test(lines[0] || '') && lines.length > 1) blocks.push(lines[0] || '', lines.slice(1).join('\n'));
      else blocks.push(block);
    });
  const html: string[] = [];
  blocks.forEach((raw) => {
    const block = raw.trim();
    if (!block) return;
    const lines = block.split('\n');
    if (heading.test(block)) html.push('<h3>' + inline(block.replace(/^#{1,3}\s+/, '')) + '</h3>');
    else if (lines.every((l) => bullet.test(l))) {
      html.push('<ul>' + lines.map((l) => '<li>' + inline(l.replace(bullet, '')) + '</li>').join('') + '</ul>');
    } else html.push('<p>' + lines.map(inline).join('<br>') + '</p>');
  });
  return html.join('\n');
}

// ---- studio events ----

export interface StudioEvent {
  at: string;
  s: string;
  k: string;
  // The posted data: an object, or a list (PHP writes an empty one as []).
  d: Record<string, unknown> | unknown[];
  ip: string;
  ua: string;
  // Read again from a log replaced by a shorter one, and older than the read before.
  replay: boolean;
}

// A message to show the user, or nothing.
type StudioHandler = (e: StudioEvent) => Promise<string | null | undefined | void>;
// The statements that apply a line's count, built after any reads they need; nothing written.
type StudioCount = (e: StudioEvent) => Promise<Statement[]>;

// The kinds the app handles itself, filled in by their modules; an empty entry is skipped. "view"
// here takes only proposal views; every other view goes to the registered "view" handler.
export const STUDIO_HANDLERS: { sign: StudioHandler | null; view: StudioHandler | null } = { sign: null, view: null };

// With `newestBy`, a read that brings several lines of the kind with one key runs the handler on
// the last of them only; the others are marked handled with it.
type Handling = { run: StudioHandler; newestBy?: (e: StudioEvent) => string } | { count: StudioCount };

const registered = new Map<string, Handling>();

// Registers the handler of a kind, replacing an earlier one; a built-in kind other than "view"
// cannot be taken over. The handler must find what an earlier run of its line did: a quit after
// it ran and before its line was marked runs it again.
export function onStudioEvent(
  kind: string,
  handler: StudioHandler,
  { newestBy }: { newestBy?: (e: StudioEvent) => string } = {},
): void {
  if (Object.hasOwn(STUDIO_HANDLERS, kind) && kind !== 'view') throw new Error(`${kind} already handled`);
  registered.set(kind, { run: handler, newestBy });
}

// Registers a kind that adds to a count (a heart), replacing an earlier handler; no built-in kind.
// Run twice, such a line would count twice, so its statements go in with its mark, one
// transaction: a quit keeps both or neither.
export function onStudioCount(kind: string, build: StudioCount): void {
  if (Object.hasOwn(STUDIO_HANDLERS, kind)) throw new Error(`${kind} already handled`);
  registered.set(kind, { count: build });
}

function handlingOf(e: StudioEvent): Handling | null {
  const builtIn = (run: StudioHandler | null) => (run ? { run } : null);
  if (e.k === 'view') {
    const proposal = !Array.isArray(e.d) && e.d.t === 'proposal';
    return proposal ? builtIn(STUDIO_HANDLERS.view) : (registered.get('view') ?? null);
  }
  if (e.k === 'sign') return builtIn(STUDIO_HANDLERS.sign);
  return registered.get(e.k) ?? null;
}

// The log's first line: the guard that stops PHP, naming the log's generation unless an earlier
// script began the log.
const LOG_HEAD = /^<\?php exit;(?: \/\* ([0-9a-f]{12}) \*\/)? \?>$/;
// A line's id as the scripts write it: the log's generation (none in a log an earlier script
// began), a dot and a random part.
const LINE_ID = /^([0-9a-f]{12})?\.[0-9a-f]{16}$/;

const textOf = (v: unknown) => (typeof v === 'string' ? v : '');

interface LogLine {
  event: StudioEvent;
  // The id its script wrote; null on a line written before lines had ids.
  id: string | null;
}

function parseLine(line: string, replayBefore: number): LogLine | null {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.s !== 'string' || typeof o.k !== 'string') return null;
  const at = textOf(o.at);
  const d = o.d && typeof o.d === 'object' ? (o.d as StudioEvent['d']) : {};
  // Instants, not texts: the scripts write "+00:00", the app "Z".
  const replay = replayBefore > 0 && !(Date.parse(at) >= replayBefore);
  const id = typeof o.id === 'string' && LINE_ID.test(o.id) ? o.id : null;
  return { event: { at, s: o.s, k: o.k, d, ip: textOf(o.ip), ua: textOf(o.ua), replay }, id };
}

// The generation of the log whose start the text is; '' for a log an earlier script began, null
// while its first line is not whole.
function generationOf(text: string): string | null {
  const feed = text.indexOf('\n');
  return feed < 0 ? null : (LOG_HEAD.exec(text.slice(0, feed))?.[1] ?? '');
}

// Whether text read from a stored offset goes on in the log that offset was taken in: its first
// whole line is an event, of that log's generation when it names one. A log replaced by one
// longer than the offset shows a line cut in two there, or a line of another generation.
function continues(text: string, gen: string): boolean {
  for (let start = 0, feed = text.indexOf('\n'); feed >= 0; start = feed + 1, feed = text.indexOf('\n', start)) {
    const line = text.slice(start, feed);
    if (!line.trim()) continue;
    const parsed = parseLine(line, 0);
    return !!parsed && (parsed.id === null || parsed.id.slice(0, parsed.id.indexOf('.')) === gen);
  }
  return true;
}

// The identity of a line without an id: a hash of where it starts in the log and its text, so
// two equal lines are still two events.
async function hashedId(start: number, line: string): Promise<string> {
  return `h${(await sha256Hex(`${start}\n${line}`)).slice(0, 32)}`;
}

// The UTF-8 length of text that came from UTF-8 (no lone surrogates).
function utf8Length(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c < 0xdc00) {
      n += 2;
      i++;
    } else n += 2;
  }
  return n;
}

interface ReadLine {
  line: LogLine;
  id: string;
  // The offset just past its line feed.
  end: number;
}

// The whole lines of text read at `offset` up to `until`, that a handler takes, with their
// identities; and the offset past the last whole line taken.
async function wholeLines(text: string, offset: number, replayBefore: number, until = Infinity) {
  const lines: ReadLine[] = [];
  let end = offset;
  for (let start = 0, feed = text.indexOf('\n'); feed >= 0; start = feed + 1, feed = text.indexOf('\n', start)) {
    const raw = text.slice(start, feed);
    const next = end + utf8Length(raw) + 1;
    if (next > until) break;
    const line = parseLine(raw, replayBefore);
    if (line && handlingOf(line.event)) lines.push({ line, id: line.id ?? (await hashedId(end, raw)), end: next });
    end = next;
  }
  return { lines, end };
}

function readWithin(s: Settings, offset: number): Promise<ReadResult> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(LOG_LATE_TEXT)), READ_LIMIT_MS);
  });
  return Promise.race([readStudioLog(s, offset), late]).finally(() => clearTimeout(timer));
}

// Where the reader is: the log's generation and the bytes of it consumed, written together. The
// generation's row is no setting (a load leaves it out) and so, like the offset, never leaves
// this computer.
const GENERATION_KEY = 'studioLogGeneration';
interface Position {
  // null: stored before logs had generations.
  gen: string | null;
  offset: number;
}

async function storedPosition(handle: Db): Promise<Position> {
  const rows = await handle.select<{ key: string; value: string }>(
    `SELECT key, value FROM settings WHERE key IN ('studioLogOffset', '${GENERATION_KEY}')`,
  );
  const value = (key: string): unknown => {
    try {
      return JSON.parse(rows.find((r) => r.key === key)?.value ?? 'null');
    } catch {
      return null;
    }
  };
  const gen = value(GENERATION_KEY);
  return { gen: typeof gen === 'string' ? gen : null, offset: Math.max(0, Math.floor(Number(value('studioLogOffset')) || 0)) };
}

const POSITION = `INSERT INTO settings (key, value) VALUES ('studioLogOffset', $1), ('${GENERATION_KEY}', $2)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value`;
const MARK = 'INSERT OR IGNORE INTO studio_handled (id, gen, at) SELECT value, $2, $3 FROM json_each($1)';
// Lines are handled in groups of at most this many, a group's counts, marks and the position past
// it committed together once its handlers have run: a quit runs the group's other handlers again
// and applies its counts once, so the number bounds the work a start repeats; a commit a line
// would make a poll wait on as many commits.
const MARK_EVERY = 500;

// The lines' marks and the position past them; in the batch of their counts, a quit keeps all or
// none. The position alone tells no listener.
const markAndPosition = (gen: string, ids: string[], offset: number): Statement[] => [
  { query: MARK, values: [JSON.stringify(ids), gen, now()] },
  { query: POSITION, values: [JSON.stringify(offset), JSON.stringify(gen)] },
];

// The lines a later line of the same read stands in for: of a kind handled newest first, every
// line but the last with its key. They are marked handled without running.
function passedOver(lines: readonly ReadLine[]): Set<ReadLine> {
  const keyOf = ({ line: { event } }: ReadLine) => {
    const handling = handlingOf(event);
    return handling && 'run' in handling && handling.newestBy ? `${event.k}\n${handling.newestBy(event)}` : null;
  };
  const newest = new Map<string, ReadLine>();
  for (const l of lines) {
    const key = keyOf(l);
    if (key !== null) newest.set(key, l);
  }
  return new Set(lines.filter((l) => {
    const key = keyOf(l);
    return key !== null && newest.get(key) !== l;
  }));
}

async function handledAmong(handle: Db, ids: string[]): Promise<Set<string>> {
  if (!ids.length) return new Set();
  const rows = await handle.select<{ id: string }>(
    'SELECT id FROM studio_handled WHERE id IN (SELECT value FROM json_each($1))',
    [JSON.stringify(ids)],
  );
  return new Set(rows.map((r) => r.id));
}

// The lines before `until`, handled before lines had ids, are marked handled, so a computer that
// reads this log from its start later acts on none of them again.
async function markEarlier(s: Settings, handle: Db, until: number): Promise<void> {
  for (let from = 0; from < until; ) {
    const { lines, end } = await wholeLines((await readWithin(s, from)).text, from, 0, until);
    if (end === from) return;
    await handle.execute(MARK, [JSON.stringify(lines.map((l) => l.id)), '', now()]);
    from = end;
  }
}

// A full log read to its end takes no more lines: removed, the scripts start a new one. One the
// host keeps stays read to its end and the next run tries again; the lines read are handled, so
// the run still answers their messages (the posts turned away meanwhile are counted and told).
async function removeIfDone(s: Settings, end: number, size: number): Promise<void> {
  if (end < size || size <= LOG_CAP) return;
  const removed = await invoke('sftp_remove_files', { config: clientSftpConfig(s), files: [STUDIO_LOG] }).catch((e: unknown) => {
    console.warn('The full studio log stays on the site:', e);
    return 0;
  });
  if (removed === 1) await saveSettings({ studioLogOffset: 0 });
}

// What the scripts were last told, so a log left as it is isn't told again each run.
let toldRead = '';

// A log past the room the scripts keep for what can't be lost, read to its end, may begin again:
// the scripts are told so, and the next post starts a new log (a full one is removed instead).
async function sayReadToEnd(s: Settings, gen: string, end: number, size: number): Promise<void> {
  const read = JSON.stringify({ gen, end });
  if (!gen || end < size || size <= LOG_ROOM || size > LOG_CAP || read === toldRead) return;
  await invoke('sftp_publish', { config: clientSftpConfig(s), files: [pageFile(READ_FILE, `${PRIVATE_HEAD}${read}\n`)] });
  toldRead = read;
}

async function pollOnce(): Promise<string[]> {
  const s = await loadSettings();
  if (!clientPagesReady(s)) return [];
  const handle = await db();
  const stored = await storedPosition(handle);
  let { offset } = stored;
  let gen = stored.gen ?? '';
  let read = await readWithin(s, offset);
  let replayBefore = 0;
  let fromStart = offset === 0;
  if (read.size < offset || (offset > 0 && !continues(read.text, gen))) {
    const shorter = read.size < offset;
    offset = 0;
    fromStart = true;
    read = await readWithin(s, 0);
    // The same log cut back by hand: what it held before the last read was read then.
    if (shorter && (generationOf(read.text) ?? gen) === gen) replayBefore = Date.parse(s.studioLastCheck) || 0;
  }
  const text = read.text;
  const last = text.lastIndexOf('\n');
  if (last < 0) {
    await saveSettings({ studioLastCheck: now() });
    await removeIfDone(s, offset, read.size);
    return [];
  }

  const messages: string[] = [];
  let end = offset;
  try {
    if (fromStart) {
      const head = generationOf(text) ?? '';
      // A new log: the lines of earlier ones can't be read again.
      if (head !== stored.gen) await handle.execute('DELETE FROM studio_handled WHERE gen <> $1', [head]);
      gen = head;
    } else if (stored.gen === null) {
      await markEarlier(s, handle, offset);
    }
    // Handles the whole lines of text read at `from`; answers the offset past them.
    const handleText = async (text: string, from: number): Promise<number> => {
      const taken = await wholeLines(text.slice(0, text.lastIndexOf('\n') + 1), from, replayBefore);
      const done = await handledAmong(handle, taken.lines.map((l) => l.id));
      // A line read twice (an id written twice) is handled once.
      const fresh: ReadLine[] = [];
      for (const l of taken.lines) {
        if (done.has(l.id)) continue;
        done.add(l.id);
        fresh.push(l);
      }
      const skipped = passedOver(fresh);
      for (let start = 0; start < fresh.length; start += MARK_EVERY) {
        const group = fresh.slice(start, start + MARK_EVERY);
        const counts: Statement[] = [];
        for (const l of group) {
          if (skipped.has(l)) continue;
          const event = l.line.event;
          try {
            const handling = handlingOf(event);
            if (handling && 'count' in handling) counts.push(...(await handling.count(event)));
            else {
              const out = await handling?.run(event);
              if (typeof out === 'string' && out) messages.push(out);
            }
          } catch (e) {
            console.error('studio event', event.k, e);
          }
        }
        await handle.batch([...counts, ...markAndPosition(gen, group.map((l) => l.id), group.at(-1)!.end)]);
      }
      return taken.end;
    };
    end = await handleText(text, offset);
    // A log that fell behind by more than a read (the app was off, or a flood came) is read on
    // in the same run, up to a full log's worth.
    for (let reads = 1; reads < MAX_READS && end < read.size; reads++) {
      const more = await readWithin(s, end);
      if (more.size < end || more.text.lastIndexOf('\n') < 0 || !continues(more.text, gen)) break;
      read = more;
      end = await handleText(more.text, end);
    }
    await saveSettings({ studioLogOffset: end, [GENERATION_KEY]: gen, studioLastCheck: now() });
  } catch (e) {
    // The rows hold what was stored; the cached settings must not differ from them.
    await reloadSettings().catch(() => undefined);
    throw e;
  }
  await removeIfDone(s, end, read.size);
  // The lines are handled; a failed word to the scripts only waits for the next run.
  await sayReadToEnd(s, gen, end, read.size).catch((e: unknown) => console.warn('studio log read mark', e));
  return messages;
}

let polling = false;

// Reads the log's new lines and hands each event to its handler, one after another in log order;
// answers the handlers' messages. Runs never overlap: a second caller gets [] at once.
export async function pollStudioLog(): Promise<string[]> {
  if (polling) return [];
  polling = true;
  try {
    return await pollOnce();
  } finally {
    polling = false;
  }
}

// ---- posts the scripts turned away ----

type Words = Record<string, [string, string]>;

// Where the scripts count the posts they turned away, when that site is set up, and the kinds
// counted there as the photographer knows them, in the order a message names them: the client
// pages' inbox, then the lead brief inbox beside the Snapshot pages.
const REFUSED_PLACES: { ready: (s: Settings) => boolean; config: (s: Settings) => SftpConfig; path: string; words: Words }[] = [
  {
    ready: clientPagesReady,
    config: clientSftpConfig,
    path: REFUSED_FILE,
    words: {
      sign: ['signature', 'signatures'],
      book: ['booking request', 'booking requests'],
      inquire: ['inquiry', 'inquiries'],
      brief: ['shoot brief', 'shoot briefs'],
      fav: ['gallery favorite', 'gallery favorites'],
      view: ['page view', 'page views'],
      other: ['other post', 'other posts'],
    },
  },
  {
    ready: (s) => hostingReady(s) && s.trackerVersion > 0,
    config: sftpConfig,
    path: `${TRACKER_FOLDER}/answers.refused.php`,
    words: { lead: ['shoot brief from a lead', 'shoot briefs from leads'] },
  },
];

// A script's counts by kind: {kind: posts turned away}, never reset by it; only the kinds it counts.
function refusedCounts(text: string, words: Words): Record<string, number> {
  let v: unknown;
  try {
    v = text.startsWith(PRIVATE_HEAD) ? JSON.parse(text.slice(PRIVATE_HEAD.length)) : null;
  } catch {
    return {};
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
  return Object.fromEntries(
    Object.entries(v).filter((e): e is [string, number] => Object.hasOwn(words, e[0]) && Number.isSafeInteger(e[1]) && e[1] > 0),
  );
}

// Posts the public pages turned away since the last look (too many from one address, too big, or
// a log full), so a gap never goes unseen: answers the one message to show, if there were any.
export async function checkRefusedPosts(): Promise<string[]> {
  const s = await loadSettings();
  if (!REFUSED_PLACES.some((p) => p.ready(s))) return [];
  const seen = s.studioRefusedSeen;
  const counts: Record<string, number> = {};
  const words: Words = {};
  for (const place of REFUSED_PLACES) {
    if (place.ready(s)) {
      const { text } = await invoke('sftp_read', { config: place.config(s), path: place.path, offset: 0 });
      Object.assign(counts, refusedCounts(text, place.words));
      Object.assign(words, place.words);
    } else {
      // What a site not set up now had counted stays seen, for when it is again.
      for (const k of Object.keys(place.words)) if (seen?.[k]) counts[k] = seen[k];
    }
  }
  // Counts lower than those seen belong to counts begun again.
  const since = (k: string) => {
    const n = counts[k] ?? 0;
    const before = Number(seen?.[k]) || 0;
    return n >= before ? n - before : n;
  };
  const items = Object.entries(words).flatMap(([k, [one, many]]) => {
    const n = since(k);
    return n > 0 ? [plural(n, one, many)] : [];
  });
  if (JSON.stringify(counts) !== JSON.stringify(seen ?? {})) await saveSettings({ studioRefusedSeen: counts });
  if (!items.length) return [];
  const list = items.length > 1 ? `${items.slice(0, -1).join(', ')} and ${items.at(-1)}` : items[0];
  return [
    `Your pages turned away ${list}: too many came from one address, a post was too big, or a log was full. Whoever sent them saw an error and can try again.`,
  ];
}
