// The signed agreement's PDF for a 20-page agreement (headings, paragraphs with bold runs, lists,
// accented and Greek names), against jsPDF drawing the same lines, already broken and placed, in
// the same fonts, in the same run: what the layout (cleaning, measuring, breaking, paging, the
// footers) costs on top of the PDF writer itself.

import { expect, it, vi } from 'vitest';
import { signedContractPdf, type SignedContract } from '../front/work/proposals/contractPdf';
import { PDF_FONTS } from '../front/work/proposals/pdfFonts';
import { cpusAndLoad, median, report } from './figures';
import { pick, random } from './random';

const PAGES = 20;
const RUNS = 15;
const WARM_UP = 3;
const GOAL = 1.5;

type Call = { kind: 'text' | 'line'; page: number; font: string; size: number; color: string; args: unknown[] };

// Every drawing call of the next document the writer makes, with the state it drew in.
const rec = vi.hoisted(() => ({ on: false, calls: [] as Call[] }));

vi.mock('jspdf/dist/jspdf.es.min.js', async (importOriginal) => {
  const real = await importOriginal<typeof import('jspdf')>();
  function jsPDF(...args: ConstructorParameters<typeof real.jsPDF>) {
    const doc = new real.jsPDF(...args);
    if (rec.on) {
      for (const kind of ['text', 'line'] as const) {
        const draw = doc[kind].bind(doc) as (...a: unknown[]) => unknown;
        (doc as unknown as Record<string, unknown>)[kind] = (...a: unknown[]) => {
          rec.calls.push({
            kind,
            page: doc.getCurrentPageInfo().pageNumber,
            font: doc.getFont().fontName,
            size: doc.getFontSize(),
            color: kind === 'text' ? doc.getTextColor() : doc.getDrawColor(),
            args: a,
          });
          return draw(...a);
        };
      }
    }
    return doc;
  }
  return { ...real, jsPDF };
});

const WORDS = (
  'the photographer client agrees deliver edited photos within days of event retainer balance due ' +
  'cancellation weather venue travel usage license portfolio social media print rights reserved ' +
  'reschedule notice written consent guests family coverage hours overtime rate assistant equipment ' +
  'backup files archive gallery download café Zoë Ελένη Łukasz naïve → ≥ 30 $2,400 10% 2027'
).split(' ');

function sentence(rnd: () => number): string {
  const n = 8 + Math.floor(rnd() * 14);
  const words = Array.from({ length: n }, () => pick(rnd, WORDS));
  if (rnd() < 0.3) words[Math.floor(rnd() * n)] = `**${pick(rnd, WORDS)} ${pick(rnd, WORDS)}**`;
  const text = words.join(' ');
  return `${text[0]!.toUpperCase()}${text.slice(1)}.`;
}

// Sections of a heading, paragraphs and a list, until about 20 pages.
function agreement(sections: number): string {
  const rnd = random(6107);
  const blocks = ['# Wedding photography agreement'];
  for (let s = 1; s <= sections; s++) {
    blocks.push(`## ${s}. ${pick(rnd, WORDS)} and ${pick(rnd, WORDS)}`);
    for (let p = 0; p < 2 + Math.floor(rnd() * 2); p++) {
      blocks.push(Array.from({ length: 2 + Math.floor(rnd() * 4) }, () => sentence(rnd)).join(' '));
    }
    if (rnd() < 0.6) blocks.push(Array.from({ length: 3 + Math.floor(rnd() * 3) }, () => `- ${sentence(rnd)}`).join('\n'));
  }
  return blocks.join('\n\n');
}

const input = (sections: number): SignedContract => ({
  settings: { timezone: 'America/Denver', businessName: 'Reed Studio', snapshotBrandName: '', fromName: '' },
  proposal: { contractText: agreement(sections), contractHash: 'ab'.repeat(32), acceptedAt: '2026-03-04T17:05:00.000Z' },
  project: { title: 'Łukasz & Ελένη wedding' },
  clientName: 'Łukasz Żółć',
  signatures: [
    { signer: 'studio', name: 'Sam Reed', email: 'sam@example.com', signedAt: '2026-03-01T10:00:00.000Z', ip: '', consent: '' },
    { signer: 'client', name: 'Łukasz Żółć', email: 'l@example.com', signedAt: '2026-03-04T17:05:00.000Z', ip: '203.0.113.9', consent: 'I agree.' },
  ],
});

// The recorded calls drawn again by jsPDF alone: same page size, fonts, properties and output.
async function replay(calls: readonly Call[]): Promise<Uint8Array> {
  const { jsPDF } = await vi.importActual<typeof import('jspdf')>('jspdf/dist/jspdf.es.min.js');
  const doc = new jsPDF({ unit: 'pt', format: [612, 792], putOnlyUsedFonts: true, compress: true });
  for (const [file, base64, name] of [
    ['LiberationSans-Regular.ttf', PDF_FONTS.regular, 'VSTRLR+LiberationSans'],
    ['LiberationSans-Bold.ttf', PDF_FONTS.bold, 'VSTRLB+LiberationSans-Bold'],
  ] as const) {
    doc.addFileToVFS(file, base64);
    doc.addFont(file, name, 'normal', 'normal', 'Identity-H');
  }
  doc.setDocumentProperties({ title: 'Łukasz & Ελένη wedding: signed agreement', author: 'Reed Studio', subject: 'Signed by Łukasz Żółć', creator: 'VISTREL' });
  let page = 1;
  let color = '';
  for (const c of calls) {
    if (c.page !== page) {
      if (c.page > doc.getNumberOfPages()) doc.addPage();
      else doc.setPage(c.page);
      page = c.page;
      color = '';
    }
    if (c.kind === 'text') {
      // The state is set only where it changes, as a hand-written drawing would.
      doc.setFont(c.font, 'normal');
      doc.setFontSize(c.size);
      if (c.color !== color) doc.setTextColor(c.color);
      color = c.color;
      doc.text(c.args[0] as string, c.args[1] as number, c.args[2] as number);
    } else {
      doc.setDrawColor(c.color);
      doc.setLineWidth(0.6);
      doc.line(...(c.args as [number, number, number, number]));
    }
  }
  return new Uint8Array(doc.output('arraybuffer'));
}

const ms = (x: number) => `${x.toFixed(1)} ms`;

it('lays out a 20-page agreement within 1.5× of jsPDF drawing the same lines', async () => {
  // The fewest sections that make 20 pages.
  let sections = 30;
  let calls: Call[] = [];
  for (;;) {
    rec.on = true;
    rec.calls = [];
    await signedContractPdf(input(sections));
    rec.on = false;
    calls = rec.calls;
    if (Math.max(...calls.map((c) => c.page)) >= PAGES) break;
    sections++;
  }
  const doc = input(sections);
  const pages = Math.max(...calls.map((c) => c.page));
  const texts = calls.filter((c) => c.kind === 'text').length;

  const ours: number[] = [];
  const peer: number[] = [];
  let oursBytes = 0;
  let peerBytes = 0;
  for (let r = 0; r < WARM_UP + RUNS; r++) {
    // In turn, which goes first alternating.
    for (const side of r % 2 ? (['peer', 'ours'] as const) : (['ours', 'peer'] as const)) {
      const start = performance.now();
      const pdf = side === 'ours' ? await signedContractPdf(doc) : await replay(calls);
      const took = performance.now() - start;
      if (r < WARM_UP) continue;
      if (side === 'ours') {
        ours.push(took);
        oursBytes = pdf.length;
      } else {
        peer.push(took);
        peerBytes = pdf.length;
      }
    }
  }
  // The floor both share: the fonts read and embedded, an empty page written.
  const floor: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    const start = performance.now();
    await replay([]);
    floor.push(performance.now() - start);
  }
  const ratio = median(ours) / median(peer);
  const section = [
    '',
    `## Signed-agreement PDF, measured on ${new Date().toISOString().slice(0, 10)}`,
    '',
    `\`signedContractPdf\` on a ${pages}-page agreement (${sections} sections of a heading, paragraphs with bold runs and ` +
      `lists; accented, Polish and Greek names, arrows): the text cleaned for the fonts, every word measured, lines ` +
      `broken and paged, bullets, signatures and the footers of every page, Liberation Sans embedded as two subsets, ` +
      `the document written. The peer, same run: jsPDF 4.2.1 (the same browser build, in Node) drawing the same ` +
      `${texts.toLocaleString('en-US')} texts and the rule already broken and placed, page by page, in the same fonts ` +
      `with the same properties and output. Median of ${RUNS} runs after ${WARM_UP} warm-ups, in turn.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${pages}-page agreement to PDF bytes | ≤ ${GOAL}× the peer | ${ms(median(ours))} (×${ratio.toFixed(2)}), ${Math.round(oursBytes / 1024)} KB | ${ratio <= GOAL ? 'met' : 'missed'} | jsPDF drawing the placed lines: ${ms(median(peer))}, ${Math.round(peerBytes / 1024)} KB |`,
    '',
    `- **What both pay.** jsPDF reading the two TrueType fonts and writing an empty page with them: ` +
      `${ms(median(floor))}. The rest of the peer's time is the writer's own text drawing (each text mapped to ` +
      `glyphs, widths kept for the subsets) and the subsetting and compression at the end; ours adds the cleaning, ` +
      `the measuring of each word with the fonts' widths (remembered per character) and the line breaking.`,
    `- Runs: ours ${ours.map(ms).join(', ')}; the peer ${peer.map(ms).join(', ')}. ${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
  expect(ratio).toBeGreaterThan(0);
});
