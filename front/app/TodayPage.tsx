// The start page: what waits for approval, what is new, today's sends, this month's AI spend, the
// set-up steps still open, who read their Snapshot this week, and the best leads to pitch next.

import { type ReactNode, useEffect, useState } from 'react';
import { PROVIDER_NAME, providerOf } from '../core/ai/ai';
import { monthSpend } from '../core/ai/claude';
import { afterWritesSettle } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { Card, Notice, ScoreBadge } from '../core/ui/kit';
import type { ScreenProps } from '../core/ui/routes';
import type { Settings } from '../core/settings/settings';
import { useSettings } from '../core/settings/useSettings';
import { plural } from '../core/lib/words';
import { townOf } from '../leads/list/leadsList';
import { type Counts, type LeadStatus, type LeadSummary, counts, listLeadSummaries, statusLabel } from '../leads/store/store';
import { type RecentView, formatSeconds, recentViews } from '../pages/tracker';
import { SHOWN_STEPS, type StepCounts, readStepCounts, stepDone } from './settingsPages';

// Leads on the "pitch next" list.
const BEST_COUNT = 6;
const PITCHABLE: readonly LeadStatus[] = ['audited', 'drafted'];

interface TodayFigures {
  counts: Counts;
  spend: number;
  views: RecentView[];
  best: LeadSummary[];
  stepCounts: StepCounts;
}

async function loadToday(): Promise<TodayFigures> {
  const [c, spend, views, best, stepCounts] = await Promise.all([
    counts(),
    monthSpend(),
    recentViews(7),
    listLeadSummaries({ statuses: PITCHABLE, limit: BEST_COUNT }),
    readStepCounts(),
  ]);
  return { counts: c, spend, views, best, stepCounts };
}

// Loaded again whenever leads, drafts or sends change; a slower earlier load never wins.
function useToday(): { data: TodayFigures | null; error: string | null } {
  const [state, setState] = useState<{ data: TodayFigures | null; error: string | null }>({ data: null, error: null });
  useEffect(() => {
    let run = 0;
    const load = () => {
      const mine = ++run;
      loadToday().then(
        (data) => mine === run && setState({ data, error: null }),
        (e: unknown) => mine === run && setState((s) => ({ ...s, error: errorText(e) })),
      );
    };
    load();
    // A burst of writes (a search saving its places) loads once it has settled, as the badges do.
    const stop = afterWritesSettle(load, 250);
    return () => {
      run = -1;
      stop();
    };
  }, []);
  return state;
}

// "Mon 3:05 PM".
function lastViewText(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  const weekday = d.toLocaleDateString('en-US', { weekday: 'short' });
  return `${weekday} ${d.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' })}`;
}

// "3 views, about 2m 5s on the page".
function viewsText(view: Pick<RecentView, 'opens' | 'seconds'>): string {
  const time = view.seconds > 0 ? `, about ${formatSeconds(view.seconds)} on the page` : '';
  return `${plural(view.opens, 'view')}${time}`;
}

function Figure({ label, value, sub, action }: { label: string; value: ReactNode; sub?: ReactNode; action?: ReactNode }) {
  return (
    <div className="today-figure">
      <div className="today-figure-label">{label}</div>
      <div className="today-figure-value">{value}</div>
      {sub && <div className="today-figure-sub">{sub}</div>}
      {action && <div className="today-figure-action">{action}</div>}
    </div>
  );
}

function Status({ status }: { status: string }) {
  return <span className={`leads-status-text ${status}`}>{statusLabel(status)}</span>;
}

function ViewRow({ view, open }: { view: RecentView; open: (id: string) => void }) {
  return (
    <li>
      <button type="button" className="today-row" onClick={() => open(view.leadId)}>
        <span className="today-row-main">
          <span className="today-row-name">{view.name}</span>
          <span className="today-row-sub">{viewsText(view)}</span>
        </span>
        <span className="today-row-when">{lastViewText(view.lastAt)}</span>
        <Status status={view.status} />
      </button>
    </li>
  );
}

function LeadRow({ lead, open }: { lead: LeadSummary; open: (id: string) => void }) {
  const sub = [lead.industry, townOf(lead.address)].filter(Boolean).join(' · ');
  return (
    <li>
      <button type="button" className="today-row" onClick={() => open(lead.id)}>
        <ScoreBadge value={lead.score} />
        <span className="today-row-main">
          <span className="today-row-name">{lead.name}</span>
          {sub && <span className="today-row-sub">{sub}</span>}
        </span>
        <Status status={lead.status} />
      </button>
    </li>
  );
}

function SetupLeft({ settings, counts, open }: { settings: Settings; counts: StepCounts; open: () => void }) {
  const left = SHOWN_STEPS.filter((step) => !stepDone(step, settings, counts));
  if (!left.length) return null;
  return (
    <Card
      title="Finish setting up"
      actions={
        <button type="button" onClick={open}>
          Open setup
        </button>
      }
    >
      <ul className="today-steps">
        {left.map((step) => (
          <li key={step.id}>
            {step.label}
            {step.required && <span className="hint"> · needed</span>}
          </li>
        ))}
      </ul>
    </Card>
  );
}

export function TodayPage({ go }: ScreenProps) {
  const [settings] = useSettings();
  const { data, error } = useToday();
  const open = (id: string) => go({ page: 'lead', id });
  const provider = PROVIDER_NAME[providerOf(settings ?? { aiProvider: 'claude' })];

  return (
    <div className="today">
      <header className="page-head">
        <div className="today-title">
          <h1>Today</h1>
          {settings && (
            <p className="hint">{settings.homeLabel ? `Home: ${settings.homeLabel}` : 'Set a home location to rank local leads first.'}</p>
          )}
        </div>
        <button type="button" className="primary" onClick={() => go({ page: 'discover' })}>
          Find leads
        </button>
      </header>
      {error && <Notice kind="error">{error}</Notice>}
      {!data || !settings ? (
        !error && <p className="hint">Loading…</p>
      ) : (
        <>
          <div className="today-figures">
            <Figure
              label="Waiting for approval"
              value={data.counts.pending.toLocaleString('en-US')}
              action={
                <button type="button" disabled={data.counts.pending === 0} onClick={() => go({ page: 'queue' })}>
                  Open queue
                </button>
              }
            />
            <Figure
              label="New, not audited"
              value={data.counts.newLeads.toLocaleString('en-US')}
              action={
                <button type="button" onClick={() => go({ page: 'leads' })}>
                  View leads
                </button>
              }
            />
            <Figure
              label="Sent today"
              value={`${data.counts.sentToday} / ${settings.dailySendCap}`}
              sub={`${data.counts.sentTotal.toLocaleString('en-US')} sent all time`}
            />
            <Figure
              label={`${provider} this month`}
              value={`$${data.spend.toFixed(2)}`}
              sub={`cap $${settings.claudeMonthlyCapUsd}`}
            />
          </div>
          <SetupLeft settings={settings} counts={data.stepCounts} open={() => go({ page: 'setup' })} />
          {data.views.length > 0 && (
            <Card
              title={
                <>
                  Looked at their Snapshot this week{' · '}
                  <span className="hint">a good moment to follow up by phone</span>
                </>
              }
            >
              <ul className="today-rows">
                {data.views.map((v) => (
                  <ViewRow key={v.leadId} view={v} open={open} />
                ))}
              </ul>
            </Card>
          )}
          <Card title="Best leads to pitch next">
            {data.best.length ? (
              <ul className="today-rows">
                {data.best.map((l) => (
                  <LeadRow key={l.id} lead={l} open={open} />
                ))}
              </ul>
            ) : (
              <p className="today-empty">Audited leads show up here, highest Photo Gap Score first.</p>
            )}
          </Card>
        </>
      )}
    </div>
  );
}
