import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { type SignedContract, signedContractFileName, signedContractPdf } from './contractPdf';

// The PDFs are read back by real readers; each check is skipped where its reader isn't installed.
const has = (tool: string) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
const QPDF = has('qpdf');
const POPPLER = has('pdfinfo') && has('pdffonts') && has('pdftotext');

const folder = mkdtempSync(join(tmpdir(), 'vistrel-pdf-'));
afterAll(() => rmSync(folder, { recursive: true, force: true }));
let files = 0;
function saved(pdf: Uint8Array): string {
  const file = join(folder, `${++files}.pdf`);
  writeFileSync(file, pdf);
  return file;
}
const run = (tool: string, ...args: string[]) => execFileSync(tool, args, { encoding: 'utf8' });

interface Word {
  page: number;
  text: string;
  xMin: number;
  yMin: number;
  xMax: number;
  yMax: number;
}

// Every word with its box (top-left origin), as `pdftotext -bbox` places it.
function words(file: string): Word[] {
  const out: Word[] = [];
  run('pdftotext', '-bbox', file, '-')
    .split('<page ')
    .slice(1)
    .forEach((page, i) => {
      for (const m of page.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)) {
        out.push({ page: i + 1, text: m[5]!, xMin: +m[1]!, yMin: +m[2]!, xMax: +m[3]!, yMax: +m[4]! });
      }
    });
  return out;
}
const word = (all: Word[], text: string) => {
  const found = all.find((w) => w.text === text);
  if (!found) throw new Error(`no word ${text}`);
  return found;
};
const height = (w: Word) => w.yMax - w.yMin;

const CLIENT = {
  signer: 'client',
  name: 'Łukasz Żółć',
  email: 'lukasz@example.com',
  signedAt: '2026-03-04T17:05:00.000Z',
  ip: '203.0.113.9',
  consent: 'I agree that typing my name is my signature.',
};
const STUDIO = { signer: 'studio', name: 'Sam Reed', email: 'sam@example.com', signedAt: '2026-03-01T10:00:00.000Z', ip: '', consent: '' };

function contract(text: string, over: Partial<SignedContract> = {}): SignedContract {
  return {
    settings: { timezone: 'America/Denver', businessName: 'Reed Studio', snapshotBrandName: '', fromName: '' },
    proposal: { contractText: text, contractHash: 'c0ffee'.repeat(10) + '0123', acceptedAt: '2026-03-04T17:05:00.000Z' },
    project: { title: 'Łukasz Żółć wedding' },
    clientName: 'Łukasz Żółć',
    signatures: [CLIENT, STUDIO],
    ...over,
  };
}

// Enough text for three pages: numbered clauses, a list, and one line of every mapped character.
const CLAUSES = Array.from(
  { length: 30 },
  (_, i) => `Clause ${i + 1}. The **photographer** delivers the edited photos within thirty days, and the client agrees to these terms in full.`,
);
const LONG = [
  '# Wedding photography agreement',
  '## Fees\nThe fee is **$2,000**, of which Ελένη pays the retainer.',
  'Route: venue → hotel ← airport ✓ ≈ 3 h, tea 山 house, 30\u00a0days, zero\u200bwidth, thin\u2009and\u202fnarrow.',
  ...CLAUSES,
  '- First item with **bold**\n- Second item',
].join('\n\n');

describe.skipIf(!POPPLER)('the signed agreement as readers see it', () => {
  let file = '';
  beforeAll(async () => {
    file = saved(await signedContractPdf(contract(LONG)));
  }, 30_000);

  it.skipIf(!QPDF)('is a well-formed PDF', () => {
    // qpdf exits non-zero on any structural error.
    expect(run('qpdf', '--check', file)).toContain('No syntax or stream encoding errors');
  });

  it('carries its properties on US Letter pages', () => {
    const info = run('pdfinfo', file);
    expect(info).toMatch(/^Title:\s+Łukasz Żółć wedding: signed agreement$/m);
    expect(info).toMatch(/^Author:\s+Reed Studio$/m);
    expect(info).toMatch(/^Subject:\s+Signed by Łukasz Żółć$/m);
    expect(info).toMatch(/^Creator:\s+VISTREL$/m);
    expect(info).toMatch(/^Page size:\s+612 x 792 pts/m);
    expect(info).toMatch(/^Pages:\s+3$/m);
  });

  it('embeds its two fonts as subsets with a Unicode map, and nothing else', () => {
    const rows = run('pdffonts', file).trim().split('\n').slice(2);
    expect(rows).toHaveLength(2);
    for (const row of rows) expect(row).toMatch(/Identity-H\s+yes\s+yes\s+yes\s/);
  });

  it('reads as the agreement, page by page, with its footers', () => {
    const pages = run('pdftotext', '-layout', file, '-').split('\f').slice(0, -1);
    expect(pages).toHaveLength(3);
    pages.forEach((text, i) => expect(text).toContain(`Łukasz Żółć wedding · page ${i + 1} of 3`));
    expect(pages[0]).toContain('REED STUDIO');
    expect(pages[0]).toContain('Łukasz Żółć wedding · signed March 4, 2026, 10:05 AM MST');
    expect(pages[0]).toContain('The fee is $2,000, of which Ελένη pays the retainer.');
    // Arrows, marks and special spaces become plain text; a glyph the font lacks is a "?".
    expect(pages[0]).toContain('Route: venue -> hotel <- airport v ~ 3 h, tea ? house, 30 days, zerowidth, thin and narrow.');
    // Clauses in order across the pages; the signatures close the last one.
    const all = pages.join('\n');
    const at = CLAUSES.map((_, i) => all.indexOf(`Clause ${i + 1}. `));
    expect(at.every((p, i) => p >= 0 && (i === 0 || p > at[i - 1]!))).toBe(true);
    expect(pages[1]).toContain('Clause 20. ');
    expect(pages[2]).toMatch(
      /Client\s+Łukasz Żółć\s+Signed electronically March 4, 2026, 10:05 AM MST · lukasz@example\.com · IP 203\.0\.113\.9\s+Photographer\s+Sam Reed\s+Signed electronically March 1, 2026, 3:00 AM MST · sam@example\.com\s/,
    );
    expect(pages[2]).toContain('Consent given when signing: I agree that typing my name is my signature.');
    expect(pages[2]).toContain(`Document fingerprint (SHA-256): ${'c0ffee'.repeat(10)}0123`);
  });

  it.each([
    { name: 'a first-level title at the top', text: '# Agreement\n\nBody', size: 18 },
    { name: 'a second-level title at the top', text: '## Agreement\n\nBody', size: 12 },
    { name: 'a first-level heading after text', text: 'Body\n\n# Agreement', size: 12 },
    { name: 'a heading with its text beneath', text: '### Agreement\nBody', size: 12 },
  ])('draws $name at $size pt', async ({ text, size }) => {
    const all = words(saved(await signedContractPdf(contract(text))));
    // Box heights scale with the size; the body is 10.5 pt.
    expect(height(word(all, 'Agreement')) / height(word(all, 'Body'))).toBeCloseTo(size / 10.5, 2);
  });

  it('gives no bullet to an item the page break pushed over', async () => {
    const items = Array.from({ length: 60 }, (_, i) => `- Item${i + 1} of the list`).join('\n');
    const all = words(saved(await signedContractPdf(contract(items))));
    const bullets = all.filter((w) => w.text === '•');
    const bulleted = all
      .filter((w) => /^Item\d+$/.test(w.text))
      .map((item) => ({ item, bullet: bullets.some((b) => b.page === item.page && Math.abs(b.yMax - item.yMax) < 0.5 && b.xMin < item.xMin) }));
    const firstOnPage2 = bulleted.find((b) => b.item.page === 2)!;
    expect(firstOnPage2.bullet).toBe(false);
    expect(bulleted.filter((b) => !b.bullet).map((b) => b.item.text)).toEqual([firstOnPage2.item.text]);
    // Nor is its bullet left behind at the foot of the page before.
    expect(bullets).toHaveLength(bulleted.length - 1);
    // The bullet sits at the indent's left, the item's text at the indent.
    expect(bullets[0]!.xMin).toBeCloseTo(67, 0);
    expect(word(all, 'Item1').xMin).toBeCloseTo(78, 0);
  });

  it('keeps an over-long word inside the margins', async () => {
    const link = `https://example.com/${'gallery-'.repeat(40)}end`;
    const all = words(saved(await signedContractPdf(contract(`See ${link} for the photos.`))));
    const body = all.filter((w) => w.yMin < 792 - 64 && w.page === 1);
    expect(body.every((w) => w.xMin >= 63.9 && w.xMax <= 548.1)).toBe(true);
    expect(body.map((w) => w.text).join('')).toContain(link.replace(/\s/g, ''));
  });

  it.each([
    { settings: { businessName: 'Reed Studio', snapshotBrandName: 'Snap', fromName: 'Sam' }, clientName: 'Ana', author: 'Reed Studio', subject: 'Signed by Ana' },
    { settings: { businessName: '', snapshotBrandName: 'Snap', fromName: 'Sam' }, clientName: 'Ana', author: 'Snap', subject: 'Signed by Ana' },
    { settings: { businessName: '', snapshotBrandName: '', fromName: 'Sam' }, clientName: '', author: 'Sam', subject: 'Signed by the client' },
  ])('names $author as the author', async ({ settings, clientName, author, subject }) => {
    const file = saved(await signedContractPdf(contract('Body', { settings: { timezone: 'America/Denver', ...settings }, clientName })));
    const info = run('pdfinfo', file);
    expect(info).toMatch(new RegExp(`^Author:\\s+${author}$`, 'm'));
    expect(info).toMatch(new RegExp(`^Subject:\\s+${subject}$`, 'm'));
    expect(run('pdftotext', '-layout', file, '-')).toContain(author.toUpperCase());
  });
});

describe('signedContractFileName', () => {
  it.each([
    { title: 'Ana / Ben wedding', at: '2026-03-04T17:05:00.000Z', name: 'Ana - Ben wedding - signed agreement 2026-03-04.pdf' },
    { title: 'Q&A: "why?" <live> | A*B\\C', at: '2026-03-04T17:05:00.000Z', name: 'Q&A- -why- -live- - A-B-C - signed agreement 2026-03-04.pdf' },
    { title: 'Line\none\ttab\u0000nul\u007f', at: '2026-03-04T17:05:00.000Z', name: 'Line-one-tab-nul- - signed agreement 2026-03-04.pdf' },
    { title: 'Ż'.repeat(100), at: '2026-03-04', name: `${'Ż'.repeat(80)} - signed agreement 2026-03-04.pdf` },
    // Cut by characters: a character outside the basic plane is never halved.
    { title: `${'a'.repeat(79)}😀😀`, at: '2026-03-04', name: `${'a'.repeat(79)}😀 - signed agreement 2026-03-04.pdf` },
  ])('$title', ({ title, at, name }) => {
    expect(signedContractFileName(title, at)).toBe(name);
  });

  it("uses today's date before the proposal has one", () => {
    expect(signedContractFileName('Fair', null)).toBe(`Fair - signed agreement ${new Date().toISOString().slice(0, 10)}.pdf`);
  });
});

describe('saveSignedContractPdf', () => {
  const written: { path: string; base64: string }[] = [];
  const pages = usePage({
    commands: {
      make_dir: ({ path }) => String(path).replace(/^~/, '/home/sam'),
      save_file: ({ path, base64 }) => {
        written.push({ path: String(path), base64: String(base64) });
        return String(path);
      },
    },
  });
  const AT = '2026-03-01T00:00:00.000Z';
  const TEXT = '# Agreement\n\nThe fee is **$900**.';

  // An accepted proposal with both signatures over the text's fingerprint. The page's hooks are
  // connected as at start-up, so the folder comes from the galleries.
  async function signed(proposal: Record<string, unknown> = {}): Promise<void> {
    written.length = 0;
    const { contractHash } = await import('./contractScript');
    const hash = await contractHash(TEXT);
    const db = await pages.page.db.db();
    await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Ana / Ben wedding', slug: 'ab', created_at: AT, updated_at: AT });
    await insertRow(db, 'proposals', {
      id: 'q1',
      project_id: 'p1',
      slug: 'q1slug',
      status: 'accepted',
      contract_text: TEXT,
      contract_hash: hash,
      created_at: AT,
      accepted_at: '2026-03-04T17:05:00.000Z',
      ...proposal,
    });
    for (const [id, signer, signedAt] of [
      ['s1', 'studio', '2026-03-02T00:00:00.000Z'],
      ['s2', 'client', '2026-03-04T17:05:00.000Z'],
    ] as const) {
      await insertRow(db, 'signatures', { id, proposal_id: 'q1', signer, name: signer, signed_at: signedAt, doc_hash: hash });
    }
  }

  it("writes the PDF into the project's folder and notes it on the project", async () => {
    await signed();
    await pages.page.settings.saveSettings({ galleriesFolder: '' });
    const { saveSignedContractPdf } = await import('./contractPdf');
    const name = 'Ana - Ben wedding - signed agreement 2026-03-04.pdf';
    const path = `/home/sam/Pictures/VISTREL/Maya Lin/Ana - Ben wedding/${name}`;
    expect(await saveSignedContractPdf('q1')).toBe(path);
    expect(written.map((w) => w.path)).toEqual([path]);
    const pdf = Buffer.from(written[0]!.base64, 'base64');
    expect(pdf.subarray(0, 5).toString()).toBe('%PDF-');
    if (POPPLER) expect(run('pdftotext', saved(pdf), '-')).toMatch(/Agreement\s+The fee is \$900\.[\s\S]*Client\s+client\s/);
    const { activityFor } = await import('../clients/clients');
    expect((await activityFor('p1')).map((a) => [a.kind, a.text])).toEqual([['contract', `Saved the signed contract as a PDF: ${name}`]]);
  });

  it.each([
    { name: 'a missing proposal', id: 'gone', proposal: {}, error: "There's no signed contract on this proposal yet." },
    { name: 'an unsigned proposal', id: 'q1', proposal: { status: 'sent', accepted_at: null }, error: "There's no signed contract on this proposal yet." },
    { name: 'a signed proposal without text', id: 'q1', proposal: { contract_text: '' }, error: "There's no signed contract on this proposal yet." },
    { name: 'a text edited after signing', id: 'q1', proposal: { contract_text: `${TEXT} Extra.` }, error: 'The signed text no longer matches its fingerprint.' },
  ])('refuses $name and writes nothing', async ({ id, proposal, error }) => {
    await signed(proposal);
    const { saveSignedContractPdf } = await import('./contractPdf');
    await expect(saveSignedContractPdf(id)).rejects.toThrow(error);
    expect(written).toEqual([]);
  });

  it('says so while nothing makes project folders', async () => {
    await signed();
    const { WORK_HOOKS } = await import('../shared/hooks');
    delete WORK_HOOKS.projectFolder;
    const { saveSignedContractPdf, NO_PROJECT_FOLDER_TEXT } = await import('./contractPdf');
    await expect(saveSignedContractPdf('q1')).rejects.toThrow(NO_PROJECT_FOLDER_TEXT);
    expect(written).toEqual([]);
  });
});
