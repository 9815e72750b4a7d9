// The core's sync folder commands over a real folder, for a Node transport's `commands`: each call
// is recorded by name, and a name in `failing` (or a name, a blank and the path) rejects with its
// text. A root that isn't there fails every sync_* call; only make_dir (the Sync page choosing the
// folder) makes it.

import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

type Args = Record<string, unknown>;

// The core's text for a chosen folder that isn't there.
export const folderGoneText = (root: string) => `The sync folder ${root} isn't there. Is its drive or cloud app running?`;

export function syncFolderCommands(calls: string[] = [], failing: Readonly<Record<string, string>> = {}) {
  const at = (args: Args, key: string) => join(String(args.root), String(args[key]));
  const call = (name: string, args?: Args) => {
    calls.push(name);
    const error = failing[name] ?? failing[`${name} ${String(args?.path ?? args?.dir)}`];
    if (error) throw error;
    if (args && !existsSync(String(args.root))) throw folderGoneText(String(args.root));
  };
  return {
    sync_list: (args: Args) => {
      call('sync_list', args);
      try {
        return readdirSync(at(args, 'dir')).filter((n) => !n.startsWith('.') && !n.endsWith('.tmp'));
      } catch {
        return [];
      }
    },
    // The rest of the file from `offset` as one chunk.
    sync_read: (args: Args) => {
      call('sync_read', args);
      try {
        const file = at(args, 'path');
        const bytes = readFileSync(file);
        const { ino, mtimeMs } = statSync(file);
        const data = bytes.subarray(Number(args.offset ?? 0)).toString('base64');
        return { data, size: bytes.length, stamp: `${ino}:${bytes.length}:${mtimeMs}` };
      } catch {
        return null;
      }
    },
    sync_write: (args: Args) => {
      call('sync_write', args);
      const file = at(args, 'path');
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, String(args.text));
      return null;
    },
    make_dir: (args: Args) => {
      call('make_dir');
      mkdirSync(String(args.path), { recursive: true });
      return String(args.path);
    },
    sync_remove: (args: Args) => {
      call('sync_remove', args);
      rmSync(at(args, 'path'), { force: true });
      return null;
    },
  };
}
