// The Galleries settings on a real settings store, with the folder chooser and the file manager
// stood in for: the folder as chosen or typed, its example, the keep days, the review link.

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';

vi.setConfig({ testTimeout: 20_000 });

let picked: string | null = null;
let calls: string[][] = [];

const t = usePage({
  commands: {
    pick_folder: (a) => {
      calls.push(['pick_folder', String(a.prompt)]);
      return picked;
    },
    make_dir: (a) => {
      calls.push(['make_dir', String(a.path)]);
      return String(a.path).replace(/^~(?=\/)/, '/home/ana');
    },
    'plugin:opener|reveal_item': (a) => {
      calls.push(['reveal', String(a.path)]);
      return null;
    },
    watermark_preview: () => 'data:image/png;base64,',
  },
});

beforeEach(() => {
  picked = null;
  calls = [];
});
afterEach(cleanup);

async function show(settings: Record<string, unknown> = {}) {
  await t.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../core/ui/toast');
  const { GalleriesSection } = await import('./GalleriesSection');
  render(
    <ToastProvider>
      <GalleriesSection />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { name: 'Proof watermark' });
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const folderField = () => screen.getByPlaceholderText('~/Pictures/VISTREL') as HTMLInputElement;
const example = () => screen.getByText(/^Example: /).textContent;
const stored = () => t.page.settings.loadSettings();

it('chooses a folder without its trailing slash, shows the example under it, and saves it', async () => {
  await show();
  expect(example()).toBe('Example: ~/Pictures/VISTREL/Jordan Lee/Spring Gala 2027');
  expect(screen.getByText(/Your originals never leave your computer, and you can reopen/)).toBeTruthy();

  picked = '/home/ana/Shoots/';
  fireEvent.click(button('Choose…'));
  await waitFor(() => expect(folderField().value).toBe('/home/ana/Shoots'));
  expect(calls).toEqual([['pick_folder', 'Choose where gallery folders go']]);
  expect(example()).toBe('Example: ~/Shoots/Jordan Lee/Spring Gala 2027');
  // Chosen, not yet saved.
  expect((await stored()).galleriesFolder).toBe('');

  fireEvent.click(button('Save'));
  await waitFor(async () => expect((await stored()).galleriesFolder).toBe('/home/ana/Shoots'));
});

it('leaves the field alone when the chooser is closed', async () => {
  await show({ galleriesFolder: '/srv/photos' });
  fireEvent.click(button('Choose…'));
  await waitFor(() => expect(calls).toHaveLength(1));
  expect(folderField().value).toBe('/srv/photos');
  expect(button('Save').disabled).toBe(true);
});

it.each([
  { name: 'the default when blank', typed: '', made: '~/Pictures/VISTREL', shown: '/home/ana/Pictures/VISTREL' },
  { name: 'the folder as typed', typed: '~/Work/Galleries/', made: '~/Work/Galleries', shown: '/home/ana/Work/Galleries' },
])('makes and shows $name', async ({ typed, made, shown }) => {
  await show();
  fireEvent.change(folderField(), { target: { value: typed } });
  fireEvent.click(button('Show in file manager'));
  await waitFor(() => expect(calls).toEqual([['make_dir', made], ['reveal', shown]]));
});

it('shows a stored keep time outside the choices as 60 days, and saves the keep days and a trimmed review link', async () => {
  await show({ galleryKeepDays: 45 });
  const keep = screen.getByLabelText(/^Keep delivered galleries online for/) as HTMLSelectElement;
  expect([...keep.options].map((o) => o.textContent)).toEqual(['30 days', '60 days', '90 days']);
  expect(keep.value).toBe('60');

  fireEvent.change(keep, { target: { value: '90' } });
  fireEvent.change(screen.getByLabelText(/^Review link/), { target: { value: '  https://g.page/r/abc/review ' } });
  fireEvent.click(button('Save'));
  await waitFor(async () => expect(await stored()).toMatchObject({ galleryKeepDays: 90, reviewUrl: 'https://g.page/r/abc/review' }));
});
