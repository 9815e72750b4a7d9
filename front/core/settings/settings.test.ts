import BetterSqlite from 'better-sqlite3';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Page, newFolder, openPage, removeFolders } from '../../../tests/js/page';
import { MINIMAL_THEME } from './theme';

let pages: Page[];

async function page(dir?: string): Promise<Page> {
  const p = await openPage(dir);
  pages.push(p);
  return p;
}

// A database file made before this page: the schema, then the given settings rows.
async function profile(rows: Record<string, string>): Promise<string> {
  const dir = newFolder();
  const first = await page(dir);
  await first.db.db();
  first.close();
  const file = new BetterSqlite(`${dir}/vistrel.db`);
  const insert = file.prepare('INSERT INTO settings (key, value) VALUES (?, ?)');
  for (const [k, v] of Object.entries(rows)) insert.run(k, v);
  file.close();
  return dir;
}

function storedRows(p: Page): Record<string, string> {
  const file = new BetterSqlite(p.dbFile, { readonly: true });
  try {
    const rows = file.prepare('SELECT key, value FROM settings').all() as { key: string; value: string }[];
    return Object.fromEntries(rows.map((r) => [r.key, r.value]));
  } finally {
    file.close();
  }
}

beforeEach(() => {
  pages = [];
});

afterEach(() => {
  vi.restoreAllMocks();
  for (const p of pages) p.close();
  removeFolders();
});

describe('loading', () => {
  it('seeds a fresh database with the black-and-white look, once', async () => {
    const p = await page();
    const [a, b] = await Promise.all([p.settings.loadSettings(), p.settings.loadSettings()]);
    expect(a).toBe(b);
    expect(await p.settings.loadSettings()).toBe(a);
    expect(a).toMatchObject({ theme: MINIMAL_THEME, snapshotAccent: '#000000', brandColor: '#000000', themeSeeded: true });
    expect(a.dailySendCap).toBe(30);
    expect(Object.keys(a)).toEqual(Object.keys(p.settings.DEFAULTS));
    const rows = storedRows(p);
    delete rows.textRepaired;
    expect(rows).toEqual({
      themeSeeded: 'true',
      theme: JSON.stringify(MINIMAL_THEME),
      snapshotAccent: '"#000000"',
      brandColor: '"#000000"',
    });
  });

  it('marks an existing profile as seeded and keeps its look', async () => {
    const p = await page(await profile({ fromEmail: '"me@studio.test"', brandColor: '"#123456"' }));
    const s = await p.settings.loadSettings();
    expect(s).toMatchObject({ fromEmail: 'me@studio.test', brandColor: '#123456', themeSeeded: true, theme: {} });
    expect(storedRows(p)).toMatchObject({ themeSeeded: 'true', brandColor: '"#123456"' });
    expect(storedRows(p)).not.toHaveProperty('theme');
  });

  it.each<{ name: string; rows: Record<string, string>; key: string; value: unknown }>([
    { name: 'a JSON number', rows: { dailySendCap: '50' }, key: 'dailySendCap', value: 50 },
    { name: 'text that is not JSON keeps the default', rows: { dailySendCap: 'fifty' }, key: 'dailySendCap', value: 30 },
    { name: 'a plain text stored with quotes', rows: { fromName: '"Ana"' }, key: 'fromName', value: 'Ana' },
    { name: 'an unknown key is ignored', rows: { notASetting: '1' }, key: 'notASetting', value: undefined },
    { name: 'a one-time flag is ignored', rows: { galleryBackfill: '"1"' }, key: 'galleryBackfill', value: undefined },
  ])('reads $name', async ({ rows, key, value }) => {
    const p = await page(await profile({ themeSeeded: 'true', ...rows }));
    const s = await p.settings.loadSettings();
    expect(s[key]).toEqual(value);
  });

  it('never hands out the defaults themselves', async () => {
    const p = await page();
    const s = await p.settings.loadSettings();
    s.industries.push('changed in place');
    expect(p.settings.DEFAULTS.industries).not.toContain('changed in place');
  });
});

describe('saving', () => {
  it('stores JSON, caches a new object and tells every listener', async () => {
    const p = await page();
    const before = await p.settings.loadSettings();
    const heard: unknown[] = [];
    p.settings.onSettings((s) => heard.push(s.fromEmail));
    const stop = p.settings.onSettings((s) => heard.push(`second ${s.fromEmail}`));
    const after = await p.settings.saveSettings({ fromEmail: 'me@studio.test', extraKey: [1] });
    expect(after).not.toBe(before);
    expect(after).toMatchObject({ fromEmail: 'me@studio.test', extraKey: [1] });
    expect(await p.settings.loadSettings()).toBe(after);
    expect(heard).toEqual(['me@studio.test', 'second me@studio.test']);
    expect(storedRows(p)).toMatchObject({ fromEmail: '"me@studio.test"', extraKey: '[1]' });

    stop();
    await p.settings.saveSettings({ fromName: 'Ana' });
    expect(heard).toHaveLength(3);

    // A key outside the defaults is stored but not loaded again.
    const next = await page(p.configDir);
    const loaded = await next.settings.loadSettings();
    expect(loaded.fromEmail).toBe('me@studio.test');
    expect(loaded).not.toHaveProperty('extraKey');
  });

  it('keeps both patches of overlapping saves', async () => {
    const p = await page();
    await p.settings.loadSettings();
    const [, , last] = await Promise.all([
      p.settings.saveSettings({ inboxLastUid: 41, viewsLogOffset: 7 }),
      p.settings.saveSettings({ inboxLastUid: 42 }),
      p.settings.markStep('sending'),
    ]);
    expect(last).toMatchObject({ inboxLastUid: 42, viewsLogOffset: 7, setupDone: { sending: true } });
    expect(await p.settings.loadSettings()).toBe(last);
    expect(await p.settings.reloadSettings()).toMatchObject({ inboxLastUid: 42, viewsLogOffset: 7 });
  });

  it('resolves a written save when a listener throws, and still calls the others', async () => {
    const p = await page();
    const report = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const heard: string[] = [];
    p.settings.onSettings(() => {
      throw new Error('screen failed');
    });
    p.settings.onSettings((s) => heard.push(s.fromName));
    const saved = await p.settings.saveSettings({ fromName: 'Ana' });
    expect(saved.fromName).toBe('Ana');
    expect(heard).toEqual(['Ana']);
    expect(report).toHaveBeenCalledWith(expect.any(String), expect.objectContaining({ message: 'screen failed' }));
  });

  it('writes nothing of a patch that fails, and leaves the cache as it was', async () => {
    const p = await page();
    const before = await p.settings.loadSettings();
    const file = new BetterSqlite(p.dbFile);
    file.exec(`CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'refused'
               BEGIN SELECT RAISE(ABORT, 'this key is refused'); END`);
    file.close();
    const heard = vi.fn();
    p.settings.onSettings(heard);
    await expect(p.settings.saveSettings({ fromName: 'Ana', refused: 1 })).rejects.toMatch(/this key is refused/);
    expect(await p.settings.loadSettings()).toBe(before);
    expect(before.fromName).toBe('');
    expect(storedRows(p)).not.toHaveProperty('fromName');
    expect(heard).not.toHaveBeenCalled();
    // The queue goes on after a failure.
    expect((await p.settings.saveSettings({ fromName: 'Bo' })).fromName).toBe('Bo');
  });

  it('marks one set-up step and keeps the others', async () => {
    const p = await page();
    await p.settings.markStep('mailbox');
    await p.settings.markStep('hosting', false);
    const s = await p.settings.markStep('sending');
    expect(s.setupDone).toEqual({ mailbox: true, hosting: false, sending: true });
  });
});

describe('reloading', () => {
  it('picks up what other code wrote and tells the listeners', async () => {
    const p = await page();
    const before = await p.settings.loadSettings();
    const file = new BetterSqlite(p.dbFile);
    file.prepare("INSERT INTO settings (key, value) VALUES ('syncLast', ?)").run(JSON.stringify('2026-12-01T00:00:00.000Z'));
    file.close();
    const heard = vi.fn();
    p.settings.onSettings(heard);
    const fresh = await p.settings.reloadSettings();
    expect(fresh).not.toBe(before);
    expect(fresh.syncLast).toBe('2026-12-01T00:00:00.000Z');
    expect(heard).toHaveBeenCalledWith(fresh);
    expect(await p.settings.loadSettings()).toBe(fresh);
  });
});

describe('one-time flags and list updates', () => {
  it('writes a flag once, as a row the settings object leaves out', async () => {
    const p = await page();
    expect(await p.settings.hasFlag('gearFilled')).toBe(false);
    await p.settings.setFlag('gearFilled');
    await p.settings.setFlag('gearFilled');
    expect(await p.settings.hasFlag('gearFilled')).toBe(true);
    expect(storedRows(p).gearFilled).toBe('1');
    expect('gearFilled' in (await p.settings.reloadSettings())).toBe(false);
  });

  it('makes an update from the settings as the saves queued before it left them', async () => {
    const p = await page();
    await p.settings.loadSettings();
    const first = p.settings.saveSettings({ experience: [{ id: 'a' }] });
    const added = p.settings.updateSettings((current) => ({ experience: [...current.experience, { id: 'b' }] }));
    await Promise.all([first, added]);
    expect((await p.settings.loadSettings()).experience).toEqual([{ id: 'a' }, { id: 'b' }]);
  });
});
