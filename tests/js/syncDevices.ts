// Several computers for sync tests: one database file each (through one Node transport), a
// shared folder on disk as the core's sync_* commands keep it, and a cloud shim that delivers
// one computer's files to the others late, out of order, truncated or as conflicted copies.

import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { SyncFolder } from '../../front/backup/folder';
import { type SyncResult, syncOnce } from '../../front/backup/syncEngine';
import { SYNC_TABLES } from '../../front/backup/syncTables';
import type { Db } from '../../front/core/data/db';
import { type Page, openPage } from './page';
import { folderGoneText } from './syncFolder';

// The folder access of the core's commands, on node:fs: a root that isn't there fails every call
// and is never made; hidden and ".tmp" names are not listed, a missing file reads as null, writes
// go through a sibling renamed over the file.
export function fsFolder(root: string): SyncFolder {
  const there = () => {
    if (!existsSync(root)) throw folderGoneText(root);
  };
  return {
    list: async (dir) => {
      there();
      try {
        return readdirSync(join(root, dir)).filter((n) => !n.startsWith('.') && !n.endsWith('.tmp'));
      } catch {
        return [];
      }
    },
    read: async (path) => {
      there();
      try {
        return readFileSync(join(root, path), 'utf8');
      } catch (e) {
        if ((e as NodeJS.ErrnoException).code === 'ENOENT') return null;
        throw e;
      }
    },
    write: async (path, text) => {
      there();
      const target = join(root, path);
      mkdirSync(dirname(target), { recursive: true });
      const tmp = target.replace(/\.[^./]*$/, '') + '.tmp';
      writeFileSync(tmp, text);
      renameSync(tmp, target);
    },
    remove: async (path) => {
      there();
      rmSync(join(root, path), { force: true });
    },
  };
}

// A folder access whose nth call (counted from 0 across list, read, write, remove) fails.
export function failingAt(folder: SyncFolder, at: number): SyncFolder & { calls: number } {
  const out = { calls: 0 } as SyncFolder & { calls: number };
  for (const op of ['list', 'read', 'write', 'remove'] as const) {
    out[op] = (async (...args: [string, string]) => {
      if (out.calls++ === at) throw new Error(`Couldn't ${op} ${args[0]}: injected`);
      return (folder[op] as (...a: [string, string]) => Promise<unknown>)(...args);
    }) as never;
  }
  return out;
}

interface Upload {
  path: string;
  text: string | null; // null: removed
}

export interface Delivery {
  // Kept back for a later delivery.
  hold?: (path: string) => boolean;
  // Delivered cut in half (a cloud client still downloading it).
  truncate?: (path: string) => boolean;
  // Delivered with a "name (conflicted copy).json" of other content beside it.
  conflict?: (path: string) => boolean;
  // The order the uploads arrive in; the upload order when omitted.
  order?: (uploads: Upload[]) => Upload[];
}

// Each computer has its own copy of the shared folder; what it writes reaches the others only
// when delivered.
export class Cloud {
  private readonly queues = new Map<string, Upload[]>();

  constructor(private readonly base: string) {}

  view(name: string): SyncFolder {
    mkdirSync(join(this.base, name), { recursive: true });
    const local = fsFolder(join(this.base, name));
    this.queues.set(name, []);
    const upload = (u: Upload) => {
      for (const [other, queue] of this.queues) if (other !== name) queue.push(u);
    };
    return {
      ...local,
      write: async (path, text) => {
        await local.write(path, text);
        upload({ path, text });
      },
      remove: async (path) => {
        await local.remove(path);
        upload({ path, text: null });
      },
    };
  }

  waiting(to: string): Upload[] {
    return this.queues.get(to) ?? [];
  }

  // Brings `to`'s copy up to date with what the others wrote, as `how` says.
  async deliver(to: string, how: Delivery = {}): Promise<void> {
    const queue = this.queues.get(to) ?? [];
    const local = fsFolder(join(this.base, to));
    const kept: Upload[] = [];
    const now = queue.filter((u) => (how.hold?.(u.path) ? (kept.push(u), false) : true));
    // Only the newest upload of a path counts, as with any sync client.
    const newest = now.filter((u, i) => !now.slice(i + 1).some((v) => v.path === u.path));
    for (const u of how.order ? how.order(newest) : newest) {
      if (u.text === null) await local.remove(u.path);
      else if (how.conflict?.(u.path)) {
        // The cloud client keeps a copy of what it found in the way, next to the new file.
        await local.write(u.path.replace(/\.json$/, ' (conflicted copy).json'), u.text.slice(0, 10));
        await local.write(u.path, u.text);
      }
      else if (how.truncate?.(u.path)) {
        await local.write(u.path, u.text.slice(0, Math.floor(u.text.length / 2)));
        kept.push(u); // the whole file follows
      } else await local.write(u.path, u.text);
    }
    this.queues.set(to, kept);
  }
}

export interface Device {
  name: string;
  // The database file in the transport's config folder.
  file: string;
  db: Db;
  folder: SyncFolder;
  machineKey: string;
  // Milliseconds this computer's clock is ahead (negative: behind).
  offset: number;
  // `db`: the same database through another handle (one that acts as the page meanwhile).
  pass(options?: { folder?: SyncFolder; compactAfter?: number; db?: Db }): Promise<SyncResult>;
  // Runs a statement as the page would, then dates its changes by this computer's clock.
  run(sql: string, values?: unknown[]): Promise<void>;
  // The synced tables' rows, local-only columns left out, in key order.
  dump(): Promise<Record<string, unknown[]>>;
}

let page: Page | undefined;
let files = 0;

// The Node transport all devices of a test share; each opens its own database file.
export async function devicesPage(): Promise<Page> {
  page ??= await openPage();
  return page;
}

export function closeDevices(): void {
  page?.close();
  page = undefined;
}

export async function openDevice(
  name: string,
  folder: SyncFolder,
  { machineKey = `machine-${name}`, offset = 0, file = `dev-${++files}.db` } = {},
): Promise<Device> {
  const p = await devicesPage();
  const db = await p.db.openDatabase(`sqlite:${file}`);
  let ids = 0;
  // Ids ordered by the device's name: "a…" < "b…", so ties resolve predictably.
  const uid = () => `${name}${'0'.repeat(12)}`.slice(0, 8) + String(++ids).padStart(4, '0');
  let shifted = 0;
  const device: Device = {
    name,
    file,
    db,
    folder,
    machineKey,
    offset,
    pass: ({ folder: f = device.folder, compactAfter, db: handle = db } = {}) =>
      syncOnce({
        db: handle,
        folder: f,
        deviceName: `Computer ${name}`,
        machineKey: device.machineKey,
        appVersion: '1.0.0',
        uid,
        ...(compactAfter ? { compactAfter } : {}),
      }),
    run: async (sql, values = []) => {
      await db.execute(sql, values);
      if (!device.offset) return;
      const changes = await db.select<{ seq: number; ts: string }>('SELECT seq, ts FROM _sync_changes WHERE seq > $1', [shifted]);
      for (const c of changes) {
        const ts = new Date(Date.parse(c.ts) + device.offset).toISOString();
        await db.execute('UPDATE _sync_changes SET ts = $1 WHERE seq = $2', [ts, c.seq]);
        shifted = Math.max(shifted, c.seq);
      }
    },
    dump: async () => {
      const out: Record<string, unknown[]> = {};
      for (const t of SYNC_TABLES) {
        const where = t.only ? ` WHERE key IN (SELECT value FROM json_each($1))` : '';
        const rows = await db.select<Record<string, unknown>>(
          `SELECT * FROM "${t.name}"${where} ORDER BY "${t.pk}"`,
          t.only ? [JSON.stringify(t.only)] : [],
        );
        const kept = rows.map((r) => Object.fromEntries(Object.entries(r).filter(([c]) => !(c in t.local))));
        if (kept.length) out[t.name] = kept;
      }
      return out;
    },
  };
  return device;
}

// Passes on every device in turn until a whole round exports and applies nothing and leaves
// nothing to send.
export async function quiesce(devices: Device[], deliver?: () => Promise<void>, rounds = 12): Promise<number> {
  for (let round = 1; round <= rounds; round++) {
    let moved = 0;
    for (const d of devices) {
      await deliver?.();
      const r = await d.pass();
      moved += r.exported + r.applied;
    }
    // A merge may leave a change of its own to send (counted as skipped when it was made).
    for (const d of devices) moved += (await d.db.select('SELECT 1 FROM _sync_changes LIMIT 1')).length;
    if (!moved) return round;
  }
  throw new Error(`No quiescence after ${rounds} rounds`);
}
