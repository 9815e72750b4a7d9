// The website inquiry form in a real browser: the page and embed.js are built here and laid out as
// on the clients site (inquire/ and _studio/ with c.php), served by php -S; a second php -S on
// another origin plays the photographer's own site that embeds the form. WebKitGTK's MiniBrowser
// under WebKitWebDriver fills them in; what c.php logs is read from disk.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sleep } from '../../front/core/lib/async';
import { DEFAULTS, type Settings } from '../../front/core/settings/settings';
import { inquiryEmbedScript, inquiryEmbedSnippet, inquiryPageHtml } from '../../front/pages/inquiryForm';
import inboxScript from '../../front/pages/php/c.php?raw';
import loggerScript from '../../front/pages/php/logger.php?raw';
import { type PhpServer, startPhp } from '../js/phpServer';
import { type Session, WebDriver } from './webdriver';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const CALL = 'https://photos.test/clients/book/call-ab12/';

let clients = '';
let own = '';
let site: PhpServer | undefined;
let other: PhpServer | undefined;
let driver: WebDriver | undefined;
let page: Session;

function put(folder: string, path: string, text: string): void {
  const file = join(folder, path);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, text);
}

beforeAll(async () => {
  clients = mkdtempSync(join(tmpdir(), 'vistrel-inquire-'));
  own = mkdtempSync(join(tmpdir(), 'vistrel-own-site-'));
  site = await startPhp(clients);
  other = await startPhp(own);
  const s = {
    ...DEFAULTS,
    fromName: 'Sam Rivera',
    studioBaseUrl: site.url,
    timezone: 'America/New_York',
    snapshotFontCss: `${other.url}/font.css`,
  } as Settings;
  put(clients, '_studio/logger.php', loggerScript);
  put(clients, '_studio/c.php', inboxScript);
  put(clients, 'inquire/index.html', inquiryPageHtml(s, CALL));
  put(clients, 'inquire/embed.js', inquiryEmbedScript(s, CALL));
  put(own, 'font.css', '');
  // The host page has a filled field of its own with the honeypot's id.
  const host = (snippet: string) =>
    `<!doctype html><meta charset="utf-8"><title>Contact</title>` +
    `<script>window.errors = []; addEventListener('error', (e) => errors.push(e.message));</script><h1>Contact</h1>` +
    `<form><input id="website" value="https://my-own-site.test/"></form>${snippet}`;
  put(own, 'contact.html', host(inquiryEmbedSnippet(s)));
  put(own, 'twice.html', host(`${inquiryEmbedSnippet(s)}\n<script src="${site.url}/inquire/embed.js"></script>`));
  driver = await WebDriver.start();
  page = await driver.newSession({
    alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
  });
});

afterAll(async () => {
  await page?.delete().catch(() => {});
  await driver?.stop();
  await site?.stop();
  await other?.stop();
  for (const folder of [clients, own]) if (folder) rmSync(folder, { recursive: true, force: true });
});

interface Line {
  at: string;
  s: string;
  k: string;
  d: Record<string, unknown>;
}

// The log's JSON lines; its first line is the guard that ends PHP, naming the log's generation.
function logged(): Line[] {
  const file = join(clients, '_studio/studio.log.php');
  if (!existsSync(file)) return [];
  const [head, ...lines] = readFileSync(file, 'utf8').split('\n');
  expect(head).toMatch(/^<\?php exit; \/\* [0-9a-f]{12} \*\/ \?>$/);
  return lines.filter(Boolean).map((l) => JSON.parse(l) as Line);
}

async function waitFor<T>(what: string, found: () => T | Promise<T>, timeoutMs = 10_000): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await found();
    if (value) return value as NonNullable<T>;
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The form's root: the document of the page, or the shadow root of the embedded copy.
const ROOT = `const root = arguments[0] ? document.getElementById('vl-inquiry').shadowRoot : document;`;

// Fills in the form as a visitor would (chips ticked, fields typed) and presses Send request.
async function fillAndSend(embedded: boolean, fields: Record<string, string>, kinds: string[]) {
  await page.execute(
    `${ROOT}
    const form = root.querySelector('.vl-form');
    for (const value of arguments[2]) form.querySelector('input[name="kind"][value="' + value + '"]').click();
    for (const [name, value] of Object.entries(arguments[1])) {
      const field = form.querySelector('[name="' + name + '"]');
      field.value = value;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }
    form.querySelector('.vl-send').click();`,
    embedded,
    fields,
    kinds,
  );
}

const errorLine = (embedded: boolean) =>
  page.execute<string>(`${ROOT} const e = root.querySelector('.vl-err'); return e && !e.hidden ? e.textContent : '';`, embedded);
const thanks = (embedded: boolean) =>
  page.execute<string>(`${ROOT} const c = root.querySelector('.vl-thanks'); return c ? c.innerText : '';`, embedded);
const callLink = (embedded: boolean) =>
  page.execute<[string, string]>(`${ROOT} const a = root.querySelector('.vl-thanks a'); return [a.href, a.target];`, embedded);

const NIGHT = { date: '2027-06-05', start: '22:00', end: '02:00', name: 'Robin Vale', email: 'robin@example.com' };

describe('the form page', () => {
  it('holds a send within 3 s, then posts one request whose 22:00 to 02:00 ends the next day', async () => {
    await page.navigate(`${site!.url}/inquire/`);
    expect(await page.title()).toBe('Book a shoot · Sam Rivera');
    await fillAndSend(false, { ...NIGHT, title: '<b>Neon</b> night' }, ['nightlife', 'other']);
    expect(await errorLine(false)).toBe('One more second, then send it again.');
    await sleep(3_000);
    expect(logged()).toEqual([]);

    // The first post is lost on the way; the visitor sends again, with the same request id.
    await page.execute(`const send = window.fetch; window.bodies = [];
      window.fetch = (url, init) => { bodies.push(JSON.parse(init.body));
        return bodies.length === 1 ? Promise.reject(new TypeError('offline')) : send(url, init); };`);
    await page.execute(`document.querySelector('.vl-send').click()`);
    expect(await waitFor('the failure line', () => errorLine(false))).toBe(
      "That didn't go through. Check your connection and try again, or email me directly.",
    );
    expect(await page.execute('const b = document.querySelector(".vl-send"); return [b.disabled, b.textContent]')).toEqual([
      false,
      'Send request',
    ]);
    // Typing hides the message.
    await page.execute(`const f = document.querySelector('[name="where"]'); f.value = 'Pier 7';
      f.dispatchEvent(new Event('input', { bubbles: true }));`);
    expect(await errorLine(false)).toBe('');
    await page.execute(`document.querySelector('.vl-send').click()`);
    const text = await waitFor('the thank-you card', () => thanks(false));
    expect(text).toContain('Got it, thank you.');
    expect(text).toContain("You'll hear from me soon, usually the same day. I just sent a copy to robin@example.com.");
    expect(text).toContain('Rather talk it through? Pick a time for a quick call.');
    expect(await callLink(false)).toEqual([CALL, '_top']);

    const lines = logged();
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatchObject({ s: 'inquiry', k: 'inquire' });
    expect(lines[0]!.d).toMatchObject({
      kinds: ['nightlife', 'other'],
      title: '<b>Neon</b> night',
      start: '2027-06-06T02:00:00.000Z',
      end: '2027-06-06T06:00:00.000Z',
      allDay: false,
      where: 'Pier 7',
      uses: [],
      budget: '',
      name: 'Robin Vale',
      email: 'robin@example.com',
    });
    expect(lines[0]!.d.id).toMatch(/^[0-9a-z]{10}$/);
    const sent = await page.execute<{ s: string; d: { id: string } }[]>('return window.bodies');
    expect(sent.map((b) => [b.s, b.d.id])).toEqual([
      ['inquiry', lines[0]!.d.id],
      ['inquiry', lines[0]!.d.id],
    ]);
  });

  it('shows the first failing check, in order, and posts nothing', async () => {
    const before = logged().length;
    await page.navigate(`${site!.url}/inquire/`);
    const steps: [string, string][] = [
      ['', "Pick what you'd like photographed."],
      [`tick('kind', 'events')`, "Pick a date, or tick that it isn't set yet."],
      [`tick('unset')`, 'Add your name and email so I can get back to you.'],
      [`tick('unset'); set('date', '2027-06-05'); set('start', '20:00'); set('end', '22:00'); tick('multi'); set('last', '2027-06-04')`, 'The end has to come after the start.'],
      [`set('last', '2027-06-06'); set('name', 'Robin'); set('email', 'robin @example.com')`, 'Add your name and email so I can get back to you.'],
      [`set('email', 'robin@example')`, 'Add your name and email so I can get back to you.'],
    ];
    for (const [step, message] of steps) {
      await page.execute(`const form = document.querySelector('.vl-form');
        const tick = (name, value) => form.querySelector('input[name="' + name + '"]' + (value ? '[value="' + value + '"]' : '')).click();
        const set = (name, value) => { form.querySelector('[name="' + name + '"]').value = value; };
        ${step}; form.querySelector('.vl-send').click();`);
      expect(await errorLine(false)).toBe(message);
    }
    // The last day shows only for several days.
    expect(await page.execute(`return getComputedStyle(document.querySelector('[data-last]')).display`)).not.toBe('none');
    await sleep(500);
    expect(logged()).toHaveLength(before);
  });

  it('in a frame, tells the parent its height', async () => {
    put(own, 'framed.html', `<!doctype html><script>window.heights = [];
      addEventListener('message', (e) => { if (e.data && typeof e.data.vlHeight === 'number') heights.push(e.data.vlHeight); });
      </script><iframe src="${site!.url}/inquire/" style="width:600px;height:400px"></iframe>`);
    await page.navigate(`${other!.url}/framed.html`);
    const heights = await waitFor('a height', async () => {
      const seen = await page.execute<number[]>('return window.heights');
      return seen.length ? seen : null;
    });
    // The whole form is far taller than the frame.
    expect(Math.max(...heights)).toBeGreaterThan(800);
  });
});

describe('the embedded form', () => {
  it("posts cross-origin once and thanks the visitor, whatever the host page's own fields hold", async () => {
    await page.navigate(`${other!.url}/contact.html`);
    await waitFor('the embedded form', () =>
      page.execute<boolean>(`const h = document.getElementById('vl-inquiry'); return !!(h.shadowRoot && h.shadowRoot.querySelector('.vl-form'));`),
    );
    // The host page keeps its own heading; the embedded copy hides its own intro.
    expect(await page.execute('return document.body.innerText')).toContain('Contact');
    expect(await page.execute(`return getComputedStyle(document.getElementById('vl-inquiry').shadowRoot.querySelector('.intro')).display`)).toBe(
      'none',
    );
    await sleep(3_000);
    await fillAndSend(true, { date: '2027-07-10', name: 'Kai', email: 'kai@example.org' }, ['events']);
    const text = await waitFor('the thank-you card', () => thanks(true));
    expect(text).toContain('Got it, thank you.');

    const lines = logged().filter((l) => l.d.name === 'Kai');
    expect(lines).toHaveLength(1);
    expect(lines[0]!.d).toMatchObject({
      kinds: ['events'],
      start: '2027-07-10T16:00:00.000Z',
      end: null,
      allDay: true,
      page: `${other!.url}/contact.html`,
    });
  });

  it('draws one form when embed.js runs twice, and links the font once', async () => {
    await page.navigate(`${other!.url}/twice.html`);
    await waitFor('the embedded form', () =>
      page.execute<boolean>(`const h = document.getElementById('vl-inquiry'); return !!(h.shadowRoot && h.shadowRoot.querySelector('.vl-form'));`),
    );
    // Both scripts have run once the page has loaded.
    await waitFor('the page loaded', () => page.execute<boolean>(`return document.readyState === 'complete'`));
    expect(
      await page.execute(`return [
        document.getElementById('vl-inquiry').shadowRoot.querySelectorAll('form').length,
        document.querySelectorAll('link[data-vl-font]').length,
        document.querySelectorAll('.vl-form').length,
        window.errors,
      ]`),
    ).toEqual([1, 1, 0, []]);
  });
});
