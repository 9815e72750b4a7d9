// The shoot brief's page on the clients site, in the project's "brief" folder: the questions, a
// draft the browser keeps while the client types, and the post to the studio inbox.

import { escapeHtml } from '../../core/lib/html';
import type { Settings } from '../../core/settings/settings';
import { trimmedText } from '../../core/lib/values';
import { choices } from '../../pages/brief';
import { clientPageShell, inboxPhpPath, postScript } from '../../pages/clientSite';
import { scriptJson } from '../../pages/pageParts';
import type { Project } from '../clients';
import { ANSWER_MAX_CHARS, BRIEF_QUESTIONS, type BriefQuestion } from './projectBrief';

const INTRO_TEXT =
  "A few questions so I can plan the day around what matters to you. Short answers are fine, and skip anything that doesn't apply.";
export const SENT_BEFORE_TEXT = " You've already sent this once. Sending it again replaces your earlier answers.";
export const SEND_TEXT = 'Send';
export const SENDING_TEXT = 'Sending…';
export const THANKS_TEXT = 'Got it, thank you.';
const THANKS_MORE_TEXT = "I'll read it before the shoot and get back to you if anything needs settling.";
export const FAILED_TEXT = "That didn't go through. Check your connection and try again.";
const BACK_TEXT = 'Back to your project page';
const DEFAULT_ROWS = 2;

const PAGE_CSS = [
  '[hidden]{display:none!important}',
  'fieldset.f{border:0;padding:0;margin:0}',
  'fieldset.f legend{display:block;font-weight:600;margin:14px 0 6px;padding:0}',
  '.hint{color:var(--muted);font-size:14px;margin:0 0 6px}',
  'textarea{min-height:0}',
  '.actions{margin-top:28px}',
].join('\n');

function textQuestion(q: BriefQuestion): string {
  const id = `q-${q.id}`;
  const rows = q.rows ?? DEFAULT_ROWS;
  const box =
    rows === 1
      ? `<input type="text" id="${id}" name="${q.id}">`
      : `<textarea id="${id}" name="${q.id}" rows="${rows}"></textarea>`;
  return [
    `<div class="f"><label for="${id}">${escapeHtml(q.question)}</label>`,
    q.hint ? `<p class="hint">${escapeHtml(q.hint)}</p>` : '',
    `${box}</div>`,
  ].join('');
}

// The page's own logic, after the poster. Plain old JavaScript: the page may open in any browser.
const PAGE_SCRIPT = `(function () {
  var $ = function (id) { return document.getElementById(id); };
  var form = $("brief"), go = $("go"), err = $("err"), done = $("done");
  var key = "brief" + D.slug;
  function get() { try { return localStorage.getItem(key); } catch (e) { return null; } }
  function put(v) { try { localStorage.setItem(key, v); } catch (e) {} }
  function drop() { try { localStorage.removeItem(key); } catch (e) {} }
  function boxes(id) { return [].slice.call(form.querySelectorAll("input[type=checkbox][name=" + id + "]")); }
  function checked(id) { return boxes(id).filter(function (b) { return b.checked; }).map(function (b) { return b.value; }); }
  function draft() {
    var out = {};
    D.ids.forEach(function (q) { out[q.id] = q.options ? checked(q.id) : $("q-" + q.id).value; });
    return out;
  }
  function restore() {
    var saved;
    try { saved = JSON.parse(get() || "null"); } catch (e) { saved = null; }
    if (!saved || typeof saved !== "object") return;
    D.ids.forEach(function (q) {
      var v = saved[q.id];
      if (q.options) {
        if (Object.prototype.toString.call(v) === "[object Array]") boxes(q.id).forEach(function (b) { b.checked = v.indexOf(b.value) >= 0; });
      } else if (typeof v === "string") $("q-" + q.id).value = v;
    });
  }
  function answers() {
    var out = draft();
    D.ids.forEach(function (q) {
      if (!q.options) out[q.id] = Array.from(String(out[q.id]).trim()).slice(0, D.max).join("");
    });
    return out;
  }
  restore();
  function save() { put(JSON.stringify(draft())); }
  form.addEventListener("input", save);
  form.addEventListener("change", save);
  function failed() {
    go.disabled = false;
    go.textContent = D.send;
    err.textContent = D.failed;
  }
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (go.disabled) return;
    go.disabled = true;
    go.textContent = D.sending;
    err.textContent = "";
    var sent;
    try { sent = vl(D.inbox, D.slug, "brief", answers()); } catch (e) { failed(); return; }
    sent.then(function () {
      drop();
      form.hidden = true;
      done.hidden = false;
      if (done.scrollIntoView) done.scrollIntoView();
    }, failed);
  });
})();`;

// The page for a project in the brief stages; every text from the project, the client and the
// settings is escaped, the script's data written with scriptJson.
export function briefPageHtml(
  settings: Settings,
  project: Pick<Project, 'title' | 'slug'>,
  clientName: string,
  alreadySent: boolean,
): string {
  const first = trimmedText(clientName).split(/\s+/)[0] ?? '';
  const greeting = `${first ? `Hi ${first}. ` : ''}${INTRO_TEXT}${alreadySent ? SENT_BEFORE_TEXT : ''}`;
  const back = `<p><a href="../">${escapeHtml(BACK_TEXT)}</a></p>`;
  const data = {
    inbox: inboxPhpPath(2),
    slug: project.slug,
    ids: BRIEF_QUESTIONS.map((q) => ({ id: q.id, options: !!q.options })),
    max: ANSWER_MAX_CHARS,
    send: SEND_TEXT,
    sending: SENDING_TEXT,
    failed: FAILED_TEXT,
  };
  const body = [
    '<h1>Shoot brief</h1>',
    `<p class="muted">${escapeHtml(project.title)}</p>`,
    `<p>${escapeHtml(greeting)}</p>`,
    '<form id="brief" novalidate>',
    ...BRIEF_QUESTIONS.map((q) => (q.options ? choices(q.id, q.question, q.options, 'checkbox') : textQuestion(q))),
    // People never see it; bots that fill every field do, and the inbox refuses their post.
    '<div class="hp" aria-hidden="true"><label for="website">Website</label><input type="text" id="website" name="website" tabindex="-1" autocomplete="off"></div>',
    `<div class="actions"><button class="btn" type="submit" id="go">${escapeHtml(SEND_TEXT)}</button></div>`,
    '<p class="err" id="err" role="alert"></p>',
    '</form>',
    `<section id="done" hidden><h3>${escapeHtml(THANKS_TEXT)}</h3><p>${escapeHtml(THANKS_MORE_TEXT)}</p></section>`,
    back,
  ].join('\n');
  return clientPageShell(settings, {
    title: `Shoot brief: ${project.title}`,
    body,
    extraHead: `<style>\n${PAGE_CSS}\n</style>`,
    script: [`var D = ${scriptJson(data)};`, postScript, PAGE_SCRIPT].join('\n'),
  });
}
