// The app's own Vite build, in memory: what it emits is what the window can load.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Rolldown, build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { JSPDF_LEFT_OUT } from '../../vite.config';

const config = fileURLToPath(new URL('../../vite.config.ts', import.meta.url));

let outDir: string;
let chunks: Rolldown.OutputChunk[];

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'vistrel-front-bundle-'));
  const out = await build({ configFile: config, logLevel: 'silent', build: { write: false, outDir } });
  const output = (Array.isArray(out) ? out[0]! : out) as Rolldown.RolldownOutput;
  chunks = output.output.filter((o): o is Rolldown.OutputChunk => o.type === 'chunk');
}, 120_000);

afterAll(() => rmSync(outDir, { recursive: true, force: true }));

describe("jsPDF's html() and SVG paths", () => {
  it('ship none of html2canvas or canvg', () => {
    const shipped = chunks
      .flatMap((c) => c.moduleIds)
      .filter((id) => /\/node_modules\/(html2canvas|canvg)\//.test(id));
    expect(shipped).toEqual([]);
  });

  it('leave jsPDF in a chunk whose on-demand imports are the app and one module that refuses', () => {
    const pdf = chunks.filter((c) => c.moduleIds.some((id) => id.endsWith('/node_modules/jspdf/dist/jspdf.es.min.js')));
    expect(pdf).toHaveLength(1);
    const loaded = pdf[0]!.dynamicImports.map((file) => chunks.find((c) => c.fileName === file)!);
    const leftOut = loaded.filter((c) => c.moduleIds.includes(JSPDF_LEFT_OUT));
    // On its own, so that its failure to load takes nothing else with it.
    expect(leftOut.map((c) => c.moduleIds)).toEqual([[JSPDF_LEFT_OUT]]);
    // The rest (DOMPurify) the app ships anyway, for the mail composer: no chunk is there for jsPDF alone.
    const forJsPdfAlone = loaded.filter(
      (c) =>
        c !== leftOut[0] &&
        !c.isEntry &&
        !chunks.some((o) => o !== pdf[0] && (o.imports.includes(c.fileName) || o.dynamicImports.includes(c.fileName))),
    );
    expect(forJsPdfAlone.map((c) => c.fileName)).toEqual([]);
  });

  it('fail with a message that says why', async () => {
    const stub = chunks.find((c) => c.moduleIds.includes(JSPDF_LEFT_OUT))!;
    const url = `data:text/javascript;base64,${Buffer.from(stub.code).toString('base64')}`;
    await expect(import(/* @vite-ignore */ url)).rejects.toThrow(
      "jsPDF's html() and addSvgAsImage() are not in this build: html2canvas and canvg are left out of the bundle.",
    );
  });
});
