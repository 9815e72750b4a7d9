import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';

const ctx = usePage();

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// Lets promises settle and React commit, with the clock moved on by ms.
async function pass(ms = 0): Promise<void> {
  for (let i = 0; i < 5; i++) await act(() => vi.advanceTimersByTimeAsync(i === 0 ? ms : 0));
}

interface Call {
  design: { kind: string; text: string; layout: string; angle: number };
  src: string | null;
  answer(url: string): void;
  fail(text: string): void;
}

// The chosen logo as the core answers it: its bytes, which travel with the setting.
const LOGO = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==';

// watermark_preview and pick_watermark_logo answered by the test.
function stubCore(logo: string | null = null): Call[] {
  const calls: Call[] = [];
  const invoke = ctx.page.transport.invoke.bind(ctx.page.transport);
  ctx.page.transport.invoke = (name, args) => {
    if (name === 'pick_watermark_logo') return Promise.resolve(logo);
    if (name !== 'watermark_preview') return invoke(name, args);
    return new Promise((resolve, reject) => {
      // The command's argument keys.
      const a = args as { spec: Call['design']; src: string | null };
      calls.push({ design: a.spec, src: a.src, answer: resolve, fail: reject });
    });
  };
  return calls;
}

// The editor inside a settings section with its Save button, as the galleries' settings show it.
async function show(): Promise<void> {
  await ctx.page.settings.saveSettings({ businessName: 'Acme' });
  const { ToastProvider } = await import('../core/ui/toast');
  const { SaveButton } = await import('../core/ui/kit');
  const { useSettingsSection } = await import('../core/settings/useSettings');
  const { WatermarkPreview } = await import('./WatermarkPreview');
  function Section() {
    const { s, set, save, dirty } = useSettingsSection();
    if (!s) return null;
    return (
      <>
        <WatermarkPreview s={s} set={set} />
        <SaveButton dirty={dirty} onSave={() => void save()} />
      </>
    );
  }
  render(
    <ToastProvider>
      <Section />
    </ToastProvider>,
  );
  await pass();
}

function preview(): HTMLImageElement | null {
  return screen.queryByRole('img', { name: 'Watermark preview' }) as HTMLImageElement | null;
}

it('asks for a preview 350 ms after the last change and shows it', async () => {
  const calls = stubCore();
  await show();
  expect(screen.getByRole('heading', { name: 'Proof watermark' })).toBeTruthy();
  expect(screen.getByText('Making a preview…')).toBeTruthy();
  await pass(349);
  expect(calls).toHaveLength(0);
  await pass(1);
  expect(calls.map((c) => [c.design.text, c.src])).toEqual([['PROOF · ACME', null]]);
  calls[0]?.answer('data:image/jpeg;base64,AAAA');
  await pass();
  expect(preview()?.getAttribute('src')).toBe('data:image/jpeg;base64,AAAA');
  expect(screen.queryByText('Making a preview…')).toBeNull();

  // Typing restarts the wait; only the design as it ends up is drawn.
  const text = screen.getByPlaceholderText('PROOF · ACME');
  fireEvent.change(text, { target: { value: 'J' } });
  await pass(300);
  fireEvent.change(text, { target: { value: 'Jo' } });
  await pass(349);
  expect(calls).toHaveLength(1);
  await pass(1);
  expect(calls.map((c) => c.design.text)).toEqual(['PROOF · ACME', 'Jo']);
});

it('runs one preview at a time and drops the answer for an older design', async () => {
  const calls = stubCore();
  await show();
  await pass(350);
  fireEvent.change(screen.getByPlaceholderText('PROOF · ACME'), { target: { value: 'New' } });
  await pass(350);
  // The newer design waits for the request still out.
  expect(calls).toHaveLength(1);
  calls[0]?.answer('data:image/jpeg;base64,OLD');
  await pass();
  expect(preview()).toBeNull();
  expect(screen.getByText('Making a preview…')).toBeTruthy();
  expect(calls.map((c) => c.design.text)).toEqual(['PROOF · ACME', 'New']);
  calls[1]?.answer('data:image/jpeg;base64,NEW');
  await pass();
  expect(preview()?.getAttribute('src')).toBe('data:image/jpeg;base64,NEW');
});

it('tries the backdrop when the latest photo fails, and shows the error when that fails too', async () => {
  const calls = stubCore();
  await (await ctx.page.db.db()).execute(
    'INSERT INTO gallery_photos (id, gallery_id, file_name, local_path) VALUES ($1, $2, $3, $4)',
    ['p1', 'g1', 'a.jpg', '/photos/a.jpg'],
  );
  await show();
  await pass(350);
  expect(calls.map((c) => c.src)).toEqual(['/photos/a.jpg']);
  calls[0]?.fail("Couldn't open /photos/a.jpg: gone");
  await pass();
  expect(calls.map((c) => c.src)).toEqual(['/photos/a.jpg', null]);
  calls[1]?.fail("Couldn't find a font for the watermark.");
  await pass();
  expect(screen.getByText("Couldn't find a font for the watermark.").className).toBe('notice error');
  expect(preview()).toBeNull();
});

it('edits the whole design into the unsaved settings, saved with the section', async () => {
  const calls = stubCore();
  await show();
  expect(screen.getByRole('slider', { name: /^Angle: 30° · 0 is level; negative tilts the other way/ })).toBeTruthy();
  expect(screen.getByRole('slider', { name: /^Spacing: 1\.0× · room between each mark/ })).toBeTruthy();
  const strength = /^Strength: 30% · lower is subtler, higher is harder to edit out/;
  expect(screen.getByRole('slider', { name: strength })).toBeTruthy();
  expect(screen.getByText('blank uses your business name')).toBeTruthy();

  fireEvent.change(screen.getByRole('slider', { name: /^Angle/ }), { target: { value: '-45' } });
  expect(screen.getByRole('slider', { name: /^Angle: -45°/ })).toBeTruthy();
  fireEvent.change(screen.getByRole('slider', { name: /^Strength/ }), { target: { value: '0.55' } });
  expect(screen.getByRole('slider', { name: /^Strength: 55%/ })).toBeTruthy();
  fireEvent.change(screen.getByRole('combobox', { name: 'Placement' }), { target: { value: 'center' } });
  // Spacing only matters for the repeated mark.
  expect(screen.queryByRole('slider', { name: /^Spacing/ })).toBeNull();
  fireEvent.click(screen.getByRole('button', { name: 'Level' }));
  expect(screen.getByRole('slider', { name: /^Angle: 0°/ })).toBeTruthy();

  expect((await ctx.page.settings.loadSettings()).watermark.angle).toBe(30);
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await pass();
  expect((await ctx.page.settings.loadSettings()).watermark).toEqual({
    kind: 'text',
    text: '',
    logo: '',
    white: true,
    opacity: 0.55,
    layout: 'center',
    angle: 0,
    spacing: 1,
  });
  await pass(350);
  expect(calls.at(-1)?.design).toMatchObject({ layout: 'center', angle: 0 });
});

it('chooses a logo, which switches the mark to it', async () => {
  const calls = stubCore(LOGO);
  await show();
  fireEvent.change(screen.getByRole('combobox', { name: 'Mark with' }), { target: { value: 'logo' } });
  expect(screen.getByText('No logo yet, so proofs use the text mark')).toBeTruthy();
  expect(screen.queryByPlaceholderText('PROOF · ACME')).toBeNull();
  const white = screen.getByRole('checkbox', {
    name: 'Make it white with a soft shadow, so it shows on dark and bright photos alike',
  }) as HTMLInputElement;
  expect(white.checked).toBe(true);
  fireEvent.click(white);
  await pass(350);
  // A logo kind without a logo still draws the text.
  expect(calls.at(-1)?.design.kind).toBe('text');
  calls.at(-1)?.answer('data:image/jpeg;base64,TEXT');

  fireEvent.click(screen.getByRole('button', { name: 'Choose…' }));
  await pass();
  expect(screen.getByText('Logo chosen')).toBeTruthy();
  expect(screen.getByRole('button', { name: 'Change…' })).toBeTruthy();
  await pass(350);
  expect(calls.at(-1)?.design).toMatchObject({ kind: 'logo', logo: LOGO, white: false });
});
