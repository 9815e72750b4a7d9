// Two computers syncing through one shared folder, each the real app on a profile of its own: the
// first to turn sync on is the main computer, a lead added on one reaches the other, edits go
// both ways and the later of two edits wins on both, and "Make this the main computer" moves the role.

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { appScripts } from './bundle';
import { type ProfileWindow, leadNames, openProfile, openSettings, removeProfile, seedProfile } from './profile';
import { cardText, syncNow as syncNowOn, turnOn as turnOnIn } from './syncSteps';

const MAKE_MAIN = 'Make this the main computer';
const MAIN_TEXT = 'This is the main computer: it sends your scheduled emails and follow-ups';
const OTHER_TEXT = 'This computer shows your data but leaves scheduled emails, the inbox and website logs to the main computer';

const homes: string[] = [];
const windows: ProfileWindow[] = [];
let shared = '';

afterAll(async () => {
  for (const w of windows.splice(0)) await w.close().catch(() => {});
  for (const home of homes.splice(0)) await removeProfile(home);
  if (shared) rmSync(shared, { recursive: true, force: true });
});

interface Computer {
  w: ProfileWindow;
  // Runs SQL on the app's own database handle, as the screens' writes do.
  sql(query: string, values?: unknown[]): Promise<void>;
}

async function computer(name: string, leads: readonly string[]): Promise<Computer> {
  const home = mkdtempSync(join(tmpdir(), `vistrel-e2e-sync-${name}-`));
  homes.push(home);
  await seedProfile(home, leads);
  const w = await openProfile(home);
  windows.push(w);
  const { run } = await appScripts(w.session, 'sy');
  return {
    w,
    sql: (query, values = []) => run<void>('const [q, v] = args; await (await sy.db()).execute(q, v);', query, values),
  };
}

const buttons = (w: ProfileWindow) => w.page.textOf('.settings-card button');

// The devices table as its rows' texts.
const deviceRows = (w: ProfileWindow) => w.page.textOf('.settings-card tr');

const syncNow = (c: Computer) => syncNowOn(c.w);
const turnOn = (c: Computer, folder: string) => turnOnIn(c.w, folder);

it('syncs a lead and its edits between two computers, the later edit winning, and moves the main role', async () => {
  shared = mkdtempSync(join(tmpdir(), 'vistrel-e2e-sync-folder-'));
  const a = await computer('a', ['Harbor Bakery']);
  const b = await computer('b', []);

  // ---- A turns sync on first and becomes the main computer; B joins as another ----
  await turnOn(a, shared);
  await a.w.page.waitFor('A the main computer', async () => (await cardText(a.w)).includes(MAIN_TEXT));
  expect(await buttons(a.w)).not.toContain(MAKE_MAIN);
  await a.w.page.waitFor('A listed', async () =>
    (await deviceRows(a.w)).some((r) => r.includes('(this computer)') && r.includes('Main computer')),
  );
  const main = JSON.parse(readFileSync(join(shared, 'main.json'), 'utf8')) as { id: string };

  await turnOn(b, shared);
  await b.w.page.waitFor('B not the main computer', async () => (await cardText(b.w)).includes(OTHER_TEXT));
  expect(await buttons(b.w)).toContain(MAKE_MAIN);
  await b.w.page.waitFor('both listed on B', async () => {
    const rows = await deviceRows(b.w);
    return rows.some((r) => r.includes('(this computer)') && !r.includes('Main computer')) &&
      rows.some((r) => !r.includes('(this computer)') && r.includes('Main computer'));
  });
  expect(JSON.parse(readFileSync(join(shared, 'main.json'), 'utf8'))).toMatchObject({ id: main.id });
  // A's lead from before sync was on travels with B's first pass.
  expect(await leadNames(b.w)).toEqual(['Harbor Bakery']);

  // ---- a lead added on A shows on B ----
  await a.sql(
    "INSERT INTO leads (id, place_id, name, industry, created_at, updated_at) VALUES ('L1', 'place-l1', 'Juniper Florist', 'Florist', $1, $1)",
    [new Date().toISOString()],
  );
  await syncNow(a);
  await syncNow(b);
  expect(await leadNames(b.w)).toEqual(['Harbor Bakery', 'Juniper Florist']);

  // ---- edited on B, it shows on A ----
  const rename = (c: Computer, name: string) =>
    c.sql("UPDATE leads SET name = $1, updated_at = $2 WHERE id = 'L1'", [name, new Date().toISOString()]);
  await rename(b, 'Juniper Florist & Co');
  await syncNow(b);
  await syncNow(a);
  expect(await leadNames(a.w)).toEqual(['Harbor Bakery', 'Juniper Florist & Co']);

  // ---- edited on both: the later edit, A's, wins on both, whichever computer syncs first ----
  await rename(b, 'Juniper (B)');
  await new Promise((r) => setTimeout(r, 50));
  await rename(a, 'Juniper (A, later)');
  await syncNow(b);
  await syncNow(a);
  await syncNow(b);
  expect(await leadNames(a.w)).toEqual(['Harbor Bakery', 'Juniper (A, later)']);
  expect(await leadNames(b.w)).toEqual(['Harbor Bakery', 'Juniper (A, later)']);

  // ---- B takes the main role; A sees it after its next pass ----
  await openSettings(b.w, 'Sync computers');
  await b.w.page.click('.settings-card button', MAKE_MAIN);
  expect(await b.w.toasts('This is the main computer now.')).toContain('This is the main computer now.');
  await b.w.page.waitFor('B the main computer', async () => (await cardText(b.w)).includes(MAIN_TEXT));
  expect(await buttons(b.w)).not.toContain(MAKE_MAIN);
  expect(JSON.parse(readFileSync(join(shared, 'main.json'), 'utf8')).id).not.toBe(main.id);

  await syncNow(a);
  await a.w.page.waitFor('A no longer the main computer', async () => (await cardText(a.w)).includes(OTHER_TEXT));
  expect(await buttons(a.w)).toContain(MAKE_MAIN);
  await a.w.page.waitFor('B listed as main on A', async () =>
    (await deviceRows(a.w)).some((r) => !r.includes('(this computer)') && r.includes('Main computer')),
  );
}, 240_000);
