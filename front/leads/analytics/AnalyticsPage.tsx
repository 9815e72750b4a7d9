// The analytics screen: which kinds of leads turn into conversations, what the AI costs per
// result, whether the mail is landing, which e-mail of a thread got the reply, and the score
// weights tuned from all that.

import { type ReactNode, useEffect, useState } from 'react';
import { COUNTS_EVENT } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { Card, Notice, Switch } from '../../core/ui/kit';
import type { ScreenProps } from '../../core/ui/routes';
import { useBusy } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import {
  BREAKDOWNS,
  type BreakdownKey,
  type Deliverability,
  FEW_PITCHES,
  FUNNEL_NOTE,
  type Health,
  type LeadOutcome,
  SPEND_NOTE,
  STEP_COMPARISON,
  type Spend,
  type StepFigure,
  bestInsight,
  breakdown,
  deliverability,
  fewPitchesMark,
  funnel,
  headline,
  leadHistory,
  money,
  repliesByStep,
  share,
  spendByKind,
  tuningNeedText,
} from './analytics';
import { applyScoringWeights, suggestWeights, weightsSavedText } from '../store';

const PERIODS = [
  { days: 30, label: '30 days' },
  { days: 90, label: '90 days' },
  { days: 0, label: 'All time' },
] as const;

interface Figures {
  records: LeadOutcome[];
  spend: Spend;
  mail: Deliverability;
  steps: StepFigure[];
}

async function loadFigures(days: number): Promise<Figures> {
  const [records, spend, mail, steps] = await Promise.all([
    leadHistory(days),
    spendByKind(days),
    deliverability(days),
    repliesByStep(days),
  ]);
  return { records, spend, mail, steps };
}

// The period's figures; loaded again when the period changes or leads, drafts or replies do.
// A slower earlier load never overwrites a later one.
function useFigures(days: number): { data: Figures | null; error: string | null; loading: boolean } {
  const [state, setState] = useState<{ data: Figures | null; error: string | null; loading: boolean }>({
    data: null,
    error: null,
    loading: true,
  });
  useEffect(() => {
    let run = 0;
    const load = () => {
      const mine = ++run;
      setState((s) => ({ ...s, loading: true }));
      loadFigures(days).then(
        (data) => mine === run && setState({ data, error: null, loading: false }),
        (e: unknown) => mine === run && setState((s) => ({ ...s, error: errorText(e), loading: false })),
      );
    };
    load();
    window.addEventListener(COUNTS_EVENT, load);
    return () => {
      run = -1;
      window.removeEventListener(COUNTS_EVENT, load);
    };
  }, [days]);
  return state;
}

const pct = (part: number, whole: number) => `${share(part, whole)}%`;
const count = (n: number) => n.toLocaleString('en-US');

function Figure({ label, value, sub }: { label: string; value: ReactNode; sub?: ReactNode }) {
  return (
    <div className="an-figure">
      <div className="an-figure-label">{label}</div>
      <div className="an-figure-value">{value}</div>
      {sub && <div className="an-figure-sub">{sub}</div>}
    </div>
  );
}

function Bar({ part, whole }: { part: number; whole: number }) {
  const width = whole > 0 ? Math.min(100, (part / whole) * 100) : 0;
  return (
    <span className="an-bar" aria-hidden="true">
      <span style={{ width: `${width}%` }} />
    </span>
  );
}

function Headlines({ records, spend }: { records: LeadOutcome[]; spend: Spend }) {
  const h = headline(records, spend.total);
  return (
    <div className="an-figures">
      <Figure label="Pitched" value={count(h.pitched)} sub={`of ${count(h.found)} found`} />
      <Figure label="Reply rate" value={`${h.replyRate}%`} sub={`${count(h.replied)} replied`} />
      <Figure label="Interested" value={count(h.interested)} sub={`leads · ${count(h.calls)} ${h.calls === 1 ? 'call' : 'calls'} booked`} />
      <Figure
        label="Claude per reply"
        value={h.perReply === null ? '—' : money(h.perReply)}
        sub={`${money(spend.total)} spent`}
      />
    </div>
  );
}

function Funnel({ records }: { records: LeadOutcome[] }) {
  const steps = funnel(records);
  const found = steps[0]?.count ?? 0;
  return (
    <Card title="From found to client">
      <ol className="an-funnel">
        {steps.map((s) => (
          <li key={s.label}>
            <span className="an-funnel-label">{s.label}</span>
            <Bar part={s.count} whole={found} />
            <span className="an-num">{count(s.count)}</span>
            <span className="an-share">{s.share === null ? '' : `${s.share}%`}</span>
          </li>
        ))}
      </ol>
      <p className="an-note">{FUNNEL_NOTE}</p>
    </Card>
  );
}

function Breakdown({ records }: { records: LeadOutcome[] }) {
  const [key, setKey] = useState<BreakdownKey>('signal');
  const rows = breakdown(records, key);
  const label = BREAKDOWNS.find((b) => b.key === key)!.label;
  const insight = bestInsight(records);
  return (
    <Card
      title="What gets replies"
      actions={
        <Switch
          label="Break down by"
          options={BREAKDOWNS.map((b) => ({ value: b.key, label: b.label }))}
          value={key}
          onChange={setKey}
        />
      }
    >
      {insight && (
        <p className="an-insight">
          <strong>Working best so far:</strong> {insight}
        </p>
      )}
      <div className="an-table-wrap">
        <table className="an-table">
          <thead>
            <tr>
              <th>{label}</th>
              <th>Found</th>
              <th>Pitched</th>
              <th>Opened</th>
              <th className="an-replied">Replied</th>
              <th>Interested</th>
              <th>Calls</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.value} className={r.pitched < FEW_PITCHES ? 'an-few' : undefined}>
                <td>
                  {r.value}
                  <span className="an-muted">{fewPitchesMark(r)}</span>
                </td>
                <td>{count(r.found)}</td>
                <td>{count(r.pitched)}</td>
                <Rate part={r.opened} of={r.pitched} />
                <td className="an-replied">
                  <div className="an-cell-bar">
                    <Bar part={r.replied} whole={r.pitched} />
                    <span>
                      {count(r.replied)} <span className="an-muted">{r.pitched ? pct(r.replied, r.pitched) : ''}</span>
                    </span>
                  </div>
                </td>
                <Rate part={r.interested} of={r.pitched} />
                <Rate part={r.calls} of={r.pitched} />
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </Card>
  );
}

function Rate({ part, of }: { part: number; of: number }) {
  return (
    <td>
      {count(part)} <span className="an-muted">{of ? pct(part, of) : ''}</span>
    </td>
  );
}

function SpendCard({ spend, records }: { spend: Spend; records: LeadOutcome[] }) {
  const h = headline(records, spend.total);
  const per = (n: number) => (n ? money(spend.total / n) : '—');
  return (
    <Card title="AI spend">
      <div className="an-spend-total">{money(spend.total)}</div>
      <div className="an-per">
        <Figure label="Per lead found" value={per(h.found)} />
        <Figure label="Per pitch sent" value={per(h.pitched)} />
        <Figure label="Per reply" value={per(h.replied)} />
        <Figure label="Per call booked" value={per(h.calls)} />
      </div>
      {spend.kinds.length > 0 ? (
        <ul className="an-kinds">
          {spend.kinds.map((k) => (
            <li key={k.label}>
              <span>{k.label}</span>
              <Bar part={k.usd} whole={spend.kinds[0]!.usd} />
              <span className="an-num">{money(k.usd)}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p className="an-empty-line">No AI spend in this period.</p>
      )}
      <p className="an-note">{SPEND_NOTE}</p>
    </Card>
  );
}

const HEALTH_CLASS: Record<Health, string> = { Healthy: 'good', 'Watch this': 'warn', Serious: 'bad' };

function DeliverabilityCard({ mail }: { mail: Deliverability }) {
  const rate = (r: number) => `${r.toFixed(1)}%`;
  return (
    <Card title="Deliverability">
      <div className="an-mail">
        <Figure label="Sent" value={count(mail.sends)} sub="emails" />
        <Figure
          label="Bounces"
          value={rate(mail.bounceRate)}
          sub={<span className={`an-health ${HEALTH_CLASS[mail.bounceHealth]}`}>{mail.bounceHealth}</span>}
        />
        <Figure
          label="Unsubscribes"
          value={rate(mail.unsubscribeRate)}
          sub={<span className={`an-health ${HEALTH_CLASS[mail.unsubscribeHealth]}`}>{mail.unsubscribeHealth}</span>}
        />
      </div>
      {mail.notes.map((note) => (
        <p className="an-note" key={note}>
          {note}
        </p>
      ))}
    </Card>
  );
}

function StepsCard({ steps }: { steps: StepFigure[] }) {
  return (
    <Card title="Which email got the reply">
      <table className="an-table an-steps">
        <thead>
          <tr>
            <th />
            <th>Leads</th>
            <th>Replied</th>
            <th className="an-replied">Reply rate</th>
          </tr>
        </thead>
        <tbody>
          {steps.map((s) => (
            <tr key={s.label} className={s.label === 'Whole thread' ? 'an-total' : undefined}>
              <td>{s.label}</td>
              <td>{count(s.leads)}</td>
              <td>{count(s.replied)}</td>
              <td className="an-replied">
                <div className="an-cell-bar">
                  <Bar part={s.replied} whole={s.leads} />
                  <span>{s.leads ? pct(s.replied, s.leads) : '—'}</span>
                </div>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="an-note">{STEP_COMPARISON}</p>
    </Card>
  );
}

function tunedDate(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime())
    ? at
    : d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

function TuningCard({ records, go }: { records: LeadOutcome[]; go: ScreenProps['go'] }) {
  const [settings] = useSettings();
  const { busy, run } = useBusy();
  if (!settings) return null;
  const advice = suggestWeights(records, settings);
  const changes = advice.suggestions.some((s) => s.suggested !== s.current);
  const apply = () => {
    const weights = Object.fromEntries(advice.suggestions.map((s) => [s.key, s.suggested])) as Parameters<
      typeof applyScoringWeights
    >[0];
    void run('tune', () => applyScoringWeights(weights), weightsSavedText);
  };
  return (
    <Card
      title="Score tuning"
      actions={settings.weightsTunedAt ? <span className="an-muted">Last tuned {tunedDate(settings.weightsTunedAt)}</span> : null}
    >
      {advice.ready ? (
        <ul className="an-weights">
          {advice.suggestions.map((s) => (
            <li key={s.key}>
              <div className="an-weight-head">
                <strong>{s.label}</strong>
                <span className="an-num">
                  ×{s.current.toFixed(2)} → <b className={s.suggested !== s.current ? 'an-changed' : undefined}>×{s.suggested.toFixed(2)}</b>
                </span>
              </div>
              <div className="an-muted">{s.reason}</div>
            </li>
          ))}
        </ul>
      ) : (
        <p className="an-empty-line">{tuningNeedText(advice.need)}</p>
      )}
      <div className="actions">
        {advice.ready && (
          <button type="button" className="primary" disabled={!changes || busy !== null} onClick={apply}>
            {busy === 'tune' ? 'Re-scoring…' : 'Use these weights and re-score'}
          </button>
        )}
        <button type="button" onClick={() => go({ page: 'settings' })}>
          Set weights by hand
        </button>
      </div>
    </Card>
  );
}

export function AnalyticsPage({ go }: ScreenProps) {
  const [days, setDays] = useState(90);
  const { data, error, loading } = useFigures(days);

  return (
    <div className="analytics">
      <header className="page-head">
        <h1>Analytics</h1>
        <Switch
          label="Period"
          options={PERIODS.map((p) => ({ value: p.days, label: p.label }))}
          value={days}
          onChange={setDays}
        />
      </header>
      {error && <Notice kind="error">{error}</Notice>}
      {!data ? (
        loading && <p className="an-muted">Counting…</p>
      ) : (
        <div className={loading ? 'an-body an-loading' : 'an-body'}>
          <Headlines records={data.records} spend={data.spend} />
          {data.records.length === 0 ? (
            <Card>
              <div className="an-empty">
                <h2>Nothing to show yet</h2>
                <p>
                  {days
                    ? `No leads were found in the last ${days} days. `
                    : 'No leads yet. '}
                  Once you find and pitch leads, this page shows which kinds reply, what each reply costs and how your mail is landing.
                </p>
                <button type="button" className="primary" onClick={() => go({ page: 'discover' })}>
                  Find leads
                </button>
              </div>
            </Card>
          ) : (
            <>
              <Funnel records={data.records} />
              <Breakdown records={data.records} />
            </>
          )}
          <div className="an-grid">
            <SpendCard spend={data.spend} records={data.records} />
            <DeliverabilityCard mail={data.mail} />
          </div>
          <StepsCard steps={data.steps} />
          <TuningCard records={data.records} go={go} />
        </div>
      )}
    </div>
  );
}
