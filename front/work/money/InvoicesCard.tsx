// The project page's "Invoices and payments" card: the project's invoices with their payment
// schedules, the hand-made moves on them (paid another way, undo, void, the contract's due date),
// and the form for an invoice made by hand.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../core/lib/errors';
import { Card, ConfirmButton, Field, LinkActions, Switch } from '../../core/ui/kit';
import { useLatestRead, useLiveRead } from '../../core/ui/latestRead';
import type { Settings } from '../../core/settings/settings';
import { useBusy, useCopyLink, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { plural } from '../../core/lib/words';
import { dateInZone, knownZone } from '../../core/lib/zones';
import { clientPagesReady } from '../../pages/clientSite';
import type { Project } from '../clients';
import {
  type BalanceDue,
  type Installment,
  type Invoice,
  PAYMENT_METHODS,
  type ScheduleEntry,
  balanceDueFromShoot,
  createInvoice,
  installmentsFor,
  invoicesFor,
  localToday,
  markUnpaid,
  monthDay,
  moveDueDate,
  recordPayment,
  shootDay,
  voidInvoice,
} from './invoices';
import { emailInvoice, publishInvoice } from './invoicePage';
import { type Line, centsFromText, depositSplit, formatMoney, totals } from '../shared/money';

// "June 14, 2026": the studio's calendar day of an instant; '' for one that doesn't read.
function instantDayText(iso: string | null, zone: string): string {
  const at = Date.parse(iso ?? '');
  return Number.isNaN(at) ? '' : monthDay(dateInZone(at, zone), true);
}

// How a payment came in, as the lists name it: "stripe" is the card link's.
export const methodText = (method: string): string => (method === 'stripe' ? 'Stripe' : method);

const MOVE_TIP = 'The contract you both signed set the current date; move it only if the client agrees';
const EMAILED_TEXT = 'Invoice emailed.';
const EMAIL_WAITING_TEXT = 'The invoice email is waiting in your outbox for you to send.';

// ---- the new-invoice form ----

interface FormLine {
  key: number;
  name: string;
  qty: string;
  price: string;
}

type Payments = 'one' | 'two';

interface Form {
  lines: FormLine[];
  taxRate: string;
  payments: Payments;
  due: string;
  balanceDue: string;
  retainerPct: string;
  notes: string;
}

// A quantity left empty, or that isn't a positive number, counts as one.
function qtyOf(text: string): number {
  const n = Number(text.trim());
  return text.trim() !== '' && Number.isFinite(n) && n > 0 ? n : 1;
}

function numberOr(text: string, fallback: number): number {
  const n = Number(text.trim());
  return text.trim() !== '' && Number.isFinite(n) ? n : fallback;
}

// Only lines with a name and a price count.
function formLines(lines: readonly FormLine[]): Line[] {
  return lines
    .map((l) => ({ name: l.name.trim(), description: '', qty: qtyOf(l.qty), unitCents: centsFromText(l.price) }))
    .filter((l) => l.name !== '' && l.unitCents > 0);
}

function retainerPctOf(form: Form, settings: Settings): number {
  return Math.min(99, Math.max(1, numberOr(form.retainerPct, Number(settings.depositPct) || 30)));
}

// What the form would create: the lines, the total and the payment schedule.
function planOf(form: Form, settings: Settings) {
  const items = formLines(form.lines);
  const taxRate = Math.max(0, numberOr(form.taxRate, 0));
  const sum = totals(items, taxRate);
  const due = form.due || null;
  let schedule: ScheduleEntry[] = [{ label: 'Payment', amountCents: sum.total, dueDate: due }];
  let split: { deposit: number; balance: number } | null = null;
  if (form.payments === 'two') {
    const s = depositSplit(sum.total, retainerPctOf(form, settings));
    if (s.deposit > 0 && s.balance > 0) {
      split = s;
      schedule = [
        { label: 'Retainer', amountCents: s.deposit, dueDate: due },
        { label: 'Balance', amountCents: s.balance, dueDate: form.balanceDue || null },
      ];
    } else if (s.deposit === 0) {
      // Too small for a whole-dollar retainer: one payment, when the balance would have been due.
      schedule = [{ label: 'Payment', amountCents: sum.total, dueDate: form.balanceDue || null }];
    }
  }
  return { items, taxRate, total: sum.total, schedule, split };
}

function newForm(project: Project, settings: Settings): Form {
  return {
    lines: [{ key: 0, name: project.title, qty: '1', price: '' }],
    taxRate: String(Number(settings.taxRate) || 0),
    payments: 'one',
    due: localToday(settings),
    balanceDue: shootDay(project.shootStart, knownZone(settings.timezone)) ?? '',
    retainerPct: String(Number(settings.depositPct) || 30),
    notes: '',
  };
}

function NewInvoiceForm({
  project,
  settings,
  busy,
  onCreate,
}: {
  project: Project;
  settings: Settings;
  busy: boolean;
  onCreate: (plan: ReturnType<typeof planOf>, notes: string) => void;
}) {
  const [form, setForm] = useState<Form>(() => newForm(project, settings));
  const nextKey = useRef(1);
  const set = (patch: Partial<Form>) => setForm((f) => ({ ...f, ...patch }));
  const setLine = (key: number, patch: Partial<FormLine>) =>
    setForm((f) => ({ ...f, lines: f.lines.map((l) => (l.key === key ? { ...l, ...patch } : l)) }));

  const plan = planOf(form, settings);
  const two = form.payments === 'two';

  return (
    // What the total and the hint show is what gets created, so the fields' own limits don't
    // block the form: out-of-range values are read as their nearest allowed ones.
    <form
      className="inv-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (plan.total > 0 && !busy) onCreate(plan, form.notes.trim());
      }}
    >
      <div className="inv-lines">
        {form.lines.map((l, i) => (
          <div className="inv-line" key={l.key}>
            <Field label="Item">
              <input value={l.name} onChange={(e) => setLine(l.key, { name: e.target.value })} />
            </Field>
            <Field label="Qty">
              <input
                className="inv-qty"
                type="number"
                min="0"
                step="any"
                inputMode="decimal"
                value={l.qty}
                onChange={(e) => setLine(l.key, { qty: e.target.value })}
              />
            </Field>
            <Field label="Price each">
              <input
                className="inv-price"
                inputMode="decimal"
                placeholder="0.00"
                value={l.price}
                onChange={(e) => setLine(l.key, { price: e.target.value })}
              />
            </Field>
            <button
              type="button"
              aria-label={`Remove line ${i + 1}`}
              disabled={form.lines.length === 1}
              onClick={() => set({ lines: form.lines.filter((x) => x.key !== l.key) })}
            >
              Remove
            </button>
          </div>
        ))}
        <div className="actions">
          <button
            type="button"
            onClick={() => set({ lines: [...form.lines, { key: nextKey.current++, name: '', qty: '1', price: '' }] })}
          >
            Add a line
          </button>
        </div>
      </div>

      <div className="inv-terms">
        <Field label="Sales tax %">
          <input type="number" min="0" step="0.001" value={form.taxRate} onChange={(e) => set({ taxRate: e.target.value })} />
        </Field>
        <div className="field">
          <span className="field-label">Payments</span>
          <Switch
            label="Payments"
            options={[
              { value: 'one', label: 'One payment' },
              { value: 'two', label: 'Retainer, then balance' },
            ]}
            value={form.payments}
            onChange={(payments: Payments) => set({ payments })}
          />
        </div>
        <Field label={two ? 'Retainer due' : 'Due'}>
          <input type="date" value={form.due} onChange={(e) => set({ due: e.target.value })} />
        </Field>
        {two && (
          <>
            <Field label="Balance due">
              <input type="date" value={form.balanceDue} onChange={(e) => set({ balanceDue: e.target.value })} />
            </Field>
            <Field label="Retainer %">
              <input
                type="number"
                min="1"
                max="99"
                step="1"
                value={form.retainerPct}
                onChange={(e) => set({ retainerPct: e.target.value })}
              />
            </Field>
          </>
        )}
      </div>

      <Field label="Note on the invoice" hint="optional">
        <textarea rows={2} value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
      </Field>

      <div className="actions">
        <button type="submit" className="primary" disabled={plan.total <= 0 || busy}>
          {`Create invoice for ${formatMoney(plan.total)}`}
        </button>
        {plan.split && (
          <span className="hint">{`${formatMoney(plan.split.deposit)} now, ${formatMoney(plan.split.balance)} later`}</span>
        )}
      </div>
    </form>
  );
}

// ---- the invoices ----

interface Entry {
  invoice: Invoice;
  installments: Installment[];
}

// Money that came in on top of the payment, which the photographer gives back.
const extraPaidText = (cents: number): string => `${formatMoney(cents)} more came in through Stripe. Refund it there.`;

function installmentBadge(n: Installment): string {
  if (n.status === 'paid') return n.method ? `paid · ${methodText(n.method)}` : 'paid';
  if (n.status === 'processing') return 'bank transfer clearing';
  return n.status;
}

function InstallmentRow({
  n,
  balance,
  busy,
  run,
  copy,
}: {
  n: Installment;
  balance: BalanceDue | null;
  busy: string | null;
  run: (key: string, step: () => Promise<unknown>, success?: string) => void;
  copy: (text: string) => void;
}) {
  const [choosing, setChoosing] = useState(false);
  const [method, setMethod] = useState<string>(PAYMENT_METHODS[0]);
  // A payment recorded or undone closes the choice.
  useEffect(() => setChoosing(false), [n.status]);
  const due = n.status === 'due';
  const unpaid = due || n.status === 'processing';
  const move = due && n.label === 'Balance' && balance && balance.date !== n.dueDate ? balance : null;

  return (
    <li className={`inv-step ${n.status}`}>
      <div className="inv-step-main">
        <span className="inv-step-label">{n.label}</span>
        <span className="inv-step-amount">{formatMoney(n.amountCents)}</span>
        {unpaid && <span className="inv-step-due">{n.dueDate ? `due ${monthDay(n.dueDate, true)}` : 'due on receipt'}</span>}
        <span className={`inv-badge ${n.status}`}>{installmentBadge(n)}</span>
        {n.extraCents > 0 && <span className="inv-step-extra">{extraPaidText(n.extraCents)}</span>}
      </div>
      <div className="inv-step-actions">
        {move && (
          <button
            type="button"
            title={MOVE_TIP}
            disabled={busy !== null}
            onClick={() => run(`move:${n.id}`, () => moveDueDate(n.id, move.date), 'Due date moved.')}
          >
            {`Make it ${monthDay(move.date)} (${plural(move.days, 'day')} before the shoot)`}
          </button>
        )}
        {due && n.stripeLinkUrl && (
          <button type="button" onClick={() => copy(n.stripeLinkUrl)}>
            Copy pay link
          </button>
        )}
        {due && !choosing && (
          <button type="button" onClick={() => setChoosing(true)}>
            Paid another way
          </button>
        )}
        {due && choosing && (
          <span className="inv-method">
            <select aria-label={`How ${n.label} was paid`} value={method} onChange={(e) => setMethod(e.target.value)}>
              {PAYMENT_METHODS.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="primary"
              disabled={busy !== null}
              onClick={() => run(`paid:${n.id}`, () => recordPayment(n.id, { method }), 'Marked paid.')}
            >
              Mark paid
            </button>
            <button type="button" onClick={() => setChoosing(false)}>
              Cancel
            </button>
          </span>
        )}
        {n.status === 'paid' && n.method !== 'stripe' && (
          <ConfirmButton
            label="Undo"
            confirmLabel="Click again to undo"
            disabled={busy !== null}
            onConfirm={() => run(`undo:${n.id}`, () => markUnpaid(n.id))}
          />
        )}
      </div>
    </li>
  );
}

export function InvoicesCard({ project, onChanged }: { project: Project; onChanged?: () => void }) {
  const [settings] = useSettings();
  const toast = useToast();
  const { busy, run } = useBusy();
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [balance, setBalance] = useState<BalanceDue | null>(null);
  const [open, setOpen] = useState(false);
  const changed = useRef(onChanged);
  changed.current = onChanged;
  // The page may hand a new copy of the same project on every render; only another project or
  // shoot day reads again.
  const { id: projectId, shootStart } = project;

  // A slower earlier read never overwrites a later one.
  const startRead = useLatestRead();
  const load = useCallback(async () => {
    const latest = startRead();
    try {
      const invoices = await invoicesFor(projectId);
      const list = await Promise.all(invoices.map(async (invoice) => ({ invoice, installments: await installmentsFor(invoice.id) })));
      const due = await balanceDueFromShoot({ id: projectId, shootStart });
      if (!latest()) return;
      setEntries(list);
      setBalance(due);
    } catch (e) {
      if (latest()) toast(errorText(e), 'error');
    }
  }, [projectId, shootStart, toast, startRead]);
  // A payment the card timer records elsewhere writes the project's history.
  useLiveRead(load, 300);

  const act = useCallback(
    <T,>(key: string, step: () => Promise<T>, success?: string | ((value: T) => string)) => {
      void run(key, step, success).finally(async () => {
        await load();
        changed.current?.();
      });
    },
    [run, load],
  );

  const copy = useCopyLink();

  const ready = !!settings && clientPagesReady(settings);
  const zone = knownZone(settings?.timezone);

  const create = (plan: ReturnType<typeof planOf>, notes: string) =>
    act(
      'create',
      async () => {
        const id = await createInvoice({ projectId, items: plan.items, taxRate: plan.taxRate, notes, schedule: plan.schedule });
        setOpen(false);
        void load();
        if (ready) await publishInvoice(id);
      },
      'Invoice created.',
    );

  return (
    <Card
      title="Invoices and payments"
      actions={
        <button type="button" disabled={!settings} onClick={() => setOpen(!open)}>
          {open ? 'Close' : 'New invoice'}
        </button>
      }
    >
      {open && settings && <NewInvoiceForm project={project} settings={settings} busy={busy === 'create'} onCreate={create} />}
      {entries && entries.length === 0 && !open && (
        <p className="inv-empty">
          The retainer invoice is created for you when the client signs. You can also make one by hand for extras or a
          quick job.
        </p>
      )}
      {entries && entries.length > 0 && (
        <ul className="inv-list">
          {entries.map(({ invoice, installments }) => {
            const live = invoice.status !== 'void' && invoice.status !== 'paid';
            return (
              <li key={invoice.id} className={invoice.status === 'void' ? 'inv dim' : 'inv'} aria-label={`Invoice ${invoice.number}`}>
                <div className="inv-head">
                  <span className="inv-number">{invoice.number}</span>
                  <span className={`inv-badge ${invoice.status}`}>{invoice.status}</span>
                  <span className="inv-sub">{`${formatMoney(invoice.totalCents)} · ${instantDayText(invoice.createdAt, zone)}`}</span>
                  <span className="inv-actions">
                    {invoice.url && <LinkActions url={invoice.url} />}
                    {live && (
                      <>
                        <button
                          type="button"
                          disabled={!ready || busy !== null}
                          onClick={() => act(`publish:${invoice.id}`, () => publishInvoice(invoice.id), 'Invoice page updated.')}
                        >
                          {invoice.url ? 'Update page' : 'Publish'}
                        </button>
                        <button
                          type="button"
                          disabled={!ready || busy !== null}
                          onClick={() =>
                            act(`email:${invoice.id}`, () => emailInvoice(invoice.id), (went) => (went === 'sent' ? EMAILED_TEXT : EMAIL_WAITING_TEXT))
                          }
                        >
                          Email it
                        </button>
                        <ConfirmButton
                          label="Void"
                          confirmLabel="Click again to void"
                          disabled={busy !== null}
                          onConfirm={() => act(`void:${invoice.id}`, () => voidInvoice(invoice.id))}
                        />
                      </>
                    )}
                  </span>
                </div>
                <ul className="inv-steps">
                  {installments.map((n) => (
                    <InstallmentRow key={n.id} n={n} balance={balance} busy={busy} run={act} copy={(t) => void copy(t)} />
                  ))}
                </ul>
              </li>
            );
          })}
        </ul>
      )}
    </Card>
  );
}
