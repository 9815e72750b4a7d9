// The project page's Galleries card on a real database: the list with status and delivery day,
// the numbered title of a new gallery, its folder for a booked project, and the empty text.

import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';

vi.setConfig({ testTimeout: 20_000 });

let made: string[] = [];
const t = usePage({
  commands: {
    make_dir: (a) => {
      const path = String(a.path).replace(/^~(?=\/)/, '/home/ana');
      made.push(path);
      return path;
    },
  },
});

beforeEach(() => {
  made = [];
});
afterEach(cleanup);

const AT = '2027-01-05T10:00:00.000Z';

async function seed(status: string, galleries: Row[] = []) {
  await t.page.settings.saveSettings({ timezone: 'America/New_York' });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status, created_at: AT, updated_at: AT });
  for (const g of galleries) await insertRow(db, 'galleries', { project_id: 'p1', slug: String(g.id), created_at: AT, ...g });
}

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { GalleriesCard } = await import('./GalleriesCard');
  const go = vi.fn();
  render(
    <ToastProvider>
      <GalleriesCard project={{ id: 'p1', title: 'Lin wedding' }} navigate={go} />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { name: 'Galleries' });
  return go;
}

const titles = async () => (await t.page.db.db()).select<{ title: string }>('SELECT title FROM galleries ORDER BY title');

describe('newGalleryTitle', () => {
  it.each([
    { existing: 0, title: 'Lin wedding' },
    { existing: 1, title: 'Lin wedding (2)' },
    { existing: 4, title: 'Lin wedding (5)' },
  ])('$existing before: $title', async ({ existing, title }) => {
    const { newGalleryTitle } = await import('./GalleriesCard');
    expect(newGalleryTitle('Lin wedding', existing)).toBe(title);
  });
});

it('lists the galleries with their status and delivery day, and opens one', async () => {
  await seed('delivered', [
    { id: 'g1', title: 'Lin wedding', status: 'published', published_at: '2027-02-01T03:00:00.000Z', created_at: '2027-01-06T00:00:00.000Z' },
    { id: 'g2', title: 'Lin wedding (2)', status: 'draft', created_at: '2027-01-07T00:00:00.000Z' },
  ]);
  const go = await show();
  const items = await screen.findAllByRole('listitem');
  // Newest first; the delivery is the evening before on the studio's clock.
  expect(items.map((li) => li.textContent)).toEqual(['Lin wedding (2)draft', 'Lin weddingpublisheddelivered Sun, Jan 31, 2027']);
  fireEvent.click(within(items[1]!).getByRole('button', { name: 'Lin wedding' }));
  expect(go).toHaveBeenCalledWith({ page: 'gallery', id: 'g1' });
});

it('makes a gallery titled after the project, its folder when booked, and opens it', async () => {
  await seed('booked');
  const go = await show();
  expect(screen.getByText(/^When the photos are ready, make a gallery/)).toBeTruthy();

  fireEvent.click(screen.getByRole('button', { name: 'New gallery' }));
  await waitFor(() => expect(go).toHaveBeenCalledTimes(1));
  const [{ id }] = (await (await t.page.db.db()).select<{ id: string }>('SELECT id FROM galleries')) as [{ id: string }];
  expect(go).toHaveBeenCalledWith({ page: 'gallery', id });
  expect(await titles()).toEqual([{ title: 'Lin wedding' }]);
  expect(made.at(-1)).toBe('/home/ana/Pictures/VISTREL/Maya Lin/Lin wedding');
});

it('numbers a second gallery by the galleries the project has at the click', async () => {
  await seed('inquiry');
  const go = await show();
  // One made elsewhere after the card loaded still counts.
  await insertRow(await t.page.db.db(), 'galleries', { id: 'g1', project_id: 'p1', slug: 'g1', title: 'Lin wedding', created_at: AT });
  fireEvent.click(screen.getByRole('button', { name: 'New gallery' }));
  await waitFor(() => expect(go).toHaveBeenCalledTimes(1));
  expect(await titles()).toEqual([{ title: 'Lin wedding' }, { title: 'Lin wedding (2)' }]);
  // Not booked yet: no folder.
  expect(made).toEqual([]);
});

it('reads the list again once a sync pass brought changes', async () => {
  await seed('booked', [{ id: 'g1', title: 'Lin wedding', status: 'draft' }]);
  await show();
  await screen.findByText('draft');
  // Another computer delivered this one; the pass writes the row, then tells the screens.
  await (await t.page.db.db()).execute("UPDATE galleries SET status = 'published', published_at = $1 WHERE id = 'g1'", ['2027-02-01T15:00:00.000Z']);
  window.dispatchEvent(new Event(t.page.db.COUNTS_EVENT));
  expect(await screen.findByText('delivered Mon, Feb 1, 2027', undefined, { timeout: 3000 })).toBeTruthy();
  expect(screen.getByText('published')).toBeTruthy();
});
