// The Money screen: what clients still owe and what has come in, over every open invoice, with a
// check of Stripe on demand. Days are the studio's, in the settings time zone.

import { type RefObject, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { afterWritesSettle } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { Card, Notice } from '../../core/ui/kit';
import { useLatestRead } from '../../core/ui/latestRead';
import type { Go, ScreenProps } from '../../core/ui/routes';
import { useBusy } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { dateInZone, knownZone, zoned } from '../../core/lib/zones';
import { methodText } from './InvoicesCard';
import { type OpenInstallment, localToday, moneyInstallments, monthDay } from './invoices';
import { formatMoney } from '../shared/money';
import { checkPayments } from './payLinks';
import { type StripeMode, stripeMode } from './stripe';

// The newest payments listed under "Received".
const RECEIVED_SHOWN = 50;
// A burst of writes (a check recording ten payments) reloads once it has settled.
const SETTLE_MS = 300;
// "Waiting on" can run to thousands of rows: only those in its scroll box (and OVERSCAN more on
// each side) exist, each ROW_H high (style.css holds them to it) under a header HEAD_H high.
const ROW_H = 36;
const HEAD_H = 32;
// Before the first measure (and in a test's DOM, which has no layout), the box's height.
const VIEW_H = 600;
const OVERSCAN = 4;

const checkedText = (n: number): string =>
  n === 0 ? 'No new payments.' : `${n} new ${n === 1 ? 'payment' : 'payments'} recorded.`;

interface PaidRow extends OpenInstallment {
  // The studio's calendar day it was paid, "YYYY-MM-DD".
  paidDay: string;
  paidAmount: number;
}

interface MoneySummary {
  outstanding: number;
  overdue: number;
  paidThisMonth: number;
  paidThisYear: number;
  // Due and clearing, in the order they fall due.
  waiting: OpenInstallment[];
  // Newest first.
  received: PaidRow[];
}

// A clearing payment has left the client's hands, so it is never overdue.
const isOverdue = (n: OpenInstallment, today: string): boolean => n.status === 'due' && !!n.dueDate && n.dueDate < today;

export function moneySummary(list: readonly OpenInstallment[], today: string, zone: string): MoneySummary {
  // Where this month and this year began on the studio's clock, so each payment's instant is
  // compared, not formatted; only the payments shown get their day written.
  const [year, month] = today.split('-').map(Number) as [number, number];
  const monthStart = zoned(year, month, 1, '00:00', zone);
  const yearStart = zoned(year, 1, 1, '00:00', zone);
  const nextMonth = month === 12 ? zoned(year + 1, 1, 1, '00:00', zone) : zoned(year, month + 1, 1, '00:00', zone);
  const s: MoneySummary = { outstanding: 0, overdue: 0, paidThisMonth: 0, paidThisYear: 0, waiting: [], received: [] };
  const paid: { n: OpenInstallment; at: number; amount: number }[] = [];
  for (const n of list) {
    if (n.status === 'due' || n.status === 'processing') {
      s.outstanding += n.amountCents;
      if (isOverdue(n, today)) s.overdue += n.amountCents;
      s.waiting.push(n);
    } else if (n.status === 'paid') {
      const at = Date.parse(n.paidAt ?? '');
      const amount = n.paidCents > 0 ? n.paidCents : n.amountCents;
      if (at >= yearStart && at < nextMonth) s.paidThisYear += amount;
      if (at >= monthStart && at < nextMonth) s.paidThisMonth += amount;
      paid.push({ n, at: Number.isNaN(at) ? -Infinity : at, amount });
    }
  }
  paid.sort((a, b) => b.at - a.at);
  s.received = paid.slice(0, RECEIVED_SHOWN).map(({ n, at, amount }) => ({
    ...n,
    paidDay: Number.isFinite(at) ? dateInZone(at, zone) : '',
    paidAmount: amount,
  }));
  return s;
}

function badgeOf(n: OpenInstallment, today: string): 'overdue' | 'clearing' | 'due' {
  if (n.status === 'processing') return 'clearing';
  return isOverdue(n, today) ? 'overdue' : 'due';
}

// What the screen last read, drawn at once on the next visit while it reads afresh: the read of
// thousands of installments is most of the time it takes to open.
const kept: { list: OpenInstallment[] | null; mode: StripeMode | null | undefined; timezone: string | null } = {
  list: null,
  mode: undefined,
  timezone: null,
};

// The open installments, read again once a burst of writes elsewhere has settled; a slower
// earlier read never overwrites a later one.
function useInstallments(): { list: OpenInstallment[] | null; error: string | null; reload: () => void } {
  const [state, setState] = useState<{ list: OpenInstallment[] | null; error: string | null }>(() => ({
    list: kept.list,
    error: null,
  }));
  const startRead = useLatestRead();
  const reload = useCallback(() => {
    const latest = startRead();
    moneyInstallments(RECEIVED_SHOWN).then(
      (list) => {
        kept.list = list;
        if (latest()) setState({ list, error: null });
      },
      (e: unknown) => latest() && setState((s) => ({ ...s, error: errorText(e) })),
    );
  }, [startRead]);
  // Before the first paint, so the read starts a frame sooner; when the last visit's rows are
  // drawn meanwhile, once they are on screen, so reading afresh doesn't hold them up.
  useLayoutEffect(() => {
    let later: ReturnType<typeof setTimeout> | undefined;
    let frame = 0;
    if (kept.list) frame = requestAnimationFrame(() => (later = setTimeout(reload, 0)));
    else reload();
    const stop = afterWritesSettle(reload, SETTLE_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(later);
      stop();
    };
  }, [reload]);
  return { ...state, reload };
}

function Figure({ label, cents }: { label: string; cents: number }) {
  return (
    <div className="money-figure">
      <div className="money-figure-label">{label}</div>
      <div className="money-figure-value">{formatMoney(cents)}</div>
    </div>
  );
}

// A row opens its project by click; the project's name is the button the keyboard reaches.
function ProjectCell({ n }: { n: OpenInstallment }) {
  return (
    <td>
      <button type="button" className="link">
        {n.projectTitle || 'Untitled project'}
      </button>
    </td>
  );
}

// The rows [first, last) in view in the box, and OVERSCAN more on each side. A scroll draws the
// table again (at once, so no blank rows show) only when it brings other rows into view.
const rangeAt = (top: number, height: number): [number, number] => [
  Math.max(0, Math.floor((top - HEAD_H) / ROW_H) - OVERSCAN),
  Math.max(0, Math.ceil((top - HEAD_H + height) / ROW_H) + OVERSCAN),
];

function useRowWindow(count: number, box: RefObject<HTMLDivElement | null>) {
  const [range, setRange] = useState(() => rangeAt(0, VIEW_H));
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const read = () => {
      const [a, b] = rangeAt(el.scrollTop, el.clientHeight || VIEW_H);
      setRange((r) => (r[0] === a && r[1] === b ? r : [a, b]));
    };
    const onScroll = () => flushSync(read);
    read();
    el.addEventListener('scroll', onScroll, { passive: true });
    const sized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(read);
    sized?.observe(el);
    return () => {
      el.removeEventListener('scroll', onScroll);
      sized?.disconnect();
    };
  }, [box]);
  const first = Math.min(range[0], count);
  const last = Math.min(range[1], count);
  return { first, last, padTop: first * ROW_H, padBottom: (count - last) * ROW_H };
}

function Spacer({ height }: { height: number }) {
  return height > 0 ? (
    <tr className="money-spacer" aria-hidden="true" style={{ height }}>
      <td colSpan={6} />
    </tr>
  ) : null;
}

function WaitingTable({ rows, today, go }: { rows: readonly OpenInstallment[]; today: string; go: Go }) {
  const box = useRef<HTMLDivElement>(null);
  const { first, last, padTop, padBottom } = useRowWindow(rows.length, box);
  return (
    <div className="money-scroll" ref={box}>
      <table className="money-table money-waiting">
        <thead>
          <tr>
            <th className="money-col-client">Client</th>
            <th>Project</th>
            <th>Invoice</th>
            <th className="money-col-due">Due</th>
            <th className="money-col-badge" />
            <th className="money-amount money-col-amount">Amount</th>
          </tr>
        </thead>
        <tbody>
          <Spacer height={padTop} />
          {rows.slice(first, last).map((n) => {
            const badge = badgeOf(n, today);
            return (
              <tr key={n.id} onClick={() => go({ page: 'project', id: n.projectId })}>
                <td>{n.clientName}</td>
                <ProjectCell n={n} />
                <td>{`${n.invoiceNumber} · ${n.label}`}</td>
                <td>{n.dueDate ? monthDay(n.dueDate, true) : 'on receipt'}</td>
                <td>
                  <span className={`money-badge ${badge}`}>{badge}</span>
                </td>
                <td className="money-amount">{formatMoney(n.amountCents)}</td>
              </tr>
            );
          })}
          <Spacer height={padBottom} />
        </tbody>
      </table>
    </div>
  );
}

function ReceivedTable({ rows, go }: { rows: readonly PaidRow[]; go: Go }) {
  return (
    <table className="money-table money-received">
      <thead>
        <tr>
          <th>Paid</th>
          <th>Client</th>
          <th>Project</th>
          <th>Invoice</th>
          <th>Method</th>
          <th className="money-amount">Amount</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((n) => (
          <tr key={n.id} onClick={() => go({ page: 'project', id: n.projectId })}>
            <td>{n.paidDay ? monthDay(n.paidDay, true) : ''}</td>
            <td>{n.clientName}</td>
            <ProjectCell n={n} />
            <td>{`${n.invoiceNumber} · ${n.label}`}</td>
            <td>{methodText(n.method)}</td>
            <td className="money-amount">{formatMoney(n.paidAmount)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function MoneyPage({ go }: ScreenProps) {
  const [settings] = useSettings();
  const { list, error, reload } = useInstallments();
  const busy = useBusy();
  // undefined until read; null without a key.
  const [mode, setMode] = useState<StripeMode | null | undefined>(kept.mode);

  useEffect(() => {
    let live = true;
    const set = (m: StripeMode | null) => {
      kept.mode = m;
      if (live) setMode(m);
    };
    stripeMode().then(set, () => set(null));
    return () => {
      live = false;
    };
  }, []);

  const check = () => void busy.run('check', checkPayments, checkedText).finally(reload);

  useEffect(() => {
    if (settings) kept.timezone = settings.timezone;
  }, [settings]);
  const timezone = settings ? settings.timezone : kept.timezone;
  const zone = knownZone(timezone);
  const today = timezone === null ? '' : localToday({ timezone });
  const s = useMemo(() => (list && today ? moneySummary(list, today, zone) : null), [list, today, zone]);

  return (
    <div className="money-page">
      <header className="page-head">
        <div className="money-title">
          <h1>Money</h1>
          <p className="hint">What's owed and what's come in.</p>
        </div>
        <button type="button" className="primary" disabled={!mode || busy.busy === 'check'} onClick={check}>
          {busy.busy === 'check' ? 'Checking…' : 'Check Stripe now'}
        </button>
      </header>
      {mode === 'test' && <Notice>Stripe is in test mode, so no real money moves yet.</Notice>}
      {mode === null && <Notice>Add your Stripe key in Settings → Business and payments to take card and bank payments.</Notice>}
      {error && <Notice kind="error">{error}</Notice>}
      {s && (
        <>
          <div className="money-figures">
            <Figure label="Outstanding" cents={s.outstanding} />
            <Figure label="Overdue" cents={s.overdue} />
            <Figure label="Paid this month" cents={s.paidThisMonth} />
            <Figure label="Paid this year" cents={s.paidThisYear} />
          </div>
          <Card title="Waiting on">
            {s.waiting.length ? (
              <WaitingTable rows={s.waiting} today={today} go={go} />
            ) : (
              <p className="money-empty">Nothing outstanding.</p>
            )}
          </Card>
          <Card title="Received">
            {s.received.length ? <ReceivedTable rows={s.received} go={go} /> : <p className="money-empty">No payments yet.</p>}
          </Card>
        </>
      )}
    </div>
  );
}
