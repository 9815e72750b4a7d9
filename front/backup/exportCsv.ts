// The lead records as spreadsheets: four CSV files in a new folder in Downloads, shown in the file
// manager once written.

import { invoke } from '../../framework/js/index';
import { revealItemInDir } from '../../framework/js/opener';
import { db } from '../core/data/db';
import { listReplies } from '../inbox/replies';
import { listLeads, listSuppression } from '../leads/store';
import type { Lead } from '../leads/shared/types';
import { localStamp } from './backup';
import { type ExportSendRow, selectExportSends, selectViewCounts } from './exportDb';

const MILES_PER_KM = 0.621371;

// A spreadsheet runs a cell that starts like a formula; names, notes and summaries come from
// outside, so such text is stored with a leading apostrophe.
const FORMULA_START = /^[=+\-@\t\r]/;

function cell(value: unknown): string {
  if (value === null || value === undefined) return '';
  let text = String(value);
  if (typeof value === 'string' && FORMULA_START.test(text)) text = `'${text}`;
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// UTF-8 with a byte-order mark (so spreadsheets read it as UTF-8), CR LF between lines, no break
// after the last.
export function toCsv(header: readonly string[], rows: readonly (readonly unknown[])[]): string {
  return `\uFEFF${[header, ...rows].map((row) => row.map(cell).join(',')).join('\r\n')}`;
}

// "2025-03-07T09:05:00.000Z" → "2025-03-07 09:05".
const minuteOf = (iso: string | null | undefined) => (iso ?? '').slice(0, 16).replace('T', ' ');
const dayOf = (iso: string | null | undefined) => (iso ?? '').slice(0, 10);

const LEAD_HEADER = [
  'Business', 'Status', 'Score', 'Stage', 'Industry', 'Address', 'Miles from home', 'Phone', 'Email', 'Contact',
  'Email source', 'Website', 'Social links', 'Signals and gaps', 'Snapshot', 'Snapshot views', 'Notes', 'Added', 'Sent',
];

function leadRow(l: Lead, opens: ReadonlyMap<string, number | null>): unknown[] {
  return [
    l.name,
    l.status,
    // A score means something only once the site was reviewed.
    l.audit ? l.score : null,
    l.stage,
    l.industry,
    l.address,
    l.distanceKm == null ? null : Math.round(l.distanceKm * MILES_PER_KM),
    l.phone,
    l.email,
    l.contactName,
    l.contactSource,
    l.website,
    Object.values(l.socials).filter(Boolean).join(' '),
    l.tags.map((t) => t.value).join('; '),
    l.snapshotUrl,
    l.snapshotSlug ? opens.get(l.snapshotSlug) : null,
    l.notes,
    dayOf(l.createdAt),
    dayOf(l.sentAt),
  ];
}

const sendRow = (s: ExportSendRow) => [minuteOf(s.sent_at), s.lead_id === null ? '(deleted)' : s.name, s.to_email, s.subject];

// "VISTREL export 2025-03-07 at 0905"; the core adds " 2", " 3"… when the name is taken.
function exportFolderName(t: Date): string {
  const { day, hhmm } = localStamp(t);
  return `VISTREL export ${day} at ${hhmm}`;
}

// Writes the four files and answers the folder's path.
export async function exportCsv(): Promise<string> {
  const handle = await db();
  const [leads, views, sends, replies, dnc] = await Promise.all([
    listLeads(),
    selectViewCounts(handle),
    selectExportSends(handle),
    listReplies(),
    listSuppression(),
  ]);
  const opens = new Map(views.map((v) => [v.slug, v.opens]));
  const files = [
    { name: 'leads.csv', content: toCsv(LEAD_HEADER, leads.map((l) => leadRow(l, opens))) },
    { name: 'sends.csv', content: toCsv(['Sent', 'Business', 'To', 'Subject'], sends.map(sendRow)) },
    {
      name: 'replies.csv',
      content: toCsv(
        ['Received', 'Business', 'From', 'Type', 'Summary', 'Answered'],
        replies.map((r) => [minuteOf(r.receivedAt), r.leadName, r.fromEmail, r.kind, r.summary, dayOf(r.answeredAt)]),
      ),
    },
    {
      name: 'do-not-contact.csv',
      content: toCsv(
        ['Value', 'Type', 'Reason', 'Added'],
        dnc.map((d) => [d.value, d.kind, d.reason, dayOf(d.createdAt)]),
      ),
    },
  ];
  const folder = await invoke('save_export', { folder: exportFolderName(new Date()), files });
  // The files are written; a file manager that can't show them changes nothing.
  await revealItemInDir(folder).catch(() => undefined);
  return folder;
}
