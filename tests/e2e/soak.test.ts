// Two computers working one business for a while, each the real app on a profile of its own and
// both syncing through one folder. A seeded random script makes, edits and deletes leads and
// projects on both, hearts gallery photos and sends booking requests and inquiries through the
// studio script the app published to the sshd peer (served by php -S), restores a backup, moves
// the main role, turns a computer off and on again and takes the sync folder away for a while.
// After every round both databases hold the same rows in every synced table, one computer is the
// main one, every heart and request was handled once and no client got the same mail twice.
//
// VISTREL_SOAK_SEED replays a run (the seed is printed, and named in every failure);
// VISTREL_SOAK_ROUNDS sets the rounds, or VISTREL_SOAK_SECONDS runs rounds until that time is up and
// goes on past a failed round (bench/soak.sh); VISTREL_SOAK_REPORT names a file for the figures.

import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, it } from 'vitest';
import { pick, random } from '../../bench/random';
import { SYNC_TABLES } from '../../front/backup/syncTables';
import { bundle, root, runBundled } from './bundle';
import { header, pitchPeers, receivedAll, sendingSettings, studioLog } from './pitchPeers';
import {
  type ProfileWindow,
  attachRelaunched,
  clearToasts,
  configDir,
  openProfile,
  openSettings,
  removeProfile,
  retype,
  seedProfile,
  sqliteRows,
} from './profile';
import { appPid, processRunning, until } from './webdriver';

const SEED = Number(process.env.VISTREL_SOAK_SEED || 20261216);
const SECONDS = Number(process.env.VISTREL_SOAK_SECONDS || 0);
const ACTIONS_PER_ROUND = 8;
const ZONE = 'America/New_York';
const DAY = 86_400_000;
const MAKE_MAIN = 'Make this the main computer';
const GALLERY = 'Delgado wedding';
const PHOTO = join(root, 'tests/fixtures/sites/main/img/tiny.jpg');

const peers = pitchPeers();
const rnd = random(SEED);
const tag = `soak-${process.pid}`;
const base = `e2e-${tag}-${Date.now()}`;
const mailTo = (what: string) => `${tag}-${what}@client.test`;

interface Computer {
  name: 'A' | 'B';
  home: string;
  // null while the computer is off.
  w: ProfileWindow | null;
}

const computers: Computer[] = [];
const folders: string[] = [];
let code = '';

afterAll(async () => {
  for (const c of computers) await c.w?.close().catch(() => {});
  for (const c of computers) await removeProfile(c.home);
  for (const f of folders) rmSync(f, { recursive: true, force: true });
  if (!peers) return;
  rmSync(join(peers.webDir, base), { recursive: true, force: true });
  for (const who of sent.recipients) rmSync(join(peers.mailPeers, 'received', mailTo(who)), { recursive: true, force: true });
  // The keyring is shared with the other window tests.
  for (const key of ['smtp_password', 'sftp_password']) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', key]);
    } catch {
      // not there
    }
  }
});

// ---- what the script did, to check the computers against ----

const sent = {
  recipients: [] as string[],
  // photo id → hearted on the page
  hearts: new Map<string, boolean>(),
  bookings: [] as string[],
  inquiries: [] as string[],
  // e-mail rule → the round it was deleted in
  deletedRules: new Map<string, number>(),
};
const figures = {
  seed: SEED,
  rounds: 0,
  passes: 0,
  actions: 0,
  posts: 0,
  restores: 0,
  mainMoves: 0,
  offs: 0,
  rows: 0,
  failures: [] as string[],
};
let counter = 0;
let roundNumber = 0;
let shootSlug = '';
let gallerySlug = '';
let portalSlug = '';
let folder = '';

const dbFile = (c: Computer) => join(configDir(c.home), 'vistrel.db');
const rows = <T = Record<string, unknown>>(c: Computer, sql: string) => sqliteRows<T>(dbFile(c), sql);
const setting = (c: Computer, key: string): unknown =>
  JSON.parse(rows<{ value: string }>(c, `SELECT value FROM settings WHERE key = '${key}'`)[0]?.value ?? 'null');
const device = (c: Computer) => rows<{ v: string }>(c, "SELECT v FROM _sync_state WHERE k = 'device'")[0]?.v ?? '';
const mainComputer = () => {
  const id = (JSON.parse(readFileSync(join(folder, 'main.json'), 'utf8')) as { id: string }).id;
  return computers.find((c) => device(c) === id) ?? null;
};
const online = () => computers.filter((c) => c.w);
const other = (c: Computer) => computers.find((o) => o !== c)!;
const win = (c: Computer) => {
  if (!c.w) throw new Error(`${c.name} is off`);
  return c.w;
};
const run = <T>(c: Computer, body: string, ...args: unknown[]) => runBundled<T>(win(c).session, code, body, ...args);

// ---- the window as the photographer works it ----

// "Sync now", and the toast its pass ends with: `answer`, or the pass failed.
async function syncNow(c: Computer, answer = 'Synced.') {
  const w = win(c);
  await openSettings(w, 'Sync computers');
  await clearToasts(w);
  await w.page.click('.settings-card button', 'Sync now');
  const seen = await w.toasts(answer, 60_000);
  if (!seen.includes(answer)) throw new Error(`${c.name}'s pass: ${seen.join(' | ')}`);
  figures.passes++;
}

async function turnOn(c: Computer) {
  const w = win(c);
  await openSettings(w, 'Sync computers');
  await retype(w, 'Sync through this folder', folder);
  await w.page.click('.settings-card button', 'Turn on sync');
  const seen = await w.toasts('Sync is on.', 60_000);
  if (!seen.includes('Sync is on.')) throw new Error(`${c.name} turning sync on: ${seen.join(' | ')}`);
}

// "Check now" on the Clients screen, twice: the first may join a run the timer began earlier.
async function checkNow(c: Computer) {
  const w = win(c);
  await w.page.click('nav.side > button', 'Clients');
  for (let i = 0; i < 2; i++) {
    await clearToasts(w);
    await w.page.click('.clients-page .page-head button', 'Check now');
    // Its toast, and the button back.
    await w.page.waitFor('the check', async () => (await w.session.execute<number>('return window.__toasts.length')) > 0, 120_000);
    await w.page.find('.clients-page .page-head button', 'Check now', 120_000);
  }
}

async function makeMain(c: Computer) {
  const w = win(c);
  await openSettings(w, 'Sync computers');
  await clearToasts(w);
  await w.page.click('.settings-card button', MAKE_MAIN);
  const seen = await w.toasts('This is the main computer now.');
  if (!seen.includes('This is the main computer now.')) throw new Error(`${c.name} made main: ${seen.join(' | ')}`);
  figures.mainMoves++;
}

async function backUp(c: Computer) {
  const w = win(c);
  await openSettings(w, 'Backups');
  await clearToasts(w);
  await w.page.click('.settings-card button', 'Back up now');
  const seen = await w.toasts('Backed up.', 60_000);
  if (!seen.includes('Backed up.')) throw new Error(`${c.name}'s backup: ${seen.join(' | ')}`);
}

// The newest copy restored; the app starts again on it.
async function restore(c: Computer) {
  const w = win(c);
  // Opened afresh, the list is the folder's, newest first.
  await openSettings(w, 'Sync computers');
  await openSettings(w, 'Backups');
  await w.page.click('.settings-card button', 'Restore');
  await w.page.click('.settings-card button', 'Replace everything with this copy? Your other computers will follow.');
  c.w = await attachRelaunched(c.home, w);
  figures.restores++;
}

// The window closed as its close button does; the app ends.
async function turnOff(c: Computer) {
  const w = win(c);
  const pid = appPid(c.home);
  void w.session.closeWindow().catch(() => {});
  await until(`${c.name}'s app to end`, async () => !processRunning(pid), 15_000);
  await w.close();
  c.w = null;
  figures.offs++;
}

// A post to the studio script as a page makes it. Each from a loopback address of its own: the
// script takes ten requests an hour from one address.
function post(k: string, s: string, d: Record<string, unknown>): Promise<void> {
  const [host, port] = peers!.web.split(':');
  const n = ++figures.posts;
  const body = JSON.stringify({ s, k, d, website: '' });
  return new Promise((done, fail) => {
    const req = request(
      {
        host,
        port: Number(port),
        path: `/${base}/clients/_studio/c.php`,
        method: 'POST',
        localAddress: `127.${(n >> 16) & 255}.${(n >> 8) & 255}.${(n & 255) || 1}`,
        headers: { 'content-type': 'text/plain;charset=UTF-8' },
      },
      (res) => {
        res.resume();
        res.on('end', () => (res.statusCode === 200 ? done() : fail(new Error(`c.php answered ${res.statusCode} to ${k}`))));
      },
    );
    req.on('error', fail);
    req.end(body);
  });
}

const freeLeads = (c: Computer) => rows<{ id: string }>(c, `SELECT id FROM leads WHERE place_id LIKE '${tag}-%'`).map((r) => r.id);
const ownProjects = (c: Computer) =>
  rows<{ id: string }>(c, "SELECT id FROM projects WHERE title LIKE 'Soak project %'").map((r) => r.id);
const dateIn = (days: number) => new Date(Date.now() + days * DAY).toISOString().slice(0, 10);

// ---- the script's moves: each on one computer that is on, unless it needs both ----

interface Action {
  name: string;
  weight: number;
  both?: boolean;
  act: (c: Computer) => Promise<unknown>;
}

const ACTIONS: readonly Action[] = [
  {
    name: 'add a lead',
    weight: 3,
    act: (c) => {
      const n = ++counter;
      return run(c, "await sk.upsertFromPlace(args[0], { industry: 'Bakery' });", {
        id: `${tag}-${n}`,
        displayName: { text: `Soak Bakery ${n}` },
        formattedAddress: `${n} Soak Street, Portland, ME 04101`,
        source: 'osm',
      });
    },
  },
  {
    name: 'edit a lead',
    weight: 3,
    act: async (c) => {
      const ids = freeLeads(c);
      const note = `Edited on ${c.name} (${++counter})`;
      if (ids.length) await run(c, 'await sk.updateLead(args[0], { notes: args[1] });', pick(rnd, ids), note);
    },
  },
  {
    name: 'delete a lead',
    weight: 2,
    act: async (c) => {
      const ids = freeLeads(c);
      if (ids.length) await run(c, 'await sk.deleteLead(args[0]);', pick(rnd, ids));
    },
  },
  {
    // The same business found on both before either syncs, each with a client and a project of
    // its own: the merge keeps one lead, and both clients and projects point at it.
    name: 'find one lead on both',
    weight: 1,
    both: true,
    act: async () => {
      const n = ++counter;
      const place = {
        id: `twin-${tag}-${n}`,
        displayName: { text: `Twin Cafe ${n}` },
        formattedAddress: `${n} Twin Lane, Portland, ME 04101`,
        source: 'osm',
      };
      for (const c of computers) {
        await run(
          c,
          `const [place, name] = args;
           const { lead } = await sk.upsertFromPlace(place, { industry: 'Cafe' });
           const client = await sk.createClient({ name, leadId: lead.id });
           await sk.createProject({ clientId: client.id, leadId: lead.id, title: 'Twin project ' + name });`,
          place,
          `${n} ${c.name}`,
        );
      }
    },
  },
  {
    // Booked, with the shoot three days out: the main computer mails the week-before note once.
    name: 'add a project',
    weight: 2,
    act: (c) => {
      const who = `p${++counter}`;
      sent.recipients.push(who);
      return run(
        c,
        `const [who, email, shoot] = args;
         const client = await sk.createClient({ name: 'Client ' + who, email });
         await sk.createProject({ clientId: client.id, title: 'Soak project ' + who, status: 'booked', shootStart: shoot });`,
        who,
        mailTo(who),
        dateIn(3),
      );
    },
  },
  {
    name: 'edit a project',
    weight: 2,
    act: async (c) => {
      const ids = ownProjects(c);
      const note = `Edited on ${c.name} (${++counter})`;
      if (ids.length) await run(c, 'await sk.updateProject(args[0], { notes: args[1] });', pick(rnd, ids), note);
    },
  },
  {
    name: 'remove a project',
    weight: 1,
    act: async (c) => {
      const ids = ownProjects(c);
      if (ids.length) await run(c, 'sk.connectHooks(); await sk.removeProject(args[0]);', pick(rnd, ids));
    },
  },
  {
    name: 'heart or unheart a photo',
    weight: 4,
    act: async () => {
      const id = pick(rnd, [...sent.hearts.keys()]);
      const on = !sent.hearts.get(id);
      await post('fav', gallerySlug, { id, on, u: 'soakvisitor00001' });
      sent.hearts.set(id, on);
    },
  },
  {
    name: 'request a shoot',
    weight: 1,
    act: async () => {
      const who = `b${++counter}`;
      const start = Date.parse(`${dateIn(30 + (counter % 60))}T14:00:00Z`);
      sent.recipients.push(who);
      await post('book', shootSlug, {
        start: new Date(start).toISOString(),
        end: new Date(start + 4 * 3_600_000).toISOString(),
        name: `Booker ${who}`,
        email: mailTo(who),
        notes: '',
        p: '',
        tz: ZONE,
      });
      sent.bookings.push(who);
    },
  },
  {
    name: 'send an inquiry',
    weight: 1,
    act: async () => {
      const who = `i${++counter}`;
      sent.recipients.push(who);
      await post('inquire', 'inquiry', {
        id: `sk${SEED % 100_000}x${counter}`,
        kinds: ['portraits'],
        name: `Asker ${who}`,
        email: mailTo(who),
        notes: 'Headshots for the team',
      });
      sent.inquiries.push(who);
    },
  },
  {
    // A rule deleted stays deleted, whichever computer seeds the rules after; the two the checks
    // count mails of stay.
    name: 'delete an e-mail rule',
    weight: 1,
    act: async (c) => {
      const ids = rows<{ id: string }>(c, "SELECT id FROM automations WHERE id NOT IN ('rule-tpl-inquiry', 'rule-tpl-prep')");
      if (!ids.length) return;
      const { id } = pick(rnd, ids);
      await run(c, 'await sk.deleteAutomation(args[0]);', id);
      sent.deletedRules.set(id, roundNumber);
    },
  },
  {
    name: 'open the gallery',
    weight: 1,
    act: async (c) => {
      const w = win(c);
      await w.page.click('nav.side > button', 'Galleries');
      await w.page.click('main tr button', GALLERY);
      await w.page.waitFor('the gallery screen', async () => (await w.page.textOf('main h1'))[0] === GALLERY);
    },
  },
];

// Once a round: a part at the round's start, a part half way through; each answers the computer
// it took, for the round's line.
interface Special {
  name: string;
  // A copy older than some of the round's hearts comes back, which takes back what they counted.
  takesBack?: boolean;
  start?: () => Promise<Computer>;
  middle?: () => Promise<Computer>;
  // What else must hold once the round has settled.
  check?: () => string[];
}

let restoring: Computer | undefined;
// The lead edited on both while the folder is away: `on` didn't sync last before it went, and
// its edit, the later, is `notes`.
let away: { lead: string; on: Computer; notes: string } | undefined;
const awayFolder = () => `${folder}-away`;

// That lead edited on `c`; answers its notes.
async function editAway(c: Computer): Promise<string> {
  const notes = `Edited on ${c.name} while the folder was away (${++counter})`;
  await run(c, 'await sk.updateLead(args[0], { notes: args[1] });', away!.lead, notes);
  return notes;
}

// A pass on each computer while the folder is away: it fails, says why in syncError, and makes
// no folder in its place.
async function passesWhileAway() {
  const gone = `The sync folder ${folder} isn't there. Is its drive or cloud app running?`;
  for (const c of computers) {
    await syncNow(c, gone);
    const error = setting(c, 'syncError');
    if (error !== gone) throw new Error(`${c.name}'s pass without the folder left syncError ${JSON.stringify(error)}`);
    if (existsSync(folder)) throw new Error(`${c.name}'s pass without the folder made it again`);
  }
}

const SPECIALS: readonly Special[] = [
  {
    // The copy made at the round's start, restored half way through just after the main
    // computer's checks and its pass: what those counted and sent is in no copy, only in the folder.
    name: 'restore a backup',
    takesBack: true,
    start: async () => {
      restoring = pick(rnd, computers);
      await backUp(restoring);
      return restoring;
    },
    middle: async () => {
      const main = mainComputer()!;
      await checkNow(main);
      await syncNow(main);
      await restore(restoring!);
      return restoring!;
    },
  },
  {
    name: 'move the main role',
    start: async () => {
      const to = other(mainComputer()!);
      await makeMain(to);
      return to;
    },
  },
  {
    name: 'turn a computer off',
    middle: async () => {
      const c = pick(rnd, computers);
      await turnOff(c);
      return c;
    },
  },
  {
    // The main computer syncs and goes off; the other takes the role and handles what comes in; the
    // first one comes back believing it is main until its first pass.
    name: 'turn the main computer off and move the role',
    middle: async () => {
      const main = mainComputer()!;
      await syncNow(main);
      await turnOff(main);
      await syncNow(other(main));
      await makeMain(other(main));
      return main;
    },
  },
  {
    // Renamed away at the round's start, as a drive not mounted or a cloud app stopped leaves it,
    // and back half way through: both work meanwhile and their passes fail. One lead is edited on
    // both then, last on the computer that didn't sync last: that edit is the one both keep.
    name: 'take the sync folder away',
    start: async () => {
      const on = pick(rnd, computers);
      const n = ++counter;
      // Not one of the script's own leads, so no later move edits or deletes it.
      const lead = await run<string>(on, "return (await sk.upsertFromPlace(args[0], { industry: 'Bakery' })).lead.id;", {
        id: `away-${tag}-${n}`,
        displayName: { text: `Away Bakery ${n}` },
        formattedAddress: `${n} Away Road, Portland, ME 04101`,
        source: 'osm',
      });
      await syncNow(on);
      await syncNow(other(on));
      away = { lead, on, notes: '' };
      renameSync(folder, awayFolder());
      await passesWhileAway();
      await editAway(other(on));
      return on;
    },
    middle: async () => {
      away!.notes = await editAway(away!.on);
      await passesWhileAway();
      renameSync(awayFolder(), folder);
      return away!.on;
    },
    check: () =>
      computers.flatMap((c) => {
        const notes = rows<{ notes: string }>(c, `SELECT notes FROM leads WHERE id = '${away!.lead}'`)[0]?.notes;
        const text = `${c.name}: the lead edited on ${away!.on.name} while the folder was away has notes ${JSON.stringify(notes)}`;
        return notes === away!.notes ? [] : [text];
      }),
  },
];

// Enough rounds by default for every special to run once.
const ROUNDS = SECONDS ? Infinity : Number(process.env.VISTREL_SOAK_ROUNDS || SPECIALS.length);

function pickAction(): Action {
  const choices = ACTIONS.filter((a) => !a.both || online().length === 2);
  let at = rnd() * choices.reduce((sum, a) => sum + a.weight, 0);
  for (const a of choices) if ((at -= a.weight) < 0) return a;
  return choices.at(-1)!;
}

// ---- the comparer: every synced table of both databases, row by row ----

function tableRows(c: Computer, table: (typeof SYNC_TABLES)[number]): Map<string, string> {
  const out = new Map<string, string>();
  for (const row of rows(c, `SELECT * FROM "${table.name}"`)) {
    const key = String(row[table.pk]);
    if (table.only && !table.only.includes(key)) continue;
    for (const column of Object.keys(table.local)) delete row[column];
    out.set(key, JSON.stringify(row));
  }
  return out;
}

function differences(): string {
  const [a, b] = computers as [Computer, Computer];
  const found: string[] = [];
  for (const table of SYNC_TABLES) {
    const [ra, rb] = [tableRows(a, table), tableRows(b, table)];
    const keys = [...new Set([...ra.keys(), ...rb.keys()])].filter((k) => ra.get(k) !== rb.get(k));
    if (!keys.length) continue;
    const shown = keys.slice(0, 3).map((k) => `${k}: A ${ra.get(k) ?? '(none)'} / B ${rb.get(k) ?? '(none)'}`);
    found.push(`${table.name}, ${keys.length} row(s) differ: ${shown.join('; ')}`);
  }
  return found.join('\n');
}

// The Clients screen open on `c` while a pass brings the other computer's changes (the window
// gaining focus starts it): the list follows. Answers what it shows otherwise.
async function listFollows(c: Computer): Promise<string> {
  const w = win(c);
  await w.page.click('nav.side > button', 'Clients');
  await w.page.click('.clients-page .an-switch button', 'All');
  await syncNow(other(c));
  const before = setting(c, 'syncLast');
  await w.session.execute("window.dispatchEvent(new Event('focus'))");
  await until(`${c.name}'s pass on focus`, async () => setting(c, 'syncLast') !== before, 60_000);
  figures.passes++;
  const titles = () => rows<{ title: string }>(c, 'SELECT title FROM projects').map((r) => r.title || 'Untitled project').sort();
  const shown = async () => (await w.page.textOf('.clients-table tbody strong')).sort();
  try {
    await w.page.waitFor('the list', async () => JSON.stringify(await shown()) === JSON.stringify(titles()), 15_000);
    return '';
  } catch {
    return `${c.name}'s Clients screen after a pass lists ${JSON.stringify(await shown())}, the database ${JSON.stringify(titles())}`;
  }
}

// Passes on both in turn until their synced tables agree; answers what still differs.
async function settle(): Promise<string> {
  let diff = '';
  for (let i = 0; i < 8; i++) {
    await syncNow(computers[i % 2]!);
    if (i >= 2 && !(diff = differences())) return '';
  }
  return diff;
}

// ---- what must hold once both computers have settled ----

function problems(special: Special): string[] {
  const found: string[] = [];
  const expect = (ok: boolean, text: string) => ok || found.push(text);
  const main = mainComputer();
  expect(main !== null, 'main.json names neither computer');
  for (const c of computers) {
    const error = setting(c, 'syncError');
    expect(!error, `${c.name}'s last pass: ${error}`);
    const syncMain = setting(c, 'syncMain');
    expect(syncMain === (c === main), `${c.name} has syncMain ${syncMain} while main.json names ${main?.name}`);
    for (const [id, on] of sent.hearts) {
      const [photo] = rows<{ favorites: number }>(c, `SELECT favorites FROM gallery_photos WHERE id = '${id}'`);
      const ok = special.takesBack ? photo!.favorites <= 1 : photo?.favorites === (on ? 1 : 0);
      expect(ok, `${c.name}: photo ${id} has ${photo?.favorites} hearts, the page says ${on ? 1 : 0}`);
    }
    for (const who of sent.bookings) {
      const [n] = rows<{ n: number }>(c, `SELECT count(*) AS n FROM bookings WHERE email = '${mailTo(who)}'`);
      expect(n?.n === 1, `${c.name}: ${n?.n} bookings for the request of ${who}`);
    }
    for (const who of sent.inquiries) {
      const [n] = rows<{ n: number }>(
        c,
        `SELECT count(*) AS n FROM projects p JOIN clients c ON c.id = p.client_id WHERE c.email = '${mailTo(who)}'`,
      );
      expect(n?.n === 1, `${c.name}: ${n?.n} projects for the inquiry of ${who}`);
    }
    for (const [id, round] of sent.deletedRules) {
      // A restore brings back what was deleted after its copy.
      const back = rows(c, `SELECT id FROM automations WHERE id = '${id}'`).length > 0;
      const allowed = special.takesBack === true && round === roundNumber;
      expect(!back || allowed, `${c.name}: the e-mail rule ${id} deleted in round ${round} is back`);
    }
    const dangling = rows(
      c,
      `SELECT 'client ' || id AS what FROM clients WHERE lead_id IS NOT NULL AND lead_id NOT IN (SELECT id FROM leads)
       UNION ALL SELECT 'project ' || id FROM projects WHERE lead_id IS NOT NULL AND lead_id NOT IN (SELECT id FROM leads)
       UNION ALL SELECT 'project ' || id FROM projects WHERE client_id NOT IN (SELECT id FROM clients)`,
    );
    expect(!dangling.length, `${c.name}: references to nothing: ${JSON.stringify(dangling)}`);
  }
  if (main) {
    // Before the first post there is no log, and no offset saved past the default.
    const log = join(peers!.webDir, base, 'clients', '_studio', 'studio.log.php');
    const offset = setting(main, 'studioLogOffset') ?? 0;
    const size = existsSync(log) ? statSync(log).size : 0;
    expect(offset === size, `${main.name} read the studio log to ${offset} of ${size} bytes`);
    const booked = rows<{ email: string }>(
      main,
      "SELECT c.email FROM projects p JOIN clients c ON c.id = p.client_id WHERE p.title LIKE 'Soak project %' AND p.status = 'booked'",
    );
    const due = new Set([...booked.map((r) => r.email), ...sent.inquiries.map(mailTo)]);
    for (const who of sent.recipients) {
      const mails = receivedAll(peers!.mailPeers, mailTo(who));
      const subjects = mails.map((m) => header(m, 'Subject') ?? '');
      expect(new Set(subjects).size === subjects.length, `${who} got the same mail twice: ${subjects.join(' | ')}`);
      if (due.has(mailTo(who))) expect(mails.length === 1, `${who} got ${mails.length} mails, not 1`);
    }
  }
  expect(existsSync(join(peers!.webDir, base, 'clients', portalSlug, 'me.json')), "the first project's portal left the site");
  const lines = studioLog(peers!.webDir, base).length;
  expect(lines === figures.posts, `the studio log holds ${lines} lines for ${figures.posts} posts`);
  found.push(...(special.check?.() ?? []));
  return found;
}

// ---- the run ----

async function setUp() {
  folder = mkdtempSync(join(tmpdir(), 'vistrel-e2e-soak-folder-'));
  const photos = mkdtempSync(join(tmpdir(), 'vistrel-e2e-soak-photos-'));
  // The folder's sibling too, should a round stop while the folder is away.
  folders.push(folder, awayFolder(), photos);
  for (let i = 1; i <= 6; i++) copyFileSync(PHOTO, join(photos, `Delgado-${i}.jpg`));
  code = await bundle(
    `export { invoke } from '${root}/framework/js/index';
     export { upsertFromPlace, updateLead, deleteLead } from '${root}/front/leads/store/store';
     export { createClient, createProject, updateProject, removeProject } from '${root}/front/work/clients/clients';
     export { saveSessionType, listSessionTypes } from '${root}/front/work/scheduling/sessions';
     export { createGallery, updateGallery, syncFolder } from '${root}/front/galleries/galleries';
     export { publishPortal } from '${root}/front/work/portal/portal';
     export { deleteAutomation } from '${root}/front/work/mail/templates';
     export { connectHooks } from '${root}/front/app/hooks';`,
    { name: 'sk' },
  );
  for (const name of ['A', 'B'] as const) {
    const home = mkdtempSync(join(tmpdir(), `vistrel-e2e-soak-${name}-`));
    computers.push({ name, home, w: null });
    // B has only what sync brings it: the hosting and mail settings too.
    await seedProfile(
      home,
      [],
      name === 'A' ? { ...sendingSettings(peers!, `${base}/photo-review`), timezone: ZONE, businessName: 'Harbor Light' } : {},
    );
  }
  const [a, b] = computers as [Computer, Computer];

  // ---- A: the keys, a shoot anyone may ask for, a project with its gallery and its portal ----
  a.w = await openProfile(a.home);
  const made = await run<{ slug: string; gallery: string; portal: string }>(
    a,
    `const [folder, email] = args;
     await sk.invoke('secret_set', { key: 'smtp_password', value: 'vtest-pw' });
     await sk.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });
     sk.connectHooks();
     await sk.saveSessionType({ name: 'Soak shoot', kind: 'shoot', public: true, durationMin: 240 });
     const client = await sk.createClient({ name: 'Rosa Delgado', email });
     const project = await sk.createProject({ clientId: client.id, title: ${JSON.stringify(GALLERY)} });
     const gallery = await sk.createGallery(project.id, ${JSON.stringify(GALLERY)});
     await sk.updateGallery(gallery, { sourceFolder: folder });
     await sk.syncFolder(gallery);
     await sk.publishPortal(project.id);
     return { slug: (await sk.listSessionTypes())[0].slug, gallery, portal: project.slug };`,
    photos,
    mailTo('rosa'),
  );
  shootSlug = made.slug;
  portalSlug = made.portal;
  gallerySlug = rows<{ slug: string }>(a, `SELECT slug FROM galleries WHERE id = '${made.gallery}'`)[0]!.slug;
  const photoIds = rows<{ id: string }>(a, `SELECT id FROM gallery_photos WHERE gallery_id = '${made.gallery}'`);
  for (const { id } of photoIds) sent.hearts.set(id, false);
  if (sent.hearts.size !== 6) throw new Error(`the gallery has ${sent.hearts.size} photos`);
  if (!existsSync(join(peers!.webDir, base, 'clients', '_studio', 'c.php'))) throw new Error('the studio script was not published');
  // The studio script takes posts only for a page that is up: the pages the posts stand in for,
  // where the app has not put them up (the gallery stays a draft, the inquiry form unpublished).
  for (const page of [`book/${shootSlug}`, `${portalSlug}/g-${gallerySlug}`, 'inquire']) {
    const folder = join(peers!.webDir, base, 'clients', page);
    if (existsSync(join(folder, 'index.html'))) continue;
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'index.html'), '<!doctype html><title>A page</title>');
  }

  // ---- A turns sync on and is the main computer; B joins ----
  await turnOn(a);
  b.w = await openProfile(b.home);
  await turnOn(b);
  const diff = await settle();
  if (diff) throw new Error(`after joining:\n${diff}`);
}

async function round(r: number, special: Special) {
  roundNumber = r;
  for (const c of computers) if (!c.w) c.w = await openProfile(c.home);
  const done: string[] = [];
  for (let i = 0; i <= ACTIONS_PER_ROUND; i++) {
    const part = i === 0 ? special.start : i === ACTIONS_PER_ROUND / 2 ? special.middle : undefined;
    if (part) done.push(`${special.name} (${i ? 'middle' : 'start'}, ${(await part()).name})`);
    if (i === ACTIONS_PER_ROUND) break;
    const action = pickAction();
    const c = pick(rnd, online());
    await action.act(c);
    // Posts and moves on both take no computer.
    done.push(action.act.length ? `${action.name} on ${c.name}` : action.name);
    figures.actions++;
  }
  console.log(`soak seed ${SEED}, round ${r}: ${done.join(', ')}`);

  // ---- the end of the round: the main computer's checks while the other is still off; both on,
  // a list on screen following a pass, synced, the main computer's checks, synced again ----
  const last = mainComputer();
  if (online().length < 2 && last?.w) await checkNow(last);
  for (const c of computers) if (!c.w) c.w = await openProfile(c.home);
  const found = [await listFollows(pick(rnd, computers))].filter(Boolean);
  let diff = await settle();
  if (diff) return [...found, `before the checks:\n${diff}`];
  const main = mainComputer();
  if (!main) return [...found, 'main.json names neither computer'];
  await checkNow(main);
  diff = await settle();
  found.push(...(diff ? [`after the checks:\n${diff}`] : []), ...problems(special));
  // The page's hearts, and the rules deleted, go on from what the computers hold.
  if (special.takesBack) {
    for (const id of sent.hearts.keys()) {
      sent.hearts.set(id, rows<{ f: number }>(main, `SELECT favorites AS f FROM gallery_photos WHERE id = '${id}'`)[0]?.f === 1);
    }
    for (const { id } of rows<{ id: string }>(main, 'SELECT id FROM automations')) sent.deletedRules.delete(id);
  }
  return found;
}

it.skipIf(!peers)(
  'keeps two computers in step through seeded rounds of work on both, restores, role moves, a computer off and the folder away',
  async () => {
    console.log(`soak seed ${SEED} (VISTREL_SOAK_SEED replays it)`);
    const started = Date.now();
    await setUp();
    let order: Special[] = [];
    for (let r = 1; r <= ROUNDS && (!SECONDS || Date.now() - started < SECONDS * 1000); r++) {
      // Every special once in each stretch of as many rounds as there are, in an order of the seed's.
      if (!order.length) order = [...SPECIALS].sort(() => rnd() - 0.5);
      const special = order.shift()!;
      let found: string[];
      try {
        found = await round(r, special);
      } catch (e) {
        found = [`${(e as Error).message}`];
      }
      figures.rounds = r;
      // A fault that stays is told once, in the round that found it.
      for (const text of found) {
        if (figures.failures.some((f) => f.endsWith(`: ${text}`))) continue;
        figures.failures.push(`round ${r}: ${text}`);
        console.log(`soak seed ${SEED}, round ${r} found: ${text}`);
      }
      if (found.length && !SECONDS) throw new Error(`soak seed ${SEED}, round ${r} (${special.name}):\n${found.join('\n')}`);
      // A failure the run goes on past leaves the computers apart; the next rounds start from that.
      // The figures so far, after every round: a run stopped early still leaves them.
      if (process.env.VISTREL_SOAK_REPORT) {
        figures.rows = SYNC_TABLES.reduce((sum, t) => sum + tableRows(computers[0]!, t).size, 0);
        const seconds = Math.round((Date.now() - started) / 1000);
        writeFileSync(process.env.VISTREL_SOAK_REPORT, JSON.stringify({ ...figures, seconds }));
      }
    }
    if (figures.failures.length) throw new Error(`soak seed ${SEED}:\n${figures.failures.join('\n')}`);
  },
  // A round takes about 20 seconds, the set-up as long; room for a machine twice as slow.
  SECONDS ? (SECONDS + 900) * 1000 : (40 + 45 * ROUNDS) * 1000,
);
