// The Replies screen: answers to the pitches and mail from clients, split into what still needs
// the photographer and what is handled, with a check of the inbox on demand.

import { type RefObject, useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../core/lib/errors';
import { plural } from '../core/lib/words';
import { Notice, Switch } from '../core/ui/kit';
import { useLatestRead, useLiveRead } from '../core/ui/latestRead';
import type { Go } from '../core/ui/routes';
import { useBusy } from '../core/ui/toast';
import { useSettings } from '../core/settings/useSettings';
import { draftOpenReplies } from './answers';
import { type CheckSummary, checkRepliesNow } from './check';
import { getWatchState, inboxProblem, onWatchState } from './inbox';
import { ReplyCard } from './ReplyCard';
import { type Reply, listReplies } from './replies';

// A burst of writes (a check filing ten replies) reloads once it has settled.
const SETTLE_MS = 300;

type Tab = 'open' | 'handled';

// The toast of "Check now": why nothing was checked, else what came in.
export function checkText(s: CheckSummary): string {
  if (s.skipped) return s.skipped;
  const clients = s.clients?.length ?? 0;
  const clientBounces = s.clientBounces?.length ?? 0;
  const parts = [
    s.replies > 0 ? `${s.replies} new ${s.replies === 1 ? 'reply' : 'replies'}` : '',
    s.unsubscribes > 0 ? `${s.unsubscribes} unsubscribed` : '',
    s.bounces > 0 ? `${s.bounces} bounced` : '',
    clients > 0 ? `${plural(clients, 'client email')} filed` : '',
    clientBounces > 0 ? `${plural(clientBounces, 'client email')} bounced` : '',
  ].filter(Boolean);
  return parts.length ? `${parts.join(', ')}.` : 'Nothing new.';
}

function clockTime(iso: string): string {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? '' : at.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' });
}

// The replies, read again on demand and once a burst of writes elsewhere has settled; a slower
// earlier read never overwrites a later one.
function useReplies(onCount?: () => void): { list: Reply[] | null; error: string | null; reload: () => void } {
  const [state, setState] = useState<{ list: Reply[] | null; error: string | null }>({ list: null, error: null });
  const startRead = useLatestRead();
  const counted = useRef(onCount);
  counted.current = onCount;
  const reload = useCallback(() => {
    const latest = startRead();
    listReplies().then(
      (list) => {
        if (!latest()) return;
        setState({ list, error: null });
        counted.current?.();
      },
      (e: unknown) => latest() && setState((s) => ({ ...s, error: errorText(e) })),
    );
  }, [startRead]);
  useLiveRead(reload, SETTLE_MS);
  return { ...state, reload };
}

function useWatchState(): string {
  const [state, setState] = useState(getWatchState);
  useEffect(() => {
    setState(getWatchState());
    return onWatchState(setState);
  }, []);
  return state;
}

// A card that leaves its tab under the keyboard (Done, a new kind) hands the focus to the
// heading, never to the document's body.
function useFocusKept(root: RefObject<HTMLElement | null>, heading: RefObject<HTMLElement | null>): void {
  const last = useRef<Element | null>(null);
  useEffect(() => {
    const page = root.current;
    if (!page) return;
    const note = (e: FocusEvent) => {
      last.current = e.target as Element;
    };
    page.addEventListener('focusin', note);
    return () => page.removeEventListener('focusin', note);
  }, [root]);
  useEffect(() => {
    const active = document.activeElement;
    if (last.current && !last.current.isConnected && (!active || active === document.body)) {
      last.current = null;
      heading.current?.focus();
    }
  });
}

export function RepliesPage({ go, onCount }: { go: Go; onCount?: () => void }) {
  const root = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusKept(root, heading);
  const [settings] = useSettings();
  const { list, error, reload } = useReplies(onCount);
  const watch = useWatchState();
  const busy = useBusy();
  const [tab, setTab] = useState<Tab>('open');

  const problem = settings ? inboxProblem(settings) : null;
  const checking = busy.busy === 'check';
  const check = () =>
    void busy.run(
      'check',
      async () => {
        const summary = await checkRepliesNow();
        reload();
        // Answers are drafted in the background; each stored draft reloads the list.
        draftOpenReplies().catch(() => undefined);
        return summary;
      },
      checkText,
    );

  const open = (list ?? []).filter((r) => !r.handled);
  const handled = (list ?? []).filter((r) => r.handled);
  const shown = tab === 'open' ? open : handled;
  const last = settings?.inboxLastCheck ? clockTime(settings.inboxLastCheck) : '';

  return (
    <div className="replies-page" ref={root}>
      <header className="page-head">
        <h1 ref={heading} tabIndex={-1}>
          Replies
        </h1>
        <button type="button" className="primary" disabled={checking || !settings || !!problem} onClick={check}>
          {checking ? 'Checking…' : 'Check now'}
        </button>
      </header>
      <p className="rp-lead">
        Answers to your pitches. Unsubscribes and bounces are taken care of automatically.
        {watch === 'live' && ' Watching your inbox, so new replies show up within seconds.'}
        {last && ` Last checked ${last}.`}
      </p>
      {problem && <Notice>Set up your inbox in Settings → Inbox so VISTREL can see replies.</Notice>}
      {error && <Notice kind="error">{error}</Notice>}
      <div className="rp-tabs">
        <Switch
          label="Show replies"
          options={[
            { value: 'open', label: `Needs you (${open.length})` },
            { value: 'handled', label: `Handled (${handled.length})` },
          ]}
          value={tab}
          onChange={setTab}
        />
      </div>
      {!list ? null : shown.length === 0 ? (
        <p className="rp-empty">{tab === 'open' ? 'No replies waiting.' : 'Nothing handled yet.'}</p>
      ) : (
        <div className="rp-list">
          {shown.map((r) => (
            <ReplyCard key={r.id} r={r} go={go} onChange={reload} />
          ))}
        </div>
      )}
    </div>
  );
}
