import { expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';
import { DEFAULTS } from '../core/settings/defaults';
import { defaultWatermarkText, watermarkSpec } from './watermark';

const ctx = usePage();

const names = { businessName: '', snapshotBrandName: '', fromName: '' };

it.each([
  {
    name: 'the business name first',
    s: { businessName: 'Jane Doe Studio', snapshotBrandName: 'JD', fromName: 'Jane' },
    text: 'PROOF · JANE DOE STUDIO',
  },
  { name: 'then the brand name', s: { snapshotBrandName: 'Lumière', fromName: 'Jane' }, text: 'PROOF · LUMIÈRE' },
  { name: 'then the sender name', s: { fromName: 'jane doe' }, text: 'PROOF · JANE DOE' },
  { name: 'a blank name counts as none', s: { businessName: '   ', fromName: ' Jane ' }, text: 'PROOF · JANE' },
  { name: 'no name at all', s: {}, text: 'PROOF' },
])('default text: $name', ({ s, text }) => {
  expect(defaultWatermarkText({ ...names, ...s })).toBe(text);
});

// A stored design: the defaults with some keys changed.
const design = (patch: Record<string, unknown>) => ({ ...DEFAULTS.watermark, ...patch });

it.each([
  {
    name: 'nothing stored: the defaults with the default text',
    watermark: undefined,
    want: { ...DEFAULTS.watermark, text: 'PROOF · ACME' },
  },
  {
    name: 'a logo design with its logo',
    watermark: design({ kind: 'logo', logo: '/data/watermark-logo-1.png', layout: 'center', white: false }),
    want: { kind: 'logo', text: 'PROOF · ACME', logo: '/data/watermark-logo-1.png', white: false, layout: 'center' },
  },
  { name: 'logo kind without a logo draws the text', watermark: design({ kind: 'logo' }), want: { kind: 'text' } },
  {
    name: 'other spellings of logo draw the text',
    watermark: design({ kind: 'Logo', logo: '/l.png' }),
    want: { kind: 'text', logo: '/l.png' },
  },
  { name: 'text is trimmed', watermark: design({ text: '  © Jane  ' }), want: { text: '© Jane' } },
  { name: 'blank text falls back', watermark: design({ text: ' \t ' }), want: { text: 'PROOF · ACME' } },
  {
    name: 'an older design missing keys gains them',
    watermark: { kind: 'text', text: 'X', opacity: 0.5 },
    want: { ...DEFAULTS.watermark, text: 'X', opacity: 0.5 },
  },
  {
    name: 'values outside the sliders pass as stored',
    watermark: design({ opacity: 2, angle: -400 }),
    want: { opacity: 2, angle: -400 },
  },
])('the design sent to the core: $name', ({ watermark, want }) => {
  const s = { ...names, businessName: 'Acme', watermark: watermark as typeof DEFAULTS.watermark };
  expect(watermarkSpec(s)).toMatchObject(want);
});

it('keeps the key order the proof signature hashes', () => {
  const stored = { spacing: 2, angle: 0, layout: 'center', opacity: 0.4, white: false, logo: '', text: 'A', kind: 't' };
  const s = { ...names, watermark: stored };
  const order = ['kind', 'text', 'logo', 'white', 'opacity', 'layout', 'angle', 'spacing'];
  expect(Object.keys(watermarkSpec(s))).toEqual(order);
});

// The core's preview command, answered by a stand-in; returns the calls it saw.
function stubPreview(answer: (src: string | null) => string): { design: unknown; src: string | null }[] {
  const calls: { design: unknown; src: string | null }[] = [];
  const invoke = ctx.page.transport.invoke.bind(ctx.page.transport);
  ctx.page.transport.invoke = async (name, args) => {
    if (name !== 'watermark_preview') return invoke(name, args);
    // The command's argument keys.
    const call = args as { spec: unknown; src: string | null };
    calls.push({ design: call.spec, src: call.src });
    return answer(call.src);
  };
  return calls;
}

async function addPhoto(id: string, localPath: string): Promise<void> {
  await (await ctx.page.db.db()).execute(
    'INSERT INTO gallery_photos (id, gallery_id, file_name, local_path, sort) VALUES ($1, $2, $3, $4, $5)',
    [id, 'g1', `${id}.jpg`, localPath, 0],
  );
}

it('previews on the photo added last, whatever its sort or id', async () => {
  const { previewWatermark } = await import('./watermark');
  const calls = stubPreview((src) => `data:image/jpeg;base64,${src}`);
  const design = watermarkSpec({ ...names, watermark: DEFAULTS.watermark });

  expect(await previewWatermark(design)).toBe('data:image/jpeg;base64,null');
  await addPhoto('zz', '/photos/first.jpg');
  await addPhoto('aa', '/photos/second.jpg');
  expect(await previewWatermark(design)).toBe('data:image/jpeg;base64,/photos/second.jpg');
  expect(calls.map((c) => c.src)).toEqual([null, '/photos/second.jpg']);
  expect(calls[1]?.design).toEqual(design);
});

it('falls back to the backdrop when the photo fails, and reports a failure there', async () => {
  const { previewWatermark } = await import('./watermark');
  await addPhoto('p1', '/photos/gone.jpg');
  const design = watermarkSpec({ ...names, watermark: DEFAULTS.watermark });

  const calls = stubPreview((src) => {
    if (src) throw "Couldn't open /photos/gone.jpg: no such file";
    return 'data:image/jpeg;base64,backdrop';
  });
  expect(await previewWatermark(design)).toBe('data:image/jpeg;base64,backdrop');
  expect(calls.map((c) => c.src)).toEqual(['/photos/gone.jpg', null]);

  stubPreview(() => {
    throw "Couldn't find a font for the watermark.";
  });
  await expect(previewWatermark(design)).rejects.toBe("Couldn't find a font for the watermark.");
});
