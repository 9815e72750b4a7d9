// The contract assistant: the AI drafts a template, or revises one by plain instruction. Its reply
// is repaired where it can be (fill-ins, dashes, signature blocks) and nothing is saved here; the
// photographer reads the draft and saves it from the editor.

import { aiReady, callClaude } from '../../core/ai/claude';
import { loadSettings } from '../../core/settings/settings';
import { CONTRACT_TOKENS, type ContractToken, stateName } from './contracts';

// What each fill-in means, as the model is told.
const CONTRACT_FILL_INS: Readonly<Record<ContractToken, string>> = {
  business: "the photographer's business name",
  client_name: "the client's name",
  client_company_line: 'either empty or " of <company>", placed right after {{client_name}}',
  project: "the project's title",
  shoot_date: 'the shoot date, or "a date we agree in writing" when none is set',
  location: 'the shoot location',
  package: 'the package the client picked',
  package_details: 'what that package includes, as one sentence',
  addons_line: 'either empty or ", plus <add-ons>", placed right after {{package}}',
  total: 'the total fee, formatted like $1,425',
  deposit: 'the retainer due at signing',
  balance: 'the rest of the fee',
  balance_due: 'when the balance is due, a date or a phrase',
  state: 'the US state whose law governs the contract',
};

export const CONTRACT_CLAUSES: readonly { id: string; label: string }[] = [
  { id: 'retainer', label: 'Retainer is non-refundable' },
  { id: 'reschedule', label: 'One free reschedule' },
  { id: 'cancel', label: 'Cancellation fees that rise closer to the date' },
  { id: 'raw', label: "RAW files and outtakes aren't included" },
  { id: 'license', label: "Usage license for the client's own promotion" },
  { id: 'commercial', label: 'Paid ads and resale need written permission' },
  { id: 'portfolio', label: 'I can use images in my portfolio' },
  { id: 'release', label: 'Model release for people in the photos' },
  { id: 'travel', label: 'Travel fees past a set distance' },
  { id: 'overtime', label: 'Overtime billed by the hour' },
  { id: 'meal', label: 'Meal and break on long shoots' },
  { id: 'second', label: 'Second shooter or assistant' },
  { id: 'rush', label: 'Rush delivery for an extra fee' },
  { id: 'credit', label: 'Photo credit when images are posted' },
  { id: 'prints', label: 'Prints and albums ordered separately' },
];

// Checked when a new draft's form opens.
export const DEFAULT_CLAUSES: readonly string[] = ['retainer', 'reschedule', 'raw', 'license', 'portfolio'];

function contractPrompt(state: string): string {
  const fillIns = CONTRACT_TOKENS.map((t) => `- {{${t}}}: ${CONTRACT_FILL_INS[t]}`).join('\n');
  return `You write photography contracts for a working photographer in ${state}.

Write in plain, warm, direct English, in the first person: the photographer is "I" and "me", the client is "you". No legalese where plain words will do, no em dashes, no hype.

Format: Markdown only. One title line starting "# ", then section headings starting "## ". Short paragraphs, lists where they help, bold sparingly. Put a blank line between every heading and paragraph.

Fill-ins: the app fills these in from the proposal. Use exactly these, written with double curly braces, and never any others:
${fillIns}
Never write actual names, prices, dates or places; use the fill-ins.

Every contract covers, roughly in this order:
1. The parties and the job: {{business}}, {{client_name}} followed by {{client_company_line}}, {{project}}, {{shoot_date}}, {{location}}.
2. What I'll do.
3. What you'll do.
4. Delivery and timing.
5. Fees and payment: {{total}}, {{package}} followed by {{addons_line}}, {{deposit}}, {{balance}}, {{balance_due}}.
6. Who owns the images and what the client may do with them.
7. Changes and cancellation.
8. Events outside either party's control.
9. Limits of liability.
10. A closing section: this is the whole agreement, changes must be in writing, governing law ("the State of {{state}}"), severability, and signing electronically counts the same as signing on paper.
Add a model release only when asked or when the job clearly needs one.

No signature lines, no blanks to fill in, no "Signatures" section: the client signs on the proposal page, and the app adds both signatures and the date to the signed copy.

Search the web once or twice for anything specific to ${state} or to this kind of photography that a careful photographer would want in the contract. Don't cite sources in the contract.

Reply with exactly three marked parts and nothing else:
===NAME===
a short name for the contract
===BODY===
the full contract in Markdown
===CHECK===
2 to 5 short notes, one per line, on what to read closely or have a lawyer confirm`;
}

// ---- the reply ----

interface ContractSections {
  name: string;
  body: string;
  check: string[];
}

const NAME_MARK = '===NAME===';
const BODY_MARK = '===BODY===';
const CHECK_MARK = '===CHECK===';
const FENCE = /^```(?:markdown|md)?[ \t]*\n([\s\S]*?)\n?```$/i;

function between(text: string, from: string, to: string): string | null {
  const start = text.indexOf(from);
  if (start < 0) return null;
  const rest = text.slice(start + from.length);
  const end = rest.indexOf(to);
  return end < 0 ? rest : rest.slice(0, end);
}

function unfenced(text: string): string {
  const trimmed = text.trim();
  const m = FENCE.exec(trimmed);
  return (m ? (m[1] ?? '') : trimmed).trim();
}

export function parseContractSections(text: string): ContractSections {
  const reply = String(text ?? '').replace(/\r\n?/g, '\n');
  const nameText = reply.includes(BODY_MARK) ? between(reply, NAME_MARK, BODY_MARK) : null;
  const name = (nameText ?? '').trim().split('\n')[0]?.replace(/^#+/, '').trim() ?? '';

  let body = unfenced(between(reply, BODY_MARK, CHECK_MARK) ?? '');
  if (!body) {
    // No markers: the contract starts at its title line.
    const title = /^# /m.exec(reply);
    if (title) {
      const end = reply.indexOf(CHECK_MARK, title.index);
      body = unfenced(reply.slice(title.index, end < 0 ? undefined : end));
    }
  }

  const checkAt = reply.indexOf(CHECK_MARK);
  const check =
    checkAt < 0
      ? []
      : reply
          .slice(checkAt + CHECK_MARK.length)
          .split('\n')
          .map((line) => line.trim().replace(/^[-•*][ \t]*/, '').trim())
          .filter((line) => line && !line.startsWith('```'));
  return { name, body, check };
}

// ---- repairs ----

// Letters and underscores between double braces, any case, blanks allowed inside.
const ANY_TOKEN = /\{\{[ \t]*([A-Za-z_][A-Za-z_ \t]*?)[ \t]*\}\}/g;
const EM_DASH = /[ \t]*\u2014[ \t]*/g;
const SIGNATURE_HEADING = /^#{1,3}[ \t]*Signatures?\b.*$/gim;
const BLANK_LINE = /^.*_{4,}.*$\n?/gm;
// What a block for signing holds, once fill-ins, [placeholders], blanks to sign on, heading and
// list marks and bold are set aside: nothing, a label made of these words ("Client signature:",
// "Date", "For {{business}}"), or a line about signing below.
const SIGNING_WORDS = new Set(
  'client clients photographer signature signatures signed sign date dated name printed print by title for on behalf of the and your my initials witness business owner s'.split(
    ' ',
  ),
);
const SIGNING_LINE = /\bsign(?:ing|ed)\b.*\b(?:below|above|here|electronically)\b/i;
const KNOWN = new Set<string>(CONTRACT_TOKENS);
// Without these the amounts, the due date and the governing law never reach the signed text.
const MUST_USE: readonly ContractToken[] = ['total', 'deposit', 'balance', 'balance_due', 'state'];

const unknownFillInsText = (names: readonly string[]): string =>
  `Claude used fill-ins the app doesn't know (${names.join(', ')}). They're shown in [brackets]; swap them for your own words or a fill-in from the list.`;
const unusedFillInText = (name: string): string =>
  `The draft never uses {{${name}}}, so that part won't fill in from the proposal. Add it where it belongs.`;

function signingMatter(line: string): boolean {
  const bare = line
    .replace(ANY_TOKEN, '')
    .replace(/\[[^\]]*\]/g, '')
    .replace(/_{2,}/g, '')
    .replace(/^[ \t]*(?:#{1,6}|[-*•]|\d+[.)])[ \t]+/, '')
    .replace(/[*_]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  const words = bare.toLowerCase().split(/[\s.:,()/&'’]+/).filter(Boolean);
  return words.every((w) => SIGNING_WORDS.has(w)) || SIGNING_LINE.test(bare);
}

// The app adds both signatures and the date to the signed copy, so a block for signing at the end
// goes: a "Signature…" heading followed by nothing but signing matter. A heading such as
// "Signature moments" or the title "Signature Session Agreement" is the contract's own text.
function withoutSigningBlock(body: string): string {
  for (const heading of body.matchAll(SIGNATURE_HEADING)) {
    const rest = body.slice(heading.index + heading[0].length).split('\n');
    if (rest.every(signingMatter)) return body.slice(0, heading.index);
  }
  return body;
}

export function cleanContract(input: string): { body: string; warnings: string[] } {
  const unknown: string[] = [];
  let body = String(input ?? '').replace(ANY_TOKEN, (_whole, inner: string) => {
    const key = inner.trim().toLowerCase().replace(/[ \t]+/g, '_');
    if (KNOWN.has(key)) return `{{${key}}}`;
    const name = inner.trim();
    if (!unknown.includes(name)) unknown.push(name);
    return `[${name.replace(/_/g, ' ').replace(/[ \t]+/g, ' ')}]`;
  });
  body = body.replace(EM_DASH, ', ');
  body = withoutSigningBlock(body);
  body = body.replace(BLANK_LINE, '').replace(/\n{3,}/g, '\n\n').trim();

  const warnings: string[] = [];
  if (unknown.length) warnings.push(unknownFillInsText(unknown));
  for (const token of MUST_USE) if (!body.includes(`{{${token}}}`)) warnings.push(unusedFillInText(token));
  return { body: body ? `${body}\n` : '', warnings };
}

// ---- the request ----

interface ContractRequest {
  // The kind of job.
  what?: string;
  // Clause ids of CONTRACT_CLAUSES.
  terms?: readonly string[];
  notes?: string;
  // A template body to start from, or the text to revise.
  base?: string;
  instruction?: string;
}

interface ContractDraft {
  name: string;
  body: string;
  // Notes to read closely: the repairs' warnings, then the model's.
  check: string[];
  costUsd: number;
}

const NO_AI_KEY = 'Add your AI key in Settings → AI Assistance first.';
const UNUSABLE_DRAFT = "Claude's draft didn't come back in a usable form. Try again.";

export async function writeContract(request: ContractRequest): Promise<ContractDraft> {
  if (!(await aiReady())) throw new Error(NO_AI_KEY);
  const settings = await loadSettings();
  const state = stateName(settings.homeState);
  const what = (request.what ?? '').trim();
  const base = (request.base ?? '').trim();
  const instruction = (request.instruction ?? '').trim();
  const notes = (request.notes ?? '').trim();

  const parts: string[] = [];
  if (base && instruction) {
    parts.push(
      "Revise this contract. Keep everything the change doesn't touch, word for word where you can.",
      `The change: ${instruction}`,
      `The contract now:\n${base}`,
    );
  } else {
    parts.push(`Write a contract for: ${what || 'a photography job'}`);
    if (base) parts.push(`Start from this contract and adapt it:\n${base}`);
  }
  const labels = CONTRACT_CLAUSES.filter((c) => request.terms?.includes(c.id)).map((c) => `- ${c.label}`);
  if (labels.length) parts.push(`Make sure it covers:\n${labels.join('\n')}`);
  if (notes) parts.push(`Also: ${notes}`);
  const business = (settings.businessName || '').trim() || (settings.fromName || '').trim() || 'the photographer';
  parts.push(`Business: ${business}, based in ${(settings.homeLabel || '').trim() || state}.`);

  const answer = await callClaude({
    kind: 'contract',
    system: contractPrompt(state),
    content: parts.join('\n\n'),
    webSearches: 2,
    maxTokens: 8000,
  });
  const parsed = parseContractSections(answer.text);
  if (!parsed.body || !/^#/m.test(parsed.body)) throw new Error(UNUSABLE_DRAFT);
  const cleaned = cleanContract(parsed.body);
  return {
    name: parsed.name || what || 'New contract',
    body: cleaned.body,
    check: [...cleaned.warnings, ...parsed.check],
    costUsd: answer.costUsd,
  };
}
