// The core's backup and restore commands over a real config folder, for a Node transport's
// `commands`: backup_store copies the live database (as the core does, over a connection of its
// own) into the folder under its name, " 2", " 3"… added when `unique` finds it taken, and
// restore_db puts a copy in place of vistrel.db once the page has closed it, its -wal and -shm
// moved off. The restart that follows is the test's: a new page on the same folder.

import { copyFileSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import BetterSqlite from 'better-sqlite3';

type Args = Record<string, unknown>;

export function backupCommands(configDir: string, defaultFolder: string) {
  const live = join(configDir, 'vistrel.db');
  return {
    backup_default_folder: () => defaultFolder,
    backup_tmp_path: () => join(configDir, 'backup-in-progress.db'),
    backup_store: (args: Args) => {
      const folder = String(args.folder);
      mkdirSync(folder, { recursive: true });
      const name = (n: number) => join(folder, `VISTREL backup ${String(args.name)}${n > 1 ? ` ${n}` : ''}.db`);
      let n = 1;
      while (args.unique && existsSync(name(n))) n++;
      rmSync(name(n), { force: true });
      const db = new BetterSqlite(live, { readonly: true });
      try {
        db.exec(`VACUUM INTO '${name(n).replaceAll("'", "''")}'`);
      } finally {
        db.close();
      }
      return name(n);
    },
    restore_db: (args: Args) => {
      for (const end of ['-wal', '-shm']) rmSync(live + end, { force: true });
      copyFileSync(String(args.file), live);
      return null;
    },
  };
}
