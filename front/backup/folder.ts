// The shared sync folder as the engine sees it: paths relative to the folder the user chose,
// each call one core command that keeps it inside that folder.

import { base64ToBytes } from '../../framework/js/http';
import { invoke } from '../../framework/js/index';

// Every call fails while the chosen folder isn't there (a drive or cloud app away): it is made
// only when the user chooses it.
export interface SyncFolder {
  // Names directly in dir (files and folders); a missing folder under the chosen one lists as
  // empty, one that can't be read fails.
  list(dir: string): Promise<string[]>;
  // null when the file does not exist.
  read(path: string): Promise<string | null>;
  // Written to a hidden sibling and renamed over the file, so readers never see half of it.
  write(path: string, text: string): Promise<void>;
  // A missing file counts as removed.
  remove(path: string): Promise<void>;
}

// Makes the chosen folder with its parents, as the user turns sync on through it.
export async function makeSyncFolder(root: string): Promise<void> {
  await invoke('make_dir', { path: root });
}

// Reads of a file that another computer replaced meanwhile, before the read gives up.
const READ_TRIES = 3;

// The file's text, read a chunk at a time so that no answer on the way from the core holds more
// than a chunk: each chunk is whole characters, decoded as it comes. A file that changes between
// two chunks (the stamp tells) is read again from the start, a few times at most.
async function readChunks(root: string, path: string): Promise<string | null> {
  for (let tries = 0; tries < READ_TRIES; tries++) {
    const parts: string[] = [];
    let offset = 0;
    let stamp: string | undefined;
    for (;;) {
      // The core sends the bytes in Base64, so a file full of control characters costs no more
      // on the bridge than any other.
      const chunk = await invoke('sync_read', { root, path, offset });
      if (chunk === null && stamp === undefined) return null;
      if (chunk === null || (stamp !== undefined && chunk.stamp !== stamp)) break;
      stamp = chunk.stamp;
      const bytes = base64ToBytes(chunk.data);
      parts.push(new TextDecoder().decode(bytes));
      offset += bytes.length;
      if (offset >= chunk.size) return parts.join('');
      if (!bytes.length) break;
    }
  }
  throw new Error(`Couldn't read ${path} in ${root}: it kept changing while it was read`);
}

export function syncFolderAccess(root: string): SyncFolder {
  return {
    list: (dir) => invoke('sync_list', { root, dir }),
    read: (path) => readChunks(root, path),
    write: async (path, text) => {
      await invoke('sync_write', { root, path, text });
    },
    remove: async (path) => {
      await invoke('sync_remove', { root, path });
    },
  };
}
