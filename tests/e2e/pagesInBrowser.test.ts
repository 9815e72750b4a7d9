// The published Snapshot and brief pages in a real browser: the pages are built here, laid out as
// on the hosting (the slug's folder, its brief folder, and the tracker folder with the PHP
// scripts), served by php -S and opened in WebKitGTK's MiniBrowser under WebKitWebDriver. What
// the scripts log is read from disk.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sleep } from '../../front/core/lib/async';
import { DEFAULTS, type Settings } from '../../front/core/settings/settings';
import type { Audit, Lead, LeadEvent } from '../../front/leads/shared/types';
import { briefHtml } from '../../front/pages/brief';
import answersScript from '../../front/pages/php/a.php?raw';
import htaccess from '../../front/pages/php/htaccess.txt?raw';
import loggerScript from '../../front/pages/php/logger.php?raw';
import viewsScript from '../../front/pages/php/t.php?raw';
import { snapshotHtml } from '../../front/pages/snapshot';
import { TRACKER_FOLDER } from '../../front/pages/hosting';
import { PublishedSite } from './publishedSite';
import type { Session } from './webdriver';

const SETTINGS = { ...DEFAULTS, fromName: 'Sam Rivera', snapshotBaseUrl: 'https://photos.test/s/' } as Settings;

// Slugs are 20 characters of uid's alphabet, one per case, so each case reads only its own lines.
const SLUGS = {
  kept: 'keptkeptkeptkeptkept',
  me: 'memememememememememe',
  away: 'awayawayawayawayaway',
  hidden: 'hiddenhiddenhiddenhi',
  event: 'eventeventeventevent',
  prelaunch: 'newbiznewbiznewbizne',
};

const AUDIT: Audit = {
  stage: 'pre-launch',
  findings: [
    { check: 'hero', severity: 'high', observation: 'A dark hallway first.', evidence: '', confidence: 1, pitchable: true },
  ],
  quickWin: 'Swap the first photo.',
  summary: 'Good food, quiet photos.',
  shootIdea: 'The oven at dusk.',
  shotIdeas: ['The counter at opening'],
  ownerName: null,
  auditedAt: '2026-12-01T10:00:00.000Z',
};

const EVENT: LeadEvent = {
  start: '2027-05-02',
  end: null,
  type: 'festival',
  venue: 'Pier 7',
  organizer: '',
  url: '',
  source: '',
  pastPhotosUrl: null,
  recurring: false,
};

function lead(slug: string, fields: Partial<Lead> = {}): Lead {
  return {
    id: `lead-${slug}`,
    name: 'Salt & Ember',
    stage: 'open',
    audit: AUDIT,
    event: null,
    pitchGallery: null,
    snapshotSlug: slug,
    snapshotUrl: `https://photos.test/s/${slug}/`,
    ...fields,
  } as Lead;
}

// ---- the site, the server and the browser ----

let site: PublishedSite;
let page: Session;

beforeAll(async () => {
  site = new PublishedSite('vistrel-pages-');
  // The tracker folder as the installer lays it out, with empty index pages so nothing is listed.
  site.put(`${TRACKER_FOLDER}/t.php`, viewsScript);
  site.put(`${TRACKER_FOLDER}/logger.php`, loggerScript);
  site.put(`${TRACKER_FOLDER}/a.php`, answersScript);
  site.put(`${TRACKER_FOLDER}/.htaccess`, htaccess);
  site.put(`${TRACKER_FOLDER}/index.html`, '');
  site.put('index.html', '');
  for (const slug of [SLUGS.kept, SLUGS.me, SLUGS.away, SLUGS.hidden]) {
    site.put(`${slug}/index.html`, snapshotHtml(lead(slug), SETTINGS, true, null));
  }
  site.put(`${SLUGS.event}/brief/index.html`, briefHtml(lead(SLUGS.event, { name: 'Harbor Lights Fest', event: EVENT }), SETTINGS));
  site.put(`${SLUGS.prelaunch}/brief/index.html`, briefHtml(lead(SLUGS.prelaunch, { stage: 'pre-launch' }), SETTINGS));
  page = await site.open();
});

afterAll(async () => {
  await site?.close();
});

// ---- reading the logs ----

interface ViewLine {
  at: string;
  s: string;
  e: 'open' | 'ping';
  t: number;
  ua: string;
}
interface AnswerLine {
  at: string;
  s: string;
  a: Record<string, unknown>;
}

const views = (slug: string) => site.logLines<ViewLine>(`${TRACKER_FOLDER}/views.log.php`, slug);
const answers = (slug: string) => site.logLines<AnswerLine>(`${TRACKER_FOLDER}/answers.log.php`, slug);

// Polls until `found` answers something truthy; fails with what it last saw.
// Answers the first truthy value `found` gives.
async function waitFor<T>(what: string, found: () => T | Promise<T>, timeoutMs = 8_000): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await found();
    if (value) return value as NonNullable<T>;
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}`);
    await sleep(100);
  }
}

// ---- the Snapshot page's beacon ----

const snapshotAt = (slug: string, query = '') => `${site.url}/${slug}/${query}`;
// A page without the beacon, to leave a Snapshot for.
const leave = () => page.navigate(`${site.url}/index.html`);
const kinds = (slug: string) => views(slug).map((v) => v.e);
const visibility = async (state: DocumentVisibilityState) =>
  (await page.execute<string>('return document.visibilityState')) === state;

describe('the Snapshot page', () => {
  it('counts one open for a page kept open past 2.5 s, and reports the reading time when left', async () => {
    const opened = Date.now();
    await page.navigate(snapshotAt(SLUGS.kept));
    await waitFor('the open line', () => views(SLUGS.kept).length > 0);
    expect(Date.now() - opened).toBeGreaterThanOrEqual(2_400);
    await sleep(1_000);
    expect(kinds(SLUGS.kept)).toEqual(['open']);
    const open = views(SLUGS.kept)[0]!;
    expect(open.t).toBe(0);
    expect(open.ua).toMatch(/AppleWebKit/);

    // Leaving the page hides it: the seconds since it was shown go out as a ping.
    await leave();
    const ping = await waitFor('the ping line', () => views(SLUGS.kept).find((v) => v.e === 'ping'));
    const shownFor = Math.round((Date.now() - opened) / 1000);
    expect(ping.t).toBeGreaterThanOrEqual(3);
    expect(ping.t).toBeLessThanOrEqual(shownFor);
    expect(kinds(SLUGS.kept)).toEqual(['open', 'ping']);
  });

  it("logs nothing for the photographer's own look (me=1) or for a page left within 1 s", async () => {
    await page.navigate(snapshotAt(SLUGS.me, '?me=1'));
    await sleep(3_000);
    await page.navigate(snapshotAt(SLUGS.away));
    // Left well inside the 2.5 s, however slow the navigations on either side are.
    await sleep(500);
    await leave();
    // Past the moment the left page would have counted itself.
    await sleep(2_500);
    expect(views(SLUGS.me)).toEqual([]);
    expect(views(SLUGS.away)).toEqual([]);
  });

  it('counts a page loaded hidden only once it has been shown for 2.5 s, and pings at the next hide', async () => {
    // Loaded while the window is minimized, as in a background tab: it never becomes hidden.
    const rect = await page.windowRect();
    await page.minimizeWindow();
    await page.navigate(snapshotAt(SLUGS.hidden));
    expect(await visibility('hidden')).toBe(true);
    await sleep(3_000);
    expect(views(SLUGS.hidden)).toEqual([]);

    const shown = Date.now();
    await page.setWindowRect({ width: rect.width, height: rect.height });
    await waitFor('the page shown', () => visibility('visible'));
    await waitFor('the open line', () => views(SLUGS.hidden).length > 0);
    expect(Date.now() - shown).toBeGreaterThanOrEqual(2_400);
    expect(kinds(SLUGS.hidden)).toEqual(['open']);

    // The reading clock restarted when the page was shown, not when it loaded.
    await page.minimizeWindow();
    const ping = await waitFor('the ping line', () => views(SLUGS.hidden).find((v) => v.e === 'ping'));
    expect(ping.t).toBeGreaterThanOrEqual(2);
    expect(ping.t).toBeLessThanOrEqual(Math.round((Date.now() - shown) / 1000));
    await page.setWindowRect({ width: rect.width, height: rect.height });
    await waitFor('the page shown', () => visibility('visible'));
    expect(kinds(SLUGS.hidden)).toEqual(['open', 'ping']);
  });
});

// ---- the brief page ----

const briefAt = (slug: string) => `${site.url}/${slug}/brief/`;
// The page's text as rendered: hidden blocks show no text.
const shownText = () => page.execute<string>('return document.body.innerText');
const isShown = (selector: string) =>
  page.execute<boolean>('const el = document.querySelector(arguments[0]); return !!el && el.getClientRects().length > 0', selector);
const click = async (selector: string) => page.click(await page.findElement(selector));
const type = async (selector: string, text: string) => page.sendKeys(await page.findElement(selector), text);
const shownSets = () =>
  page.execute<string[]>(
    "return [...document.querySelectorAll('.set')].filter((el) => el.getClientRects().length > 0).map((el) => el.dataset.set)",
  );

describe('the brief page', () => {
  it('for an event shows the event labels; a filled honeypot is refused and the error line shows', async () => {
    await page.navigate(briefAt(SLUGS.event));
    const text = await shownText();
    for (const label of [
      'Photo coverage for Harbor Lights Fest',
      'Has Harbor Lights Fest run before?',
      'This is the first one',
      "Which moments can't be missed?",
      'How soon after the event do you need photos?',
    ]) {
      expect(text).toContain(label);
    }
    // Section headings are upper-cased by the style sheet, so they are read from the document.
    expect(await page.execute('return [...document.querySelectorAll("h2")].map((h) => h.textContent)')).toEqual([
      'About the event',
      'What I noticed',
      'The day, in your words',
      'The practical part',
      'How to reach you',
    ]);
    expect(await page.execute('return document.querySelector("button.send").textContent')).toBe('Send my answers');
    expect(await isShown('#err')).toBe(false);

    await type('#name', 'Robin');
    await page.execute('document.getElementById("website").value = "http://spam.example/"');
    // The inbox's answers to the page's posts, as the page saw them.
    await page.execute(`const send = window.fetch; window.answered = [];
      window.fetch = (url, init) => send(url, init).then((r) => { answered.push([r.url, r.status]); return r; });`);
    await click('button.send');
    await waitFor('the error line', () => isShown('#err'));
    expect(await page.execute('return window.answered')).toEqual([[`${site.url}/${TRACKER_FOLDER}/a.php`, 400]]);
    expect(await page.execute('const b = document.querySelector("button.send"); return [b.disabled, b.textContent]')).toEqual([
      false,
      'Send my answers',
    ]);
    expect(await isShown('#thanks')).toBe(false);
    expect(answers(SLUGS.event)).toEqual([]);
  });

  it('for a pre-launch business switches sets on the age answer, posts only the shown set and thanks a returning visitor', async () => {
    await page.navigate(briefAt(SLUGS.prelaunch));
    expect(await shownSets()).toEqual(['new']);
    expect(await shownText()).toContain('When do you open, and when would you need photos in hand?');
    await type('#q-new-0', 'Opening in March');

    await click('input[name="age"][value="2 to 5 years"]');
    expect(await shownSets()).toEqual(['existing']);
    const text = await shownText();
    expect(text).toContain('When someone finds Salt & Ember online for the first time, what should they see before anything else?');
    expect(text).not.toContain('When do you open');

    await type('#q-existing-0', 'The oven at dusk');
    await click('input[name="help"][value="Food, drink or product"]');
    await type('#name', '  Robin Vale ');
    await type('#email', 'robin@example.com');
    await click('button.send');

    await waitFor('the thanks block', () => isShown('#thanks'));
    expect(await isShown('#brief')).toBe(false);
    const lines = answers(SLUGS.prelaunch);
    expect(lines).toHaveLength(1);
    const a = lines[0]!.a as { kind: string; answers: { q: string; a: string }[] } & Record<string, unknown>;
    expect(a).toMatchObject({
      kind: 'existing',
      age: '2 to 5 years',
      name: 'Robin Vale',
      email: 'robin@example.com',
      help: ['Food, drink or product'],
    });
    expect(a.answers.map((x) => x.q)).toHaveLength(6);
    expect(a.answers[0]).toEqual({
      q: 'When someone finds Salt & Ember online for the first time, what should they see before anything else?',
      a: 'The oven at dusk',
    });
    expect(JSON.stringify(a)).not.toContain('Opening in March');

    // Back on the page later: the thanks block at once, no form.
    await leave();
    await page.navigate(briefAt(SLUGS.prelaunch));
    expect(await isShown('#thanks')).toBe(true);
    expect(await isShown('#brief')).toBe(false);
    expect(await shownText()).toContain('Got it. Thank you.');
  });
});
