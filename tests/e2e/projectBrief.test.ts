// A project's shoot-brief page in a real browser: built here, laid out as on the clients site (the
// project's brief folder beside the studio inbox), served by php -S and opened in WebKitGTK's
// MiniBrowser under WebKitWebDriver. What the inbox logs is read from disk.

import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../../front/core/settings/settings';
import { STUDIO_FOLDER, STUDIO_LOG } from '../../front/pages/clientSite';
import inboxScript from '../../front/pages/php/c.php?raw';
import loggerScript from '../../front/pages/php/logger.php?raw';
import { ANSWER_MAX_CHARS, BRIEF_QUESTIONS } from '../../front/work/brief/projectBrief';
import { FAILED_TEXT, SEND_TEXT, SENDING_TEXT, THANKS_TEXT, briefPageHtml } from '../../front/work/brief/projectBriefPage';
import { PublishedSite } from './publishedSite';
import { type Session, until } from './webdriver';

const ENTER = '\uE007';
const SETTINGS = { ...DEFAULTS, businessName: 'Harbor Light', fromName: 'Arlo Reyes' } as Settings;
// One project per case, so each reads only its own log lines and keeps its own draft.
const SENT = { title: 'Harbor Lights Gala', slug: 'galagalagalagalagala' };
const OFFLINE = { title: 'Pier 7 Launch', slug: 'pierpierpierpierpier' };

let site: PublishedSite;
let page: Session;

beforeAll(async () => {
  site = new PublishedSite('vistrel-brief-');
  site.put(`${STUDIO_FOLDER}/logger.php`, loggerScript);
  site.put(`${STUDIO_FOLDER}/c.php`, inboxScript);
  for (const p of [SENT, OFFLINE]) site.put(`${p.slug}/brief/index.html`, briefPageHtml(SETTINGS, p, 'Dana Whitfield', false));
  page = await site.open();
});

afterAll(async () => {
  await site?.close();
});

interface LogLine {
  s: string;
  k: string;
  d: Record<string, unknown>;
}

const logged = (slug: string) => site.logLines<LogLine>(STUDIO_LOG, slug);

const url = (slug: string) => `${site.url}/${slug}/brief/`;
const click = async (selector: string) => page.click(await page.findElement(selector));
const type = async (selector: string, text: string) => page.sendKeys(await page.findElement(selector), text);
const shown = (id: string) =>
  page.execute<boolean>('const el = document.getElementById(arguments[0]); return !!el && el.getClientRects().length > 0', id);
const textOf = (selector: string) =>
  page.execute<string>('const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : ""', selector);
// Every text box's value by question, and the ticked boxes of the check-box question.
const form = () =>
  page.execute<Record<string, string | string[]>>(
    `const out = {};
     for (const el of document.querySelectorAll('#brief [id^="q-"]')) out[el.name] = el.value;
     out.uses = [...document.querySelectorAll('#brief input[type=checkbox][name=uses]')].filter((b) => b.checked).map((b) => b.value);
     return out;`,
  );
// The send button's text and state at each change, from before the click on.
const watchButton = () =>
  page.execute(
    `const go = document.getElementById('go');
     const seen = (window.__go = []);
     new MutationObserver(() => seen.push([go.textContent, go.disabled])).observe(go, {
       subtree: true, childList: true, characterData: true, attributes: true,
     });`,
  );
const buttonStates = () => page.execute<[string, boolean][]>('return window.__go');

const TEXT_IDS = BRIEF_QUESTIONS.filter((q) => !q.options).map((q) => q.id);
const EMPTY: Record<string, string | string[]> = { ...Object.fromEntries(TEXT_IDS.map((id) => [id, ''])), uses: [] };

describe('the shoot brief page', () => {
  it('keeps a draft across a reload, shows "Sending…" while it posts once, and thanks the client', async () => {
    await page.navigate(url(SENT.slug));
    expect(await page.title()).toBe(`Shoot brief: ${SENT.title} · Harbor Light`);
    expect(await form()).toEqual(EMPTY);

    // Typed and ticked as a client does; the picture line is past the cap, in characters outside
    // the BMP, so a cut by UTF-16 units would split one.
    await type('#q-contact', 'Dana, 207-555-0143');
    await type('#q-schedule', `6:00 doors${ENTER}7:30 speeches`);
    await click('input[name="uses"][value="Website"]');
    await click('input[name="uses"][value="Print"]');
    await page.execute(
      `const el = document.getElementById('q-extra');
       el.value = arguments[0];
       el.dispatchEvent(new Event('input', { bubbles: true }));`,
      `  ${'📷'.repeat(ANSWER_MAX_CHARS + 1)}`,
    );
    const draft = await form();

    // Back on the page later: every answer is where it was.
    await page.refresh();
    await until('the draft restored', async () => (await form()).contact !== '');
    expect(await form()).toEqual(draft);

    await watchButton();
    // A double click sends once.
    await page.execute('const go = document.getElementById("go"); go.click(); go.click();');
    await until('the thanks', async () => (await shown('done')) && !(await shown('brief')));
    expect(await textOf('#done h3')).toBe(THANKS_TEXT);
    const states = await buttonStates();
    expect(states[0]).toEqual([SENDING_TEXT, true]);
    expect(states.some(([text, disabled]) => text === SEND_TEXT || !disabled)).toBe(false);

    const lines = logged(SENT.slug);
    expect(lines.map((l) => l.k)).toEqual(['brief']);
    const { extra, ...rest } = lines[0]!.d;
    const { extra: _, ...empty } = EMPTY;
    expect(rest).toEqual({ ...empty, contact: 'Dana, 207-555-0143', schedule: '6:00 doors\n7:30 speeches', uses: ['Website', 'Print'] });
    // Compared as a count, so a failure does not print three thousand cameras.
    expect([...String(extra).matchAll(/📷/gu)].length).toBe(ANSWER_MAX_CHARS);
    expect(String(extra).replace(/📷/gu, '')).toBe('');

    // Sent, the draft is gone: the page opens empty again.
    await page.refresh();
    await until('the form', async () => shown('brief'));
    expect(await form()).toEqual(EMPTY);
  });

  it('says so when the inbox is gone, and keeps the answers to send again', async () => {
    rmSync(join(site.dir, STUDIO_FOLDER, 'c.php'));
    await page.navigate(url(OFFLINE.slug));
    await type('#q-contact', 'Sam at the loading dock');
    await watchButton();
    await click('#go');
    await until('the failure', async () => (await textOf('#err')) !== '');
    expect(await textOf('#err')).toBe(FAILED_TEXT);
    // Ready to try again, the form still there.
    expect(await textOf('#go')).toBe(SEND_TEXT);
    expect(await page.execute('return document.getElementById("go").disabled')).toBe(false);
    expect((await buttonStates())[0]).toEqual([SENDING_TEXT, true]);
    expect(await shown('brief')).toBe(true);
    expect(await shown('done')).toBe(false);
    expect(logged(OFFLINE.slug)).toEqual([]);

    await page.refresh();
    await until('the draft restored', async () => (await form()).contact !== '');
    expect((await form()).contact).toBe('Sam at the loading dock');
  });
});
