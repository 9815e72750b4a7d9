// The shared sync folder as the engine sees it: paths relative to the folder the user chose,
// each call one core command that keeps it inside that folder.

import { base64ToBytes } from '../../framework/js/http';
import { invoke } from '../../framework/js/index';

export interface SyncFolder {
  // Names directly in dir (files and folders); a missing folder lists as empty, one that can't
  // be read fails.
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
    // The core sends the text in Base64, so a file full of control characters costs no more on
    // the bridge than any other.
    read: async (path) => {
      const base64 = await invoke('sync_read', { root, path });
      return base64 === null ? null : new TextDecoder().decode(base64ToBytes(base64));
    },
    write: async (path, text) => {
      await invoke('sync_write', { root, path, text });
    },
    remove: async (path) => {
      await invoke('sync_remove', { root, path });
    },
  };
}
