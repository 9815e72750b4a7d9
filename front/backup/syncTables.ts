// What syncs between computers: the catalogue of synced tables and the settings that stay on each
// computer. Table and column names here are the only ones the engine ever puts into SQL text
// besides those PRAGMA table_info reports.

import { DEFAULTS } from '../core/settings/defaults';

export interface SyncTable {
  name: string;
  // The primary key column; keys travel and compare as text.
  pk: string;
  // Columns that identify the same thing made on two computers (merged into one row).
  natural: readonly string[];
  // Column → the table whose key it holds.
  refs: Readonly<Record<string, string>>;
  // The column that dates rows that exist before the first pass; null: they date from 1970.
  tsCol: string | null;
  // Columns that stay on each computer, with the value a row new here gets.
  local: Readonly<Record<string, string>>;
  // Only these keys sync (settings).
  only?: readonly string[];
  // Two rows found to be one thing are combined column by column, where otherwise the lower key's
  // row stays as it is: a value beats an empty one (null, empty text or one of `blank`'s values),
  // of two values the later row's wins, and a `joined` text keeps both texts' lines.
  combine?: {
    blank: Readonly<Record<string, readonly (string | number)[]>>;
    joined: readonly string[];
  };
  // Merged column by column rather than row by row: two computers' edits of different columns
  // both stay (each column's later edit wins). For rows that the main computer's jobs and the
  // photographer work on at once; such a table has a text key.
  columnwise?: boolean;
  // A table merged by column whose removals beat concurrent edits of other columns (a photo taken
  // out while the main computer counts a heart on it): a removal takes the row here unless every
  // column of it is newer (a restore dates them all), and a row removed here comes back only so.
  removalWins?: boolean;
  // Columns of a table merged by column holding a JSON list of texts, merged as sets: what either
  // computer added stays, and an item leaves only once a computer took it out.
  sets?: readonly string[];
  // Columns naming a computer of the set by its device id. A database that goes on as a new
  // device (a restore, a moved profile) renames its former id in them, as "main.json" is.
  devices?: readonly string[];
}

// The columns of a table merged by column that carry versions: all but its key and local-only ones.
export function versionedColumns(table: SyncTable, columns: readonly string[]): string[] {
  return columns.filter((c) => c !== table.pk && !(c in table.local));
}

// Settings kept per computer: where things are on this disk, this computer's schedules, logs
// read so far and one-time flags.
export const LOCAL_SETTINGS_PATTERN =
  /^(backup|sync|inboxLastUid|inboxUidValidity|inboxLastCheck)|(LogOffset|LastCheck|LastAt|LastSync|LastError)$|^(galleriesFolder|setupDismissed|setupDone|orphansSwept|themeSeeded|textRepaired|slotsPublishedAt|inquiryPublished|inquirySeen|galleryScanAt|weightsTunedAt)$/;

// Every setting but the local ones; stored keys that are not settings never sync.
export function syncedSettingsKeys(): string[] {
  return Object.keys(DEFAULTS).filter((k) => !LOCAL_SETTINGS_PATTERN.test(k));
}

function table(name: string, more: Partial<SyncTable> = {}): SyncTable {
  return { name, pk: 'id', natural: [], refs: {}, tsCol: null, local: {}, ...more };
}

// Parents before children, so a snapshot applied in order meets a row's parent first (services
// point at contract templates and session types, which never merge, so their order is free).
// Merged by column: the rows that the main computer's jobs write (replies filed and leads moved
// on, follow-ups and client mail sent, signatures, views, bookings and briefs from the site,
// payments and the invoices they recount, unlocks and hearts) while the photographer edits them.
export const SYNC_TABLES: readonly SyncTable[] = [
  // Rows saved before the first pass date from their save (the first-run seed from before any).
  table('settings', { pk: 'key', only: syncedSettingsKeys(), tsCol: 'updated_at', local: { updated_at: '' } }),
  // A lead worked on one computer and only found on the other keeps what was done to it: every
  // lead starts as new, and its notes are lines added over time.
  table('leads', {
    natural: ['place_id'],
    tsCol: 'updated_at',
    combine: { blank: { status: ['new'], types: ['[]'], tags: ['[]'], socials: ['{}'], shows: ['[]'] }, joined: ['notes'] },
    columnwise: true,
  }),
  table('drafts', { refs: { lead_id: 'leads' }, columnwise: true }),
  table('sends', { refs: { lead_id: 'leads' } }),
  table('replies', {
    natural: ['message_id'],
    refs: { lead_id: 'leads', project_id: 'projects', booking_id: 'bookings' },
    columnwise: true,
  }),
  table('lead_contacts', { refs: { lead_id: 'leads' } }),
  table('lead_notes', { refs: { lead_id: 'leads', project_id: 'projects' } }),
  table('searches'),
  table('suppression', { pk: 'value' }),
  table('voice_edits'),
  table('clients', { refs: { lead_id: 'leads' }, tsCol: 'updated_at' }),
  table('projects', { refs: { client_id: 'clients', lead_id: 'leads' }, tsCol: 'updated_at', columnwise: true }),
  table('services', { refs: { contract_id: 'contract_templates', session_type_id: 'session_types' } }),
  table('contract_templates', { tsCol: 'updated_at' }),
  table('proposals', {
    refs: { project_id: 'projects', contract_template_id: 'contract_templates', invoice_id: 'invoices' },
    columnwise: true,
  }),
  table('signatures', { natural: ['proposal_id', 'signer', 'signed_at', 'doc_hash'], refs: { proposal_id: 'proposals' } }),
  table('invoices', { refs: { project_id: 'projects' }, columnwise: true }),
  table('installments', { refs: { invoice_id: 'invoices' }, columnwise: true }),
  table('session_types'),
  table('bookings', { refs: { project_id: 'projects', client_id: 'clients', session_type_id: 'session_types' }, columnwise: true }),
  // The main computer marks unlocks and counts hearts while the one with the photos publishes,
  // removes photos and marks uploads, and either edits the message.
  // A photo's id stays in `removed_photos` until its files are off the site.
  table('galleries', {
    refs: { project_id: 'projects' },
    local: { source_folder: '' },
    devices: ['home'],
    columnwise: true,
    removalWins: true,
    sets: ['removed_photos'],
  }),
  table('gallery_photos', {
    refs: { gallery_id: 'galleries' },
    local: { local_path: '', src_sig: '' },
    columnwise: true,
    removalWins: true,
  }),
  table('email_templates', { tsCol: 'updated_at' }),
  table('automations', { refs: { template_id: 'email_templates' } }),
  table('outbox', {
    natural: ['dedupe'],
    refs: { project_id: 'projects', client_id: 'clients', automation_id: 'automations' },
    columnwise: true,
  }),
  table('mail_intents', {
    pk: 'dedupe',
    refs: { automation_id: 'automations', project_id: 'projects', installment_id: 'installments', booking_id: 'bookings' },
  }),
  table('pay_links_to_close', { pk: 'link_id', refs: { installment_id: 'installments', client_id: 'clients' } }),
  table('price_quotes', { refs: { service_id: 'services', project_id: 'projects' } }),
  table('activity', { natural: ['project_id', 'at', 'kind', 'text'], refs: { project_id: 'projects' } }),
  table('project_briefs', { pk: 'project_id', columnwise: true }),
  // Studio log lines handled on any computer: the one that becomes main reads the log again
  // without acting on them twice.
  table('studio_handled'),
  // Pages of removed leads and projects still online: the main computer takes them down.
  table('pages_to_take_down'),
];

// Tables that stay on each computer but hold keys of synced rows: a merge points them at the
// winner too, on every computer that makes it (their rows never travel to be mended elsewhere).
export const UNSYNCED_REFERENCES: readonly Pick<SyncTable, 'name' | 'refs'>[] = [
  { name: 'brandy_answers', refs: { lead_id: 'leads' } },
  { name: 'batch_items', refs: { lead_id: 'leads' } },
  { name: 'search_runs', refs: { search_id: 'searches' } },
];
