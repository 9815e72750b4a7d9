// The studio log on two computers that sync through one folder: each on its own profile and
// database, both reading the same log on the hosting (a byte buffer, read by offset as the core
// reads it). The main role moves to the second, which has never read the log and reads it whole.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../tests/js/clientSite';
import { type Page, newFolder, openPage, removeFolders } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';
import { syncFolderCommands } from '../../tests/js/syncFolder';
import type { StudioEvent } from './clientSite';

// Two profiles, each loading the sync engine and the galleries' modules cold.
vi.setConfig({ testTimeout: 20_000 });

const AT = '2026-03-01T00:00:00.000Z';
const GEN = '0123456789ab';
const GALLERY_SLUG = 'wedzzzzzzzzzzzzz';
const PHOTO = 'wedpicaxxxxx';

interface Computer {
  page: Page;
  site: typeof import('./clientSite');
  runs: typeof import('../backup/syncRuns');
}

let computers: Computer[];
let cloud: string;
let log: Buffer;
let lineCount = 0;

async function computer(name: string): Promise<Computer> {
  const page = await openPage(undefined, {
    commands: {
      ...syncFolderCommands(),
      sync_computer_name: () => name,
      sync_default_folder: () => '~/Dropbox/VISTREL Sync',
      sftp_read: (a: Record<string, unknown>) => {
        const offset = Math.min(a.offset as number, log.length);
        return { size: log.length, text: log.subarray(offset).toString('utf8') };
      },
    },
    machineKey: `key-${name}`.padEnd(64, '0'),
  });
  const c = { page, site: await import('./clientSite'), runs: await import('../backup/syncRuns') };
  // The galleries' handlers register, as at the app's start, on this computer's own log reader.
  await import('../galleries/lifecycle');
  computers.push(c);
  await page.settings.saveSettings({ ...CLIENT_SITE_READY });
  return c;
}

// The log as the scripts write it, one line per event, each with its id.
function writeLog(...events: { k: string; s?: string; d?: object }[]): void {
  const lines = events.map(({ k, s = 'k3xq9m2pz7wr4tn8bh5c', d = {} }) =>
    JSON.stringify({ at: '2026-03-02T10:00:00+00:00', s, k, d, ip: '', ua: '', id: `${GEN}.${(++lineCount).toString(16).padStart(16, '0')}` }),
  );
  log = Buffer.from(`<?php exit; /* ${GEN} */ ?>\n${lines.map((l) => `${l}\n`).join('')}`);
}

// A sync pass on A, then on B, so B holds what A did; then B claims the main role.
async function moveMainTo(a: Computer, b: Computer): Promise<void> {
  await a.runs.runSync();
  await b.runs.runSync();
  await b.runs.makeMainComputer();
}

beforeEach(() => {
  computers = [];
  cloud = newFolder();
  log = Buffer.alloc(0);
});

afterEach(() => {
  for (const c of computers) c.page.close();
  removeFolders();
});

describe('the studio log on two computers', () => {
  it('a heart counted on A is not counted again on B when B becomes main and reads the whole log', async () => {
    const a = await computer('Studio');
    const db = await a.page.db.db();
    await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'summerfestabcdefghij', created_at: AT, updated_at: AT });
    await insertRow(db, 'galleries', { id: 'gwed', project_id: 'p1', slug: GALLERY_SLUG, title: 'Wedding', status: 'published', created_at: AT });
    await insertRow(db, 'gallery_photos', { id: PHOTO, gallery_id: 'gwed', file_name: 'IMG_1.jpg', local_path: '/p/IMG_1.jpg', sort: 1 });
    await a.runs.enableSync(cloud);
    const b = await computer('Laptop');
    await b.runs.enableSync(cloud);

    writeLog({ k: 'fav', s: GALLERY_SLUG, d: { id: PHOTO, on: true } });
    await a.site.pollStudioLog();
    const hearts = async (c: Computer) =>
      (await (await c.page.db.db()).select<{ favorites: number }>('SELECT favorites FROM gallery_photos WHERE id = $1', [PHOTO]))[0]?.favorites;
    expect(await hearts(a)).toBe(1);

    await moveMainTo(a, b);
    expect(await hearts(b)).toBe(1);
    await b.site.pollStudioLog();
    await b.runs.runSync();
    await a.runs.runSync();
    expect([await hearts(a), await hearts(b)]).toEqual([1, 1]);
  });

  it.each([
    { kind: 'hearts', line: { k: 'fav', d: { id: PHOTO, on: true } } },
    { kind: 'gallery views', line: { k: 'view', d: { t: 'gallery' } } },
    { kind: 'proposal views', line: { k: 'view', d: { t: 'proposal' } } },
    { kind: 'inquiries', line: { k: 'inquire', d: { email: 'ann@example.com' } } },
    { kind: 'bookings', line: { k: 'book', d: { start: '2026-04-01T10:00:00.000Z' } } },
    { kind: 'signatures', line: { k: 'sign', d: { name: 'Ann' } } },
    { kind: 'brief posts', line: { k: 'brief', d: { a: 'x' } } },
  ])('$kind are handled once across the two computers', async ({ line }) => {
    const a = await computer('Studio');
    await a.runs.enableSync(cloud);
    const b = await computer('Laptop');
    await b.runs.enableSync(cloud);
    const handled: string[] = [];
    for (const [c, name] of [[a, 'A'], [b, 'B']] as const) {
      const handler = async (e: StudioEvent) => void handled.push(`${name} ${e.k}`);
      if (line.k === 'sign') c.site.STUDIO_HANDLERS.sign = handler;
      else if (line.k === 'view' && line.d.t === 'proposal') c.site.STUDIO_HANDLERS.view = handler;
      else if (line.k === 'fav') c.site.onStudioCount(line.k, async (e) => (await handler(e), []));
      else c.site.onStudioEvent(line.k, handler);
    }

    writeLog(line);
    await a.site.pollStudioLog();
    await moveMainTo(a, b);
    await b.site.pollStudioLog();
    expect(handled).toEqual([`A ${line.k}`]);
  });
});
