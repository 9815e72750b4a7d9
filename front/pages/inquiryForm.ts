// The booking-request form for the photographer's own web site, published in the clients site's
// "inquire" folder twice: as a page of its own (index.html) and as embed.js, which draws the same
// form into a shadow root on any other page. A sent form posts the studio event "inquire" to
// c.php, where the intake picks it up. Once published, the form follows the settings by itself
// (watchInquiryForm) and goes out again only when what it shows has changed.

import { NICHES } from '../core/settings/catalogs';
import { escapeHtml } from '../core/lib/html';
import { type Settings, loadSettings, onSettings, saveSettings } from '../core/settings/settings';
import { mainButton, themeOf } from '../core/settings/theme';
import { trimmedText } from '../core/lib/values';
import { type ClientFile, clientPageShell, clientPagesReady, clientSiteBase, postScript, publishClientFiles } from './clientSite';
import { PAGE_HOOKS } from './hooks';
import { httpLink, scriptJson } from './pageParts';

const INQUIRY_FOLDER = 'inquire';
export const DEFAULT_INQUIRY_TITLE = 'Book a shoot';
export const DEFAULT_INQUIRY_INTRO =
  "Tell me what you're planning. Late nights and multi-day events are fine. I'll get back to you within a day.";
// The kinds offered while the photographer has picked none.
export const DEFAULT_INQUIRY_KINDS = ['events', 'nightlife', 'concerts', 'portraits', 'fashion', 'cosplay', 'brands'];
const INQUIRY_USES = [
  'Social media',
  'Website',
  'Press and promotion',
  'Sponsors and partners',
  'Prints or an album',
  'Something else',
] as const;
export const INQUIRY_NOT_READY = 'Set up hosting first (Settings → Hosting).';
// Fired by the session types whenever one changes: the call offered after sending may change.
export const SESSION_TYPES_CHANGED = 'studio:session-types-changed';
// Quiet time after the last settings save before the form is rebuilt.
const REFRESH_DELAY_MS = 4_000;


const niche = new Map<string, string>(NICHES.map((n) => [n.id, n.label]));

// The kinds the form offers, as [id, label], in the photographer's order; unknown ids dropped.
export function offeredKinds(s: Pick<Settings, 'inquiryKinds'>): [string, string][] {
  const stored = Array.isArray(s.inquiryKinds) ? s.inquiryKinds : [];
  const ids = stored.length ? stored : DEFAULT_INQUIRY_KINDS;
  const out: [string, string][] = [];
  for (const id of ids) {
    const label = typeof id === 'string' ? niche.get(id) : undefined;
    if (label !== undefined && !out.some(([seen]) => seen === id)) out.push([id as string, label]);
  }
  return out;
}

function inquiryTitle(s: Pick<Settings, 'inquiryTitle'>): string {
  return trimmedText(s.inquiryTitle) || DEFAULT_INQUIRY_TITLE;
}

// Length, a colon and a 32-bit times-33 hash in base 36: enough to tell two builds apart.
export function formPrint(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) | 0;
  return `${text.length}:${(h >>> 0).toString(36)}`;
}

export function inquiryFormUrl(s: Settings): string {
  return `${clientSiteBase(s).baseUrl}/${INQUIRY_FOLDER}/`;
}

export function inquiryEmbedSnippet(s: Settings): string {
  return `<div id="vl-inquiry"></div>\n<script src="${escapeHtml(inquiryFormUrl(s))}embed.js" async></script>`;
}

// The zone's US English name ("Eastern Time"), or its id with blanks when the engine has no name.
// The generic name is used so the form reads (and prints) the same in summer and winter.
export function zoneName(zone: string): string {
  const fallback = zone.replace(/_/g, ' ');
  try {
    const part = new Intl.DateTimeFormat('en-US', { timeZone: zone, timeZoneName: 'longGeneric' })
      .formatToParts(new Date())
      .find((p) => p.type === 'timeZoneName');
    return part && !/^GMT/.test(part.value) ? part.value : fallback;
  } catch {
    return fallback;
  }
}

// Chips, grids, check rows and the date and time fields; the chosen chip looks like the main button.
function inquiryChipCss(s: Settings): string {
  const theme = themeOf(s);
  const button = mainButton(theme);
  const radius = theme.btnRadius ?? 99;
  return [
    '.vl-form .q{margin:0 0 22px}',
    '.vl-form .ql{display:block;font-weight:600;margin:0 0 8px}',
    '.vl-form .opt{color:var(--muted);font-weight:400}',
    '.chips{display:flex;flex-wrap:wrap;gap:8px}',
    '.vl-form [hidden]{display:none!important}',
    '.chip{position:relative;display:inline-block;margin:0;font-weight:400;cursor:pointer}',
    '.chip input{position:absolute;opacity:0;width:1px;height:1px;margin:0}',
    `.chip span{display:inline-block;padding:8px 14px;border:1px solid var(--line);border-radius:${radius}px;background:var(--card);line-height:1.3}`,
    `.chip input:checked+span{background:${button.bg};color:${button.color};border-color:transparent}`,
    '.chip input:focus-visible+span{outline:2px solid var(--accent);outline-offset:2px}',
    '.grid2{display:grid;grid-template-columns:1fr 1fr;gap:12px}',
    '@media (max-width:520px){.grid2{grid-template-columns:1fr}}',
    '.vl-form .fl{display:block;margin:0 0 12px}',
    '.fl>span{display:block;font-size:14px;margin:0 0 4px}',
    '.fl input,.fl select,.fl textarea{width:100%}',
    '.check{display:flex;align-items:center;gap:8px;margin:0 0 10px;font-weight:400;cursor:pointer}',
    '.check input{margin:0}',
    'input[type=date],input[type=time]{min-height:42px;font:inherit;color:inherit;background:var(--bg);border:1px solid var(--line);border-radius:8px;padding:8px 10px}',
    '.vl-form .hint{font-size:14px;margin:0 0 10px}',
    '.vl-thanks h3{margin:0 0 8px}',
    'body.embed{background:transparent}',
    'body.embed header,body.embed footer,body.embed .intro{display:none}',
  ].join('\n');
}

const chip = (name: string, value: string, label: string) =>
  `<label class="chip"><input type="checkbox" name="${name}" value="${escapeHtml(value)}"><span>${escapeHtml(label)}</span></label>`;

const field = (label: string, control: string, optional = false, attrs = '') =>
  `<label class="fl"${attrs}><span>${label}${optional ? ' <span class="opt">(optional)</span>' : ''}</span>${control}</label>`;

function budgetChoices(s: Pick<Settings, 'brandyBudgetOptions'>): string[] {
  const list = Array.isArray(s.brandyBudgetOptions) ? s.brandyBudgetOptions : [];
  return list.map(trimmedText).filter(Boolean);
}

function formBody(s: Settings): string {
  const kinds = [...offeredKinds(s), ['other', 'Something else']].map(([id, label]) => chip('kind', id!, label!));
  const budgets = budgetChoices(s);
  const budget = budgets.length
    ? `<div class="q">${field(
        'Budget',
        `<select name="budget"><option value="">I'd rather not say</option>${budgets
          .map((b) => `<option>${escapeHtml(b)}</option>`)
          .join('')}<option>Not sure yet</option></select>`,
        true,
      )}</div>`
    : '';
  return [
    `<div class="intro"><h1>${escapeHtml(inquiryTitle(s))}</h1><p class="muted">${escapeHtml(
      trimmedText(s.inquiryIntro) || DEFAULT_INQUIRY_INTRO,
    )}</p></div>`,
    '<form class="card vl-form" id="vl-form" novalidate>',
    `<div class="q"><span class="ql">What would you like photographed?</span><div class="chips">${kinds.join('')}</div></div>`,
    `<div class="q">${field(
      'Event or business name',
      '<input type="text" name="title" maxlength="160" placeholder="Saturday club night at the Riverside Hall">',
      true,
    )}</div>`,
    '<div class="q"><span class="ql">When is it?</span>',
    `<label class="check"><input type="checkbox" name="unset"> The date isn't set yet</label>`,
    '<div class="vl-when">',
    `<p class="hint muted">Times are in ${escapeHtml(zoneName(s.timezone))}. Going past midnight? Just pick the end time.</p>`,
    `<div class="grid2">${field('Date', '<input type="date" name="date">')}${field(
      'Starts',
      '<input type="time" name="start">',
      true,
    )}</div>`,
    '<label class="check"><input type="checkbox" name="multi"> It runs more than one day</label>',
    `<div class="grid2">${field('Last day', '<input type="date" name="last">', false, ' data-last hidden')}${field(
      'Ends',
      '<input type="time" name="end">',
      true,
    )}</div>`,
    '</div></div>',
    `<div class="q">${field('Where', '<input type="text" name="where" maxlength="240" placeholder="Venue, address or city">')}</div>`,
    `<div class="q"><span class="ql">What are the photos for? <span class="opt">(optional)</span></span><div class="chips">${INQUIRY_USES.map(
      (u) => chip('use', u, u),
    ).join('')}</div></div>`,
    budget,
    `<div class="q">${field('Your name', '<input type="text" name="name" maxlength="120" autocomplete="name">')}${field(
      'Email',
      '<input type="email" name="email" maxlength="160" autocomplete="email">',
    )}${field('Phone', '<input type="tel" name="phone" maxlength="40" autocomplete="tel">', true)}</div>`,
    `<div class="q">${field(
      'Anything else I should know?',
      '<textarea name="notes" rows="4" maxlength="3000" placeholder="The vibe, must-get moments, how many people, links to past events"></textarea>',
      true,
    )}</div>`,
    `<div class="q">${field('How did you find me?', '<input type="text" name="heard" maxlength="160">', true)}</div>`,
    '<div class="hp" aria-hidden="true"><label>Website <input type="text" id="website" name="website" tabindex="-1" autocomplete="off"></label></div>',
    '<button type="submit" class="btn vl-send">Send request</button>',
    '<p class="err vl-err" hidden></p>',
    '</form>',
  ]
    .filter(Boolean)
    .join('\n');
}

// The page-side part: plain ES5 text, the same in the page and in embed.js. zonedTime and
// inquirySpan are top-level declarations so they can be run on their own.
const FORM_SCRIPT = String.raw`
function zoneOffset(at, zone) {
  var f;
  try {
    f = new Intl.DateTimeFormat('en-US', { timeZone: zone, hourCycle: 'h23', year: 'numeric', month: 'numeric',
      day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' });
  } catch (e) { return 0; }
  var p = {};
  f.formatToParts(at).forEach(function (x) { p[x.type] = Number(x.value); });
  return Date.UTC(p.year, p.month - 1, p.day, p.hour % 24, p.minute, p.second) - Math.floor(at / 1000) * 1000;
}
// The instant of a wall-clock time in the zone. The offset is taken a second time at the first
// answer, so times next to a daylight-saving change land on the right side of it.
function zonedTime(date, time, zone) {
  var d = date.split('-'), t = (time || '12:00').split(':');
  var guess = Date.UTC(Number(d[0]), Number(d[1]) - 1, Number(d[2]), Number(t[0]), Number(t[1]));
  var first = guess - zoneOffset(guess, zone);
  return new Date(guess - zoneOffset(first, zone)).toISOString();
}
function vlNextDay(date) {
  var d = date.split('-');
  return new Date(Date.UTC(Number(d[0]), Number(d[1]) - 1, Number(d[2]) + 1)).toISOString().slice(0, 10);
}
// {start, end, allDay} from the fields, or null when no date is given.
function inquirySpan(v, zone) {
  if (v.unset) return { start: null, end: null, allDay: false };
  if (!v.date) return null;
  var start = zonedTime(v.date, v.start || '12:00', zone);
  if (!v.start || !v.end) return { start: start, end: null, allDay: !v.start };
  var several = v.multi && v.last;
  var end = zonedTime(several ? v.last : v.date, v.end, zone);
  if (!several && end <= start) end = zonedTime(vlNextDay(v.date), v.end, zone);
  return { start: start, end: end, allDay: false };
}
// vl takes the honeypot by id from the document; this one reads the form's own, which in an
// embedded copy lives in the shadow root, not in the host page (whose own "website" field would
// otherwise be sent as filled in).
function vlPoster(root) {
  var document = { getElementById: function (id) { return root.querySelector('#' + id); } };
  __POST__
  return vl;
}
function vlInquiryForm(root, c) {
  var shownAt = Date.now();
  var doc = root.ownerDocument || root;
  var form = root.querySelector('.vl-form');
  if (!form) return;
  // One id per load: a send repeated after a failure is the same request, which the intake drops.
  var id = '';
  while (id.length < 10) id += Math.floor(Math.random() * 36).toString(36);
  var el = function (name) { return form.querySelector('[name="' + name + '"]'); };
  var text = function (name, max) { var f = el(name); return f ? f.value.trim().slice(0, max) : ''; };
  var ticked = function (name) {
    var out = [];
    form.querySelectorAll('input[name="' + name + '"]').forEach(function (b) { if (b.checked) out.push(b.value); });
    return out;
  };
  if (root === document && window.parent !== window) {
    document.body.classList.add('embed');
    var tell = function () { window.parent.postMessage({ vlHeight: document.documentElement.scrollHeight }, '*'); };
    window.addEventListener('load', tell);
    window.addEventListener('resize', tell);
    new MutationObserver(tell).observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
    tell();
  }
  var today = '';
  try {
    var p = {};
    new Intl.DateTimeFormat('en-US', { timeZone: c.zone, year: 'numeric', month: '2-digit', day: '2-digit' })
      .formatToParts(Date.now()).forEach(function (x) { p[x.type] = x.value; });
    today = p.year + '-' + p.month + '-' + p.day;
  } catch (e) {}
  if (today) { el('date').min = today; el('last').min = today; }
  var when = form.querySelector('.vl-when'), last = form.querySelector('[data-last]');
  el('unset').addEventListener('change', function () { when.hidden = el('unset').checked; });
  el('multi').addEventListener('change', function () { last.hidden = !el('multi').checked; });
  var err = form.querySelector('.vl-err'), send = form.querySelector('.vl-send');
  var fail = function (message) { err.textContent = message; err.hidden = false; };
  var hide = function () { err.hidden = true; };
  form.addEventListener('input', hide);
  form.addEventListener('change', hide);
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (send.disabled) return;
    var kinds = ticked('kind');
    var span = inquirySpan({ unset: el('unset').checked, date: el('date').value, start: el('start').value,
      multi: el('multi').checked, last: el('last').value, end: el('end').value }, c.zone);
    var name = text('name', 120), email = text('email', 160);
    var problem = !kinds.length ? 'Pick what you\'d like photographed.'
      : !span ? 'Pick a date, or tick that it isn\'t set yet.'
      : span.end && span.end <= span.start ? 'The end has to come after the start.'
      : !name || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email) ? 'Add your name and email so I can get back to you.'
      : Date.now() - shownAt < 3000 ? 'One more second, then send it again.' : '';
    if (problem) return fail(problem);
    var budget = el('budget');
    var data = { id: id, kinds: kinds, title: text('title', 160), start: span.start, end: span.end, allDay: span.allDay,
      where: text('where', 240), uses: ticked('use'), budget: budget ? budget.value : '', name: name, email: email,
      phone: text('phone', 40), heard: text('heard', 160), notes: text('notes', 3000),
      page: String(root === document ? document.referrer : location.href).slice(0, 300) };
    send.disabled = true;
    send.textContent = 'Sending\u2026';
    vlPoster(root)(c.post, 'inquiry', 'inquire', data).then(function () {
      var card = doc.createElement('div');
      card.className = 'card vl-thanks';
      var h = doc.createElement('h3');
      h.textContent = 'Got it, thank you.';
      var line = doc.createElement('p');
      line.textContent = 'You\'ll hear from me soon, usually the same day. I just sent a copy to ' + email.replace(/[<>]/g, '') + '.';
      card.appendChild(h);
      card.appendChild(line);
      if (c.call) {
        var offer = doc.createElement('p'), a = doc.createElement('a');
        offer.appendChild(doc.createTextNode('Rather talk it through? '));
        a.href = c.call;
        a.target = '_top';
        a.textContent = 'Pick a time for a quick call.';
        offer.appendChild(a);
        card.appendChild(offer);
      }
      form.parentNode.replaceChild(card, form);
    }, function () {
      send.disabled = false;
      send.textContent = 'Send request';
      fail('That didn\'t go through. Check your connection and try again, or email me directly.');
    });
  });
}
`;

interface InquiryForm {
  title: string;
  // The intro block and the form.
  body: string;
  // Declarations only; vlInquiryForm(root, vlInquiryConfig) starts it on a document or a shadow root.
  script: string;
}

// The form, its script and its heading. `call` is the booking page of the call the thank-you
// card offers, or null.
export function inquiryFormHtml(s: Settings, call: string | null): InquiryForm {
  const config = { post: `${clientSiteBase(s).baseUrl}/_studio/c.php`, zone: s.timezone, call: call || '' };
  return {
    title: inquiryTitle(s),
    body: formBody(s),
    script: `${FORM_SCRIPT.replace('__POST__', () => postScript)}\nvar vlInquiryConfig = ${scriptJson(config)};\n`,
  };
}

const inquiryRun = (root: string) => `vlInquiryForm(${root}, vlInquiryConfig);`;

function ownerName(s: Settings): string {
  return trimmedText(s.businessName) || trimmedText(s.fromName) || 'me';
}

export function inquiryPageHtml(s: Settings, call: string | null): string {
  const form = inquiryFormHtml(s, call);
  return clientPageShell(s, {
    title: form.title,
    body: form.body,
    extraHead: `<meta name="robots" content="noindex"><style>${inquiryChipCss(s)}</style>`,
    footerNote: `What you send here goes only to ${ownerName(s)}.`,
    script: `${form.script}${inquiryRun('document')}`,
  });
}

// The shell's style sheets, for a shadow root: the page's root and body rules move to the host
// element and the block that stands in for the body.
function shadowCss(shell: string): string {
  const sheets = [...shell.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/gi)].map((m) => m[1]!);
  return sheets
    .join('\n')
    .replace(/:root/g, ':host')
    .replace(/body\.embed/g, '.vl-body.embed')
    .replace(/(^|[\s,}])body\{/g, '$1.vl-body{');
}

// The element the shell puts a page's body in, opened and closed around the form.
function contentWrapper(shell: string, marker: string): [string, string] {
  const at = shell.indexOf(marker);
  const before = shell.slice(0, at);
  const open = [...before.matchAll(/<(main|div)(\s[^>]*)?>/gi)].pop();
  if (!open) return ['<main>', '</main>'];
  return [open[0], `</${open[1]!.toLowerCase()}>`];
}

// Everything outside string literals is ASCII already; escaping the rest keeps the file right
// whatever character set the host page declares.
const asciiOnly = (text: string) => text.replace(/[\u0080-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

export function inquiryEmbedScript(s: Settings, call: string | null): string {
  const form = inquiryFormHtml(s, call);
  const marker = '<!--vl-inquiry-body-->';
  const shell = clientPageShell(s, { title: '', body: marker, extraHead: `<style>${inquiryChipCss(s)}</style>` });
  const [open, close] = contentWrapper(shell, marker);
  const markup =
    `<style>:host{display:block}\n${shadowCss(shell)}</style>` + `<div class="vl-body embed">${open}${form.body}${close}</div>`;
  const fontCss = httpLink(s.snapshotFontCss);
  return asciiOnly(
    [
      `/* ${form.title.replace(/\*\//g, '* /')}: booking form from VISTREL */`,
      '(function () {',
      "var host = document.getElementById('vl-inquiry');",
      'if (!host || host.shadowRoot) return;',
      `var font = ${scriptJson(fontCss)};`,
      "if (font && !document.querySelector('link[data-vl-font]')) {",
      "  var link = document.createElement('link');",
      "  link.rel = 'stylesheet';",
      '  link.href = font;',
      "  link.setAttribute('data-vl-font', '');",
      '  document.head.appendChild(link);',
      '}',
      "var root = host.attachShadow({ mode: 'open' });",
      `root.innerHTML = ${scriptJson(markup)};`,
      form.script,
      inquiryRun('root'),
      '})();',
      '',
    ].join('\n'),
  );
}

interface InquiryFiles {
  page: string;
  script: string;
}

async function inquiryFiles(s: Settings): Promise<InquiryFiles> {
  const call = (await PAGE_HOOKS.callAddress?.(s)) ?? null;
  return { page: inquiryPageHtml(s, call), script: inquiryEmbedScript(s, call) };
}

const printOf = (files: InquiryFiles) => formPrint(files.page + files.script);

const clientFiles = (files: InquiryFiles): ClientFile[] => [
  { path: `${INQUIRY_FOLDER}/index.html`, html: files.page },
  { path: `${INQUIRY_FOLDER}/embed.js`, html: files.script },
];

// Publishes the page and embed.js; answers the form's address.
export async function publishInquiryForm(): Promise<string> {
  const s = await loadSettings();
  if (!clientPagesReady(s)) throw new Error(INQUIRY_NOT_READY);
  const files = await inquiryFiles(s);
  await publishClientFiles(clientFiles(files));
  await saveSettings({ inquiryPublished: s.inquiryPublished || new Date().toISOString(), inquiryPrint: printOf(files) });
  return inquiryFormUrl(s);
}

let timer: ReturnType<typeof setTimeout> | null = null;
let refreshing = false;

async function refresh(): Promise<void> {
  const s = await loadSettings();
  if (!s.inquiryPublished || !clientPagesReady(s)) return;
  const files = await inquiryFiles(s);
  const print = printOf(files);
  if (print === s.inquiryPrint) return;
  await publishClientFiles(clientFiles(files));
  await saveSettings({ inquiryPrint: print });
}

// Rebuilds the published form 4 s after the last call and publishes it when it changed. One
// refresh at a time: a call landing during one comes round again after the same wait.
export function scheduleInquiryRefresh(): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    if (refreshing) {
      scheduleInquiryRefresh();
      return;
    }
    refreshing = true;
    refresh()
      .catch((e: unknown) => console.error('website form refresh', e))
      .finally(() => {
        refreshing = false;
      });
  }, REFRESH_DELAY_MS);
}

// Keeps a published form current: every settings save and every change of the session types
// schedules a refresh. Answers the stopper.
export function watchInquiryForm(): () => void {
  const stop = onSettings(() => scheduleInquiryRefresh());
  const changed = () => scheduleInquiryRefresh();
  window.addEventListener(SESSION_TYPES_CHANGED, changed);
  return () => {
    stop();
    window.removeEventListener(SESSION_TYPES_CHANGED, changed);
    if (timer) clearTimeout(timer);
    timer = null;
  };
}
