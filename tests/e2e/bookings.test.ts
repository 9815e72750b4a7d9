// Bookings in the real window. A call booked from a Snapshot: a public call type made on the
// Calendar page, whose booking page and open times go up over the sshd peer and run on php -S beside
// the lead's Snapshot; a client in MiniBrowser follows the Snapshot's button, picks a time and
// books; the app's studio poll confirms it, puts it on the desktop calendar (Evolution Data Server,
// its "Shoots" calendar on the Radicale peer), mails the invitation through the SMTP peer, and the
// Calendar page lists it. Google Calendar connects through the desktop's
// default browser, a script here that follows Google's consent redirect back to the app, with
// Google's services a loopback stub behind the test web proxy.

import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import type { UpcomingBooking } from '../../front/work/scheduling/bookings';
import { GOOGLE_CLIENT, type GoogleStub, startGoogleStub } from '../js/googleStub';
import { openPage } from '../js/page';
import { appScripts, root } from './bundle';
import { peerEnv } from './peers';
import {
  bakeryReview,
  clearPitchPeers,
  events,
  header,
  icsUtc,
  mimeParts,
  pitchPeers,
  sendingSecrets,
  sendingSettings,
  studioLog,
  waitForMail,
} from './pitchPeers';
import { type Session, WebDriver, appCapabilities, appFolders, screenDriver, until, watchToasts } from './webdriver';
import { type ProxiedWindow, hostPort, windowBehindProxy } from './webproxy';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const END = '\uE010';
const BACKSPACE = '\uE003';
const STUDIO_ZONE = 'America/New_York';
const CLIENT_ZONE = 'Europe/Berlin';
// The desktop calendar the bookings go to: CalDAV on Radicale, the only source of that name.
const CALENDAR = 'Shoots';
const LEAD_NAME = 'Harbor Bakery';
const CLIENT_NAME = 'Dana Whitfield';
const CLIENT_EMAIL = `dana-${process.pid}@client.test`;
const base = `e2e-bookings-${process.pid}-${Date.now()}`;

const found = pitchPeers();
const calendarPeers = peerEnv('VISTREL_RADICALE', 'VISTREL_EDS_DIR');
const proxyPeer = peerEnv('VISTREL_WEB_PROXY', 'VISTREL_WEB_PROXY_DIR');

let home = '';
let driver: WebDriver | undefined;
let session: Session | undefined;
let browserDriver: WebDriver | undefined;
let browser: Session | undefined;
let google: GoogleStub | undefined;
let googleApp: ProxiedWindow | undefined;

const KEYRING_ENTRIES = ['google_client_secret', 'google_refresh_token'];

function keyring(account: string): string {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'com.vistrel.desktop', 'account', account], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

afterAll(async () => {
  await browser?.delete().catch(() => {});
  await browserDriver?.stop();
  await session?.delete().catch(() => {});
  await driver?.stop();
  await googleApp?.close();
  await google?.close();
  if (home) rmSync(home, { recursive: true, force: true });
  if (found) clearPitchPeers(base, CLIENT_EMAIL);
  if (proxyPeer) {
    for (const account of KEYRING_ENTRIES) {
      try {
        execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', account]);
      } catch {
        // not there
      }
    }
  }
});


// The app's folder before its first start: the mail templates and their rules as the main computer
// seeds them, then not the computer that runs the background jobs, so the poll of the test is the
// only reader of the studio log from the window's first moment.
async function notRunningJobs(configDir: string): Promise<void> {
  mkdirSync(configDir, { recursive: true });
  const page = await openPage(configDir);
  try {
    await (await import('../../front/work/mail/templates')).seedTemplates();
    await page.settings.saveSettings({ syncEnabled: true, syncMain: false });
  } finally {
    page.close();
  }
}

it.skipIf(!found || !calendarPeers)(
  'a client books a call from the Snapshot; the poll confirms it onto the desktop calendar and mails the invite',
  async () => {
    const peers = found!;
    const radicale = calendarPeers!.VISTREL_RADICALE;
    home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-bookings-'));
    await notRunningJobs(join(home, 'config', 'com.vistrel.desktop'));
    driver = await WebDriver.start({ env: appFolders(home) });
    session = await driver.newSession(appCapabilities());
    await session.setTimeouts({ script: 120_000 });
    const { run, select } = await appScripts(
      session,
      'bk',
      `export { upsertFromPlace, updateLead, getLead } from '${root}/front/leads/store/store';
       export { publishSnapshot } from '${root}/front/pages/snapshot';
       export { pollStudioLog } from '${root}/front/pages/clientSite';
       export { listSessionTypes } from '${root}/front/work/scheduling/sessions';
       export { upcomingBookings } from '${root}/front/work/scheduling/bookings';
       export { clockText, spanLabel } from '${root}/front/core/lib/zones';
       export { zoneName } from '${root}/front/pages/inquiryForm';
       export { dateText } from '${root}/front/work/mail/templates';
       export { connectHooks } from '${root}/front/app/hooks';`,
    );

    // ---- a photographer hosting on the sshd peer, his desktop calendar, one audited lead ----
    const leadId = await run<string>(
      `const [settings, secrets, place, patch] = args;
       for (const [key, value] of Object.entries(secrets)) await bk.invoke('secret_set', { key, value });
       await bk.saveSettings(settings);
       const { lead } = await bk.upsertFromPlace(place, { industry: 'Bakery' });
       await bk.updateLead(lead.id, patch);
       return lead.id;`,
      {
        ...sendingSettings(peers, `${base}/photo-review`),
        timezone: STUDIO_ZONE,
        businessName: 'Harbor Light',
        calendarProvider: 'apple',
        appleCalendarName: CALENDAR,
        // One video way and no phone: the page asks nothing, the booking is on Zoom.
        callPhone: false,
        videoZoom: 'https://zoom.us/j/5551234567',
      },
      sendingSecrets('sk-ant-e2e-bookings'),
      {
        id: `e2e-bookings-${process.pid}`,
        displayName: { text: LEAD_NAME },
        formattedAddress: '40 Commercial Street, Portland, ME 04101',
        websiteUri: 'https://harborbakery.test/',
        source: 'osm',
      },
      { status: 'audited', ...bakeryReview(new Date().toISOString()) },
    );

    // ---- on the Calendar page: a public call type, and its open times read against the calendar ----
    // The window reads the settings written above afresh.
    await session.refresh();
    const toastSeen = await watchToasts(session);
    const page = screenDriver(session);
    await page.click('nav.side button', 'Calendar');
    // Each row of "Coming up": when, what and who, the project, where.
    const comingUp = () =>
      session!.execute<string[][] | null>(
        `const card = [...document.querySelectorAll('.cal-page .card')].find((c) => c.querySelector('h2')?.textContent === 'Coming up');
         return card && [...card.querySelectorAll('li .inv-head')]
           .map((row) => [...row.children].slice(0, 4).map((e) => e.textContent.trim()));`,
      );
    await page.waitFor(
      'the empty "Coming up"',
      async () => (await page.textOf('.cal-page .inv-empty'))[0] === 'Nothing booked in the next 90 days.',
    );
    expect(await comingUp()).toEqual([]);

    await page.click('.cal-page button', 'New session type');
    const form = 'form[aria-label="Session type"]';
    const retype = async (label: string, text: string) => {
      const el = await page.field(form, label);
      const length = await session!.execute<number>('return arguments[0].value.length', { [ELEMENT]: el });
      await session!.sendKeys(el, END + BACKSPACE.repeat(length) + text);
    };
    await retype('Name', 'Intro call');
    await retype('Length', '30');
    await retype('Gap around it', '0');
    await page.click(`${form} label.check input`, null);
    await page.click(`${form} button`, 'Save');
    expect(await toastSeen('Saved.')).toContain('Saved.');
    await page.waitFor('the type listed as public', async () => {
      const row = await page.textOf('.cal-page li[aria-label="Intro call"] .inv-head > span');
      return row.join(' | ').startsWith('Intro call | 30 min | public');
    });
    await page.click('.cal-page .page-head button', 'Refresh open times');
    expect(await toastSeen('Open times refreshed for 1 session type.')).toContain('Open times refreshed for 1 session type.');
    const types = await run<{ slug: string; durationMin: number; bufferMin: number; public: boolean; kind: string }[]>(
      'return bk.listSessionTypes();',
    );
    expect(types).toEqual([expect.objectContaining({ durationMin: 30, bufferMin: 0, public: true, kind: 'meeting' })]);
    const slug = types[0]!.slug;
    const bookDir = join(peers.webDir, base, 'clients', 'book', slug);
    const published = () => JSON.parse(readFileSync(join(bookDir, 'slots.json'), 'utf8')) as { generated: string; slots: string[] };
    expect(existsSync(join(bookDir, 'index.html'))).toBe(true);
    const offered = published().slots;
    expect(offered.length).toBeGreaterThan(0);

    // ---- the lead's Snapshot, whose button is the call's booking page for that lead ----
    const snapshotUrl = await run<string>('bk.connectHooks(); return bk.publishSnapshot(await bk.getLead(args[0]));', leadId);
    const snapshotSlug = new URL(snapshotUrl).pathname.split('/').filter(Boolean).at(-1)!;
    const bookingUrl = `http://${peers.web}/${base}/clients/book/${slug}/?l=${snapshotSlug}`;

    // ---- the client, in Berlin, follows the button, picks a time and books ----
    browserDriver = await WebDriver.start({ env: { ...process.env, TZ: CLIENT_ZONE } });
    browser = await browserDriver.newSession({
      alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
    });
    const b = browser;
    await b.navigate(snapshotUrl);
    const button = await b.findElement('.cta a');
    expect(await b.execute('return arguments[0].href', { [ELEMENT]: button })).toBe(bookingUrl);
    await b.click(button);
    await until('the booking page', async () => (await b.url()) === bookingUrl);
    await until('the open times', async () =>
      b.execute<boolean>('return document.querySelectorAll("#times button").length > 0'),
    );
    await b.click(await b.findElement('#times button'));
    await b.sendKeys(await b.findElement('#name'), CLIENT_NAME);
    await b.sendKeys(await b.findElement('#email'), CLIENT_EMAIL);
    await b.click(await b.findElement('#go'));
    await until('the request sent', async () =>
      b.execute<boolean>('return document.getElementById("pick").innerText.includes("Request sent")'),
    );
    const [line] = studioLog(peers.webDir, base).filter((l) => l.k === 'book');
    expect(line).toMatchObject({ s: slug, d: { name: CLIENT_NAME, email: CLIENT_EMAIL, l: snapshotSlug, tz: CLIENT_ZONE } });
    const start = String(line!.d.start);
    // The first time of the first day the page shows is the first one published.
    expect(start).toBe(offered[0]);
    const end = new Date(Date.parse(start) + 30 * 60_000).toISOString();

    // ---- the studio poll: confirmed, on the calendar, the client invited ----
    const notes = await run<string[]>('bk.connectHooks(); return bk.pollStudioLog();');
    expect(notes).toHaveLength(1);
    expect(notes[0]).toMatch(new RegExp(`^${CLIENT_NAME} booked Intro call for .+\\.$`));
    const upcoming = await run<UpcomingBooking[]>('return bk.upcomingBookings();');
    expect(upcoming).toEqual([
      expect.objectContaining({
        status: 'confirmed',
        name: CLIENT_NAME,
        email: CLIENT_EMAIL,
        start,
        end,
        title: 'Intro call',
        location: 'Zoom: https://zoom.us/j/5551234567',
        calendar: `apple:${CALENDAR}`,
        source: 'page',
        clientTz: CLIENT_ZONE,
        projectTitle: LEAD_NAME,
      }),
    ]);
    const booking = upcoming[0]!;
    expect(booking.calendarEventId).not.toBe('');
    // The Calendar page heard of it and lists it, in the studio's zone.
    const span = await run<string>('return bk.spanLabel(args[0], args[1], args[2]);', start, end, STUDIO_ZONE);
    await page.waitFor('the booking under "Coming up"', async () => ((await comingUp()) ?? []).length > 0);
    expect(await comingUp()).toEqual([[span, `Intro call · ${CLIENT_NAME}`, LEAD_NAME, 'Zoom: https://zoom.us/j/5551234567']]);

    // The lead who booked is at "call", its project an inquiry of the client's.
    const lead = await run<{ status: string }>('return bk.getLead(args[0]);', leadId);
    expect(lead.status).toBe('call');
    const projects = await select('SELECT p.status, c.email FROM projects p JOIN clients c ON c.id = p.client_id WHERE p.lead_id = $1', [
      leadId,
    ]);
    expect(projects).toEqual([{ status: 'inquiry', email: CLIENT_EMAIL }]);

    // The entry, as Radicale itself exports the calendar EDS wrote it to.
    const exported = await fetch(`http://${radicale}/vtest/shoots.ics/`).then((r) => r.text());
    const entry = events(exported).find((e) => e.UID === booking.calendarEventId);
    expect(entry).toMatchObject({
      SUMMARY: `Intro call: ${CLIENT_NAME}`,
      DTSTART: icsUtc(start),
      DTEND: icsUtc(end),
      LOCATION: 'Zoom: https://zoom.us/j/5551234567',
    });

    // The invitation at the SMTP peer, with the booking's calendar entry attached.
    const outbox = await select('SELECT status, error FROM outbox WHERE to_email = $1', [CLIENT_EMAIL]);
    expect(outbox).toEqual([{ status: 'sent', error: '' }]);
    const mail = await waitForMail(peers.mailPeers, CLIENT_EMAIL, 1);
    expect(header(mail, 'From')).toContain('arlo@harborlight.test');
    // The time in the zone the client picked it in, named.
    const berlin = await run<string>(
      'const [at, zone] = args; return `${bk.dateText(at, zone)} at ${bk.clockText(new Date(at), zone)} (${bk.zoneName(zone)})`;',
      start,
      CLIENT_ZONE,
    );
    expect(header(mail, 'Subject')).toBe(`Booked: ${berlin}`);
    const parts = mimeParts(mail);
    const text = parts.find((p) => /content-type:\s*text\/plain/i.test(p.head))?.text ?? '';
    expect(text).toContain('Hi Dana,');
    expect(text).not.toContain('{{');
    // The link to move it is the booking page with the booking's own key.
    expect(text).toContain(`http://${peers.web}/${base}/clients/book/${slug}/?r=${booking.id}&k=`);
    const invite = parts.find((p) => /filename="?invite\.ics"?/i.test(p.head));
    expect(invite?.head).toMatch(/content-type:\s*text\/calendar;[^\r\n]*method=REQUEST/i);
    expect(invite!.text).toContain('METHOD:REQUEST');
    expect(events(invite!.text)).toEqual([
      expect.objectContaining({ UID: `${booking.id}@vistrel`, SEQUENCE: '0', DTSTART: icsUtc(start), DTEND: icsUtc(end) }),
    ]);

    // The open times went up again without the booked one; a second poll finds nothing new.
    const after = published().slots;
    expect(after).not.toContain(start);
    expect(after).toContain(offered[1]);
    expect(await run('bk.connectHooks(); return bk.pollStudioLog();')).toEqual([]);
    expect(await select('SELECT count(*) AS n FROM bookings')).toEqual([{ n: 1 }]);
  },
  300_000,
);

// ---- Google Calendar through the desktop's browser ----

// A default web browser for the app's home that does what a person on Google's consent page does:
// follows the 302 back to the app's loopback address, where the app takes the code.
async function consentingBrowser(folder: string): Promise<void> {
  const script = join(folder, 'browser.sh');
  writeFileSync(
    script,
    [
      '#!/bin/sh',
      `printf '%s\\n' "$1" >> '${join(folder, 'opened.txt')}'`,
      `exec 2>> '${join(folder, 'browser.log')}'`,
      // Through the app's own proxy settings (inherited) to Google; the loopback answer directly.
      `back=$(curl -sS --max-time 20 -o /dev/null -w '%{redirect_url}' "$1") || exit 1`,
      `curl -sS --max-time 20 --noproxy '*' "$back" > '${join(folder, 'landed.html')}'`,
      '',
    ].join('\n'),
  );
  chmodSync(script, 0o755);
  const apps = join(folder, 'data', 'applications');
  mkdirSync(apps, { recursive: true });
  mkdirSync(join(folder, 'config'), { recursive: true });
  writeFileSync(
    join(apps, 'e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(folder, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n',
  );
}

it.skipIf(!proxyPeer)('connects Google Calendar through the default browser and keeps the token in the keyring', async () => {
  google = await startGoogleStub();
  const stub = hostPort(google.url);
  googleApp = await windowBehindProxy(
    'vistrel-e2e-google-',
    { 'accounts.google.com': stub, 'oauth2.googleapis.com': stub, 'www.googleapis.com': stub },
    { prepare: consentingBrowser, scriptMs: 60_000 },
  );
  const { run } = await appScripts(
    googleApp.session,
    'gc',
    `export { connectGoogleCalendar, googleConnected, listCalendars } from '${root}/front/work/scheduling/calendars';`,
  );
  const appHome = googleApp.home;
  const connected = await run<{ before: boolean; after: boolean }>(
    `const [clientId, secret] = args;
     await gc.invoke('secret_set', { key: 'google_client_secret', value: secret });
     await gc.saveSettings({ calendarProvider: 'google', googleClientId: clientId });
     const before = await gc.googleConnected();
     await gc.connectGoogleCalendar();
     return { before, after: await gc.googleConnected() };`,
    GOOGLE_CLIENT.id,
    GOOGLE_CLIENT.secret,
  ).catch((e: unknown) => {
    // The app waits minutes for a browser that never came back; say what the browser met.
    const log = join(appHome, 'browser.log');
    throw new Error(`${String(e)}; the browser: ${existsSync(log) ? readFileSync(log, 'utf8') : 'never started'}`);
  });
  expect(connected).toEqual({ before: false, after: true });

  // The browser was handed Google's consent page, with the app's loopback port as the way back.
  const [opened, ...more] = readFileSync(join(appHome, 'opened.txt'), 'utf8').split('\n').filter(Boolean);
  expect(more).toEqual([]);
  const consent = new URL(opened!);
  expect(consent.origin + consent.pathname).toBe('https://accounts.google.com/o/oauth2/v2/auth');
  expect(consent.searchParams.get('redirect_uri')).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
  expect(consent.searchParams.get('code_challenge_method')).toBe('S256');
  expect(readFileSync(join(appHome, 'landed.html'), 'utf8')).toContain('Connected. You can close this tab and go back to VISTREL.');

  // The refresh token Google issued is in the keyring, and only there.
  const refresh = keyring('google_refresh_token');
  expect(refresh).not.toBe('');
  expect([...google.account.refreshTokens]).toEqual([refresh]);
  const [settingsRow] = await run<{ value: string }[]>(
    "return (await gc.db()).select(\"SELECT group_concat(value) AS value FROM settings\");",
  );
  expect(settingsRow!.value).not.toContain(refresh);

  // A fresh copy of the modules has no access token: it buys one with the stored refresh token.
  const names = await run<string[]>('return (await gc.listCalendars()).map((c) => c.name);');
  expect(names).toEqual(['ana.reyes@example.com', 'Shoots', 'Holidays in United States']);
  const grants = google.requests.filter((r) => r.path === '/token').map((r) => new URLSearchParams(r.body).get('grant_type'));
  expect(grants).toEqual(['authorization_code', 'refresh_token']);
}, 180_000);
