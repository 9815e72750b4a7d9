import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { frameDocument } from './app';
import { frameDocument as fromIndex } from './index';
import { type NodeTransport, nodeTransport } from './node';
import { setTransport } from './transport';

const MiB = 1024 * 1024;
const PREFIX = 'data:text/html;charset=utf-8,';
// The answer, or the error text in its place.
const settled = (p: Promise<unknown>) => p.then((v) => v, (e: unknown) => e);

it('hands the document to the core under its operation name', async () => {
  const calls: [string, unknown][] = [];
  setTransport({ invoke: async (n, a) => (calls.push([n, a]), 'app://vistrel/frames/3.html'), listen: () => () => {} });
  try {
    await expect(fromIndex('<p>hi</p>')).resolves.toBe('app://vistrel/frames/3.html');
    expect(calls).toEqual([['plugin:app|frame_document', { html: '<p>hi</p>' }]]);
  } finally {
    setTransport(null);
  }
});

describe('the Node transport', () => {
  let dir: string;
  let node: NodeTransport;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'vistrel-frames-'));
    node = nodeTransport({ configDir: dir });
    setTransport(node);
  });
  afterEach(() => {
    node.close();
    setTransport(null);
    rmSync(dir, { recursive: true, force: true });
  });

  // Characters that end or bend a data: address when left bare: the fragment mark, a percent, a
  // comma, line breaks, and text beyond ASCII.
  it('answers a data address of exactly the document', async () => {
    const html = '<!DOCTYPE html><p class="a">50% #1, caf\u00e9 \u{1F600}</p>\r\n<script>location.hash="#x?y=1&z"</script>';
    const address = await frameDocument(html);
    expect(address.startsWith(PREFIX)).toBe(true);
    expect(address).not.toMatch(/[#\s]/);
    expect(decodeURIComponent(address.slice(PREFIX.length))).toBe(html);
    expect(await frameDocument('')).toBe(PREFIX);
  });

  // The cap counts UTF-8 bytes, as the core does, not UTF-16 units.
  it.each([
    { name: 'exactly 8 MiB', html: 'a'.repeat(8 * MiB), ok: true },
    { name: 'one byte more', html: 'a'.repeat(8 * MiB + 1), ok: false },
    { name: 'fewer characters than bytes over the cap', html: '\u00e9'.repeat(4 * MiB) + 'a', ok: false },
  ])('$name: kept only within 8 MiB', async ({ html, ok }) => {
    const got = await settled(frameDocument(html));
    if (ok) expect(String(got).startsWith(PREFIX)).toBe(true);
    else expect(got).toBe('The document is too large to show in a frame (the most is 8 MiB).');
  });

  it.each([{ args: {} }, { args: { html: 3 } }, { args: { html: null } }])('refuses $args as invalid args', async ({
    args,
  }) => {
    expect(await settled(node.invoke('plugin:app|frame_document', args))).toBe(
      'invalid args `html` for command `plugin:app|frame_document`: expected text',
    );
  });
});
