// Client e-mail templates, their tokens and the automation rules that pick a template for each
// business event. The built-in templates and rules are seeded here; the outbox fills and queues
// them, and the timed rules run from the studio jobs.

import { type Db, db, now, uid } from '../../core/data/db';
import { type Settings, loadSettings, runsBackgroundJobs } from '../../core/settings/settings';
import { clockText, instantOf, knownZone, storedTime } from '../../core/lib/zones';
import { clientSiteBase } from '../../pages/clientSite';
import { zoneName } from '../../pages/inquiryForm';
import { cleanSubject } from '../../outreach/send';
import * as sql from './automationsDb';
import { formatMoney, projectPayments } from '../shared/money';

// ---- triggers and rules ----

interface AutomationTrigger {
  id: string;
  label: string;
  // Fires at a time relative to a shoot, a due date or a gallery, not at an event.
  timed: boolean;
  // What the rule's number of days counts, for a timed trigger.
  offsetLabel: string;
}

export const AUTOMATION_TRIGGERS: readonly AutomationTrigger[] = [
  { id: 'inquiry_received', label: 'Booking request from your website', timed: false, offsetLabel: '' },
  { id: 'proposal_sent', label: 'Proposal sent', timed: false, offsetLabel: '' },
  { id: 'contract_signed', label: 'Contract signed', timed: false, offsetLabel: '' },
  { id: 'payment_received', label: 'Payment received', timed: false, offsetLabel: '' },
  { id: 'paid_in_full', label: 'Paid in full', timed: false, offsetLabel: '' },
  { id: 'booking_confirmed', label: 'Session booked', timed: false, offsetLabel: '' },
  { id: 'booking_moved', label: 'Session moved', timed: false, offsetLabel: '' },
  { id: 'gallery_published', label: 'Gallery delivered', timed: false, offsetLabel: '' },
  { id: 'gallery_unlocked', label: 'Photos unlocked (paid in full)', timed: false, offsetLabel: '' },
  { id: 'before_shoot', label: 'Before the shoot', timed: true, offsetLabel: 'days before' },
  { id: 'after_shoot', label: 'After the shoot', timed: true, offsetLabel: 'days after' },
  { id: 'installment_due', label: 'Payment coming due', timed: true, offsetLabel: 'days before due' },
  { id: 'installment_overdue', label: 'Payment overdue', timed: true, offsetLabel: 'days after due' },
  { id: 'after_delivery', label: 'After delivery', timed: true, offsetLabel: 'days after delivery' },
  { id: 'gallery_closing', label: 'Gallery closing soon', timed: true, offsetLabel: 'days before it closes' },
];

export const TIMED_TRIGGERS: readonly string[] = AUTOMATION_TRIGGERS.filter((t) => t.timed).map((t) => t.id);

type AutomationMode = 'auto' | 'ask';

export interface AutomationRule {
  id: string;
  trigger: string;
  // Whole days; 0 for instant triggers.
  offsetDays: number;
  templateId: string;
  mode: AutomationMode;
  enabled: boolean;
  // The list order; fractions allowed.
  sort: number;
}

// Each built-in rule's id is fixed ("rule-" and its template), so every computer that seeds it,
// and the sync between them, agree on one row.
function builtIn(trigger: string, offsetDays: number, templateId: string, mode: AutomationMode, sort: number): AutomationRule {
  return { id: 'rule-' + templateId, trigger, offsetDays, templateId, mode, enabled: true, sort };
}

export const DEFAULT_AUTOMATIONS: readonly AutomationRule[] = [
  builtIn('inquiry_received', 0, 'tpl-inquiry', 'auto', -1),
  builtIn('proposal_sent', 0, 'tpl-proposal', 'auto', 0),
  builtIn('contract_signed', 0, 'tpl-signed', 'auto', 1),
  builtIn('payment_received', 0, 'tpl-paid', 'auto', 2),
  builtIn('booking_confirmed', 0, 'tpl-booked', 'auto', 3),
  builtIn('booking_moved', 0, 'tpl-moved', 'auto', 3.5),
  builtIn('before_shoot', 7, 'tpl-prep', 'auto', 4),
  builtIn('before_shoot', 1, 'tpl-tomorrow', 'ask', 5),
  builtIn('installment_due', 3, 'tpl-due', 'auto', 6),
  builtIn('installment_overdue', 2, 'tpl-overdue', 'ask', 7),
  builtIn('gallery_published', 0, 'tpl-gallery', 'auto', 8),
  builtIn('gallery_unlocked', 0, 'tpl-unlocked', 'auto', 8.5),
  builtIn('after_delivery', 14, 'tpl-review', 'ask', 9),
  builtIn('gallery_closing', 7, 'tpl-closing', 'auto', 9.5),
];

// Triggers that came after the first rules were seeded: each is added once per business, so a
// rule the user deleted later stays deleted.
const ADDED_TRIGGERS = ['gallery_unlocked', 'inquiry_received', 'gallery_closing', 'booking_moved'];
// A synced setting, written with the first rules: once present, this business has had its rules,
// whichever computer seeded them.
const ADDED_KEY = 'automationsAdded';

// ---- templates ----

export interface EmailTemplate {
  id: string;
  name: string;
  subject: string;
  body: string;
  updatedAt: string;
}

type TemplateText = Omit<EmailTemplate, 'updatedAt'>;

const paragraphs = (...parts: string[]): string => parts.join('\n\n');

const GALLERY_HEARTS =
  "Heart the ones you love so I know which frames made the cut for you, and grab downloads right from the gallery page whenever you're ready.";

const REVIEW_ASK =
  "I hope the photos from {{project}} are getting some use. If you were happy with them, a short review would mean a lot. A couple of lines about what the day was like, or how the photos ended up getting used, is plenty, and it helps the next person who's on the fence about booking.";

export const DEFAULT_TEMPLATES: readonly TemplateText[] = [
  {
    id: 'tpl-proposal',
    name: 'Proposal',
    subject: 'Your proposal for {{project}}',
    body: paragraphs(
      'Hi {{first_name}},',
      "Here's your proposal for {{project}}. Pick the package that fits, add anything extra, and sign right on the page.",
      '{{proposal_link}}',
      "Once it's signed, the date is yours as soon as the retainer is paid. Any questions, just reply here.",
    ),
  },
  {
    id: 'tpl-signed',
    name: 'Contract signed',
    subject: "You're almost booked for {{project}}",
    body: paragraphs(
      'Hi {{first_name}},',
      'Got your signature, thank you. Your project page has a copy of the contract and the retainer invoice:',
      '{{portal_link}}',
      'Once the retainer goes through, the date is officially yours.',
    ),
  },
  {
    id: 'tpl-paid',
    name: 'Payment received',
    subject: 'Payment received for {{project}}',
    body: paragraphs(
      'Hi {{first_name}},',
      'Got it: {{amount}} came through. Thank you. Everything for {{project}} is on your project page:',
      '{{portal_link}}',
    ),
  },
  {
    id: 'tpl-booked',
    name: 'Session booked',
    subject: 'Booked: {{booking_time}}',
    body: paragraphs(
      'Hi {{first_name}},',
      "You're booked for {{booking_time}}{{booking_location_line}}. A calendar invite is attached.",
      'Plans shift sometimes. If you need a different time, pick one here: {{reschedule_link}}',
      "Or just reply and we'll sort it out.",
    ),
  },
  {
    id: 'tpl-moved',
    name: 'Session moved',
    subject: 'Moved: {{booking_time}}',
    body: paragraphs(
      'Hi {{first_name}},',
      "Done. You're now booked for {{booking_time}}{{booking_location_line}}. The updated invite is attached and replaces the old one in your calendar.",
      'If that changes too, pick another time here: {{reschedule_link}}',
    ),
  },
  {
    id: 'tpl-prep',
    name: 'Shoot prep (a week before)',
    subject: 'Getting ready for {{project}}',
    body: paragraphs(
      'Hi {{first_name}},',
      "Quick check-in before {{shoot_date}}. If you haven't yet, take a few minutes with the shoot brief this week: the schedule, who matters and the shots you'd hate to miss. I'll plan the day around it.",
      '{{brief_link}}',
      'Everything else lives on your project page: {{portal_link}}',
    ),
  },
  {
    id: 'tpl-tomorrow',
    name: 'See you tomorrow',
    subject: 'See you tomorrow',
    body: paragraphs(
      'Hi {{first_name}},',
      'All set for tomorrow{{shoot_time_line}} at {{location}}. Should anything change tonight, text me or reply here.',
    ),
  },
  {
    id: 'tpl-due',
    name: 'Payment reminder',
    subject: 'Reminder: {{amount}} due {{due_date}}',
    body: paragraphs(
      'Hi {{first_name}},',
      'A friendly reminder that the {{installment}} of {{amount}} for {{project}} is due {{due_date}}. You can pay it here:',
      '{{invoice_link}}',
    ),
  },
  {
    id: 'tpl-overdue',
    name: 'Payment overdue',
    subject: '{{amount}} for {{project}}',
    body: paragraphs(
      'Hi {{first_name}},',
      "The {{installment}} of {{amount}} was due {{due_date}} and I haven't seen it come through yet. Already on its way? Then ignore this one. Otherwise it's here:",
      '{{invoice_link}}',
    ),
  },
  {
    id: 'tpl-invoice',
    name: 'Invoice (sent by hand)',
    subject: 'Invoice for {{project}}',
    body: paragraphs(
      'Hi {{first_name}},',
      "Here's the invoice for {{project}}. The {{installment}} of {{amount}} is due {{due_date}}, and you can pay it here:",
      '{{invoice_link}}',
      'Thank you.',
    ),
  },
  {
    id: 'tpl-gallery',
    name: 'Gallery delivered',
    subject: 'Your photos from {{project}} are ready',
    body: paragraphs('Hi {{first_name}},', "They're up:", '{{gallery_link}}', '{{gallery_note}}'),
  },
  {
    id: 'tpl-inquiry',
    name: 'Booking request received',
    subject: 'Got your request',
    body: paragraphs(
      'Hi {{first_name}},',
      "Thanks for reaching out. I have everything you sent, and I'll write back soon with my availability and a few thoughts on how I'd shoot it.",
      'If anything changes or you think of something you left out, just reply to this email.',
    ),
  },
  {
    id: 'tpl-closing',
    name: 'Gallery closing soon',
    subject: 'Your gallery comes down {{close_date}}',
    body: paragraphs(
      'Hi {{first_name}},',
      'Quick heads-up: the online gallery from {{project}} comes down on {{close_date}}. If there are photos you still want, grab them before then:',
      '{{gallery_link}}',
      "Need something after that? Reply to this email and I'll sort it out.",
    ),
  },
  {
    id: 'tpl-unlocked',
    name: 'Photos unlocked',
    subject: 'Your full-size photos from {{project}}',
    body: paragraphs(
      'Hi {{first_name}},',
      "Thank you, that's everything paid. The watermarks are off and every photo from {{project}} is ready to download at full size:",
      '{{gallery_link}}',
      "Grab them whenever you like. It's worth keeping a copy somewhere safe.",
    ),
  },
  {
    id: 'tpl-review',
    name: 'Review request',
    subject: 'A small favor',
    body: paragraphs('Hi {{first_name}},', REVIEW_ASK, '{{review_line}}', 'Thank you either way.'),
  },
];

const current = (id: string): TemplateText => DEFAULT_TEMPLATES.find((t) => t.id === id)!;

// Built-in wordings of earlier versions. A stored template that still holds one exactly was never
// edited, so it moves to the current wording; an edited one is the user's and stays.
export const EARLIER_TEMPLATE_TEXTS: readonly sql.TextUpgrade[] = [
  {
    id: 'tpl-review',
    column: 'body',
    from: paragraphs('Hi {{first_name}},', REVIEW_ASK, 'Thank you either way.'),
    to: current('tpl-review').body,
  },
  {
    id: 'tpl-prep',
    column: 'body',
    from: paragraphs(
      'Hi {{first_name}},',
      "Quick check-in before {{shoot_date}}. If there's a schedule, a shot list or anyone I should know about on the day, send it over this week and I'll plan around it.",
      'Everything else lives on your project page: {{portal_link}}',
    ),
    to: current('tpl-prep').body,
  },
  { id: 'tpl-prep', column: 'subject', from: '{{project}} is next week', to: current('tpl-prep').subject },
  {
    id: 'tpl-gallery',
    column: 'body',
    from: paragraphs('Hi {{first_name}},', "They're up:", '{{gallery_link}}', GALLERY_HEARTS),
    to: current('tpl-gallery').body,
  },
  {
    id: 'tpl-booked',
    column: 'body',
    from: paragraphs(
      'Hi {{first_name}},',
      "You're booked for {{booking_time}}{{booking_location_line}}. A calendar invite is attached.",
      "Plans shift sometimes. Just reply here and we'll find another time that works for both of us.",
    ),
    to: current('tpl-booked').body,
  },
  {
    id: 'tpl-proposal',
    column: 'body',
    from: current('tpl-proposal').body.replace(
      "Here's your proposal for {{project}}. Pick the package that fits, add anything extra, and sign right on the page.",
      'Thanks again for reaching out. Your proposal for {{project}} is ready: pick the package that fits, add anything extra, and sign right on the page.',
    ),
    to: current('tpl-proposal').body,
  },
];

// ---- seeding ----

const ruleRow = (r: AutomationRule): sql.AutomationRow => ({
  id: r.id,
  trigger: r.trigger,
  offset_days: r.offsetDays,
  template_id: r.templateId,
  mode: r.mode,
  enabled: r.enabled ? 1 : 0,
  sort: r.sort,
});

function addedTriggers(raw: string | null): string[] {
  try {
    const list: unknown = JSON.parse(raw ?? '[]');
    return Array.isArray(list) ? list.filter((t): t is string => typeof t === 'string') : [];
  } catch {
    return [];
  }
}

// The rules go in only on the computer that runs the background jobs: a synced second computer
// gets them by the sync, and seeding there would bring back a rule the user deleted. The first
// rules go in only where the business never had any, so an empty list the user made stays empty.
async function seedRules(handle: Db): Promise<void> {
  if (!runsBackgroundJobs(await loadSettings())) return;
  const stored = await sql.selectSettingRow(handle, ADDED_KEY);
  const added = addedTriggers(stored);
  const missing = ADDED_TRIGGERS.filter((t) => !added.includes(t));
  const adding = DEFAULT_AUTOMATIONS.filter((r) => missing.includes(r.trigger));
  const list = missing.length ? JSON.stringify([...added, ...missing]) : null;
  const first = stored === null ? DEFAULT_AUTOMATIONS : [];
  await sql.seedAutomationRows(handle, first.map(ruleRow), adding.map(ruleRow), ADDED_KEY, list);
}

// The built-in templates on every computer (their ids are fixed); the rules on the main one.
export async function seedTemplates(): Promise<void> {
  const handle = await db();
  const at = now();
  await sql.insertTemplatesIfAbsent(handle, DEFAULT_TEMPLATES.map((t) => ({ ...t, updated_at: at })));
  await sql.upgradeTemplateTexts(handle, EARLIER_TEMPLATE_TEXTS, at);
  await seedRules(handle);
}

const rowToTemplate = (r: sql.TemplateRow): EmailTemplate => ({ id: r.id, name: r.name, subject: r.subject, body: r.body, updatedAt: r.updated_at });

// By name.
export async function listTemplates(): Promise<EmailTemplate[]> {
  await seedTemplates();
  return (await sql.selectTemplates(await db())).map(rowToTemplate);
}

export async function getTemplate(id: string): Promise<EmailTemplate | null> {
  const row = await sql.selectTemplate(await db(), id);
  return row ? rowToTemplate(row) : null;
}

export interface TemplateInput {
  id?: string;
  name: string;
  subject: string;
  body: string;
}

// Updates the template with an id, else adds one; answers its id.
export async function saveTemplate(input: TemplateInput): Promise<string> {
  const handle = await db();
  const row = { id: input.id || uid(), name: input.name, subject: input.subject, body: input.body, updated_at: now() };
  if (input.id) await sql.updateTemplateRow(handle, row);
  else await sql.insertTemplate(handle, row);
  return row.id;
}

const rowToRule = (r: sql.AutomationRow): AutomationRule => ({
  id: r.id,
  trigger: r.trigger,
  offsetDays: Number(r.offset_days ?? 0),
  templateId: r.template_id,
  mode: r.mode === 'ask' ? 'ask' : 'auto',
  enabled: r.enabled !== 0,
  sort: Number(r.sort ?? 0),
});

// In list order.
export async function listAutomations(): Promise<AutomationRule[]> {
  await seedTemplates();
  return (await sql.selectAutomations(await db())).map(rowToRule);
}

// The enabled rules of these triggers, in list order, without seeding.
export async function enabledAutomations(triggers: readonly string[]): Promise<AutomationRule[]> {
  return (await sql.selectEnabledAutomations(await db(), triggers)).map(rowToRule);
}

interface AutomationInput {
  id?: string;
  trigger: string;
  offsetDays: number;
  templateId: string;
  mode?: AutomationMode;
  enabled?: boolean;
}

// Updates all five fields of the rule with an id, else adds an enabled rule at the end of the
// list; answers its id.
export async function saveAutomation(input: AutomationInput): Promise<string> {
  const handle = await db();
  const row = {
    id: input.id || uid(),
    trigger: input.trigger,
    offset_days: Math.round(Number(input.offsetDays) || 0),
    template_id: input.templateId,
    mode: input.mode === 'auto' ? 'auto' : 'ask',
  };
  if (input.id) await sql.updateAutomationRow(handle, { ...row, enabled: input.enabled === false ? 0 : 1 });
  else await sql.insertAutomation(handle, { ...row, enabled: 1, sort: 99 });
  return row.id;
}

export async function deleteAutomation(id: string): Promise<void> {
  await sql.deleteAutomationRow(await db(), id);
}

// ---- tokens ----

// Every {{word}} replaced by its value; a word without one leaves nothing.
export function fillTokens(text: string, vars: Readonly<Record<string, string>>): string {
  return text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => (Object.hasOwn(vars, name) ? (vars[name] ?? '') : ''));
}

// A subject is one line of printable text: a title from a public form may hold a line break, a tab
// or another control character, any of which the mail server refuses.
export function fillSubject(text: string, vars: Readonly<Record<string, string>>): string {
  return cleanSubject(fillTokens(text, vars).replace(/[^\S\r\n\u2028\u2029]*[\r\n\u2028\u2029]\s*/g, ' ')).trim();
}

export interface TemplateContextInput {
  projectId: string;
  installmentId?: string | null;
  bookingId?: string | null;
  galleryId?: string | null;
  amountCents?: number | null;
}

interface TemplateContext {
  vars: Record<string, string>;
  // The client's address; empty when there is none.
  to: string;
  clientId: string;
}

const DAY_TEXT: Intl.DateTimeFormatOptions = { weekday: 'long', month: 'long', day: 'numeric' };

// Stored shoot times are read one way everywhere: the timed rules and the pages import it here.
export { instantOf };

// "Saturday, June 14". A day without a time is that calendar day wherever the reader is; an
// instant is the day it is in the photographer's zone.
export function dateText(value: string | null | undefined, zone: string): string {
  const t = storedTime(value, zone);
  if (!t) return '';
  if ('at' in t) return new Date(t.at).toLocaleDateString('en-US', { ...DAY_TEXT, timeZone: zone });
  return new Date(`${t.day}T12:00:00Z`).toLocaleDateString('en-US', { ...DAY_TEXT, timeZone: 'UTC' });
}

// The clock time of an instant in the zone; empty for a day without a time.
function timeText(value: string | null | undefined, zone: string): string {
  const at = instantOf(value, zone);
  return Number.isFinite(at) ? clockText(new Date(at), zone) : '';
}

const CALL_WAY = /^(Zoom|Google Meet|FaceTime): (https?:\/\/\S+)$/;
const PHONE_WAY = /^Phone(?:: (.+))?$/;

// How the booking sentence ends: " on Zoom (https://…)", " by phone. 555 0100", " at the park".
export function bookingLocationLine(location: string | null | undefined): string {
  const where = (location ?? '').trim();
  if (!where) return '';
  const call = CALL_WAY.exec(where);
  if (call) return ` on ${call[1]} (${call[2]})`;
  const phone = PHONE_WAY.exec(where);
  if (phone) return phone[1]?.trim() ? ` by phone. ${phone[1].trim()}` : ' by phone';
  return ` at ${where}`;
}

const LOCKED_NOTE = (due: string, portal: string): string =>
  `These are watermarked proofs for now, so heart the ones you love. The full-size photos unlock on their own once the balance of ${due} is paid, and I'll email you when they're ready to download. Everything you need to pay is on your project page: ${portal}`;

// What the tokens of a template stand for in this project (and installment, booking or gallery);
// null when the project or its client is gone.
// `read`: the project's row when the caller has read it already.
export async function templateContext(
  ctx: TemplateContextInput,
  settings?: Settings,
  read?: sql.ContextProjectRow | null,
): Promise<TemplateContext | null> {
  const handle = await db();
  const project = read === undefined ? await sql.selectContextProject(handle, ctx.projectId, ctx.galleryId || null) : read;
  if (!project?.client_id) return null;
  const s = settings ?? (await loadSettings());
  const zone = knownZone(s.timezone);
  const name = (project.client_name ?? '').trim();
  const portal = (project.portal_url ?? '').trim();
  const shoot = project.shoot_start ?? '';
  const shootTime = timeText(shoot, zone);
  const proposalUrl = project.proposal_url ?? '';
  const base = clientSiteBase(s).baseUrl;
  const reviewUrl = String(s.reviewUrl ?? '').trim();

  const vars: Record<string, string> = {
    first_name: name.split(/\s+/)[0] ?? '',
    client_name: project.client_name ?? '',
    project: project.title ?? '',
    shoot_date: dateText(shoot, zone) || 'the shoot date',
    shoot_time_line: shootTime ? ' at ' + shootTime : '',
    location: (project.location ?? '').trim() || 'the location we agreed',
    portal_link: portal || '(your project page link)',
    brief_link: portal ? portal.replace(/\/?$/, '/') + 'brief/' : '(your shoot brief link)',
    proposal_link: proposalUrl.trim() || portal,
    business: String(s.businessName || s.snapshotBrandName || s.fromName || ''),
    your_name: String(s.fromName ?? ''),
    review_line: reviewUrl
      ? "If you have a minute, here's the link: " + reviewUrl
      : "Just reply to this email with a couple of lines, and let me know if it's okay to share them.",
    reschedule_link: portal || '(reply to this email)',
  };
  if (typeof ctx.amountCents === 'number') vars.amount = formatMoney(ctx.amountCents);

  if (ctx.installmentId) {
    const installment = await sql.selectContextInstallment(handle, ctx.installmentId);
    if (installment) {
      if (vars.amount === undefined) vars.amount = formatMoney(installment.amount_cents ?? 0);
      vars.installment = (installment.label ?? '').toLowerCase();
      vars.due_date = dateText(installment.due_date, zone);
      vars.invoice_link = (installment.invoice_url ?? '').trim() || portal;
    }
  }

  if (ctx.bookingId) {
    const booking = await sql.selectContextBooking(handle, ctx.bookingId);
    if (booking) {
      // In the zone the client picked it in, named, so "2:00 PM" is never read in the wrong one.
      const clientTz = (booking.client_tz ?? '').trim();
      const shown = clientTz ? knownZone(clientTz) : zone;
      const time = timeText(booking.start, shown);
      vars.booking_time =
        dateText(booking.start, shown) + (time ? ' at ' + time : '') + (clientTz && time ? ` (${zoneName(shown)})` : '');
      vars.booking_location_line = bookingLocationLine(booking.location);
      // A call or meeting can be moved on its own booking page; a shoot is moved by hand.
      if (booking.type_slug && booking.type_kind !== 'shoot' && booking.token && base) {
        vars.reschedule_link = `${base}/book/${booking.type_slug}/?r=${booking.id}&k=${booking.token}`;
      }
    }
  }

  if (project.has_gallery) {
    const lock = project.gallery_lock;
    vars.gallery_link = project.gallery_url ?? '';
    vars.close_date = dateText(project.gallery_expires_at, zone);
    const due = lock === 'locked' || lock === 'auto' ? (await projectPayments(project.id)).due : 0;
    const locked = lock === 'locked' || (lock === 'auto' && due > 0);
    vars.gallery_note = locked ? LOCKED_NOTE(formatMoney(due), portal) : GALLERY_HEARTS;
  }

  return { vars, to: (project.client_email ?? '').trim(), clientId: project.client_id };
}

