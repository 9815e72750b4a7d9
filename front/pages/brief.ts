// The shoot brief: a questionnaire published beside each lead's Snapshot (or an outside form the
// photographer prefers), whose answers come back through the tracker's inbox and are read by the
// AI into preparation for the first call. The internal word for the brief is "brandy".

import { invoke } from '../../framework/js/index';
import { escapeHtml } from '../core/lib/html';
import { type Settings, loadSettings } from '../core/settings/settings';
import { themeOf } from '../core/settings/theme';
import { trimmedText } from '../core/lib/values';
import { checkLabel, findingsAboveNone } from '../leads/store';
import type { Lead } from '../leads/shared/types';
import { hostingReady, sftpConfig } from './hosting';
import {
  type PageSettings,
  brandMark,
  ctaRule,
  pageFile,
  pageFooter,
  pageHead,
  scriptJson,
} from './pageParts';
import { installTracker } from './tracker';

// ---- Labels and questions ----

interface BriefLabels {
  title: string;
  intro: string;
  sectionAbout: string;
  age: string;
  ageOptions: readonly string[];
  competitors: string;
  competitorsHint: string;
  team: string;
  teamOptions: readonly string[];
  sectionFindings: string;
  findingsIntro: string;
  reactions: readonly string[];
  findingNote: string;
  sectionWords: string;
  wordsIntro: string;
  sectionPractical: string;
  help: string;
  helpOptions: readonly string[];
  timing: string;
  timingOptions: readonly string[];
  budget: string;
  budgetSkip: string;
  sectionYou: string;
  name: string;
  email: string;
  phone: string;
  submit: string;
  sending: string;
  saved: string;
  thanksTitle: string;
  thanksBody: string;
  error: string;
}

// {biz} stands for the lead's name.
const BUSINESS_LABELS: BriefLabels = {
  title: 'A shoot brief for {biz}',
  intro:
    "This takes about ten minutes. Short answers are fine, and you can skip anything that doesn't fit. I read every answer myself before we talk, so we can spend the call planning the shoot instead of filling in forms.",
  sectionAbout: 'About the business',
  age: 'How long has {biz} been open to customers?',
  ageOptions: ['Not open yet', 'Less than 2 years', '2 to 5 years', '5 years or more'],
  competitors: 'Whose photos do you wish were yours? Any business, anywhere.',
  competitorsHint: 'A name or an Instagram handle is plenty. "None come to mind" is fine too.',
  team: 'Who should be in the photos?',
  teamOptions: ['Just the place or product', 'Me', 'Me and the team', 'Customers too'],
  sectionFindings: 'What I noticed',
  findingsIntro:
    "These came up when I looked at your photos online. Some might be choices you made on purpose that I couldn't see from the outside, so tell me where I got it wrong.",
  reactions: ["That's right", "That's on purpose", 'Not sure'],
  findingNote: 'Anything I should know? (optional)',
  sectionWords: 'The shoot, in your words',
  wordsIntro: 'No right answers. Your first thought is usually the useful one.',
  sectionPractical: 'The practical part',
  help: 'What do you need photos of?',
  helpOptions: [
    'The space, inside and out',
    'Food, drink or product',
    'Me and the team',
    'An event',
    'Fresh photos for social',
    'Short video clips',
    'Not sure yet',
  ],
  timing: 'When do you need them?',
  timingOptions: ['As soon as possible', 'In the next month', 'In 1 to 3 months', 'Just exploring for now'],
  budget: 'Do you have a budget in mind?',
  budgetSkip: "I'd rather not say",
  sectionYou: 'How to reach you',
  name: 'Your name',
  email: 'Best email',
  phone: 'Phone (optional)',
  submit: 'Send my brief',
  sending: 'Sending…',
  saved: 'Your answers save on this device as you type, so you can come back and finish later.',
  thanksTitle: 'Got it. Thank you.',
  thanksBody:
    "I'll read through everything and come back within two business days with a shot list and a couple of dates.",
  error:
    "That didn't go through. Check your connection and try again, or just reply to my email with your answers.",
};

const EVENT_LABELS: BriefLabels = {
  ...BUSINESS_LABELS,
  title: 'Photo coverage for {biz}',
  intro:
    "This takes about ten minutes. Short answers are fine, and you can skip anything that doesn't fit. I read every answer before we talk, so the call can go straight to the plan for the day.",
  sectionAbout: 'About the event',
  age: 'Has {biz} run before?',
  ageOptions: ['This is the first one', 'Once or twice', 'For years'],
  competitors: 'Any event whose photos you wish were yours?',
  competitorsHint: 'A name or an Instagram handle is plenty.',
  team: 'What should the photos focus on?',
  teamOptions: ['The crowd', 'Performers or speakers', 'Sponsors and guests', 'All of it'],
  findingsIntro: 'These came up when I looked at photos from earlier editions. Tell me where I got it wrong.',
  sectionWords: 'The day, in your words',
  help: 'What do you need?',
  helpOptions: [
    'Full event coverage',
    'Arrivals and red carpet',
    'Performers or speakers',
    'Sponsor and brand shots',
    'Same-night social selects',
    'Short video recap',
    'Not sure yet',
  ],
  timing: 'How soon after the event do you need photos?',
  timingOptions: ['Same night', 'Within 48 hours', 'Within a week', 'No rush'],
  submit: 'Send my answers',
  thanksBody:
    "I'll read through everything and come back within two business days with a coverage plan and a quote.",
};

export const BRIEF_LABELS: Readonly<Record<'business' | 'event', BriefLabels>> = {
  business: BUSINESS_LABELS,
  event: EVENT_LABELS,
};

interface BriefQuestion {
  id: string;
  question: string;
  hint: string;
}

type QuestionSet = 'existing' | 'new';

export const BRIEF_QUESTIONS: Readonly<Record<QuestionSet | 'event', readonly BriefQuestion[]>> = {
  existing: [
    {
      id: 'first',
      question: 'When someone finds {biz} online for the first time, what should they see before anything else?',
      hint: 'A dish, the room at night, a finished piece, your face. One thing.',
    },
    {
      id: 'missing',
      question: "What do customers love about {biz} that your photos don't show yet?",
      hint: 'The thing people mention in reviews, or tell you on the way out.',
    },
    {
      id: 'use',
      question: 'Where will the photos live?',
      hint: 'Website, Google listing, Instagram, menus, print, ads, press. Sizes and crops depend on it.',
    },
    {
      id: 'changed',
      question: "What's changed since your current photos were taken?",
      hint: 'New menu, new room, new team, new products, a new season.',
    },
    {
      id: 'feel',
      question: 'Pick three words for how the photos should feel.',
      hint: "Warm, loud, calm, polished, handmade… whatever's true.",
    },
    {
      id: 'never',
      question: 'Is there anything that should never be in a photo of {biz}?',
      hint: "A corner of the room, a product you're dropping, someone who'd rather not be shown.",
    },
  ],
  new: [
    {
      id: 'open',
      question: 'When do you open, and when would you need photos in hand?',
      hint: 'Launch posts, press and listings usually want them a couple of weeks early.',
    },
    {
      id: 'ready',
      question: 'What will be ready to photograph, and when?',
      hint: 'Finished space, signage, product, uniforms, staff.',
    },
    {
      id: 'first',
      question: 'Describe the first person you want walking through the door.',
      hint: 'Not an age range. A specific person you can picture.',
    },
    {
      id: 'feel',
      question: 'Pick three words for how the photos should feel.',
      hint: "Warm, loud, calm, polished, handmade… whatever's true.",
    },
    {
      id: 'use',
      question: 'Where will the photos live first?',
      hint: 'Website, Google listing, Instagram, a menu, a press kit, ads.',
    },
    {
      id: 'story',
      question: "What's the story behind {biz} that a photo could tell?",
      hint: 'How it started, who makes things, what the place used to be.',
    },
  ],
  event: [
    {
      id: 'moments',
      question: "Which moments can't be missed?",
      hint: 'Doors, the headliner, the speech, the toast, the finish line.',
    },
    {
      id: 'schedule',
      question: 'What does the schedule look like?',
      hint: 'Start, peak and end times. A run of show if you have one.',
    },
    {
      id: 'sponsors',
      question: 'Are there sponsors, partners or VIPs who need their own photos?',
      hint: 'Logos on banners, a step-and-repeat, a list of names.',
    },
    {
      id: 'use',
      question: 'Where will the photos go?',
      hint: "Same-night social, press, sponsor reports, next year's promotion.",
    },
    {
      id: 'access',
      question: 'Anything about access or light I should know?',
      hint: "Backstage, the stage pit, no-photo areas, guests who'd rather not be shown, how dark it gets.",
    },
    {
      id: 'lasttime',
      question: 'What did you wish you had from last time\'s photos?',
      hint: 'Skip it if this is the first one.',
    },
  ],
};

// ---- Findings ----

const SHOWN_FINDINGS = 3;

// ---- The page ----

type BriefSettings = PageSettings & Pick<Settings, 'brandyBudgetOptions'>;

// A function replacement, so a name holding "$&" or "$'" is written as it stands.
const fill = (text: string, biz: string): string => text.replaceAll('{biz}', () => biz);

function budgetOptionsOf(settings: Pick<Settings, 'brandyBudgetOptions'>): string[] {
  const options = Array.isArray(settings.brandyBudgetOptions) ? settings.brandyBudgetOptions : [];
  return options.map(trimmedText).filter(Boolean);
}

// The set a visitor sees before choosing an age: a business not open yet gets the "new" questions.
function firstSet(lead: Pick<Lead, 'stage'>): QuestionSet {
  return lead.stage === 'pre-launch' ? 'new' : 'existing';
}

// One group of single or multiple choices, as a fieldset whose legend is the question.
export function choices(name: string, legend: string, options: readonly string[], type: 'radio' | 'checkbox' = 'radio'): string {
  const rows = options
    .map(
      (o) =>
        `<label class="opt"><input type="${type}" name="${escapeHtml(name)}" value="${escapeHtml(o)}"> <span>${escapeHtml(o)}</span></label>`,
    )
    .join('\n');
  return `<fieldset class="f" data-name="${escapeHtml(name)}"><legend>${escapeHtml(legend)}</legend>\n<div class="opts">\n${rows}\n</div></fieldset>`;
}

function textField(id: string, label: string, type: 'text' | 'email' | 'tel', autocomplete: string, hint = ''): string {
  return (
    `<div class="f"><label for="${id}">${escapeHtml(label)}</label>` +
    (hint ? `<p class="hint">${escapeHtml(hint)}</p>` : '') +
    `<input type="${type}" id="${id}" name="${id}" autocomplete="${autocomplete}"></div>`
  );
}

const PAGE_CSS = [
  '[hidden]{display:none!important}',
  '.intro{font-size:18px}',
  '.sig{font-style:italic;color:var(--muted)}',
  'header .brand{display:flex;align-items:center;gap:12px;font-weight:600}',
  'form{margin:0}',
  '.f,.q{background:var(--card);border:1px solid var(--line);border-radius:var(--radius);padding:18px 20px;margin:0 0 12px;min-width:0}',
  'fieldset.f legend{float:left;width:100%;padding:0;margin:0 0 10px;font-weight:600}',
  '.f label,.q label{display:block;font-weight:600;margin-bottom:6px}',
  '.f p,.q p{margin:0 0 10px}',
  '.hint{color:var(--muted);font-size:14px;margin:0 0 8px}',
  '.opts{clear:both;display:flex;flex-wrap:wrap;gap:8px}',
  'label.opt{display:inline-flex;align-items:center;gap:6px;font-weight:400;margin:0;padding:8px 12px;border:1px solid var(--line);border-radius:999px;cursor:pointer}',
  'label.opt:has(input:checked){border-color:var(--accent)}',
  '.finding .obs{color:var(--ink)}',
  'input[type=text],input[type=email],input[type=tel],textarea{display:block;width:100%;font:inherit;color:inherit;background:var(--bg);border:1px solid var(--line);border-radius:8px;padding:10px 12px;margin-top:8px}',
  'textarea{resize:vertical}',
  '.hp{position:absolute;left:-10000px;top:auto;width:1px;height:1px;overflow:hidden}',
  '.actions{margin-top:28px}',
  'button.send:disabled{opacity:.6;cursor:default}',
  '.saved{color:var(--muted);font-size:13px;margin-top:12px}',
  '.err{color:var(--error)}',
].join('\n');

// The page script; its data comes as JSON in the element before it.
const PAGE_SCRIPT = `(function () {
  var D = JSON.parse(document.getElementById('brief-data').textContent);
  var form = document.getElementById('brief');
  var thanks = document.getElementById('thanks');
  var button = form.querySelector('button.send');
  var err = document.getElementById('err');
  var key = 'vistrel-q-' + D.s;
  function get(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }
  function put(k, v) { try { localStorage.setItem(k, v); } catch (e) {} }
  function drop(k) { try { localStorage.removeItem(k); } catch (e) {} }
  function showThanks() { form.hidden = true; thanks.hidden = false; }
  if (get(key + '-sent')) { showThanks(); return; }
  function fields() {
    return Array.prototype.filter.call(form.querySelectorAll('input,textarea'), function (el) { return el.id !== 'website'; });
  }
  function isChoice(el) { return el.type === 'radio' || el.type === 'checkbox'; }
  function checked(name) {
    var el = form.querySelector('input[name="' + name + '"]:checked');
    return el ? el.value : '';
  }
  function shownSet() {
    var age = checked('age');
    if (!age) return D.stageSet;
    return age === D.firstAge ? 'new' : 'existing';
  }
  function showSet() {
    var set = shownSet();
    Array.prototype.forEach.call(form.querySelectorAll('.set'), function (el) { el.hidden = el.getAttribute('data-set') !== set; });
    return set;
  }
  function save() {
    put(key, JSON.stringify(fields().map(function (el) { return isChoice(el) ? el.checked : el.value; })));
  }
  function restore() {
    var state;
    try { state = JSON.parse(get(key) || 'null'); } catch (e) { state = null; }
    if (!Array.isArray(state)) return;
    fields().forEach(function (el, i) {
      var v = state[i];
      if (isChoice(el)) { if (typeof v === 'boolean') el.checked = v; }
      else if (typeof v === 'string') el.value = v;
    });
  }
  function value(id) { return document.getElementById(id).value; }
  function answers() {
    var set = showSet();
    var help = Array.prototype.map.call(form.querySelectorAll('input[name="help"]:checked'), function (el) { return el.value; });
    return {
      kind: set,
      age: checked('age'),
      team: checked('team'),
      timing: checked('timing'),
      budget: checked('budget'),
      competitors: value('competitors').trim(),
      name: value('name').trim(),
      email: value('email').trim(),
      phone: value('phone').trim(),
      findings: D.findings.map(function (f, i) {
        return { check: f.check, observation: f.observation, reaction: checked('finding-' + i), note: value('note-' + i).trim() };
      }),
      answers: D.sets[set].map(function (q, i) { return { q: q, a: value('q-' + set + '-' + i) }; }),
      help: help
    };
  }
  restore();
  showSet();
  function changed() { showSet(); save(); }
  form.addEventListener('input', changed);
  form.addEventListener('change', changed);
  function failed() {
    button.disabled = false;
    button.textContent = D.submit;
    err.hidden = false;
  }
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    button.disabled = true;
    button.textContent = D.sending;
    err.hidden = true;
    var body = JSON.stringify({ s: D.s, website: value('website'), a: answers() });
    var sent;
    try {
      sent = fetch('../../_vistrel/a.php', { method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, body: body });
    } catch (e) { failed(); return; }
    sent.then(function (res) {
      if (!res.ok) { failed(); return; }
      put(key + '-sent', '1');
      drop(key);
      showThanks();
      window.scrollTo(0, 0);
    }, failed);
  });
})();`;

// The questionnaire page for a lead; every text from the lead, its audit and the settings is escaped.
export function briefHtml(lead: Lead, settings: BriefSettings): string {
  const biz = lead.name;
  const isEvent = !!lead.event;
  const L = isEvent ? EVENT_LABELS : BUSINESS_LABELS;
  const sets: Record<QuestionSet, readonly BriefQuestion[]> = isEvent
    ? { existing: BRIEF_QUESTIONS.event, new: BRIEF_QUESTIONS.event }
    : { existing: BRIEF_QUESTIONS.existing, new: BRIEF_QUESTIONS.new };
  const stageSet = firstSet(lead);
  const findings = findingsAboveNone(lead.audit).slice(0, SHOWN_FINDINGS);
  const budget = budgetOptionsOf(settings);
  const fromName = trimmedText(settings.fromName);
  const title = fill(L.title, biz);

  const mark = brandMark(settings);
  const beside = mark.startsWith('<img') && fromName ? `<span>${escapeHtml(fromName)}</span>` : '';
  const header = mark ? `<header><div class="brand">${mark}${beside}</div></header>` : '';

  const findingBlocks = findings.map((f, i) =>
    [
      `<fieldset class="f finding" data-name="finding-${i}"><legend>${escapeHtml(checkLabel(f.check))}</legend>`,
      `<p class="obs">${escapeHtml(String(f.observation ?? ''))}</p>`,
      `<div class="opts">`,
      ...L.reactions.map(
        (r) =>
          `<label class="opt"><input type="radio" name="finding-${i}" value="${escapeHtml(r)}"> <span>${escapeHtml(r)}</span></label>`,
      ),
      `</div>`,
      `<input type="text" id="note-${i}" name="note-${i}" placeholder="${escapeHtml(L.findingNote)}" aria-label="${escapeHtml(L.findingNote)}">`,
      `</fieldset>`,
    ].join('\n'),
  );

  const setBlock = (set: QuestionSet) =>
    [
      `<div class="set" data-set="${set}"${set === stageSet ? '' : ' hidden'}>`,
      ...sets[set].map(
        (q, i) =>
          `<div class="q"><label for="q-${set}-${i}">${escapeHtml(fill(q.question, biz))}</label>` +
          `<p class="hint">${escapeHtml(q.hint)}</p><textarea id="q-${set}-${i}" name="q-${set}-${i}" rows="3"></textarea></div>`,
      ),
      `</div>`,
    ].join('\n');

  const data = {
    s: lead.snapshotSlug,
    stageSet,
    firstAge: L.ageOptions[0],
    sets: { existing: sets.existing.map((q) => fill(q.question, biz)), new: sets.new.map((q) => fill(q.question, biz)) },
    findings: findings.map((f) => ({ check: f.check, observation: String(f.observation ?? '') })),
    submit: L.submit,
    sending: L.sending,
  };

  const body = [
    '<body>',
    '<main>',
    header,
    '<form id="brief" novalidate>',
    `<h1>${escapeHtml(title)}</h1>`,
    `<p class="intro">${escapeHtml(L.intro)}</p>`,
    fromName ? `<p class="sig">${escapeHtml(fromName.split(/\s+/)[0] ?? '')}</p>` : '',
    `<h2>${escapeHtml(L.sectionAbout)}</h2>`,
    choices('age', fill(L.age, biz), L.ageOptions),
    textField('competitors', L.competitors, 'text', 'off', L.competitorsHint),
    choices('team', L.team, L.teamOptions),
    ...(findings.length > 0
      ? [`<h2>${escapeHtml(L.sectionFindings)}</h2>`, `<p>${escapeHtml(L.findingsIntro)}</p>`, ...findingBlocks]
      : []),
    `<h2>${escapeHtml(L.sectionWords)}</h2>`,
    `<p>${escapeHtml(L.wordsIntro)}</p>`,
    setBlock('existing'),
    setBlock('new'),
    `<h2>${escapeHtml(L.sectionPractical)}</h2>`,
    choices('help', L.help, L.helpOptions, 'checkbox'),
    choices('timing', L.timing, L.timingOptions),
    budget.length > 0 ? choices('budget', L.budget, [...budget, L.budgetSkip]) : '',
    `<h2>${escapeHtml(L.sectionYou)}</h2>`,
    textField('name', L.name, 'text', 'name'),
    textField('email', L.email, 'email', 'email'),
    textField('phone', L.phone, 'tel', 'tel'),
    // People never see it; bots that fill every field do, and the inbox refuses their post.
    '<div class="hp" aria-hidden="true"><label for="website">Website</label><input type="text" id="website" name="website" tabindex="-1" autocomplete="off"></div>',
    `<div class="actions"><button type="submit" class="send">${escapeHtml(L.submit)}</button></div>`,
    `<p class="saved">${escapeHtml(L.saved)}</p>`,
    `<p class="err" id="err" hidden>${escapeHtml(L.error)}</p>`,
    '</form>',
    `<section id="thanks" hidden><h1>${escapeHtml(L.thanksTitle)}</h1><p>${escapeHtml(L.thanksBody)}</p></section>`,
    pageFooter(settings, `Your answers go only to ${fromName || 'me'} and are never shared.`),
    '</main>',
    `<script type="application/json" id="brief-data">${scriptJson(data)}</script>`,
    `<script>${PAGE_SCRIPT}</script>`,
    '</body>',
    '</html>',
  ];

  const head = pageHead({
    title,
    settings,
    width: 720,
    paddings: [40, 20, 72],
    css: `${PAGE_CSS}\n${ctaRule('button.send', themeOf(settings), 28)}`,
    selectors: { cta: 'button.send' },
  });
  return [head, ...body].filter(Boolean).join('\n');
}

// ---- The address and the upload ----

type UrlSettings = Pick<Settings, 'brandyUrl'>;

// The outside form with business= and lead= added, or the page beside the lead's Snapshot.
export function briefUrl(lead: Pick<Lead, 'name' | 'snapshotSlug' | 'snapshotUrl'>, settings: UrlSettings): string {
  const form = trimmedText(settings.brandyUrl);
  if (form) {
    const query = new URLSearchParams({ business: lead.name });
    if (lead.snapshotSlug) query.set('lead', lead.snapshotSlug);
    return `${form}${form.includes('?') ? '&' : '?'}${query.toString()}`;
  }
  const page = trimmedText(lead.snapshotUrl);
  return page ? `${page.replace(/\/+$/, '')}/brief/` : '';
}

// The file publishSnapshot uploads too: the page in the slug's "brief" folder.
export function briefFile(lead: Lead, settings: BriefSettings): { path: string; base64: string } {
  return pageFile(`${lead.snapshotSlug}/brief/index.html`, briefHtml(lead, settings));
}

// Answers the brief's address, or '' when there is nothing to publish it to yet.
export async function publishBrief(lead: Lead, settings?: Settings): Promise<string> {
  const s = settings ?? (await loadSettings());
  if (trimmedText(s.brandyUrl)) return briefUrl(lead, s);
  if (!hostingReady(s) || !lead.snapshotSlug || !lead.audit) return '';
  try {
    await installTracker(s);
  } catch (e) {
    // Views and answers wait for the next publish; the page itself can still go up.
    console.warn('Installing the view tracker failed:', e);
  }
  await invoke('sftp_publish', { config: sftpConfig(s), files: [briefFile(lead, s)] });
  return briefUrl(lead, s);
}
