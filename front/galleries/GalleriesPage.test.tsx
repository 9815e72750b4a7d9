// The Galleries screen on a real database: every gallery with its client and count, the delivery
// day in the studio's zone, a row opening its gallery, and the empty list.

import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import { useTimeZone } from '../../tests/js/timeZone';

useTimeZone('Asia/Tokyo');
vi.setConfig({ testTimeout: 20_000 });

const t = usePage();
afterEach(cleanup);

const AT = '2027-01-05T10:00:00.000Z';

async function gallery(id: string, fields: Row = {}) {
  await insertRow(await t.page.db.db(), 'galleries', { id, project_id: 'p1', slug: id, title: id, created_at: AT, ...fields });
}

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { GalleriesPage } = await import('./GalleriesPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <GalleriesPage go={go} />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { name: 'Galleries' });
  return go;
}

it('lists every gallery newest first, with its delivery day on the studio clock, and opens one', async () => {
  await t.page.settings.saveSettings({ timezone: 'America/Phoenix' });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'delivered', created_at: AT, updated_at: AT });
  // Delivered late in the evening in Phoenix: already the next day in UTC and in Tokyo.
  await gallery('Wedding picks', { status: 'published', published_at: '2027-02-01T05:30:00.000Z', created_at: '2027-01-20T00:00:00.000Z' });
  await gallery('Rehearsal', { status: 'draft' });
  await gallery('Orphan', { project_id: 'gone', status: 'closed', created_at: '2027-01-01T00:00:00.000Z' });
  for (const i of [1, 2, 3]) await insertRow(db, 'gallery_photos', { id: `ph${i}`, gallery_id: 'Wedding picks', file_name: `${i}.jpg`, local_path: `/p/${i}.jpg` });

  const go = await show();
  const rows = (await screen.findAllByRole('row')).slice(1);
  expect(rows.map((r) => within(r).getAllByRole('cell').map((c) => c.textContent))).toEqual([
    ['Wedding picks', 'Maya Lin', '3', 'published', 'Sun, Jan 31, 2027'],
    ['Rehearsal', 'Maya Lin', '0', 'draft', ''],
    ['Orphan', '', '0', 'closed', ''],
  ]);
  expect(within(rows[0]!).getByText('published').className).toBe('inv-badge good');
  expect(within(rows[1]!).getByText('draft').className).toBe('inv-badge');

  fireEvent.click(rows[1]!);
  expect(go).toHaveBeenCalledWith({ page: 'gallery', id: 'Rehearsal' });
});

it('says where galleries come from when there are none', async () => {
  await show();
  expect(await screen.findByText('No galleries yet. Open a project and choose New gallery.')).toBeTruthy();
  expect(screen.queryByRole('table')).toBeNull();
});

it('reads the list again once a sync pass brought changes', async () => {
  await gallery('g1', { title: 'Rehearsal', status: 'draft' });
  await show();
  await screen.findByText('Rehearsal');
  // The pass writes the rows, then tells the screens.
  await (await t.page.db.db()).execute("UPDATE galleries SET title = 'Rehearsal dinner', status = 'published' WHERE id = 'g1'");
  window.dispatchEvent(new Event(t.page.db.COUNTS_EVENT));
  expect(await screen.findByText('Rehearsal dinner', undefined, { timeout: 3000 })).toBeTruthy();
  expect(screen.getByText('published')).toBeTruthy();
});
