// The daily digest: one e-mail to the photographer with what needs him and what happened since
// the last digest that went out, sent once a day after the chosen hour, and on demand from the
// Settings screen.

import { invoke } from '../../framework/js/index';
import { type Db, db } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { escapeHtml } from '../core/lib/html';
import { PLATFORM_NAME } from '../core/ui/platform';
import { type Settings, loadSettings, saveSettings } from '../core/settings/settings';
import { themeOf } from '../core/settings/theme';
import { plural } from '../core/lib/words';
import { searchAddsSince } from '../leads/search';
import { counts } from '../leads/store';
import { emailDocument, measureLogo } from '../outreach/compose';
import { sendingProblem, smtpConfig } from '../outreach/mail';
import { type RecentViewRow, selectRecentViews } from '../pages/trackerDb';
import { REPLY_KINDS } from './sorting';

interface Digest {
  subject: string;
  text: string;
  html: string;
  quiet: boolean;
}

interface Section {
  title: string;
  lines: string[];
}

// Each list that could grow without bound stops here.
const CAP = 15;
const DAY_MS = 24 * 60 * 60 * 1000;

const DIGEST_FAILED = "The daily digest didn't send: ";

// What the app root shows when a due digest did not go out.
function digestFailureText(e: unknown): string {
  return DIGEST_FAILED + errorText(e);
}

// ---- what the digest reads ----

interface OutboxLine {
  subject: string;
  client: string | null;
}

interface BookingLine {
  name: string | null;
  title: string | null;
  start: string;
}

interface PaymentLine {
  label: string;
  amount_cents: number | null;
  paid_cents: number | null;
  project: string | null;
}

interface ReplyLine {
  name: string | null;
  kind: string;
  summary: string | null;
  created_at: string;
}

interface BriefLine {
  name: string;
  read: string | null;
}

// Client e-mails waiting for an okay, oldest first.
function selectPendingOutbox(handle: Db): Promise<OutboxLine[]> {
  return handle.select<OutboxLine>(
    `SELECT o.subject AS subject, NULLIF(c.name, '') AS client
       FROM outbox o LEFT JOIN clients c ON c.id = o.client_id
      WHERE o.status = 'pending'
      ORDER BY o.created_at, o.rowid LIMIT ${CAP}`,
  );
}

// A NULL status reads as confirmed.
function selectNewBookings(handle: Db, since: string): Promise<BookingLine[]> {
  return handle.select<BookingLine>(
    `SELECT name, title, start FROM bookings
      WHERE created_at >= $1 AND coalesce(status, '') <> 'cancelled'
      ORDER BY julianday(start), rowid LIMIT ${CAP}`,
    [since],
  );
}

function selectPaymentsSince(handle: Db, since: string): Promise<PaymentLine[]> {
  return handle.select<PaymentLine>(
    `SELECT i.label AS label, i.amount_cents AS amount_cents, i.paid_cents AS paid_cents, p.title AS project
       FROM installments i
       LEFT JOIN invoices v ON v.id = i.invoice_id
       LEFT JOIN projects p ON p.id = v.project_id
      WHERE i.status = 'paid' AND i.paid_at >= $1
      ORDER BY i.paid_at, i.rowid`,
    [since],
  );
}

function selectProjectBriefsSince(handle: Db, since: string): Promise<{ title: string }[]> {
  return handle.select<{ title: string }>(
    `SELECT p.title AS title FROM project_briefs b JOIN projects p ON p.id = b.project_id
      WHERE b.submitted_at >= $1 ORDER BY b.submitted_at`,
    [since],
  );
}

// Newest first, named as the Replies screen names them.
function selectUnhandledReplies(handle: Db): Promise<ReplyLine[]> {
  return handle.select<ReplyLine>(
    `SELECT COALESCE(NULLIF(l.name, ''), NULLIF(c.name, ''), NULLIF(p.title, '')) AS name,
            r.kind AS kind, r.summary AS summary, r.created_at AS created_at
       FROM replies r
       LEFT JOIN leads l ON l.id = r.lead_id
       LEFT JOIN projects p ON p.id = r.project_id
       LEFT JOIN clients c ON c.id = p.client_id
      WHERE r.handled = 0
      ORDER BY r.received_at DESC, r.created_at DESC LIMIT ${CAP}`,
  );
}

// Replies count by when the check filed them, not by their Date header: a reply dated before
// the last digest but fetched after it would otherwise never count. A client's mail that bounced
// (filed with its project) was handled by no rule of the leads'.
async function countFiledSince(handle: Db, kind: string, since: string): Promise<number> {
  const rows = await handle.select<{ n: number }>(
    'SELECT count(*) AS n FROM replies WHERE kind = $1 AND created_at >= $2 AND project_id IS NULL',
    [kind, since],
  );
  return Number(rows[0]?.n ?? 0);
}

// Brief answer times come from the tracker's logs (…+00:00), so they compare to the second.
function selectLeadBriefsSince(handle: Db, since: string): Promise<BriefLine[]> {
  return handle.select<BriefLine>(
    `SELECT l.name AS name, a.read AS read FROM brandy_answers a JOIN leads l ON l.id = a.lead_id
      WHERE a.submitted_at >= $1 ORDER BY a.submitted_at DESC, a.rowid DESC`,
    [since.slice(0, 19)],
  );
}

async function selectSendsAndSpend(handle: Db, since: string): Promise<{ sends: number; usd: number }> {
  const rows = await handle.select<{ sends: number; usd: number }>(
    `SELECT (SELECT count(*) FROM sends WHERE sent_at >= $1) AS sends,
            (SELECT total(cost_usd) FROM usage WHERE at >= $1) AS usd`,
    [since],
  );
  return { sends: Number(rows[0]?.sends ?? 0), usd: Number(rows[0]?.usd ?? 0) };
}

// ---- lines ----

// One line each in the text, whatever the stored value holds.
const oneLine = (text: string | null | undefined) => (text ?? '').replace(/\s+/g, ' ').trim();

function money(cents: number): string {
  return `$${(cents / 100).toFixed(2)}`;
}

const KIND_LABELS = new Map<string, string>(REPLY_KINDS.map((k) => [k.id, k.label]));

function bookedAt(start: string, timeZone: string): string {
  const at = new Date(start);
  if (Number.isNaN(at.getTime())) return start;
  const options: Intl.DateTimeFormatOptions = { weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' };
  try {
    return at.toLocaleString('en-US', { ...options, timeZone: timeZone || undefined });
  } catch {
    // A zone this engine doesn't know: the computer's own.
    return at.toLocaleString('en-US', options);
  }
}

function wantsOf(read: string | null): string {
  if (!read) return '';
  try {
    const wants = (JSON.parse(read) as { wants?: unknown } | null)?.wants;
    return typeof wants === 'string' ? oneLine(wants) : '';
  } catch {
    return '';
  }
}

function viewLine(v: RecentViewRow): string {
  const seconds = Number(v.seconds) || 0;
  const minutes = seconds >= 60 ? `, about ${Math.round(seconds / 60)} min on the page` : '';
  return `${oneLine(v.name)}: ${plural(Number(v.opens) || 0, 'view')}${minutes}`;
}

// ---- the digest ----

function footer(): string {
  return `Sent by VISTREL from your ${PLATFORM_NAME}.`;
}

const HEADING_STYLE = 'font-size:12px;letter-spacing:.06em;text-transform:uppercase;color:#6a6872;margin:22px 0 8px';

function textOf(sections: readonly Section[]): string {
  const body = sections.length
    ? sections.map((s) => [s.title.toUpperCase(), ...s.lines.map((line) => `- ${line}`)].join('\n')).join('\n\n')
    : 'Nothing new since the last digest.';
  return `${body}\n\n${footer()}`;
}

function bodyHtmlOf(sections: readonly Section[]): string {
  if (!sections.length) return '<p style="margin:0">Nothing new since the last digest.</p>';
  return sections
    .map(
      (s) =>
        `<h3 class="em-muted" style="${HEADING_STYLE}">${escapeHtml(s.title)}</h3>` +
        `<ul style="margin:0;padding-left:18px">${s.lines.map((line) => `<li style="margin:4px 0">${escapeHtml(line)}</li>`).join('')}</ul>`,
    )
    .join('\n');
}

// What happened since `since` (ISO time), and what waits whenever it came.
export async function buildDigest(since: string): Promise<Digest> {
  const s = await loadSettings();
  const handle = await db();
  const [outbox, bookings, payments, projectBriefs, replies, unsubscribes, bounces, leadBriefs, views, adds, totals, numbers] =
    await Promise.all([
      selectPendingOutbox(handle),
      selectNewBookings(handle, since),
      selectPaymentsSince(handle, since),
      selectProjectBriefsSince(handle, since),
      selectUnhandledReplies(handle),
      countFiledSince(handle, 'unsubscribe', since),
      countFiledSince(handle, 'bounce', since),
      selectLeadBriefsSince(handle, since),
      selectRecentViews(handle, since.slice(0, 19)),
      searchAddsSince(since),
      counts(),
      selectSendsAndSpend(handle, since),
    ]);
  const viewed = views.slice(0, CAP);

  const clientLines = [
    ...outbox.map((o) => `Waiting for your okay: "${oneLine(o.subject)}"${o.client ? ` to ${oneLine(o.client)}` : ''}`),
    ...bookings.map((b) => `Booked: ${oneLine(b.name) || oneLine(b.title)}, ${bookedAt(b.start, s.timezone)}`),
    ...payments.map((p) => {
      // A payment recorded by hand may carry no amount: the amount due is what came in.
      const cents = Number(p.paid_cents) || Number(p.amount_cents) || 0;
      return `Paid: ${money(cents)} ${oneLine(p.label).toLowerCase()}${p.project ? ` for ${oneLine(p.project)}` : ''}`;
    }),
    ...projectBriefs.map((b) => `Shoot brief filled in for ${oneLine(b.title)}`),
  ];

  const numberLines = [
    totals.pending > 0 && `${plural(totals.pending, 'pitch', 'pitches')} waiting for approval`,
    totals.newLeads > 0 && `${plural(totals.newLeads, 'lead')} not audited yet`,
    numbers.sends > 0 && `${plural(numbers.sends, 'pitch', 'pitches')} sent`,
    numbers.usd > 0.005 && `${money(numbers.usd * 100)} of Claude usage`,
  ].filter((line): line is string => !!line);

  const sections: Section[] = [
    { title: 'Clients', lines: clientLines },
    {
      title: `Replies waiting for you (${replies.length})`,
      lines: replies.map(
        (r) => `${oneLine(r.name) || 'Unknown'}: ${KIND_LABELS.get(r.kind) ?? r.kind}. ${oneLine(r.summary)}`.trimEnd(),
      ),
    },
    {
      title: 'Sent their shoot brief',
      lines: leadBriefs.map((b) => {
        const wants = wantsOf(b.read);
        return `${oneLine(b.name)}${wants ? `: ${wants}` : ''}`;
      }),
    },
    { title: 'Looked at their Snapshot (worth a call)', lines: viewed.map(viewLine) },
    { title: 'New leads from scheduled searches', lines: adds.map((a) => `${oneLine(a.name)}: ${plural(Number(a.added), 'new lead')}`) },
    {
      title: 'Handled for you',
      lines: [
        unsubscribes > 0 && `${plural(unsubscribes, 'unsubscribe')} added to do-not-contact`,
        bounces > 0 && `${plural(bounces, 'bounced address', 'bounced addresses')} retired`,
      ].filter((line): line is string => !!line),
    },
    { title: 'Since the last digest', lines: numberLines },
  ].filter((section) => section.lines.length > 0);

  const quiet =
    clientLines.length === 0 &&
    replies.length === 0 &&
    leadBriefs.length === 0 &&
    viewed.length === 0 &&
    adds.length === 0 &&
    unsubscribes === 0 &&
    bounces === 0 &&
    totals.pending === 0;

  const newReplies = replies.filter((r) => r.created_at >= since).length;
  const added = adds.reduce((sum, a) => sum + Number(a.added), 0);
  const parts = [
    outbox.length > 0 && `${plural(outbox.length, 'client email')} to okay`,
    payments.length > 0 && plural(payments.length, 'payment'),
    bookings.length > 0 && plural(bookings.length, 'booking'),
    newReplies > 0
      ? plural(newReplies, 'new reply', 'new replies')
      : replies.length > 0 && plural(replies.length, 'reply waiting', 'replies waiting'),
    leadBriefs.length > 0 && plural(leadBriefs.length, 'shoot brief'),
    viewed.length > 0 && plural(viewed.length, 'Snapshot view'),
    added > 0 && plural(added, 'new lead'),
  ].filter((part): part is string => !!part);
  const subject = `VISTREL: ${parts.length ? parts.join(', ') : 'a quiet day'}`;

  // The document shows the logo only once its size is known; a logo that won't load is left out.
  if (s.logoUrl) await measureLogo(s.logoUrl).catch(() => null);
  const html = emailDocument({
    look: 'card',
    bodyHtml: bodyHtmlOf(sections),
    logoUrl: s.logoUrl || null,
    logoAlt: 'VISTREL',
    theme: themeOf(s),
    footHtml: escapeHtml(footer()),
  });
  return { subject, text: textOf(sections), html, quiet };
}

function digestAddress(s: Pick<Settings, 'digestTo' | 'fromEmail'>): string {
  return s.digestTo.trim() || s.fromEmail;
}

async function sendDigest(s: Settings, digest: Digest): Promise<string> {
  return invoke('smtp_send', {
    config: smtpConfig(s),
    email: {
      to: digestAddress(s),
      subject: digest.subject,
      text: digest.text,
      html: digest.html,
      replyTo: null,
      listUnsubscribe: null,
    },
  });
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// The 5-minute jobs' step: answers whether a digest went out. One attempt a day: `digestLastAt`
// moves before anything is built or sent. The next digest starts where the last one that went out
// ended (`digestSentAt`), so a failed day's news comes with the next one. A failed attempt
// rejects with `digestFailureText`, for the app root to show.
export async function sendDigestIfDue(): Promise<boolean> {
  const s = await loadSettings();
  if (!s.digestOn || sendingProblem(s)) return false;
  const at = new Date();
  if (at.getHours() < s.digestHour) return false;
  const last = s.digestLastAt ? new Date(s.digestLastAt) : null;
  if (last && !Number.isNaN(last.getTime()) && sameLocalDay(last, at)) return false;

  const nowIso = at.toISOString();
  const since = s.digestSentAt || new Date(at.getTime() - DAY_MS).toISOString();
  try {
    // A first digest that fails keeps its window for the next one.
    await saveSettings({ digestLastAt: nowIso, digestSentAt: since });
    const digest = await buildDigest(since);
    if (digest.quiet && s.digestSkipQuiet) return false;
    await sendDigest(s, digest);
  } catch (e) {
    throw new Error(digestFailureText(e));
  }
  // Sent: a failure to note it only repeats this window's news in the next digest.
  await saveSettings({ digestSentAt: nowIso }).catch(() => undefined);
  return true;
}

// "Send me one now": the last 24 hours, at once, whatever the day's digest did. Answers the
// address it went to.
export async function sendTestDigest(): Promise<string> {
  const s = await loadSettings();
  const problem = sendingProblem(s);
  if (problem) throw new Error(problem);
  const digest = await buildDigest(new Date(Date.now() - DAY_MS).toISOString());
  await sendDigest(s, digest);
  return digestAddress(s);
}
