// The signed agreement as a PDF in the project's folder: the signed text, both signatures with
// when, how and from where they were given, the consent, the fingerprint and a footer on every
// page. jsPDF and the embedded fonts load on first use, a chunk of their own.

import { bytesToBase64 } from '../../../framework/js/http';
import { invoke } from '../../../framework/js/index';
import type { jsPDF } from 'jspdf';
import { logActivity } from '../../core/data/activity';
import { loadSettings, type Settings } from '../../core/settings/settings';
import { getClient, getProject } from '../clients';
import { WORK_HOOKS } from '../shared/hooks';
import { getProposal, signatureProblem, signaturesFor } from './proposals';

const NO_SIGNED_CONTRACT_TEXT = "There's no signed contract on this proposal yet.";
export const NO_PROJECT_FOLDER_TEXT = "The project's folder can't be made yet, so there's nowhere to save the PDF.";

interface PdfSignature {
  signer: string;
  name: string;
  email: string;
  signedAt: string;
  ip?: string | null;
  consent: string;
}

export interface SignedContract {
  settings: Pick<Settings, 'timezone' | 'businessName' | 'snapshotBrandName' | 'fromName'>;
  proposal: { contractText: string; contractHash: string; acceptedAt: string | null };
  project: { title: string };
  clientName: string;
  // Oldest first.
  signatures: readonly PdfSignature[];
}

// US Letter in points; y runs upwards from the bottom edge, as in PDF itself.
const PAGE_W = 612;
const PAGE_H = 792;
const MARGIN = 64;
const TEXT_W = PAGE_W - 2 * MARGIN;
const TOP = PAGE_H - MARGIN;
// Lines stop this far above the bottom margin, which leaves room for the footer.
const BOTTOM = MARGIN + 20;

type Rgb = readonly [number, number, number];
const INK: Rgb = [0.09, 0.09, 0.1];
const MUTED: Rgb = [0.42, 0.42, 0.46];
const RULE: Rgb = [0.85, 0.85, 0.88];

// The embedded fonts' names carry a subset tag, as readers expect of subsets.
const REGULAR = 'VSTRLR+LiberationSans';
const BOLD = 'VSTRLB+LiberationSans-Bold';

const FALLBACK_ZONE = 'America/Phoenix';

// Arrows and marks written as plain letters.
const MAPPED: Record<string, string> = { '\u2192': '->', '\u2190': '<-', '\u2713': 'v', '\u2714': 'v', '\u2248': '~' };
// Invisible formatting (zero-width spaces and joiners, soft hyphens, direction marks): dropped.
const FORMAT = /^\p{Cf}$/u;
const SPACE = /^\s$/u;

interface TtfFont {
  characterToGlyph(code: number): number;
  widthOfGlyph(glyph: number): number;
}

// One embedded font: what it can show and how wide it draws, both remembered per character.
class Face {
  private readonly shown = new Map<string, string>();
  private readonly widths = new Map<number, number>();
  constructor(
    readonly name: string,
    private readonly ttf: TtfFont,
  ) {}

  // The text as this font can draw it: the mapped arrows and marks, every space a plain one, and
  // "?" for a character the font has no glyph for, so nothing silently disappears.
  clean(text: string): string {
    let out = '';
    for (const ch of text) {
      let shown = this.shown.get(ch);
      if (shown === undefined) {
        const code = ch.codePointAt(0) ?? 0;
        if (MAPPED[ch] !== undefined) shown = MAPPED[ch];
        else if (SPACE.test(ch)) shown = ' ';
        else if (FORMAT.test(ch)) shown = '';
        // jsPDF writes UTF-16 units, so only the basic plane can be drawn.
        else shown = code <= 0xffff && this.ttf.characterToGlyph(code) ? ch : '?';
        this.shown.set(ch, shown);
      }
      out += shown;
    }
    return out;
  }

  // Width in points of cleaned text at that size.
  width(text: string, size: number): number {
    let units = 0;
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      let w = this.widths.get(code);
      if (w === undefined) {
        w = this.ttf.widthOfGlyph(this.ttf.characterToGlyph(code));
        this.widths.set(code, w);
      }
      units += w;
    }
    return (units * size) / 1000;
  }
}

interface Run {
  text: string;
  bold: boolean;
}

interface ParagraphOptions {
  size?: number;
  leading?: number;
  indent?: number;
  gap?: number;
  color?: Rgb;
}

interface Piece {
  text: string;
  face: Face;
  w: number;
  space: boolean;
}

// The parts between double asterisks are bold.
function boldRuns(text: string): Run[] {
  return text
    .split('**')
    .map((part, i) => ({ text: part, bold: i % 2 === 1 }))
    .filter((r) => r.text !== '');
}

const rgb255 = (c: Rgb) => [c[0] * 255, c[1] * 255, c[2] * 255] as const;

// The layout cursor: the page being written and the baseline position y on it.
class Layout {
  y = TOP;
  page = 1;
  constructor(
    readonly doc: jsPDF,
    readonly regular: Face,
    readonly bold: Face,
  ) {}

  need(h: number): void {
    if (this.y - h < BOTTOM) {
      this.doc.addPage();
      this.page = this.doc.getNumberOfPages();
      this.y = TOP;
    }
  }

  // Draws cleaned text with its baseline at y (PDF's upward y).
  draw(text: string, x: number, y: number, face: Face, size: number): void {
    this.doc.setFont(face.name, 'normal');
    this.doc.setFontSize(size);
    this.doc.text(text, x, PAGE_H - y);
  }

  // Runs filled greedily into lines of the text width less the indent; answers the page the
  // first line went on (0 when there was nothing to draw).
  paragraph(runs: readonly Run[], o: ParagraphOptions = {}): number {
    const size = o.size ?? 10.5;
    const leading = o.leading ?? size * 1.45;
    const indent = o.indent ?? 0;
    const width = TEXT_W - indent;
    const lines = this.breakLines(runs, size, width);
    const [r, g, b] = rgb255(o.color ?? INK);
    this.doc.setTextColor(r, g, b);
    let firstPage = 0;
    for (const line of lines) {
      this.need(leading);
      if (!firstPage) firstPage = this.page;
      let x = MARGIN + indent;
      // Neighbours in one font are drawn as one text: the same places, fewer operators.
      for (let i = 0; i < line.length; ) {
        const face = line[i]!.face;
        let text = '';
        let w = 0;
        for (; i < line.length && line[i]!.face === face; i++) {
          text += line[i]!.text;
          w += line[i]!.w;
        }
        if (text.trim()) this.draw(text, x, this.y - size, face, size);
        x += w;
      }
      this.y -= leading;
    }
    this.y -= o.gap ?? 6;
    return firstPage;
  }

  private breakLines(runs: readonly Run[], size: number, width: number): Piece[][] {
    // Words: neighbouring non-space pieces, even across runs ("**Fee**:" never breaks before ":").
    const words: Piece[][] = [];
    let glue = false;
    for (const run of runs) {
      const face = run.bold ? this.bold : this.regular;
      for (const part of face.clean(run.text).split(/( +)/)) {
        if (!part) continue;
        const space = part.startsWith(' ');
        const piece = { text: part, face, w: face.width(part, size), space };
        if (!space && glue) words[words.length - 1]!.push(piece);
        else words.push([piece]);
        glue = !space;
      }
    }
    const lines: Piece[][] = [];
    let line: Piece[] = [];
    let lineW = 0;
    const finish = () => {
      while (line.length && line[line.length - 1]!.space) line.pop();
      if (line.length) lines.push(line);
      line = [];
      lineW = 0;
    };
    for (const word of words) {
      const w = word.reduce((sum, p) => sum + p.w, 0);
      if (word[0]!.space) {
        // Whitespace at the start of a line is skipped.
        if (line.length) {
          line.push(...word);
          lineW += w;
        }
        continue;
      }
      if (line.length && lineW + w > width) finish();
      if (w > width) {
        // A word wider than a whole line (a long address) is cut where it reaches the edge.
        for (const part of cutWord(word, width, size)) {
          if (line.length) finish();
          line.push(...part);
          lineW = part.reduce((sum, p) => sum + p.w, 0);
        }
        continue;
      }
      line.push(...word);
      lineW += w;
    }
    finish();
    return lines;
  }

  rule(): void {
    this.need(14);
    const [r, g, b] = rgb255(RULE);
    this.doc.setDrawColor(r, g, b);
    this.doc.setLineWidth(0.6);
    this.doc.line(MARGIN, PAGE_H - (this.y - 4), PAGE_W - MARGIN, PAGE_H - (this.y - 4));
    this.y -= 14;
  }
}

// Pieces of one word, cut into parts no wider than the line.
function cutWord(word: Piece[], width: number, size: number): Piece[][] {
  const parts: Piece[][] = [];
  let part: Piece[] = [];
  let partW = 0;
  for (const piece of word) {
    let text = '';
    let w = 0;
    for (const ch of piece.text) {
      const cw = piece.face.width(ch, size);
      if (partW + w + cw > width && (text || part.length)) {
        if (text) part.push({ ...piece, text, w });
        parts.push(part);
        part = [];
        partW = 0;
        text = '';
        w = 0;
      }
      text += ch;
      w += cw;
    }
    if (text) {
      part.push({ ...piece, text, w });
      partW += w;
    }
  }
  if (part.length) parts.push(part);
  return parts;
}

const HEADING = /^(#{1,3})\s+(\S.*)$/;
const LIST_ITEM = /^\s*[-•*]\s+/;

// The signed text's blocks: split at blank lines; a heading with lines under it becomes two.
function contractBlocks(text: string): string[][] {
  const blocks: string[][] = [];
  for (const block of text.replace(/\r\n?/g, '\n').split(/\n\s*\n/)) {
    const lines = block.split('\n').filter((l) => l.trim() !== '');
    if (!lines.length) continue;
    if (lines.length > 1 && HEADING.test(lines[0]!.trim())) {
      blocks.push([lines[0]!], lines.slice(1));
    } else {
      blocks.push(lines);
    }
  }
  return blocks;
}

// "December 15, 2026, 3:04 PM MST" in the studio's zone; empty for a missing time.
function whenText(iso: string | null | undefined, zone: string): string {
  const t = iso ? Date.parse(iso) : NaN;
  if (!Number.isFinite(t)) return '';
  let f: Intl.DateTimeFormat;
  try {
    f = timeFormat(zone);
  } catch {
    f = timeFormat(FALLBACK_ZONE);
  }
  const p: Record<string, string> = {};
  for (const part of f.formatToParts(t)) p[part.type] = part.value;
  return `${p.month} ${p.day}, ${p.year}, ${p.hour}:${p.minute} ${p.dayPeriod} ${p.timeZoneName}`;
}

const timeFormat = (zone: string) =>
  new Intl.DateTimeFormat('en-US', {
    timeZone: zone,
    month: 'long',
    day: 'numeric',
    year: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
    hour12: true,
    timeZoneName: 'short',
  });

interface PdfKit {
  JsPdf: typeof jsPDF;
  fonts: { regular: string; bold: string };
}

let kit: Promise<PdfKit> | null = null;

function loadKit(): Promise<PdfKit> {
  kit ??= Promise.all([import('jspdf/dist/jspdf.es.min.js'), import('./pdfFonts')]).then(
    ([pdf, fonts]) => ({ JsPdf: pdf.jsPDF, fonts: fonts.PDF_FONTS }),
    (e: unknown) => {
      // A chunk that failed to load is tried again next time.
      kit = null;
      throw e;
    },
  );
  return kit;
}

function embed(doc: jsPDF, file: string, base64: string, name: string): Face {
  doc.addFileToVFS(file, base64);
  doc.addFont(file, name, 'normal', 'normal', 'Identity-H');
  doc.setFont(name, 'normal');
  return new Face(name, doc.getFont().metadata as TtfFont);
}

export async function signedContractPdf(input: SignedContract): Promise<Uint8Array> {
  const { JsPdf, fonts } = await loadKit();
  const doc = new JsPdf({ unit: 'pt', format: [PAGE_W, PAGE_H], putOnlyUsedFonts: true, compress: true });
  const regular = embed(doc, 'LiberationSans-Regular.ttf', fonts.regular, REGULAR);
  const bold = embed(doc, 'LiberationSans-Bold.ttf', fonts.bold, BOLD);
  const at = new Layout(doc, regular, bold);

  const { settings, proposal, project, clientName, signatures } = input;
  const zone = String(settings.timezone ?? '').trim() || FALLBACK_ZONE;
  const business = settings.businessName || settings.snapshotBrandName || settings.fromName || '';
  const title = project.title;
  doc.setDocumentProperties({
    title: `${title}: signed agreement`,
    author: business,
    subject: `Signed by ${clientName || 'the client'}`,
    creator: 'VISTREL',
  });

  const signedAt = whenText(proposal.acceptedAt, zone);
  at.paragraph([{ text: business.toUpperCase(), bold: true }], { size: 8.5, color: MUTED, gap: 2 });
  at.paragraph([{ text: `${title} · signed${signedAt ? ` ${signedAt}` : ''}`, bold: false }], {
    size: 8.5,
    color: MUTED,
    gap: 14,
  });

  contractBlocks(proposal.contractText).forEach((lines, index) => {
    const heading = lines.length === 1 ? HEADING.exec(lines[0]!.trim()) : null;
    if (heading) {
      at.need(40);
      const text = heading[2]!.replace(/\*/g, '');
      if (heading[1] === '#' && index === 0) {
        at.paragraph([{ text, bold: true }], { size: 18, leading: 24, gap: 10 });
      } else {
        at.y -= 6;
        at.paragraph([{ text, bold: true }], { size: 12, leading: 16, gap: 4 });
      }
    } else if (lines.every((l) => LIST_ITEM.test(l))) {
      for (const line of lines) {
        const page = at.page;
        const y = at.y;
        // An item whose first line moved to a new page loses its bullet rather than leave it alone.
        if (at.paragraph(boldRuns(line.replace(LIST_ITEM, '')), { indent: 14, gap: 2 }) === page) {
          doc.setPage(page);
          doc.setTextColor(...rgb255(INK));
          at.draw('•', MARGIN + 3, y - 10.5, regular, 10.5);
          doc.setPage(at.page);
        }
      }
      at.y -= 4;
    } else {
      at.paragraph(boldRuns(lines.join(' ')));
    }
  });

  at.y -= 8;
  at.rule();
  at.paragraph([{ text: 'Signatures', bold: true }], { size: 12, gap: 6 });
  for (const s of signatures) {
    at.need(70);
    at.paragraph([{ text: s.signer === 'client' ? 'Client' : 'Photographer', bold: true }], { size: 9, color: MUTED, gap: 0 });
    at.paragraph([{ text: s.name, bold: true }], { size: 14, leading: 20, gap: 0 });
    const how = [`Signed electronically ${whenText(s.signedAt, zone)}`.trim(), s.email, s.ip ? `IP ${s.ip}` : '']
      .filter(Boolean)
      .join(' · ');
    at.paragraph([{ text: how, bold: false }], { size: 9, color: MUTED, gap: 10 });
  }
  const consent = signatures.find((s) => s.signer === 'client')?.consent ?? '';
  const small = { size: 8.5, color: MUTED, gap: 4 };
  at.paragraph(
    [
      { text: 'Consent given when signing: ', bold: true },
      { text: consent, bold: false },
    ],
    small,
  );
  at.paragraph(
    [
      { text: 'Document fingerprint (SHA-256): ', bold: true },
      { text: proposal.contractHash, bold: false },
    ],
    small,
  );
  at.paragraph(
    [{ text: 'Both signatures carry this fingerprint, which changes if a single character of the agreement changes.', bold: false }],
    { size: 8.5, color: MUTED },
  );

  const pages = doc.getNumberOfPages();
  doc.setTextColor(...rgb255(MUTED));
  for (let n = 1; n <= pages; n++) {
    doc.setPage(n);
    at.draw(regular.clean(`${title} · page ${n} of ${pages}`), MARGIN, MARGIN - 28, regular, 8);
  }
  return new Uint8Array(doc.output('arraybuffer'));
}

// "{title} - signed agreement {day}.pdf", safe as one file name on any desktop: the title cut to
// 80 characters, and every run of characters a file system refuses or a shell trips on is one "-".
export function signedContractFileName(title: string, acceptedAt: string | null): string {
  const day = (acceptedAt ?? '').slice(0, 10) || new Date().toISOString().slice(0, 10);
  const short = Array.from(title).slice(0, 80).join('');
  return `${short} - signed agreement ${day}.pdf`.replace(/[/\\:*?"<>|\u0000-\u001f\u007f]+/g, '-');
}

// Writes the accepted proposal's signed agreement into the project's folder; answers the path.
export async function saveSignedContractPdf(proposalId: string): Promise<string> {
  const proposal = await getProposal(proposalId);
  if (!proposal || proposal.status !== 'accepted' || !proposal.contractText) throw new Error(NO_SIGNED_CONTRACT_TEXT);
  const signatures = await signaturesFor(proposalId);
  const problem = await signatureProblem(proposal, signatures);
  if (problem) throw new Error(problem);
  if (!WORK_HOOKS.projectFolder) throw new Error(NO_PROJECT_FOLDER_TEXT);
  const project = await getProject(proposal.projectId);
  const client = project?.clientId ? await getClient(project.clientId) : null;
  const title = project?.title ?? '';
  const bytes = await signedContractPdf({
    settings: await loadSettings(),
    proposal,
    project: { title },
    clientName: client?.name ?? '',
    signatures,
  });
  const folder = await WORK_HOOKS.projectFolder(proposal.projectId);
  const name = signedContractFileName(title, proposal.acceptedAt);
  const path = await invoke('save_file', { path: `${folder}/${name}`, base64: bytesToBase64(bytes) });
  await logActivity(proposal.projectId, 'contract', `Saved the signed contract as a PDF: ${name}`);
  return path;
}
