import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import type { SiteTheme } from '../../pages/siteStyle';

// Reading a real site needs the network and the AI: the page gets its answers from here.
const themeFromSite = vi.hoisted(() => vi.fn<(address: string) => Promise<SiteTheme>>());
vi.mock('../../pages/siteStyle', async (original) => ({ ...(await original<object>()), themeFromSite }));

const ctx = usePage();
beforeEach(() => themeFromSite.mockReset());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

async function show(settings: Record<string, unknown> = {}) {
  await ctx.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ThemeSection } = await import('./ThemeSection');
  render(
    <ToastProvider>
      <ThemeSection />
    </ToastProvider>,
  );
  await screen.findByRole('button', { name: 'Design with AI' });
}

// The same module instance the page uses (each test starts on fresh modules).
const restyle = () => import('../../pages/restyle');
const stored = () => ctx.page.settings.loadSettings();
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const save = () => fireEvent.click(button('Save'));
const toast = async () => (await screen.findByRole('status')).textContent;
const errorToast = async () => (await screen.findByRole('alert')).textContent;
const group = (name: string) => within(screen.getByRole('region', { name }));
const openGroup = (name: string) => {
  fireEvent.click(button(new RegExp(`^${name}( · changed)?$`)));
  return group(name);
};
// A field by its label, which may go on with " · " and a hint.
const input = (scope: ReturnType<typeof group>, label: string) =>
  scope.getByLabelText(new RegExp(`^${label}( · .*)?$`)) as HTMLInputElement;
const resetLink = (control: HTMLElement) =>
  within(control.closest('.theme-field') as HTMLElement).queryByTitle('Back to the built-in value');

describe('the field table', () => {
  it('edits every theme token once, as a number exactly where the built-in is one, and every other look setting', async () => {
    const { THEME_GROUPS } = await import('./themeFields');
    const { THEME_DEFAULTS } = await import('../../core/settings/theme');
    const { LOOK_KEYS } = await restyle();
    const fields = THEME_GROUPS.flatMap((g) => g.sets.flatMap((s) => s.fields));
    const tokens = fields.filter((f) => !f.setting);

    expect(tokens.map((f) => f.key).sort()).toEqual(Object.keys(THEME_DEFAULTS).sort());
    const numbers = tokens.filter((f) => typeof THEME_DEFAULTS[f.key] === 'number').map((f) => f.key);
    expect(tokens.filter((f) => f.kind === 'number').map((f) => f.key)).toEqual(numbers);
    expect(['theme', ...fields.filter((f) => f.setting).map((f) => f.key)].sort()).toEqual([...LOOK_KEYS].sort());
  });
});

describe('editing', () => {
  it('clears a number back to the built-in value, with no reset link, and stores typed numbers as numbers', async () => {
    await show({ theme: { fontSize: 18, lineHeight: 1.4 } });
    const typography = openGroup('Typography');
    const size = input(typography, 'Text size');
    expect(size.value).toBe('18');
    expect(resetLink(size)).not.toBeNull();

    fireEvent.change(size, { target: { value: '' } });
    fireEvent.blur(size);
    expect(size.value).toBe('16');
    expect(resetLink(size)).toBeNull();

    fireEvent.change(input(typography, 'Line height'), { target: { value: '1.75' } });
    save();
    await waitFor(async () => expect((await stored()).theme).toEqual({ lineHeight: 1.75 }));
  });

  it('shows a three-digit colour doubled in the picker and as typed in its box', async () => {
    const { pickerColour } = await import('./ThemeSection');
    // Only what a colour input can show goes into it.
    expect(['#abc', '#ABCDEF', ' #a1b2c3 ', '#abcd', 'var(--accent)', 'red'].map((v) => pickerColour(v))).toEqual([
      '#aabbcc',
      '#abcdef',
      '#a1b2c3',
      '#000000',
      '#000000',
      '#000000',
    ]);

    await show({ theme: {}, snapshotAccent: 'blue', brandColor: 'var(--link)' });
    const brand = group('Brand');
    expect(input(brand, 'Accent color picker').value).toBe('#d6006f');
    expect(input(brand, 'Accent color').value).toBe('blue');

    const colors = openGroup('Colors');
    fireEvent.change(input(colors, 'Error messages'), { target: { value: '#abc' } });
    expect(input(colors, 'Error messages picker').value).toBe('#aabbcc');
    expect(input(colors, 'Error messages').value).toBe('#abc');
    // The built-in link colour is the accent's variable, which a picker can't show.
    expect(input(colors, 'Link color picker').value).toBe('#000000');
    fireEvent.change(input(colors, 'Text on accent picker'), { target: { value: '#112233' } });
    expect(input(colors, 'Text on accent').value).toBe('#112233');

    expect(input(openGroup('Emails'), 'Link color picker').value).toBe('#1a5fb4');

    save();
    await waitFor(async () => expect((await stored()).theme).toEqual({ error: '#abc', onAccent: '#112233' }));
  });

  it("resets one group's tokens, leaving the others and the brand settings", async () => {
    await show({ theme: { bg: '#111111', linkUnderline: 'none', fontSize: 18 }, snapshotAccent: '#336699' });
    expect(button('Galleries')).toBeTruthy();
    expect(button('Typography · changed')).toBeTruthy();

    fireEvent.click(openGroup('Colors').getByRole('button', { name: 'Reset colors to built-in' }));
    expect(button('Colors')).toBeTruthy();
    expect(button('Typography · changed')).toBeTruthy();
    save();
    await waitFor(async () => expect(await stored()).toMatchObject({ theme: { fontSize: 18 }, snapshotAccent: '#336699' }));
  });

  it('resets the whole theme on the second click, and offers it only while the theme has keys', async () => {
    await show({ theme: {} });
    expect(screen.queryByRole('button', { name: 'Reset the whole theme' })).toBeNull();
    cleanup();

    await show({ theme: { bg: '#111111', radius: 4 } });
    fireEvent.click(button('Reset the whole theme'));
    expect(button('Colors · changed')).toBeTruthy();
    expect(button('Save').disabled).toBe(true);

    fireEvent.click(button('Click again to go back to the built-in look'));
    expect(screen.queryByRole('button', { name: /changed/ })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Reset the whole theme' })).toBeNull();
    save();
    await waitFor(async () => expect((await stored()).theme).toEqual({}));
  });

  it('lays minimal black and white over the theme on the second click', async () => {
    const { MINIMAL_THEME } = await import('../../core/settings/theme');
    await show({ theme: { fontSize: 18, bg: '#ffeeee' }, snapshotAccent: '#336699', brandColor: '#336699' });
    fireEvent.click(button('Use minimal black and white'));
    expect(button('Save').disabled).toBe(true);

    fireEvent.click(button('Click again to replace your colors'));
    screen.getByText('Minimal colors are in the preview. Save to put them live.');
    save();
    await waitFor(async () =>
      expect(await stored()).toMatchObject({
        theme: { ...MINIMAL_THEME, fontSize: 18 },
        snapshotAccent: '#000000',
        brandColor: '#000000',
      }),
    );
  });
});

describe('Design with AI', () => {
  const FOUND: SiteTheme = {
    theme: { bg: '#f7f3ee', btnRadius: 0 },
    accent: '#8a5a2b',
    fontFamily: 'Lora',
    fontCss: 'https://fonts.googleapis.com/css2?family=Lora',
    logoUrl: 'https://mysite.com/wp-content/uploads/logo.png',
    notes: 'Warm paper colours and square buttons.',
    costUsd: 0.02,
  };
  const NOTHING: SiteTheme = { theme: {}, accent: '', fontFamily: '', fontCss: '', logoUrl: '', notes: '', costUsd: 0.01 };
  const caption = () => screen.getByText(/^Sample content, in your current settings/).textContent;

  it("reads the site's own address and shows the suggestion on top of the preview", async () => {
    const answer = deferred<SiteTheme>();
    themeFromSite.mockReturnValue(answer.promise);
    await show({ ...CLIENT_SITE_READY, theme: {}, logoUrl: '' });
    const address = screen.getByLabelText('Your web site') as HTMLInputElement;
    expect(address.value).toBe('https://mysite.com');

    fireEvent.click(button('Design with AI'));
    expect(((await screen.findByRole('button', { name: 'Reading your site…' })) as HTMLButtonElement).disabled).toBe(true);
    expect(themeFromSite).toHaveBeenCalledWith('https://mysite.com');
    answer.resolve(FOUND);

    await screen.findByText("Here's a suggestion. It's only in the preview for now.");
    screen.getByText(
      'Warm paper colours and square buttons. The preview below shows it. It changes 2 fields, your accent color, and the font (Lora). It also found your logo.',
    );
    expect(caption()).toBe(
      'Sample content, in your current settings with the AI suggestion on top. Clients see light or dark to match their own device.',
    );

    fireEvent.change(address, { target: { value: '  ' } });
    expect(button('Design with AI').disabled).toBe(true);
  });

  it.each([
    ['', FOUND.logoUrl],
    ['https://cdn.example.net/my-logo.png', 'https://cdn.example.net/my-logo.png'],
  ])('merges the suggestion on "Use this" (logo before: "%s")', async (logoUrl, after) => {
    themeFromSite.mockResolvedValue(FOUND);
    await show({ theme: { bg: '#000000', fontSize: 18 }, logoUrl, snapshotFontCss: '' });
    fireEvent.change(screen.getByLabelText('Your web site'), { target: { value: 'studio.example' } });
    fireEvent.click(button('Design with AI'));
    const text = (await screen.findByText(/The preview below shows it/)).textContent;
    expect(text?.endsWith(' It also found your logo.')).toBe(!logoUrl);

    fireEvent.click(button('Use this'));
    screen.getByText('Added to your theme. Look it over, then Save to put it live.');
    expect(screen.queryByText(/The preview below shows it/)).toBeNull();
    expect(caption()).not.toContain('AI suggestion');
    save();
    await waitFor(async () =>
      expect(await stored()).toMatchObject({
        theme: { bg: '#f7f3ee', fontSize: 18, btnRadius: 0 },
        snapshotAccent: '#8a5a2b',
        snapshotFontFamily: 'Lora',
        snapshotFontCss: FOUND.fontCss,
        logoUrl: after,
      }),
    );
  });

  it('drops the suggestion on "Discard" and changes nothing', async () => {
    themeFromSite.mockResolvedValue(FOUND);
    await show({ ...CLIENT_SITE_READY, theme: {} });
    fireEvent.click(button('Design with AI'));
    await screen.findByText(/The preview below shows it/);

    fireEvent.click(button('Discard'));
    expect(screen.queryByText(/The preview below shows it/)).toBeNull();
    expect(screen.queryByText(/^Here's a suggestion/)).toBeNull();
    expect(caption()).not.toContain('AI suggestion');
    expect(button('Save').disabled).toBe(true);
  });

  it('says when a site has nothing to match, and shows a failure as an error', async () => {
    themeFromSite.mockResolvedValueOnce(NOTHING).mockRejectedValueOnce(new Error("Couldn't read any styles from that site."));
    await show({ ...CLIENT_SITE_READY, theme: {} });
    fireEvent.click(button('Design with AI'));
    await screen.findByText('Nothing on that site to match.');
    screen.getByText('A theme matched to your site. The preview below shows it. It changes 0 fields.');

    fireEvent.click(button('Design with AI'));
    await screen.findByText("Couldn't read any styles from that site.");
    // The last answer's suggestion stays until dropped.
    screen.getByText(/It changes 0 fields/);
  });
});

describe('preview', () => {
  // Building a sample page waits for typing to settle first; a busy machine takes a while more.
  const SETTLED = { timeout: 5000 };
  const frame = () => screen.getByTitle('Theme preview');
  const framed = (element: HTMLElement) => {
    const src = element.getAttribute('src') ?? '';
    return decodeURIComponent(src.slice(src.indexOf(',') + 1));
  };

  it('frames the sample with scripts and nothing more, decided for the chosen scheme', async () => {
    await show({ theme: {} });
    await screen.findByTitle('Theme preview', undefined, SETTLED);
    expect(frame().getAttribute('sandbox')).toBe('allow-scripts');
    expect(frame().hasAttribute('srcdoc')).toBe(false);
    // The sample follows the device's scheme until the frame is given one.
    const { themePreviewHtml } = await import('./themePreview');
    expect(themePreviewHtml('snapshot', await stored())).toMatch(/prefers-color-scheme/);
    const light = framed(frame());
    expect(light).not.toMatch(/prefers-color-scheme/);

    fireEvent.click(button('Dark'));
    await waitFor(() => expect(framed(frame())).not.toBe(light), SETTLED);
    expect(framed(frame())).not.toMatch(/prefers-color-scheme/);

    fireEvent.click(button('Booking page'));
    await waitFor(() => expect(framed(frame())).toContain('Consultation call'), SETTLED);
  });

  it('says why a preview failed in its place', async () => {
    const invoke = ctx.page.transport.invoke.bind(ctx.page.transport);
    ctx.page.transport.invoke = (name, args) =>
      name === 'plugin:app|frame_document' ? Promise.reject('The frame store is full.') : invoke(name, args);
    await show({ theme: {} });
    await screen.findByText('Preview failed: The frame store is full.', undefined, SETTLED);
    expect(screen.queryByTitle('Theme preview')).toBeNull();
  });
});

describe('saving and the live pages', () => {
  // The booking pages stand in for every live page: one task, whose outcome the test decides.
  async function withBookingPages(publish: () => Promise<unknown>) {
    const slots = vi.fn(publish);
    (await restyle()).RESTYLE_PUBLISHERS.slots = slots;
    return slots;
  }
  const changeAccent = (value: string) => fireEvent.change(input(group('Brand'), 'Accent color'), { target: { value } });

  it('republishes only when the saved look differs from the stored one', async () => {
    const slots = await withBookingPages(async () => undefined);
    await show({ ...CLIENT_SITE_READY, theme: {} });
    const size = input(openGroup('Typography'), 'Text size');
    fireEvent.change(size, { target: { value: '20' } });
    fireEvent.blur(size);
    fireEvent.click(resetLink(size)!);
    save();
    expect(await toast()).toBe('Saved.');

    changeAccent('#336699');
    save();
    await waitFor(async () => expect(await toast()).toBe('1 live page updated to the new look.'));
    // The first save, had it started a run, would have published the booking pages too.
    expect(slots).toHaveBeenCalledTimes(1);
    expect((await stored()).snapshotAccent).toBe('#336699');
  });

  it('shows the progress of the run, then how many pages took the new look', async () => {
    const gate = deferred<void>();
    await withBookingPages(() => gate.promise);
    await show({ ...CLIENT_SITE_READY, theme: {} });
    changeAccent('#336699');
    save();

    await screen.findByText('Updating your live pages: Booking pages (0 of 1)');
    expect(await (await restyle()).restylePending()).toBe(true);
    // The run under way is the update; no second offer beside it.
    expect(screen.queryByRole('button', { name: 'Update live pages' })).toBeNull();
    gate.resolve();

    await waitFor(async () => expect(await toast()).toBe('1 live page updated to the new look.'));
    expect(screen.queryByText(/^Updating your live pages/)).toBeNull();
    expect(await (await restyle()).restylePending()).toBe(false);
    expect(screen.queryByRole('button', { name: 'Update live pages' })).toBeNull();
  });

  it('keeps offering "Update live pages" after pages could not be reached, until a run gets through', async () => {
    const slots = await withBookingPages(() => Promise.reject(new Error('Connection refused')));
    // The run logs each failed page; that line is not this test's business.
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await show({ ...CLIENT_SITE_READY, theme: {} });
    changeAccent('#336699');
    save();
    expect(await errorToast()).toBe("0 pages updated, 1 couldn't be reached. Saving again retries them.");
    expect(button('Save').disabled).toBe(true);

    slots.mockImplementation(async () => undefined);
    fireEvent.click(await screen.findByRole('button', { name: 'Update live pages' }));
    await waitFor(async () => expect(await toast()).toBe('1 live page updated to the new look.'));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Update live pages' })).toBeNull());
    expect(slots).toHaveBeenCalledTimes(2);
  });

  it('offers "Update live pages" for a run cut short before the page opened, and as soon as one is marked', async () => {
    await show({ theme: {} });
    expect(screen.queryByRole('button', { name: 'Update live pages' })).toBeNull();
    await (await restyle()).markRestylePending();
    await screen.findByRole('button', { name: 'Update live pages' });
    cleanup();

    await show();
    await screen.findByRole('button', { name: 'Update live pages' });
  });
});
