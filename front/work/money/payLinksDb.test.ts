// The list of pay links on their way off, kept by two computers at once.

import { afterEach, expect, it } from 'vitest';
import { newFolder, removeFolders } from '../../../tests/js/page';
import { closeDevices, fsFolder, openDevice } from '../../../tests/js/syncDevices';
import { deleteToClose, selectToClose, storeToClose } from './payLinksDb';

afterEach(() => {
  closeDevices();
  removeFolders();
});

const T = '2026-12-01T10:00:00.000Z';
const entry = (link: string, more: Partial<Parameters<typeof storeToClose>[1]> = {}) => ({
  link_id: link,
  installment_id: `n-${link}`,
  noted: 0,
  off: 0,
  session_id: '',
  key_entry: '',
  client_id: 'c1',
  label: 'Retainer',
  number: 'VT-1001',
  title: 'Lin wedding',
  ...more,
});

it('keeps every link either computer lists, and each one\'s own edits, through a pass each way', async () => {
  const folder = fsFolder(newFolder());
  const a = await openDevice('a', folder);
  const b = await openDevice('b', folder);
  await a.pass();
  await b.pass();

  // Both list a link between the same two passes.
  await storeToClose(a.db, entry('plink_a'), T);
  await storeToClose(b.db, entry('plink_b'), T);
  await a.pass();
  await b.pass();
  await a.pass();
  const links = async (d: typeof a) => (await selectToClose(d.db)).map((r) => [r.link_id, r.off, r.session_id]);
  expect(await links(a)).toEqual([
    ['plink_a', 0, ''],
    ['plink_b', 0, ''],
  ]);
  expect(await links(b)).toEqual(await links(a));

  // One is done with its link while the other learns a transfer clears on its own.
  expect(await deleteToClose(a.db, 'plink_a', '')).toBe(false);
  await storeToClose(b.db, entry('plink_b', { off: 1, session_id: 'cs_1' }), T);
  await a.pass();
  await b.pass();
  await a.pass();
  expect(await links(a)).toEqual([['plink_b', 1, 'cs_1']]);
  expect(await links(b)).toEqual(await links(a));
});
