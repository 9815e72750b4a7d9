// The invoice's page on the clients site, and the two ways it reaches the client: published (with
// a pay link for every unpaid installment when Stripe is set up) and e-mailed.

import { logActivity } from '../../core/data/activity';
import { db, now } from '../../core/data/db';
import { escapeHtml } from '../../core/lib/html';
import { httpLink } from '../../pages/pageParts';
import { type Settings, loadSettings } from '../../core/settings/settings';
import { knownZone } from '../../core/lib/zones';
import { clientPageShell, projectFolderIndex, publishClientFiles } from '../../pages/clientSite';
import { type Client, type Project, getClient, getProject } from '../clients';
import { WORK_HOOKS } from '../shared/hooks';
import { INVOICE_STEPS, type Installment, type Invoice, getInvoice, installmentsFor, monthDay, recomputeInvoiceStatus } from './invoices';
import * as sql from './invoicesDb';
import { formatMoney, lineCents } from '../shared/money';
import { outboxByDedupe, outcomeOf, queueEmail } from '../mail';
import { ensurePayLinks, projectBase } from './payLinks';

const NOTHING_TO_PAY_TEXT = 'Nothing is left to pay on this invoice.';
const NOT_QUEUED_TEXT = "Couldn't queue the email.";
const PROJECT_GONE_TEXT = "This invoice's project is gone.";

const emailedInvoiceText = (number: string): string => `Emailed invoice ${number}.`;
const unsentText = (reason: string): string => `The invoice email didn't go out: ${reason}`;
// The server took it or not, and its row couldn't say which.
const UNKNOWN_TEXT = "The invoice email may not have gone out. Check your Sent folder before sending it again.";

// "June 14, 2027" of an instant, on the studio's calendar.
function instantText(at: string, zone: string): string {
  const ms = Date.parse(at);
  if (Number.isNaN(ms)) return '';
  return new Date(ms).toLocaleDateString('en-US', { month: 'long', day: 'numeric', year: 'numeric', timeZone: zone });
}

const PAGE_CSS = [
  '.card h2:first-child{margin-top:0}',
  '.small{font-size:13px}',
  '.pill.paid{border-color:var(--good);color:var(--good)}',
  'tfoot td{border-bottom:0}',
  'tr.total td{font-weight:700;font-size:18px}',
  'td.state{text-align:right;white-space:nowrap}',
  '.actions{margin-top:32px}',
  '@media print{.actions{display:none}}',
].join('\n');

interface InvoicePageInput {
  invoice: Invoice;
  installments: readonly Installment[];
  project: Pick<Project, 'title'>;
  client: Pick<Client, 'name' | 'company' | 'email'> | null;
  // The project's page for the client; "Back to your project" leads there.
  portalUrl: string;
}

function stateCell(n: Installment): string {
  if (n.status === 'paid') return '<span class="pill paid">Paid</span>';
  if (n.status === 'processing') return '<span class="pill">Processing</span>';
  if (n.status === 'void') return '<span class="pill">Void</span>';
  // Only a secure Stripe address becomes a button; anything else reads as due.
  const link = httpLink(n.stripeLinkUrl);
  if (/^https:\/\//i.test(link)) return `<a class="btn" href="${escapeHtml(link)}">Pay</a>`;
  return '<span class="pill">Due</span>';
}

const paragraphs = (text: string, cls = ''): string =>
  text
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter(Boolean)
    .map((p) => `<p${cls ? ` class="${cls}"` : ''}>${escapeHtml(p).replace(/\n/g, '<br>')}</p>`)
    .join('\n');

export function invoicePageHtml(s: Settings, input: InvoicePageInput): string {
  const { invoice, installments, project, client } = input;
  const zone = knownZone(s.timezone);
  const settled = installments.length > 0 && installments.every((n) => n.status === 'paid' || n.status === 'void');
  const issued = instantText(invoice.createdAt, zone);

  const billed = client
    ? [
        `<strong>${escapeHtml(client.name)}</strong>`,
        client.company && client.company !== client.name ? escapeHtml(client.company) : '',
        client.email ? escapeHtml(client.email) : '',
      ]
        .filter(Boolean)
        .join('<br>')
    : '';

  const lines = invoice.items
    .map((l) => {
      const description = l.description ? `<div class="small muted">${escapeHtml(l.description)}</div>` : '';
      return `<tr><td>${escapeHtml(l.name)}${description}</td><td class="num">${escapeHtml(String(l.qty))}</td><td class="num">${formatMoney(lineCents(l.qty, l.unitCents))}</td></tr>`;
    })
    .join('\n');
  const sums = [
    `<tr><td colspan="2">Subtotal</td><td class="num">${formatMoney(invoice.subtotalCents)}</td></tr>`,
    invoice.taxCents ? `<tr><td colspan="2">Tax (${escapeHtml(String(invoice.taxRate))}%)</td><td class="num">${formatMoney(invoice.taxCents)}</td></tr>` : '',
    `<tr class="total"><td colspan="2">Total</td><td class="num">${formatMoney(invoice.totalCents)}</td></tr>`,
  ].join('\n');

  const schedule = installments
    .map((n) => {
      const due = n.dueDate && n.status !== 'paid' ? `<div class="small muted">Due ${escapeHtml(monthDay(n.dueDate, true))}</div>` : '';
      return `<tr><td>${escapeHtml(n.label)}${due}</td><td class="num">${formatMoney(n.amountCents)}</td><td class="state">${stateCell(n)}</td></tr>`;
    })
    .join('\n');

  const portal = httpLink(input.portalUrl);
  const body = [
    `<h1>Invoice ${escapeHtml(invoice.number)}${settled ? ' <span class="pill paid">Paid in full</span>' : ''}</h1>`,
    `<p class="muted">${[escapeHtml(project.title), issued ? `Issued ${escapeHtml(issued)}` : ''].filter(Boolean).join(' · ')}</p>`,
    billed ? `<div class="card"><h2>Billed to</h2><p>${billed}</p></div>` : '',
    '<table>',
    '<thead><tr><th>Item</th><th class="num">Qty</th><th class="num">Amount</th></tr></thead>',
    `<tbody>\n${lines}\n</tbody>`,
    `<tfoot>\n${sums}\n</tfoot>`,
    '</table>',
    '<h2>Payment schedule</h2>',
    `<table>\n<tbody>\n${schedule}\n</tbody>\n</table>`,
    paragraphs(invoice.notes),
    paragraphs(String(s.paymentNote ?? ''), 'small muted'),
    '<div class="row actions">',
    portal ? `<a class="btn ghost" href="${escapeHtml(portal)}">Back to your project</a>` : '',
    '<button class="btn" type="button" id="print">Print or save as PDF</button>',
    '</div>',
  ]
    .filter(Boolean)
    .join('\n');

  return clientPageShell(s, {
    title: `Invoice ${invoice.number}`,
    body,
    extraHead: `<style>\n${PAGE_CSS}\n</style>`,
    script: "document.getElementById('print').addEventListener('click', function () { window.print(); });",
  });
}

// ---- publishing ----

async function pageParts(invoiceId: string) {
  const invoice = await getInvoice(invoiceId);
  if (!invoice) throw new Error('This invoice is gone.');
  const project = await getProject(invoice.projectId);
  if (!project) throw new Error(PROJECT_GONE_TEXT);
  return { invoice, project };
}

// Publishes the page (after making any missing pay links) and answers its address. The first
// publish sends a draft.
export async function publishInvoice(invoiceId: string): Promise<string> {
  await ensurePayLinks(invoiceId);
  const { invoice, project } = await pageParts(invoiceId);
  const [settings, installments, client] = await Promise.all([
    loadSettings(),
    installmentsFor(invoiceId),
    getClient(project.clientId),
  ]);
  const folder = `${project.slug}/invoice-${invoice.slug}`;
  const portalUrl = project.portalUrl || `${projectBase(settings, project.slug)}/`;
  const html = invoicePageHtml(settings, { invoice, installments, project, client, portalUrl });
  const baseUrl = await publishClientFiles([{ path: `${folder}/index.html`, html }, ...projectFolderIndex(project)]);
  const url = `${baseUrl}/${folder}/`;
  await sql.markPublished(await db(), invoiceId, url, now());
  // A draft with a payment recorded by hand is partial or paid once sent.
  if (invoice.status === 'draft') await recomputeInvoiceStatus(invoiceId);
  try {
    await WORK_HOOKS.publishPortal?.(project.id);
  } catch (e) {
    console.warn('Publishing the client portal failed:', e);
  }
  return url;
}

INVOICE_STEPS.publish = publishInvoice;

// Mails the client the invoice with the first payment still open; publishes it first when it
// never was. Answers 'sent', or 'pending' when it waits in the outbox for him; a mail the server
// refused fails with its reason, and only a mail that went is in the project's history.
export async function emailInvoice(invoiceId: string): Promise<'sent' | 'pending'> {
  const { invoice } = await pageParts(invoiceId);
  if (!invoice.url) await publishInvoice(invoiceId);
  const open = (await installmentsFor(invoiceId)).find((n) => n.status === 'due' || n.status === 'processing');
  if (!open) throw new Error(NOTHING_TO_PAY_TEXT);
  // Always new, so the photographer can send it again.
  const dedupe = `invoice:${invoice.id}:${Date.now()}`;
  const queued = await queueEmail({ ctx: { projectId: invoice.projectId, installmentId: open.id }, templateId: 'tpl-invoice', mode: 'auto', dedupe });
  if (!queued) throw new Error(NOT_QUEUED_TEXT);
  const mail = outcomeOf(await outboxByDedupe(dedupe));
  if (mail.status === 'pending') return 'pending';
  if (mail.status === 'failed') throw new Error(unsentText(mail.error));
  if (mail.status !== 'sent') throw new Error(UNKNOWN_TEXT);
  await logActivity(invoice.projectId, 'invoice', emailedInvoiceText(invoice.number));
  return 'sent';
}
