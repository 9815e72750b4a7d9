// The project's page for the client: one next step at the top, then what there is of the
// proposal, the payments, the schedule, the shoot brief and the photos. Built from records the
// portal has gathered; every text in it came from the photographer or the client, so all of it is
// escaped, and only http(s) addresses become links.

import { escapeHtml } from '../../core/lib/html';
import type { Settings } from '../../core/settings/settings';
import { clockText } from '../../core/lib/zones';
import { clientPageShell } from '../../pages/clientSite';
import { httpLink } from '../../pages/pageParts';
import type { Booking } from '../scheduling';
import type { Project } from '../clients';
import { type Installment, type Invoice, shootDay } from '../money';
import { formatMoney } from '../shared/money';
import type { Proposal } from '../proposals';
import { instantOf } from '../mail';

const EMPTY_PORTAL_TEXT = 'Everything for your project will show up here.';
const PAID_NOTE_TEXT = 'Thanks for your payment. It can take a few minutes to show here.';
const BRIEF_SENT_TEXT = 'Thanks, I have your answers. Change anything by sending it again.';
const BRIEF_ASK_TEXT = "A few minutes of questions: the schedule, who matters and the shots you'd hate to miss.";

// ---- dates ----

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
const LONG: Intl.DateTimeFormatOptions = { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' };
const SHORT: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };

// A "YYYY-MM-DD" is that calendar day wherever the page is read; a date-time is shown on the
// studio's clock (a wall-clock time without an offset is already one).
function dated(value: string | null | undefined, zone: string, options: Intl.DateTimeFormatOptions): { date: string; at: number } {
  const text = (value ?? '').trim();
  const day = DAY.exec(text);
  if (day) {
    const noon = Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3]), 12);
    return { date: new Date(noon).toLocaleDateString('en-US', { ...options, timeZone: 'UTC' }), at: Number.NaN };
  }
  const at = text ? instantOf(text, zone) : Number.NaN;
  if (!Number.isFinite(at)) return { date: '', at: Number.NaN };
  return { date: new Date(at).toLocaleDateString('en-US', { ...options, timeZone: zone }), at };
}

// "Saturday, June 14, 2025", or "Saturday, June 14, 2025 at 4:00 PM" when the value has a time
// and the time is wanted; '' for a value that is not a date.
export function longDate(value: string | null | undefined, zone: string, withTime = false): string {
  const { date, at } = dated(value, zone, LONG);
  return withTime && Number.isFinite(at) ? `${date} at ${clockText(new Date(at), zone)}` : date;
}

// "Jun 14".
function shortDate(value: string | null | undefined, zone: string): string {
  return dated(value, zone, SHORT).date;
}

// ---- what the page is built from ----

export interface PortalInvoice {
  invoice: Pick<Invoice, 'number' | 'totalCents' | 'url'>;
  // In schedule order.
  installments: readonly Pick<Installment, 'label' | 'amountCents' | 'dueDate' | 'status' | 'paidAt' | 'stripeLinkUrl'>[];
}

interface PortalGallery {
  title: string;
  url: string;
}

export interface PortalView {
  project: Pick<Project, 'title' | 'shootStart' | 'location'>;
  clientName: string;
  // The project's client pages (no trailing slash) and the clients site's base.
  base: string;
  clientsBase: string;
  projectSlug: string;
  zone: string;
  // The signed proposal, else the one open to sign, else the newest sent.
  proposal: Pick<Proposal, 'status' | 'url' | 'expiresAt' | 'acceptedAt'> | null;
  // Whether the signed contract page goes out with the portal.
  contract: boolean;
  // Neither draft nor void, oldest first.
  invoices: readonly PortalInvoice[];
  // Not cancelled, by start.
  bookings: readonly Pick<Booking, 'title' | 'start' | 'location'>[];
  // Active session types only this project's client may book.
  privateTypes: readonly { name: string; slug: string }[];
  briefStage: boolean;
  briefSent: boolean;
  // Published, newest first.
  galleries: readonly PortalGallery[];
}

// A card payment link the page may offer: Stripe's are https, and nothing else becomes a button.
function payLink(n: Pick<Installment, 'stripeLinkUrl'>): string {
  const link = httpLink(n.stripeLinkUrl);
  return /^https:\/\//i.test(link) ? link : '';
}

const button = (label: string, href: string, ghost = false): string =>
  href ? `<a class="btn${ghost ? ' ghost' : ''}" href="${escapeHtml(href)}">${escapeHtml(label)}</a>` : '';

interface Step {
  label: string;
  href: string;
}

// The first of: sign the proposal, pay what is due first, see the photos, fill in the brief.
function nextStep(v: PortalView): Step | null {
  const proposalUrl = httpLink(v.proposal?.url);
  if ((v.proposal?.status === 'sent' || v.proposal?.status === 'viewed') && proposalUrl) {
    return { label: 'Review and sign your proposal', href: proposalUrl };
  }
  // Only the first installment owed counts: a later one is never offered ahead of it.
  const owed = v.invoices.flatMap((i) => i.installments).find((n) => n.status === 'due' && n.amountCents > 0);
  const pay = owed ? payLink(owed) : '';
  if (owed && pay) return { label: `Pay the ${owed.label.toLowerCase()}: ${formatMoney(owed.amountCents)}`, href: pay };
  const gallery = v.galleries.map((g) => httpLink(g.url)).find(Boolean);
  if (gallery) return { label: 'See your photos', href: gallery };
  if (v.briefStage && !v.briefSent) return { label: 'Fill in your shoot brief', href: `${v.base}/brief/` };
  return null;
}

const section = (title: string, body: string): string => `<section>\n<h2>${escapeHtml(title)}</h2>\n${body}\n</section>`;

function proposalSection(v: PortalView): string {
  const p = v.proposal;
  if (!p) return '';
  let state: string;
  if (p.status === 'accepted') {
    const on = longDate(p.acceptedAt, v.zone);
    state = on ? `Signed ${on}` : 'Signed';
  } else if (p.status === 'declined') {
    state = 'Declined';
  } else {
    const until = longDate(p.expiresAt, v.zone);
    state = `Waiting for your signature${until ? `, open until ${until}` : ''}`;
  }
  const action =
    p.status === 'accepted'
      ? v.contract
        ? button('Signed contract', `${v.base}/contract/`, true)
        : ''
      : button('Open proposal', httpLink(p.url), true);
  return section('Proposal and contract', `<div class="card row"><span>${escapeHtml(state)}</span>${action}</div>`);
}

function installmentState(n: PortalInvoice['installments'][number], zone: string): string {
  if (n.status === 'paid') {
    const on = shortDate(n.paidAt, zone);
    return `<span class="pill paid">Paid${on ? ` ${escapeHtml(on)}` : ''}</span>`;
  }
  if (n.status === 'processing') return '<span class="pill">Processing</span>';
  if (n.status === 'void') return '<span class="pill">Void</span>';
  const link = payLink(n);
  return link ? button(`Pay ${formatMoney(n.amountCents)}`, link) : '<span class="pill">Due</span>';
}

function paymentsSection(v: PortalView, paymentNote: string): string {
  if (!v.invoices.length) return '';
  const cards = v.invoices.map(({ invoice, installments }) => {
    const rows = installments
      .map((n) => {
        const due = n.dueDate && n.status !== 'paid' ? longDate(n.dueDate, v.zone) : '';
        const under = due ? `<div class="small muted">Due ${escapeHtml(due)}</div>` : '';
        return `<tr><td>${escapeHtml(n.label)}${under}</td><td class="num">${formatMoney(n.amountCents)}</td><td class="state">${installmentState(n, v.zone)}</td></tr>`;
      })
      .join('\n');
    return [
      '<div class="card">',
      `<div class="row"><strong>${escapeHtml(`Invoice ${invoice.number}`)}</strong><span>${formatMoney(invoice.totalCents)}</span>${button('View invoice', httpLink(invoice.url), true)}</div>`,
      rows ? `<table>\n<tbody>\n${rows}\n</tbody>\n</table>` : '',
      '</div>',
    ]
      .filter(Boolean)
      .join('\n');
  });
  const note = paymentNote.trim() ? `<p class="small muted">${escapeHtml(paymentNote.trim()).replace(/\n/g, '<br>')}</p>` : '';
  return section('Payments', [...cards, note].filter(Boolean).join('\n'));
}

const card = (title: string, line: string): string =>
  `<div class="card"><strong>${escapeHtml(title)}</strong>${line ? `<div class="muted">${escapeHtml(line)}</div>` : ''}</div>`;

const withPlace = (when: string, where: string): string => [when, where.trim()].filter(Boolean).join(' · ');

function scheduleSection(v: PortalView): string {
  const shoot = shootDay(v.project.shootStart, v.zone);
  const cards: string[] = [];
  // A booking on the shoot's day is the shoot itself, with its exact time.
  if (shoot && !v.bookings.some((b) => shootDay(b.start, v.zone) === shoot)) {
    cards.push(card(v.project.title, withPlace(longDate(v.project.shootStart, v.zone, true), v.project.location)));
  }
  for (const b of v.bookings) cards.push(card(b.title || v.project.title, withPlace(longDate(b.start, v.zone, true), b.location)));
  const book = v.privateTypes.map((t) =>
    button(`Book: ${t.name}`, `${v.clientsBase}/book/${encodeURIComponent(t.slug)}/?p=${encodeURIComponent(v.projectSlug)}`, true),
  );
  if (!cards.length && !book.length) return '';
  return section('Schedule', [...cards, book.length ? `<p class="row">${book.join('\n')}</p>` : ''].filter(Boolean).join('\n'));
}

function briefSection(v: PortalView): string {
  if (!v.briefStage) return '';
  const [text, label] = v.briefSent ? [BRIEF_SENT_TEXT, 'Open it'] : [BRIEF_ASK_TEXT, 'Fill it in'];
  return section('Shoot brief', `<div class="card row"><span>${escapeHtml(text)}</span>${button(label, `${v.base}/brief/`, true)}</div>`);
}

function photosSection(v: PortalView): string {
  const rows = v.galleries
    .map((g) => ({ title: g.title, href: httpLink(g.url) }))
    .filter((g) => g.href)
    .map((g) => `<div class="card row"><strong>${escapeHtml(g.title)}</strong>${button('Open gallery', g.href, true)}</div>`);
  return rows.length ? section('Photos', rows.join('\n')) : '';
}

const PAGE_CSS = [
  '.small{font-size:13px}',
  '.next{margin:8px 0 8px}',
  '.pill.paid{border-color:var(--good);color:var(--good)}',
  'td.state{text-align:right;white-space:nowrap}',
  '.card .row{margin-bottom:8px}',
  '.card table{margin-top:4px}',
  '.paid-note{padding:14px 18px;border:1px solid var(--good);border-radius:var(--radius)}',
].join('\n');

// Shows the thanks when the client comes back from a card payment.
const PAID_SCRIPT =
  'if (/[?&]paid=1(?:&|$)/.test(location.search)) document.getElementById("paid").hidden = false;';

export function portalPageHtml(s: Settings, v: PortalView): string {
  const shootOn = longDate(v.project.shootStart, v.zone);
  const who = [v.clientName.trim() ? `For ${v.clientName.trim()}` : '', shootOn, v.project.location.trim()].filter(Boolean);
  const step = nextStep(v);
  const sections = [
    proposalSection(v),
    paymentsSection(v, String(s.paymentNote ?? '')),
    scheduleSection(v),
    briefSection(v),
    photosSection(v),
  ].filter(Boolean);
  const body = [
    `<h1>${escapeHtml(v.project.title)}</h1>`,
    who.length ? `<p class="muted">${escapeHtml(who.join(' · '))}</p>` : '',
    `<p class="paid-note" id="paid" hidden>${escapeHtml(PAID_NOTE_TEXT)}</p>`,
    step ? `<p class="next">${button(step.label, step.href)}</p>` : '',
    sections.length ? sections.join('\n') : `<p class="muted">${escapeHtml(EMPTY_PORTAL_TEXT)}</p>`,
  ]
    .filter(Boolean)
    .join('\n');
  return clientPageShell(s, { title: v.project.title, body, extraHead: `<style>\n${PAGE_CSS}\n</style>`, script: PAID_SCRIPT });
}
