// The shared sync folder as the engine sees it: paths relative to the folder the user chose,
// each call one core command that keeps it inside that folder.

import { invoke } from '../../framework/js/index';

export interface SyncFolder {
  // Names directly in dir (files and folders); a missing folder lists as empty.
  list(dir: string): Promise<string[]>;
  // null when the file does not exist.
  read(path: string): Promise<string | null>;
  // Written to a hidden sibling and renamed over the file, so readers never see half of it.
  write(path: string, text: string): Promise<void>;
  // A missing file counts as removed.
  remove(path: string): Promise<void>;
}

export function syncFolderAccess(root: string): SyncFolder {
  return {
    list: (dir) => invoke('sync_list', { root, dir }),
    read: (path) => invoke('sync_read', { root, path }),
    write: async (path, text) => {
      await invoke('sync_write', { root, path, text });
    },
    remove: async (path) => {
      await invoke('sync_remove', { root, path });
    },
  };
}
