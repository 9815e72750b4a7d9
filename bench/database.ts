// The app's database for the benchmarks: for those that time its functions on the Node transport,
// a template made once (the app's schema, then the bench's rows) and a fresh copy of it for each
// run, ours opened on a page and the peer's a plain file; and the booked wedding several window
// benches start from.

import { copyFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Db } from '../front/core/data/db';
import { type Page, type PageOptions, newFolder, openPage } from '../tests/js/page';
import { type Row, insertRow } from '../tests/js/rows';

/**
 * A database file with the app's schema, made by `prepare` on a page of its own (by default the
 * database opened), then filled by `seed`.
 */
export async function templateDb(seed: (file: string) => void, prepare: (page: Page) => Promise<unknown> = (page) => page.db.db()): Promise<string> {
  const opened = await openPage(newFolder());
  await prepare(opened);
  opened.close();
  seed(opened.dbFile);
  return opened.dbFile;
}

/** A copy of `template` named `name` in a new folder. */
export function copyOf(template: string, name = 'vistrel.db'): string {
  const file = join(newFolder(), name);
  copyFileSync(template, file);
  return file;
}

/** A page on a fresh copy of `template`. */
export const pageOn = (template: string, options?: PageOptions): Promise<Page> => openPage(dirname(copyOf(template)), options);

/** When the wedding's rows were made. */
export const WEDDING_AT = '2026-11-02T17:00:00.000Z';
export const WEDDING_SLUG = 'chenwed7f3k9q2m4x8ab';

/** Maya Chen (client c1) and her booked wedding (project p1, at WEDDING_SLUG), with `project`'s columns added. */
export async function chenWedding(db: Db, project: Row = {}): Promise<void> {
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Chen', email: 'maya@example.com', created_at: WEDDING_AT, updated_at: WEDDING_AT });
  await insertRow(db, 'projects', {
    id: 'p1',
    client_id: 'c1',
    title: 'Chen & Okafor wedding',
    genre: 'wedding',
    slug: WEDDING_SLUG,
    status: 'booked',
    ...project,
    created_at: WEDDING_AT,
    updated_at: WEDDING_AT,
  });
}
