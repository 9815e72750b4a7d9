// Proposals: the page on which a client picks a package and add-ons and signs the contract that
// choice produces. The record, its making from the service catalogue, sending and republishing
// its page, the view and the signature that come back through the studio log, and what an
// accepted signature sets going (the invoice, the booking, the portal, the client's e-mail).

import { logActivity } from '../../core/data/activity';
import { db, now, uid } from '../../core/data/db';
import { jobQueue } from '../../core/lib/async';
import { errorText } from '../../core/lib/errors';
import { type Settings, loadSettings, runsBackgroundJobs } from '../../core/settings/settings';
import { plainEmail } from '../../core/lib/values';
import { knownZone, zoned } from '../../core/lib/zones';
import { STUDIO_HANDLERS, type StudioEvent, projectFolderIndex, publishClientFiles } from '../../pages/clientSite';
import { PROJECT_NOT_FOUND_TEXT, type Project, type Service, getClient, getProject, listServices, updateProject } from '../clients';
import {
  type AcceptedChoice,
  type Choice,
  type Offer,
  type OfferEntry,
  CONSENT,
  acceptedChoice,
  contractHash,
  fillSignedText,
  fingerprintProblem,
  offerPrint,
} from './contractScript';
import { contractTemplates, fillContractBase, seedContractTemplates } from './contracts';
import { WORK_HOOKS } from '../shared/hooks';
import { invoiceFromProposal } from '../money';
import { publishInvoice } from '../money';
import { formatMoney } from '../shared/money';
import { type MailOutcome, fireTrigger, triggerMail } from '../mail';
import { proposalPageHtml } from './proposalPage';
import * as sql from './proposalsDb';
import { projectBase } from '../money';

export { CONSENT, FINGERPRINT_MISMATCH_TEXT } from './contractScript';

export const NO_PACKAGE_TEXT = 'Add at least one package to offer.';
const NO_CLIENT_EMAIL_TEXT = "Add the client's email first.";
const SIGNED_MEANWHILE_TEXT = "This proposal was signed meanwhile, so it can't be changed.";
const ANOTHER_SIGNED_TEXT = 'This project already has a signed proposal.';
const PROPOSAL_SENT_TEXT = 'Proposal sent.';
const PROPOSAL_OPENED_TEXT = 'The client opened the proposal.';
const LATE_SIGNATURE_TEXT =
  "A signature arrived after the proposal expired, so it wasn't accepted. Send a fresh proposal.";
const MISMATCH_TEXT =
  "A signature came in, but the signed text didn't match the proposal, so it wasn't recorded. Republish the proposal and ask the client to sign again.";
const SECOND_SIGNATURE_TEXT =
  "A signature came in for a second proposal after one was already signed, so it wasn't recorded. Let the client know which agreement stands.";
const lateSignatureNote = (title: string) => `${title}: a signature arrived after the proposal expired.`;
const mismatchNote = (title: string) => `${title}: a signature didn't match the proposal text and wasn't recorded.`;
const secondSignatureNote = (title: string) => `${title}: a signature came in for a second proposal and wasn't recorded.`;
const notRecordedText = (title: string, error: string) =>
  `A signature for ${title} couldn't be recorded: ${error}. Ask the client to sign again.`;
const signedActivityText = (name: string, totalCents: number) => `${name} signed the contract (${formatMoney(totalCents)}).`;
const signedNote = (name: string, title: string) => `${name} signed the contract for ${title}.`;

type ProposalStatus = 'draft' | 'sent' | 'viewed' | 'accepted' | 'declined';

export interface Proposal {
  id: string;
  projectId: string;
  slug: string;
  status: ProposalStatus;
  intro: string;
  offer: Offer;
  contractTemplateId: string | null;
  depositPct: number;
  balanceDaysBefore: number;
  taxRate: number;
  expiresAt: string | null;
  accepted: AcceptedChoice | null;
  contractText: string;
  contractHash: string;
  url: string;
  createdAt: string;
  sentAt: string | null;
  viewedAt: string | null;
  acceptedAt: string | null;
  // Edits saved on a sent proposal: the client signs what was sent until it is sent again.
  pending: ProposalPatch | null;
  // The invoice its signature owes, named with the acceptance; null before, or from an older build.
  invoiceId: string | null;
}

export interface Signature {
  id: string;
  proposalId: string;
  signer: 'client' | 'studio';
  name: string;
  email: string;
  signedAt: string;
  ip: string;
  userAgent: string;
  docHash: string;
  consent: string;
}

const STATUSES: readonly ProposalStatus[] = ['draft', 'sent', 'viewed', 'accepted', 'declined'];

function parsed<T>(text: string | null, fallback: T): T {
  if (!text) return fallback;
  try {
    return (JSON.parse(text) as T) ?? fallback;
  } catch {
    return fallback;
  }
}

const numberOr = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

function offerOf(v: unknown): Offer {
  const o = v && typeof v === 'object' ? (v as Partial<Offer>) : {};
  return { packages: Array.isArray(o.packages) ? o.packages : [], addons: Array.isArray(o.addons) ? o.addons : [] };
}

function rowToProposal(row: sql.ProposalRow): Proposal {
  const status = STATUSES.find((s) => s === row.status) ?? 'draft';
  return {
    id: row.id,
    projectId: row.project_id,
    slug: row.slug,
    status,
    intro: row.intro ?? '',
    offer: offerOf(parsed(row.offer, {})),
    contractTemplateId: row.contract_template_id || null,
    depositPct: numberOr(row.deposit_pct, 30),
    balanceDaysBefore: numberOr(row.balance_days_before, 7),
    taxRate: numberOr(row.tax_rate, 0),
    expiresAt: row.expires_at || null,
    accepted: parsed<AcceptedChoice | null>(row.accepted, null),
    contractText: row.contract_text ?? '',
    contractHash: row.contract_hash ?? '',
    url: row.url ?? '',
    createdAt: row.created_at,
    sentAt: row.sent_at || null,
    viewedAt: row.viewed_at || null,
    acceptedAt: row.accepted_at || null,
    pending: pendingOf(parsed(row.pending, null)),
    invoiceId: row.invoice_id || null,
  };
}

// The saved edits that read as what the editor writes; anything else in the text is dropped.
function pendingOf(v: unknown): ProposalPatch | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const out: ProposalPatch = {};
  const text = (x: unknown) => typeof x === 'string';
  const textOrNull = (x: unknown) => x === null || typeof x === 'string';
  const num = (x: unknown) => typeof x === 'number' && Number.isFinite(x);
  if (text(o.intro)) out.intro = o.intro as string;
  if (o.offer && typeof o.offer === 'object') out.offer = offerOf(o.offer);
  if (textOrNull(o.contractTemplateId)) out.contractTemplateId = (o.contractTemplateId as string | null) || null;
  if (num(o.depositPct)) out.depositPct = o.depositPct as number;
  if (num(o.balanceDaysBefore)) out.balanceDaysBefore = o.balanceDaysBefore as number;
  if (num(o.taxRate)) out.taxRate = o.taxRate as number;
  if (textOrNull(o.expiresAt)) out.expiresAt = (o.expiresAt as string | null) || null;
  return Object.keys(out).length ? out : null;
}

// The proposal as its editor last saved it: a sent one's pending edits over what the client sees.
export function asEdited(p: Proposal): Proposal {
  return p.pending ? { ...p, ...p.pending } : p;
}

function rowToSignature(row: sql.SignatureRow): Signature {
  return {
    id: row.id,
    proposalId: row.proposal_id,
    signer: row.signer === 'studio' ? 'studio' : 'client',
    name: row.name,
    email: row.email ?? '',
    signedAt: row.signed_at,
    ip: row.ip ?? '',
    userAgent: row.user_agent ?? '',
    docHash: row.doc_hash,
    consent: row.consent ?? '',
  };
}

export async function getProposal(id: string): Promise<Proposal | null> {
  const row = await sql.selectProposal(await db(), id);
  return row ? rowToProposal(row) : null;
}

export async function proposalBySlug(slug: string): Promise<Proposal | null> {
  const row = await sql.selectProposalBySlug(await db(), slug);
  return row ? rowToProposal(row) : null;
}

// Newest first.
export async function proposalsFor(projectId: string): Promise<Proposal[]> {
  return (await sql.selectProposalsOf(await db(), projectId)).map(rowToProposal);
}

// Oldest first.
export async function signaturesFor(proposalId: string): Promise<Signature[]> {
  return (await sql.selectSignatures(await db(), proposalId)).map(rowToSignature);
}

// Null while the signed text still matches its fingerprint (see fingerprintProblem).
export async function signatureProblem(
  proposal: Pick<Proposal, 'contractText' | 'contractHash'>,
  signatures: readonly Pick<Signature, 'docHash'>[],
): Promise<string | null> {
  return fingerprintProblem(proposal.contractText, proposal.contractHash, signatures);
}

// ---- making and editing ----

const GENRE_CONTRACTS: Readonly<Record<string, string>> = {
  events: 'builtin-event',
  concerts: 'builtin-event',
  nightlife: 'builtin-event',
  sports: 'builtin-event',
  cosplay: 'builtin-event',
  portraits: 'builtin-portrait',
  influencers: 'builtin-portrait',
  boudoir: 'builtin-portrait',
  fashion: 'builtin-commercial',
  brands: 'builtin-commercial',
  food: 'builtin-commercial',
  realestate: 'builtin-commercial',
  landscape: 'builtin-commercial',
};

const fits = (service: Service, genre: string) => !service.genre || !genre || service.genre === genre;

const entryOf = (s: Service): OfferEntry =>
  s.kind === 'package'
    ? { id: s.id, name: s.name, description: s.description, deliverables: s.deliverables, hours: s.hours, priceCents: s.priceCents }
    : { id: s.id, name: s.name, description: s.description, priceCents: s.priceCents };

export async function createProposal(projectId: string): Promise<string> {
  const project = await getProject(projectId);
  if (!project) throw new Error(PROJECT_NOT_FOUND_TEXT);
  const settings = await loadSettings();
  // Listing puts back any missing starter, so the ones picked below exist.
  const templates = await contractTemplates();
  const services = (await listServices()).filter((s) => s.active && fits(s, project.genre));
  const packages = services.filter((s) => s.kind === 'package');
  const offer: Offer = { packages: packages.map(entryOf), addons: services.filter((s) => s.kind === 'addon').map(entryOf) };

  let templateId = packages.find((p) => p.contractId)?.contractId ?? null;
  if (!templateId) templateId = GENRE_CONTRACTS[project.genre] ?? (project.leadId ? 'builtin-event' : null);
  if (!templateId) templateId = templates[0]?.id ?? null;

  const id = uid();
  await sql.insertProposal(await db(), {
    id,
    project_id: projectId,
    slug: uid(20),
    offer: JSON.stringify(offer),
    contract_template_id: templateId,
    deposit_pct: numberOr(settings.depositPct, 30),
    balance_days_before: numberOr(settings.balanceDaysBefore, 7),
    tax_rate: numberOr(settings.taxRate, 0),
    created_at: now(),
  });
  return id;
}

export type ProposalPatch = Partial<
  Pick<Proposal, 'intro' | 'offer' | 'contractTemplateId' | 'depositPct' | 'balanceDaysBefore' | 'taxRate' | 'expiresAt'>
>;

const COLUMNS: Readonly<Record<keyof ProposalPatch, string>> = {
  intro: 'intro',
  offer: 'offer',
  contractTemplateId: 'contract_template_id',
  depositPct: 'deposit_pct',
  balanceDaysBefore: 'balance_days_before',
  taxRate: 'tax_rate',
  expiresAt: 'expires_at',
};

// Whole cents and plain texts only, so the page and the app add up the same offer.
function cleanOffer(offer: Offer): Offer {
  const item = (x: OfferEntry): OfferEntry => {
    const cents = Math.round(Number(x.priceCents));
    const out: OfferEntry = {
      id: String(x.id ?? ''),
      name: String(x.name ?? ''),
      description: String(x.description ?? ''),
      priceCents: Number.isSafeInteger(cents) ? cents : 0,
    };
    if (x.deliverables !== undefined) out.deliverables = String(x.deliverables ?? '');
    if (x.hours !== undefined) out.hours = typeof x.hours === 'number' && Number.isFinite(x.hours) ? x.hours : null;
    return out;
  };
  const o = offerOf(offer);
  return { packages: o.packages.map(item), addons: o.addons.map(item) };
}

// The fields of a patch that the editor writes, the offer cleaned.
function cleanPatch(fields: ProposalPatch): ProposalPatch {
  const out: ProposalPatch = {};
  for (const field of Object.keys(COLUMNS) as (keyof ProposalPatch)[]) {
    if (fields[field] !== undefined) (out as Record<string, unknown>)[field] = fields[field];
  }
  if (out.offer) out.offer = cleanOffer(out.offer);
  return out;
}

// A patch as the columns and values of updateChangeable.
function columnsOf(fields: ProposalPatch): [string[], unknown[]] {
  const patch = cleanPatch(fields);
  const keys = Object.keys(patch) as (keyof ProposalPatch)[];
  return [keys.map((f) => COLUMNS[f]), keys.map((f) => (f === 'offer' ? JSON.stringify(patch.offer) : patch[f]))];
}

// Edits, sends and declines, one at a time: a send stores the terms it published, so an edit saved
// while the page goes up lands after it, as an edit of what went out, not under it.
const inTurn = jobQueue();

// Changes what the editor edits; an accepted proposal is the signed record and stays. A sent or
// viewed one keeps the terms its page shows, so the client signs what was sent: the edits wait
// in `pending` until it is sent again.
export function updateProposal(id: string, fields: ProposalPatch): Promise<void> {
  return inTurn(() => edit(id, fields));
}

async function edit(id: string, fields: ProposalPatch): Promise<void> {
  const handle = await db();
  const row = await sql.selectProposal(handle, id);
  const proposal = row && rowToProposal(row);
  if (!proposal) throw new Error(await whyUnchanged(id));
  const edits = { ...proposal.pending, ...cleanPatch(fields) };
  let done: boolean;
  if (proposal.status === 'sent' || proposal.status === 'viewed') {
    done = await sql.updateChangeable(handle, id, ['pending'], [JSON.stringify(edits)], sql.SIGNABLE);
  } else {
    const [columns, values] = columnsOf(edits);
    done = await sql.updateChangeable(handle, id, [...columns, 'pending'], [...values, null], sql.UNSIGNABLE);
  }
  if (!done) throw new Error(await whyUnchanged(id));
}

async function whyUnchanged(id: string): Promise<string> {
  return (await getProposal(id)) ? SIGNED_MEANWHILE_TEXT : 'This proposal is gone.';
}

// Only a draft goes; anything sent stays on record.
export async function deleteProposal(id: string): Promise<void> {
  await sql.deleteDraft(await db(), id);
}

export function declineProposal(id: string): Promise<void> {
  return inTurn(async () => {
    if (!(await sql.markDeclined(await db(), id))) throw new Error(await whyUnchanged(id));
  });
}

// "Open until" a day: 23:59 of it on the studio's clock.
export function expiryOfDay(day: string, settings: Pick<Settings, 'timezone'>): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day.trim());
  if (!m) return null;
  return new Date(zoned(Number(m[1]), Number(m[2]), Number(m[3]), '23:59', knownZone(settings.timezone))).toISOString();
}

// ---- publishing ----

const folderOf = (project: Pick<Project, 'slug'>, proposal: Pick<Proposal, 'slug'>) => `${project.slug}/p-${proposal.slug}`;

async function publishPage(proposal: Proposal, project: Project, settings: Settings, replaced = false): Promise<string> {
  const client = await getClient(project.clientId);
  const portalUrl = project.portalUrl || `${projectBase(settings, project.slug)}/`;
  const html = proposalPageHtml(settings, { proposal, project, client, portalUrl, replaced });
  const folder = folderOf(project, proposal);
  const baseUrl = await publishClientFiles([{ path: `${folder}/index.html`, html }, ...projectFolderIndex(project)]);
  return `${baseUrl}/${folder}/`;
}

async function publishPortalQuietly(projectId: string): Promise<void> {
  try {
    await WORK_HOOKS.publishPortal?.(projectId);
  } catch (e) {
    console.warn('Publishing the client portal failed:', e);
  }
}

// Fills the contract from its template as it is now, publishes the page and answers its address.
// Sending again republishes at the same address. One proposal of a project is open at a time:
// sending withdraws the others the client could still sign.
export function sendProposal(id: string): Promise<string> {
  return inTurn(() => send(id));
}

async function send(id: string): Promise<string> {
  const current = await getProposal(id);
  if (!current) throw new Error('This proposal is gone.');
  if (current.status === 'accepted') throw new Error(SIGNED_MEANWHILE_TEXT);
  if (await sql.otherAccepted(await db(), current.projectId, id)) throw new Error(ANOTHER_SIGNED_TEXT);
  // What was saved since the last sending goes out now.
  const proposal = asEdited(current);
  const project = await getProject(proposal.projectId);
  if (!project) throw new Error(PROJECT_NOT_FOUND_TEXT);
  if (!proposal.offer.packages.length) throw new Error(NO_PACKAGE_TEXT);
  const client = await getClient(project.clientId);
  if (!client?.email.trim()) throw new Error(NO_CLIENT_EMAIL_TEXT);
  const settings = await loadSettings();

  // A computer that never ran the background jobs may lack the starters.
  await seedContractTemplates();
  const contractText = await fillContractBase(proposal, project, settings);
  const days = Number(settings.proposalDaysValid) > 0 ? Number(settings.proposalDaysValid) : 14;
  const expiresAt = proposal.expiresAt ?? new Date(Date.now() + days * 86_400_000).toISOString();

  // The terms are stored once the page shows them: a signature from the page as it was
  // published before still matches until then, and a failed publish leaves both as they were.
  const url = await publishPage({ ...proposal, contractText, expiresAt }, project, settings);
  const handle = await db();
  const [columns, values] = columnsOf({ ...current.pending, expiresAt });
  const stored = await sql.updateChangeable(handle, id, [...columns, 'contract_text', 'pending'], [...values, contractText, null]);
  if (!stored || !(await sql.markSent(handle, id, url, now()))) throw new Error(await whyUnchanged(id));
  // The pages of the ones withdrawn say so in place of their form; an old tab's signature of one
  // finds it declined.
  for (const row of await sql.withdrawOthers(handle, project.id, id)) {
    await bestEffort('Republishing a replaced proposal', () => publishPage(rowToProposal(row), project, settings, true));
  }
  if (project.status === 'inquiry') await updateProject(project.id, { status: 'proposal' });
  await publishPortalQuietly(project.id);
  if (proposal.status === 'draft') {
    await logActivity(project.id, 'proposal', PROPOSAL_SENT_TEXT);
    await fireTrigger('proposal_sent', { projectId: project.id }, { key: id });
  }
  return url;
}

// What became of the mail its first sending queued for the client.
export function sentMail(id: string): Promise<MailOutcome> {
  return triggerMail('proposal_sent', id);
}

// The page again, with the contract text it was sent with (a new look, say).
export async function republishProposal(id: string): Promise<void> {
  const proposal = await getProposal(id);
  if (!proposal || (proposal.status !== 'sent' && proposal.status !== 'viewed')) return;
  const project = await getProject(proposal.projectId);
  if (!project) return;
  await publishPage(proposal, project, await loadSettings());
}

// ---- what comes back from the page ----

const dataOf = (e: StudioEvent): Record<string, unknown> => (Array.isArray(e.d) ? {} : e.d);

export async function handleProposalView(e: StudioEvent): Promise<null> {
  const proposal = await proposalBySlug(e.s);
  if (!proposal || proposal.viewedAt) return null;
  if (await sql.markViewed(await db(), proposal.id, e.at || now())) {
    await logActivity(proposal.projectId, 'proposal', PROPOSAL_OPENED_TEXT);
  }
  return null;
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g;

const plainText = (v: unknown, max: number) => (typeof v === 'string' ? v.replace(CONTROL, ' ').trim().slice(0, max) : '');

const DAY_MS = 86_400_000;

async function bestEffort(label: string, work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch (e) {
    console.warn(`${label} failed:`, e);
  }
}

// The terms a page showed beside the text (a contract need not name the retainer, the balance date
// or the closing day) against those the proposal was last sent with. A page published before
// pages posted them sends none, and is checked by its text and total alone.
const SHOWN_TERMS = ['dep', 'days', 'tax', 'exp'] as const;

function termsAsSent(d: Record<string, unknown>, p: Proposal): boolean {
  if (!SHOWN_TERMS.some((k) => k in d)) return true;
  return (
    Number(d.dep) === p.depositPct &&
    Number(d.days) === p.balanceDaysBefore &&
    Number(d.tax) === p.taxRate &&
    String(d.exp ?? '') === (p.expiresAt ?? '')
  );
}

// The chosen package and add-ons as the page showed them (names, descriptions, what is included,
// prices) against the offer last sent: a package described anew at the same price changes neither
// a text that doesn't name it nor the total. Pages published before pages posted it send none.
function offerAsSent(d: Record<string, unknown>, p: Proposal, choice: Choice): boolean {
  return !('offer' in d) || String(d.offer) === offerPrint(p.offer, choice);
}

// The invoice a signature owes, under the id named with the acceptance, and its page.
async function invoiceSigned(p: Proposal): Promise<void> {
  const invoiceId = await invoiceFromProposal(p);
  await bestEffort('Publishing the invoice', () => publishInvoice(invoiceId));
}

// Signed proposals whose invoice never came (the app quit between the acceptance and it) get it
// now, under the id named then, so never a second: one voided since still holds it. Those an
// older build accepted name none and are left alone. Main computer only; answers how many.
export async function invoiceSignedProposals(): Promise<number> {
  if (!runsBackgroundJobs(await loadSettings())) return 0;
  let made = 0;
  let failure: unknown = null;
  for (const row of await sql.selectUninvoiced(await db())) {
    try {
      await invoiceSigned(rowToProposal(row));
      made++;
    } catch (e) {
      failure ??= e;
    }
  }
  if (failure) throw failure;
  return made;
}

// A "sign" from the proposal page: accepted only when the text the client saw hashes as the
// app's own recomputation of it, at the total and terms the page showed, and while no other
// proposal of the project is signed. Answers a note for the user.
export async function handleSignature(e: StudioEvent): Promise<string | null> {
  const proposal = await proposalBySlug(e.s);
  if (!proposal) return null;
  const project = await getProject(proposal.projectId);
  if (!project || (proposal.status !== 'sent' && proposal.status !== 'viewed')) return null;

  const eventMs = Date.parse(e.at);
  const expiresMs = proposal.expiresAt ? Date.parse(proposal.expiresAt) : Number.NaN;
  if (Number.isFinite(expiresMs) && Number.isFinite(eventMs) && eventMs - expiresMs > DAY_MS) {
    await logActivity(project.id, 'proposal', LATE_SIGNATURE_TEXT);
    return lateSignatureNote(project.title);
  }

  const d = dataOf(e);
  const known = (list: readonly OfferEntry[], v: unknown) => list.some((x) => String(x.id) === String(v));
  const packageId = d.pkg === undefined || d.pkg === null ? '' : String(d.pkg);
  const addonIds = (Array.isArray(d.add) ? d.add : []).map(String).filter((a) => known(proposal.offer.addons, a));
  const name = plainText(d.name, 120);
  if (!packageId || !name || d.consent !== true) return null;

  const choice: Choice = { packageId, addonIds };
  const text = fillSignedText(proposal.contractText, proposal.offer, choice, proposal.taxRate, proposal.depositPct);
  const hash = await contractHash(text);
  const accepted = acceptedChoice(proposal.offer, choice, proposal.taxRate, proposal.depositPct);
  // The prices and the packages are outside the text when a template names none: the total and
  // the offer shown must match. A package no longer offered was signed on a page sent before.
  if (
    !known(proposal.offer.packages, packageId) ||
    hash !== String(d.hash ?? '') ||
    Number(d.total) !== accepted.totalCents ||
    !termsAsSent(d, proposal) ||
    !offerAsSent(d, proposal, choice)
  ) {
    await logActivity(project.id, 'proposal', MISMATCH_TEXT);
    return mismatchNote(project.title);
  }

  const settings = await loadSettings();
  const client = await getClient(project.clientId);
  const email = plainText(d.email, 160);
  const at = e.at || now();
  const studioName = String(settings.countersignName ?? '').trim() || String(settings.fromName ?? '').trim();
  const invoiceId = uid();
  const handle = await db();
  let mine: boolean;
  try {
    mine = await sql.acceptProposal(handle, {
      proposalId: proposal.id,
      projectId: project.id,
      clientId: project.clientId,
      accepted: JSON.stringify(accepted),
      at,
      text,
      hash,
      consent: CONSENT,
      client: { id: uid(), name, email, ip: plainText(e.ip, 64), ua: plainText(e.ua, 500) },
      studio: settings.autoCountersign === false ? null : { id: uid(), name: studioName, email: String(settings.fromEmail ?? ''), at: now() },
      clientEmail: client && !client.email.trim() ? plainEmail(email) : '',
      activity: { id: uid(), at: now(), text: signedActivityText(name, accepted.totalCents) },
      invoiceId,
    });
  } catch (err) {
    const note = notRecordedText(project.title, errorText(err));
    await logActivity(project.id, 'proposal', note).catch(() => undefined);
    return note;
  }
  if (!mine) {
    if (!(await sql.otherAccepted(handle, project.id, proposal.id))) return null;
    await logActivity(project.id, 'proposal', SECOND_SIGNATURE_TEXT);
    return secondSignatureNote(project.title);
  }

  // Committed: a quit from here on leaves the invoice to invoiceSignedProposals.
  const signed: Proposal = { ...proposal, status: 'accepted', accepted, acceptedAt: at, contractText: text, contractHash: hash, invoiceId };
  await bestEffort('Invoicing the signed proposal', () => invoiceSigned(signed));
  if (accepted.totalCents === 0 || !(proposal.depositPct > 0)) {
    const current = await getProject(project.id);
    if (current && ['inquiry', 'proposal', 'lost'].includes(current.status)) {
      await bestEffort('Booking the project', () => updateProject(project.id, { status: 'booked' }));
    }
  }
  await bestEffort('Booking the shoot', async () => WORK_HOOKS.bookShootFromPackage?.(project.id));
  await publishPortalQuietly(project.id);
  await fireTrigger('contract_signed', { projectId: project.id }, { key: proposal.id });
  return signedNote(name, project.title);
}

STUDIO_HANDLERS.sign = handleSignature;
STUDIO_HANDLERS.view = handleProposalView;
