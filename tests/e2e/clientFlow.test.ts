// A lead becomes a client in the real window. "Start project" on an event lead makes the client
// and the project and opens it; back on the lead, "Open project" does; "Change the event" takes
// the project's shoot with it. On another lead, a call that Claude (a loopback stand-in behind the
// test web proxy) reads as going ahead makes the client and the project when its plan is applied.

import type { Server } from 'node:http';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { openPage } from '../js/page';
import { appScripts } from './bundle';
import { peerEnv } from './peers';
import { startClaude } from './pitchPeers';
import { type Session, screenDriver, watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const DAY = 86_400_000;
const GALA = 'Harbor Jazz Night';
const CAFE = 'Pier Coffee';
const GOING_AHEAD = "They're going ahead: make them a client and start the project";

let claude: Server | undefined;
let app: ProxiedWindow | undefined;

afterAll(async () => {
  await app?.close();
  claude?.closeAllConnections();
  claude?.close();
});

// The local calendar day `days` from now, as an event lead stores it.
function dayFromNow(days: number): string {
  const d = new Date(Date.now() + days * DAY);
  return [d.getFullYear(), d.getMonth() + 1, d.getDate()].map((v) => String(v).padStart(2, '0')).join('-');
}

const SHOW_DAY = dayFromNow(60);
const MOVED_DAY = dayFromNow(67);

// Claude reads the call on the café as a yes from its owner; anything else it is asked gets an
// empty answer.
function answer(system: string): string {
  if (!system.includes('logged a note about a prospective client')) return '{}';
  return JSON.stringify({
    summary: 'Sam said yes and wants the contract.',
    next_step: 'Send the contract.',
    event_change: {},
    contacts: [{ name: 'Sam Ortiz', role: 'Owner', email: '', phone: '207-555-0142' }],
    status: 'client',
    going_ahead: true,
  });
}

// The database as the app finds it at start: set up, with an upcoming show and a café.
async function seed(home: string): Promise<void> {
  const page = await openPage(join(home, 'config', 'com.vistrel.desktop'));
  const db = await page.db.db();
  const at = new Date().toISOString();
  await db.execute("INSERT INTO settings (key, value) VALUES ('setupDone', $1)", [
    JSON.stringify({ claude: true, home: true, sending: true, domain: true }),
  ]);
  const event = {
    start: `${SHOW_DAY}T19:00`,
    end: `${SHOW_DAY}T23:00`,
    type: 'concert',
    venue: 'The Blue Room',
    organizer: 'Harbor Jazz Society',
    url: '',
    source: 'e2e',
    pastPhotosUrl: null,
    recurring: false,
  };
  const lead = (id: string, name: string, contact: string, email: string, address: string, ev: object | null) =>
    db.execute(
      `INSERT INTO leads (id, name, contact_name, email, address, status, industry, event, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, 'replied', $6, $7, $8, $8)`,
      [id, name, contact, email, address, ev ? 'Events' : 'Cafe', ev ? JSON.stringify(ev) : null, at],
    );
  await lead('gala', GALA, 'Dana Wu', `dana-${process.pid}@harborjazz.test`, '40 Commercial Street, Portland, ME', event);
  await lead('cafe', CAFE, 'Sam Ortiz', `sam-${process.pid}@piercoffee.test`, '2 Pier Road, Portland, ME', null);
  page.close();
}

// A controlled field set as the browser's own date picker sets it: the value, then an input event.
async function setField(session: Session, element: string, value: string): Promise<void> {
  await session.execute(
    `const [el, value] = arguments;
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    { [ELEMENT]: element },
    value,
  );
}

const proxy = peerEnv('VISTREL_WEB_PROXY', 'VISTREL_WEB_PROXY_DIR');

it.skipIf(!proxy)('starts a project from an event lead, opens it, moves its shoot, and makes a client from a call', async () => {
  const stub = await startClaude((ask) => answer(ask.system?.[0]?.text ?? ''));
  claude = stub.server;
  app = await windowBehindProxy(
    'vistrel-e2e-client-',
    { 'api.anthropic.com': `127.0.0.1:${stub.port}` },
    { prepare: seed, scriptMs: 120_000 },
  );
  const { session } = app;
  await session.setWindowRect({ width: 1360, height: 900 });
  const { run, select } = await appScripts(session, 'cf');
  await run(`await cf.invoke('secret_set', { key: 'claude_api_key', value: 'sk-ant-e2e-client' });`);
  await watchToasts(session);
  const page = screenDriver(session);
  const heading = async () => (await page.textOf('main h1'))[0] ?? '';
  // The project's screen carries the project's title, as the lead's page carries the lead's name.
  const onProject = async (title: string) =>
    (await session.execute<boolean>("return !!document.querySelector('.project-page')")) && (await heading()) === title;
  const openLead = async (name: string) => {
    await page.click('.side button', 'Leads');
    await page.click('.leads-open', name);
    await page.waitFor(`the page of ${name}`, async () => (await heading()) === name);
  };

  // ---- "Start project": the client, the project, the lead a client, the project's page ----
  await openLead(GALA);
  await page.click('.lp-head button', 'Start project');
  await page.waitFor('the project page', () => onProject(GALA));
  const [project] = await select<{ id: string; title: string; client_id: string; location: string; shoot_start: string; shoot_end: string }>(
    "SELECT id, title, client_id, location, shoot_start, shoot_end FROM projects WHERE lead_id = 'gala'",
  );
  expect(project).toMatchObject({
    title: GALA,
    location: 'The Blue Room, 40 Commercial Street, Portland, ME',
    shoot_start: `${SHOW_DAY}T19:00`,
    shoot_end: `${SHOW_DAY}T23:00`,
  });
  expect(await select('SELECT name, email, company FROM clients WHERE id = $1', [project!.client_id])).toEqual([
    { name: 'Dana Wu', email: `dana-${process.pid}@harborjazz.test`, company: 'Harbor Jazz Society' },
  ]);
  expect(await select("SELECT status FROM leads WHERE id = 'gala'")).toEqual([{ status: 'client' }]);

  // ---- back on the lead: "Open project" in place of "Start project" ----
  await openLead(GALA);
  await page.find('.lp-head button', 'Open project');
  expect(await page.textOf('.lp-head button')).not.toContain('Start project');
  expect(await session.execute<string>("return document.querySelector('.lp-status').value")).toBe('client');
  await page.click('.lp-head button', 'Open project');
  await page.waitFor('the project page again', () => onProject(GALA));

  // ---- "Change the event": a week later at another venue, and the shoot goes with it ----
  await openLead(GALA);
  await page.click('button', 'Change the event');
  await setField(session, await page.field('.lp-event-form', 'Date'), MOVED_DAY);
  await setField(session, await page.field('.lp-event-form', 'Venue'), '');
  await session.sendKeys(await page.field('.lp-event-form', 'Venue'), 'Red Hall');
  await setField(session, await page.field('.lp-event-form', 'Address'), '');
  await session.sendKeys(await page.field('.lp-event-form', 'Address'), '1 Elm Street, Portland, ME');
  await page.click('.lp-event-form button', 'Save the change');
  await page.waitFor('the shoot moved', async () => {
    const [p] = await select<{ shoot_start: string }>('SELECT shoot_start FROM projects WHERE id = $1', [project!.id]);
    return p?.shoot_start === `${MOVED_DAY}T19:00`;
  });
  expect(await select('SELECT shoot_end, location FROM projects WHERE id = $1', [project!.id])).toEqual([
    { shoot_end: `${MOVED_DAY}T23:00`, location: 'Red Hall, 1 Elm Street, Portland, ME' },
  ]);
  const moved = await select<{ text: string }>("SELECT text FROM activity WHERE project_id = $1 AND kind = 'moved'", [project!.id]);
  expect(moved).toHaveLength(1);
  expect(moved[0]!.text).toMatch(/^Moved to .+, 7 to 11 PM, at Red Hall\.$/);

  // ---- a call read as going ahead: applying its plan makes the client and the project ----
  await openLead(CAFE);
  await session.sendKeys(await page.field('.notes-form', 'What was said'), 'Called Sam. They are in for the spring menu shoot; send the contract.');
  await page.click('.notes-form button[type="submit"]', 'Save and read it');
  await page.find('.notes-plan label', GOING_AHEAD);
  expect(
    await session.execute<boolean>(
      `const label = [...document.querySelectorAll('.notes-plan label')].find((l) => l.textContent.trim() === arguments[0]);
       return label.querySelector('input').checked;`,
      GOING_AHEAD,
    ),
  ).toBe(true);
  await page.click('button', 'Update the lead');
  await page.waitFor('the note applied', async () => (await page.textOf('.notes-done')).length === 1);
  expect((await page.textOf('.notes-done'))[0]).toContain('Started the project "Pier Coffee shoot".');
  const made = await select<{ id: string; client_id: string; notes: string }>("SELECT id, client_id, notes FROM projects WHERE lead_id = 'cafe'");
  expect(made).toHaveLength(1);
  expect(made[0]!.notes).toBe('From the call: Called Sam. They are in for the spring menu shoot; send the contract.');
  expect(await select('SELECT name, phone FROM clients WHERE id = $1', [made[0]!.client_id])).toEqual([
    { name: 'Sam Ortiz', phone: '207-555-0142' },
  ]);
  expect(await select("SELECT project_id FROM lead_notes WHERE lead_id = 'cafe'")).toEqual([{ project_id: made[0]!.id }]);
  expect(await select("SELECT status FROM leads WHERE id = 'cafe'")).toEqual([{ status: 'client' }]);
  await page.find('.lp-head button', 'Open project');
}, 180_000);
