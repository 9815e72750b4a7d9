import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { type Page, openPage, removeFolders } from '../../../tests/js/page';

let page: Page;

beforeEach(async () => {
  page = await openPage();
});

afterEach(() => {
  cleanup();
  page.close();
  removeFolders();
});

const RECENT = new Date(Date.now() - 5 * 86_400_000).toISOString();

// Ten pitched leads: five found by the "Hiring" signal (three replied), five by map search (one).
async function tenPitched(): Promise<void> {
  const db = await page.db.db();
  for (let i = 0; i < 10; i++) {
    const hiring = i < 5;
    const tags = hiring ? JSON.stringify([{ group: 'signal', value: 'Hiring', trigger: true }]) : '[]';
    const status = (hiring && i < 3) || i === 5 ? 'replied' : 'sent';
    await db.execute(
      'INSERT INTO leads (id, name, tags, status, created_at, updated_at, sent_at) VALUES ($1, $1, $2, $3, $4, $4, $4)',
      [`l${i}`, tags, status, RECENT],
    );
  }
}

async function show(): Promise<ReturnType<typeof vi.fn>> {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { AnalyticsPage } = await import('./AnalyticsPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <AnalyticsPage go={go} />
    </ToastProvider>,
  );
  return go;
}

it('shows the best insight and the breakdown, and sends "Set weights by hand" to Settings', async () => {
  await tenPitched();
  const go = await show();
  await waitFor(() => expect(screen.getByText('Working best so far:')).toBeTruthy());
  expect(screen.getByText('Signal "Hiring" replies at 1.5× your average (3 of 5 pitched).')).toBeTruthy();
  expect(screen.getByRole('columnheader', { name: 'Signal' })).toBeTruthy();
  fireEvent.click(await screen.findByRole('button', { name: 'Set weights by hand' }));
  expect(go).toHaveBeenCalledWith({ page: 'settings' });
  // 10 pitches and 4 replies: tuning needs 10 more pitches and 1 more reply.
  expect(screen.getByText(/It needs 10 more pitches and 1 more replies in this period\.$/)).toBeTruthy();
});

it('says there is nothing to show on an empty profile', async () => {
  await show();
  expect(await screen.findByText('Nothing to show yet')).toBeTruthy();
  expect(screen.queryByText('Working best so far:')).toBeNull();
});
