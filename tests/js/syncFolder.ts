// The core's sync folder commands over a real folder, for a Node transport's `commands`: each call
// is recorded by name, and a name in `failing` rejects with its text.

import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

type Args = Record<string, unknown>;

export function syncFolderCommands(calls: string[] = [], failing: Readonly<Record<string, string>> = {}) {
  const at = (args: Args, key: string) => join(String(args.root), String(args[key]));
  const call = (name: string) => {
    calls.push(name);
    const error = failing[name];
    if (error) throw error;
  };
  return {
    sync_list: (args: Args) => {
      call('sync_list');
      try {
        return readdirSync(at(args, 'dir')).filter((n) => !n.startsWith('.') && !n.endsWith('.tmp'));
      } catch {
        return [];
      }
    },
    sync_read: (args: Args) => {
      call('sync_read');
      try {
        return readFileSync(at(args, 'path')).toString('base64');
      } catch {
        return null;
      }
    },
    sync_write: (args: Args) => {
      call('sync_write');
      const file = at(args, 'path');
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, String(args.text));
      return null;
    },
    sync_remove: (args: Args) => {
      call('sync_remove');
      rmSync(at(args, 'path'), { force: true });
      return null;
    },
  };
}
