// Clients, their projects, each project's history and the catalogue of services: the records
// every client-work module builds on, and the step that turns a lead into a client with a project.

import { logActivity } from '../../core/data/activity';
import { NICHES } from '../../core/settings/catalogs';
import { loadSettings } from '../../core/settings/settings';
import { instantOf, knownZone, storedMoment } from '../../core/lib/zones';
import { charsText } from '../../core/lib/values';
import { type Db, db, now, uid } from '../../core/data/db';
import { listContacts } from '../../leads/notes';
import type { ShootMove } from '../../leads/shared/hooks';
import { getLead, updateLead } from '../../leads/store';
import { addProjectExperience } from '../../outreach/experience';
import { answersFor } from '../../pages/briefAnswers';
import { takeDownPages } from '../../pages/takeDown';
import * as sql from '../shared/db';
import { WORK_HOOKS } from '../shared/hooks';

// ---- records ----

export interface Client {
  id: string;
  name: string;
  email: string;
  phone: string;
  company: string;
  address: string;
  notes: string;
  leadId: string | null;
  createdAt: string;
  updatedAt: string;
}

export const PROJECT_STAGES = [
  { id: 'inquiry', label: 'Inquiry' },
  { id: 'proposal', label: 'Proposal sent' },
  { id: 'booked', label: 'Booked' },
  { id: 'scheduled', label: 'Scheduled' },
  { id: 'shot', label: 'Shot' },
  { id: 'editing', label: 'Editing' },
  { id: 'delivered', label: 'Delivered' },
  { id: 'complete', label: 'Complete' },
  { id: 'lost', label: 'Lost' },
] as const;

type ProjectStatus = (typeof PROJECT_STAGES)[number]['id'];

export interface Project {
  id: string;
  clientId: string;
  leadId: string | null;
  title: string;
  genre: string;
  status: ProjectStatus | string;
  // null, a day "YYYY-MM-DD" or an ISO-8601 date-time.
  shootStart: string | null;
  shootEnd: string | null;
  location: string;
  notes: string;
  slug: string;
  portalUrl: string;
  createdAt: string;
  updatedAt: string;
}

export interface ProjectListItem extends Project {
  clientName: string;
  clientEmail: string;
  // The newest clash noted for the project, or empty.
  clash: string;
}

export interface Service {
  id: string;
  kind: 'package' | 'addon';
  name: string;
  description: string;
  deliverables: string;
  genre: string;
  priceCents: number;
  hours: number | null;
  contractId: string | null;
  sessionTypeId: string | null;
  active: boolean;
  sort: number;
}

export interface Activity {
  id: string;
  projectId: string;
  at: string;
  kind: string;
  text: string;
}

const text = (v: string | null | undefined): string => v ?? '';

function rowToClient(row: sql.ClientRow): Client {
  return {
    id: row.id,
    name: text(row.name),
    email: text(row.email),
    phone: text(row.phone),
    company: text(row.company),
    address: text(row.address),
    notes: text(row.notes),
    leadId: row.lead_id ?? null,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
}

function rowToProject(row: sql.ProjectRow): Project {
  return {
    id: row.id,
    clientId: row.client_id,
    leadId: row.lead_id ?? null,
    title: text(row.title),
    genre: text(row.genre),
    status: row.status ?? 'inquiry',
    shootStart: row.shoot_start ?? null,
    shootEnd: row.shoot_end ?? null,
    location: text(row.location),
    notes: text(row.notes),
    slug: row.slug,
    portalUrl: text(row.portal_url),
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
}

function rowToService(row: sql.ServiceRow): Service {
  return {
    id: row.id,
    kind: row.kind === 'addon' ? 'addon' : 'package',
    name: text(row.name),
    description: text(row.description),
    deliverables: text(row.deliverables),
    genre: text(row.genre),
    priceCents: row.price_cents ?? 0,
    hours: row.hours ?? null,
    contractId: row.contract_id ?? null,
    sessionTypeId: row.session_type_id ?? null,
    active: !!row.active,
    sort: row.sort ?? 0,
  };
}

function rowToActivity(row: sql.ActivityRow): Activity {
  return { id: row.id, projectId: row.project_id, at: row.at, kind: row.kind, text: row.text };
}

// ---- activity texts ----

export const PROJECT_CREATED_TEXT = 'Project created.';
export const PROJECT_NOT_FOUND_TEXT = 'Project not found.';
export const movedText = (status: string): string => `Moved to ${status}.`;
export const fromLeadText = (leadName: string): string => `Started from the lead "${leadName}".`;
export const emailedText = (subject: string): string => `Emailed "${subject}".`;
export const briefText = (clientName: string, updated: boolean): string =>
  `${clientName || 'The client'} ${updated ? 'updated' : 'sent'} the shoot brief.`;
export const noteText = (kindLabel: string, note: string): string => `${kindLabel}: ${note}`;

// ---- patch ----

// The columns of each table, read from the schema once per page; read again before a key is
// refused, since the sync or an upgrade may have added a column since.
const columnCache = new Map<string, Set<string>>();

async function columnsOf(handle: Db, table: string, fresh: boolean): Promise<Set<string>> {
  let columns = fresh ? undefined : columnCache.get(table);
  if (!columns) {
    columns = new Set(await sql.selectColumns(handle, table));
    if (columns.size) columnCache.set(table, columns);
  }
  return columns;
}

const snakeCase = (field: string): string => field.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());

function stored(value: unknown): unknown {
  if (typeof value === 'boolean') return value ? 1 : 0;
  if (value !== null && typeof value === 'object') return JSON.stringify(value);
  return value;
}

// One UPDATE of the row `id`: camelCase fields become snake_case columns, which must be the
// table's own; values are bound. `touch` false for tables without updated_at.
export async function patch(table: string, id: string, fields: Readonly<Record<string, unknown>>, touch = true): Promise<void> {
  const values = new Map<string, unknown>();
  for (const [field, value] of Object.entries(fields)) {
    if (value !== undefined) values.set(snakeCase(field), stored(value));
  }
  if (touch) values.set('updated_at', now());
  if (!values.size) return;
  const handle = await db();
  let columns = await columnsOf(handle, table, false);
  if ([...values.keys()].some((c) => !columns.has(c))) columns = await columnsOf(handle, table, true);
  if (!columns.size) throw new Error(`There is no table ${table}.`);
  const unknown = [...values.keys()].find((c) => !columns.has(c));
  if (unknown) throw new Error(`The table ${table} has no column ${unknown}.`);
  await sql.updateColumns(handle, table, id, [...values.keys()], [...values.values()]);
}

// ---- clients ----

export async function getClient(id: string): Promise<Client | null> {
  const row = await sql.selectClient(await db(), id);
  return row ? rowToClient(row) : null;
}

export async function findClientByEmail(email: string): Promise<Client | null> {
  const wanted = (email ?? '').trim().toLowerCase();
  if (!wanted) return null;
  const row = await sql.selectClientByEmail(await db(), wanted);
  return row ? rowToClient(row) : null;
}

interface NewClient {
  name: string;
  email?: string;
  phone?: string;
  company?: string;
  address?: string;
  notes?: string;
  leadId?: string | null;
}

export async function createClient(input: NewClient): Promise<Client> {
  if (!input.name?.trim()) throw new Error('A client needs a name.');
  const at = now();
  const row: sql.ClientRow = {
    id: uid(),
    name: input.name,
    email: input.email ?? '',
    phone: input.phone ?? '',
    company: input.company ?? '',
    address: input.address ?? '',
    notes: input.notes ?? '',
    lead_id: input.leadId ?? null,
    created_at: at,
    updated_at: at,
  };
  await sql.insertClient(await db(), row);
  return rowToClient(row);
}

type ClientPatch = Partial<Omit<Client, 'id' | 'createdAt' | 'updatedAt'>>;

export async function updateClient(id: string, fields: ClientPatch): Promise<void> {
  await patch('clients', id, fields);
}

// ---- projects ----

export async function getProject(id: string): Promise<Project | null> {
  const row = await sql.selectProject(await db(), id);
  return row ? rowToProject(row) : null;
}

// The project whose pages live under the slug, or null.
export async function projectBySlug(slug: string): Promise<Project | null> {
  const row = slug ? await sql.selectProjectBySlug(await db(), slug) : null;
  return row ? rowToProject(row) : null;
}

// The project made most recently from the lead, or null.
export async function newestProjectOfLead(leadId: string): Promise<Project | null> {
  const row = await sql.selectNewestProjectOfLead(await db(), leadId);
  return row ? rowToProject(row) : null;
}

// When a project sorts in the list: the moment of its shoot start on the studio's clock, else
// when it was made; never NaN, which no sort can order.
function listMoment(project: Project, zone: string): number {
  const shoot = storedMoment(project.shootStart, zone);
  if (!Number.isNaN(shoot)) return shoot;
  const made = instantOf(project.createdAt, zone);
  return Number.isNaN(made) ? -Infinity : made;
}

// Newest shoot first; a project without a shoot date sorts by when it was made. Shoot starts are
// instants, wall-clock times or days, whose texts don't sort as their moments do, so each is read
// once and the list sorted here.
export async function listProjects(): Promise<ProjectListItem[]> {
  const zone = knownZone((await loadSettings()).timezone);
  const listed = (await sql.selectProjectList(await db())).map((row) => {
    const project = rowToProject(row);
    const item = { ...project, clientName: text(row.client_name), clientEmail: text(row.client_email), clash: text(row.clash) };
    return { item, at: listMoment(project, zone) };
  });
  // Equal moments keep the query's order (two unreadable ones differ by NaN).
  listed.sort((a, b) => b.at - a.at || 0);
  return listed.map((l) => l.item);
}

interface NewProject {
  clientId: string;
  leadId?: string | null;
  title: string;
  genre?: string;
  status?: ProjectStatus | string;
  shootStart?: string | null;
  shootEnd?: string | null;
  location?: string;
  notes?: string;
}

export async function createProject(input: NewProject): Promise<Project> {
  const at = now();
  const row: sql.ProjectRow = {
    id: uid(),
    client_id: input.clientId,
    lead_id: input.leadId ?? null,
    title: input.title ?? '',
    genre: input.genre ?? '',
    status: input.status || 'inquiry',
    shoot_start: input.shootStart ?? null,
    shoot_end: input.shootEnd ?? null,
    location: input.location ?? '',
    notes: input.notes ?? '',
    slug: uid(20),
    portal_url: '',
    created_at: at,
    updated_at: at,
  };
  await sql.insertProject(await db(), row);
  await logActivity(row.id, 'created', PROJECT_CREATED_TEXT);
  return rowToProject(row);
}

type ProjectPatch = Partial<Omit<Project, 'id' | 'createdAt' | 'updatedAt'>>;

const FINISHED: readonly string[] = ['delivered', 'complete'];
const NOT_BOOKED: readonly string[] = ['inquiry', 'proposal', 'lost'];

// The finished job becomes an experience line for pitches; that never fails the update.
async function noteExperience(id: string): Promise<void> {
  try {
    const project = await getProject(id);
    if (!project) return;
    const client = await getClient(project.clientId).catch(() => null);
    await addProjectExperience({
      title: project.title,
      genre: project.genre,
      location: project.location,
      company: client?.company ?? '',
      when: project.shootStart ?? '',
    });
  } catch (e) {
    console.warn('Adding the project to the experience list failed:', e);
  }
}

export async function updateProject(id: string, fields: ProjectPatch): Promise<void> {
  const before = await getProject(id);
  await patch('projects', id, fields);
  const status = fields.status;
  if (status === undefined || !before || status === before.status) return;
  await logActivity(id, 'status', movedText(status));
  if (FINISHED.includes(status) && !FINISHED.includes(before.status)) await noteExperience(id);
  if (NOT_BOOKED.includes(before.status) && !NOT_BOOKED.includes(status)) {
    try {
      await WORK_HOOKS.onProjectBooked?.(id);
    } catch (e) {
      console.warn('Making the photo folders of the booked project failed:', e);
    }
  }
}

// The project and everything hanging off it, in one transaction; the client, the shoot brief,
// price quotes and mail already sent stay.
export async function deleteProject(id: string): Promise<void> {
  await sql.deleteProjectRows(await db(), id);
}

async function ignoring(work: (() => Promise<void> | undefined) | undefined): Promise<void> {
  try {
    await work?.();
  } catch {
    // The calendar is out of reach; the project goes all the same.
  }
}

// The full removal: pay links, calendar events and pages first, where a failure must not keep
// the project. The links go off before anything else, so the client can't pay a project that is
// gone; one Stripe can't be told of stays watched. Pages the host can't take down now stay listed
// for a later run; the answer is then what the screen says of them (null when they went).
export async function removeProject(id: string): Promise<string | null> {
  const project = await getProject(id);
  if (!project) return null;
  await ignoring(() => WORK_HOOKS.closePayLinks?.(id));
  const handle = await db();
  for (const booking of await sql.selectLiveBookings(handle, id)) {
    await ignoring(() => WORK_HOOKS.removeCalendarEvent?.(booking.id));
  }
  const pagesLeft = await takeDownPages('clients', [project.slug]);
  await sql.detachProject(handle, id);
  await deleteProject(id);
  await ignoring(() => WORK_HOOKS.publishSlots?.());
  return pagesLeft;
}

// ---- activity ----

// Written by the core's one writer, which the lower subsystems share.
export { logActivity };

// The newest 200, newest first.
export async function activityFor(projectId: string, limit = 200): Promise<Activity[]> {
  return (await sql.selectActivity(await db(), projectId, limit)).map(rowToActivity);
}

// ---- services ----

// Packages before add-ons, then by their order.
export async function listServices(all = false): Promise<Service[]> {
  return (await sql.selectServices(await db(), all)).map(rowToService);
}

type ServiceInput = Partial<Service>;

// Updates the service with an id, else adds it; answers its id.
export async function saveService(service: ServiceInput): Promise<string> {
  const { id, ...rest } = service;
  if (id) {
    await patch('services', id, rest, false);
    return id;
  }
  const row: sql.ServiceRow = {
    id: uid(),
    kind: rest.kind === 'addon' ? 'addon' : 'package',
    name: rest.name ?? '',
    description: rest.description ?? '',
    price_cents: rest.priceCents ?? 0,
    hours: rest.hours ?? null,
    deliverables: rest.deliverables ?? '',
    genre: rest.genre ?? '',
    contract_id: rest.contractId ?? null,
    session_type_id: rest.sessionTypeId ?? null,
    active: 1,
    sort: rest.sort ?? 0,
    created_at: now(),
  };
  await sql.insertService(await db(), row);
  return row.id;
}

export async function deleteService(id: string): Promise<void> {
  await sql.deleteServiceRow(await db(), id);
}

// ---- from a lead ----

// First match wins: an event's own type speaks before the industry it was filed under.
const GENRE_RULES: readonly (readonly [RegExp, string])[] = [
  [/nightlife|club|rave/, 'nightlife'],
  [/music|concert|festival/, 'concerts'],
  [/fashion|model|runway/, 'fashion'],
  [/convention|cosplay|anime|comic/, 'cosplay'],
  [/race|sport/, 'sports'],
  [/gala|conference|corporate|popup|pop-up|launch|fair/, 'events'],
  [/real estate|interior|hotel|rental|hospitality|resort|ranch|view/, 'realestate'],
  [/restaurant|cafe|bar|food|drink|brew|bakery/, 'food'],
  [/tourism|park|outdoor|land trust|publication/, 'landscape'],
  [/portrait|headshot|salon|spa|studio|wellness|professional/, 'portraits'],
  [/boutique|maker|product|brand|retail/, 'brands'],
];

// A niche id of the catalogue for a lead's industry and event type, or "".
export function genreForLead(industry: string | null | undefined, eventType: string | null | undefined): string {
  const words = `${eventType ?? ''} ${industry ?? ''}`.toLowerCase();
  const genre = GENRE_RULES.find(([pattern]) => pattern.test(words))?.[1] ?? '';
  return NICHES.some((n) => n.id === genre) ? genre : '';
}

interface FromLeadOptions {
  email?: string;
  contactName?: string;
  phone?: string;
  // What was said on the call.
  note?: string;
}

const firstFilled = (...values: unknown[]): string => {
  for (const v of values) {
    const t = typeof v === 'string' ? v.trim() : '';
    if (t) return t;
  }
  return '';
};

export async function startProjectFromLead(leadId: string, options: FromLeadOptions = {}): Promise<Project> {
  const lead = await getLead(leadId);
  if (!lead) throw new Error('Lead not found.');
  const answer = (await answersFor(leadId))[0]?.data ?? {};
  const contacts = await listContacts(leadId);
  const event = lead.event;

  const email = firstFilled(options.email, answer.email, lead.email, contacts.find((c) => c.email.trim())?.email);
  const contactName = firstFilled(options.contactName, answer.name, lead.contactName, contacts.find((c) => c.name.trim())?.name);
  const named = contactName ? contacts.find((c) => c.name.trim().toLowerCase() === contactName.toLowerCase()) : undefined;
  const phone = firstFilled(options.phone, answer.phone, named?.phone, lead.phone);

  let client = await findClientByEmail(email);
  if (client && !client.leadId) await updateClient(client.id, { leadId });
  client ??= await createClient({
    name: contactName || event?.organizer || lead.name,
    email,
    phone,
    company: event ? event.organizer || '' : lead.name,
    address: event ? '' : lead.address,
    notes: lead.notes ? 'From the lead: ' + charsText(lead.notes, 600) : '',
    leadId,
  });

  const note = (options.note ?? '').trim();
  const shootIdea = (lead.audit?.shootIdea ?? '').trim();
  const project = await createProject({
    clientId: client.id,
    leadId,
    title: event ? lead.name : `${lead.name} shoot`,
    genre: genreForLead(lead.industry, event?.type),
    status: 'inquiry',
    shootStart: event?.start || null,
    shootEnd: event?.end || null,
    location: event ? [event.venue, lead.address].filter((p) => p?.trim()).join(', ') : lead.address,
    notes: [note && 'From the call: ' + charsText(note, 1500), shootIdea && 'Shoot idea from the review: ' + shootIdea]
      .filter(Boolean)
      .join('\n\n'),
  });
  await logActivity(project.id, 'lead', fromLeadText(lead.name));
  await updateLead(leadId, { status: 'client' });
  return project;
}

// A moved event takes the lead's projects still under way with it: shoot time, place, history,
// and the shoot booking. A booking that can't follow is only logged; the project has moved.
// Answers whether any project moved.
export async function moveProjectsOfLead(leadId: string, move: ShootMove): Promise<boolean> {
  const open = (await sql.selectOpenProjectsOfLead(await db(), leadId)).map(rowToProject);
  const location = [move.venue, move.address].filter((p) => p.trim()).join(', ');
  for (const project of open) {
    await updateProject(project.id, { shootStart: move.start, shootEnd: move.end, location });
    await logActivity(project.id, 'moved', move.note);
    try {
      await WORK_HOOKS.moveShootBooking?.(project.id, project.shootStart, project.shootEnd);
    } catch (e) {
      console.warn('The shoot booking of a moved project did not move:', e);
    }
  }
  return open.length > 0;
}
