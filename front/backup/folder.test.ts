// Reading a file of the sync folder a chunk at a time: the chunks put together, and a file that
// another computer replaces between two of them read again from the start.

import { afterEach, expect, it } from 'vitest';
import { type Page, openPage, removeFolders } from '../../tests/js/page';

let page: Page | undefined;

afterEach(() => {
  page?.close();
  removeFolders();
});

// The folder over a core whose sync_read answers `chunk` bytes at a time; `before` runs before
// every call after the first, and may change the files.
async function folderOver(files: Map<string, string>, before: (call: number) => void = () => undefined) {
  let calls = 0;
  page = await openPage(undefined, {
    commands: {
      sync_read: (a) => {
        if (calls++) before(calls);
        const text = files.get(String(a.path));
        if (text === undefined) return null;
        const bytes = Buffer.from(text);
        const at = Number(a.offset ?? 0);
        return { data: bytes.subarray(at, at + 4).toString('base64'), size: bytes.length, stamp: text };
      },
    },
  });
  const { syncFolderAccess } = await import('./folder');
  return { folder: syncFolderAccess('/sync'), calls: () => calls };
}

it('puts a file together from its chunks', async () => {
  const { folder, calls } = await folderOver(new Map([['a.json', '{"n":1,"x":"ten"}'], ['empty.json', '']]));
  expect(await folder.read('a.json')).toBe('{"n":1,"x":"ten"}');
  expect(calls()).toBe(5);
  expect(await folder.read('empty.json')).toBe('');
  expect(await folder.read('missing.json')).toBeNull();
});

it.each([
  { name: 'replaced once', change: (call: number) => call === 2 && 'the new version', want: 'the new version' },
  { name: 'removed', change: (call: number) => call === 2 && null, want: null },
])('reads a file $name between two chunks again from the start', async ({ change, want }) => {
  const files = new Map([['a.json', 'the old version']]);
  const { folder } = await folderOver(files, (call) => {
    const next = change(call);
    if (next === null) files.delete('a.json');
    else if (next) files.set('a.json', next);
  });
  expect(await folder.read('a.json')).toBe(want);
});

it('gives up on a file that changes at every chunk', async () => {
  const files = new Map([['a.json', 'version 1, still being written']]);
  const { folder } = await folderOver(files, (call) => files.set('a.json', `version ${call}, still being written`));
  await expect(folder.read('a.json')).rejects.toThrow("Couldn't read a.json in /sync: it kept changing while it was read");
});
