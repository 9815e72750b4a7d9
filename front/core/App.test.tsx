import { render, screen, waitFor } from '@testing-library/react';
import BetterSqlite from 'better-sqlite3';
import { afterEach, expect, it } from 'vitest';
import { newFolder, openPage, removeFolders } from '../../tests/js/page';

afterEach(removeFolders);

it('opens the database and loads the settings at start', async () => {
  const page = await openPage(newFolder());
  const { App } = await import('./App');
  const { container } = render(<App />);
  await waitFor(() => {
    const file = new BetterSqlite(page.dbFile, { readonly: true });
    try {
      expect(file.prepare("SELECT value FROM settings WHERE key = 'themeSeeded'").get()).toEqual({ value: 'true' });
    } finally {
      file.close();
    }
  });
  expect(container.innerHTML).toBe('<main></main>');
  page.close();
});

it('says so when the settings cannot be loaded', async () => {
  const page = await openPage(newFolder());
  page.transport.close();
  page.transport.invoke = () => Promise.reject('The disk is full.');
  const { App } = await import('./App');
  render(<App />);
  expect((await screen.findByRole('alert')).textContent).toBe('The settings could not be loaded: The disk is full.');
});
