// The approval queue: every pending draft, oldest first, one at a time, beside the evidence that
// justifies it. Nothing leaves without the photographer pressing send; his edits are scored and
// hinted as he types, and can be sent, rewritten around, regenerated or rejected.

import { type FocusEvent, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { afterWritesSettle } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { Notice, ScoreBadge } from '../core/ui/kit';
import { useLatestRead } from '../core/ui/latestRead';
import type { ScreenProps } from '../core/ui/routes';
import { useBusy } from '../core/ui/toast';
import { useSettings } from '../core/settings/useSettings';
import { screenshotCache } from '../leads/research';
import { checkLabel } from '../leads/store';
import { type PendingDraft, draftsFor, pendingDrafts } from '../leads/store';
import type { Draft, Lead } from '../leads/shared/types';
import { hostingReady } from '../pages/hosting';
import { SNAPSHOT_TOKEN } from './compose';
import { OUTREACH_HOOKS } from './hooks';
import { humanScore, recentSent } from './human';
import { sendingProblem } from './mail';
import { NO_REDRAFT_TEXT, draftPitch, rejectDraft, reviseDraftWithEdits, usableFindings } from './pitch';
import { EDIT_TIP, emailHints, wordCount } from './rules';
import { sendDraft } from './send';

const HOSTING_PROBLEM_TEXT = 'Set up hosting so Snapshot pages can publish.';
const REWRITE_TIP = 'Keeps your lines word for word and reworks the rest to fit';
const REWRITE_FIRST_TIP = 'Edit the email first';
// Writes elsewhere (drafts the jobs wrote, another computer's sends and edits brought by a sync
// pass) read the list again once they have settled.
const SETTLE_MS = 800;
const FOLLOW_UP_NOTE =
  "Goes in the same thread as your first email, so it shows under it in their inbox. If they reply, unsubscribe or bounce before you send it, it's withdrawn.";

// Only pictures the audit took itself, carried as data; any other address is never loaded.
const SCREENSHOT = /^data:image\/(?:png|jpeg|webp);base64,[A-Za-z0-9+/=\s]+$/;

function shownScreenshot(leadId: string): string | null {
  const shot = screenshotCache.get(leadId)?.desktop ?? null;
  return shot && SCREENSHOT.test(shot) ? shot : null;
}

function gradeClass(score: number): string {
  return score >= 90 ? 'good' : score >= 80 ? 'ok' : 'low';
}

function sentDate(at: string | null): string {
  const d = at ? new Date(at) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleDateString() : '';
}

// The list read afresh with the draft being edited as it is shown: in its row's place, or where its
// age puts it when the row has left the queue elsewhere (sending it then says why it can't go).
function withDraft(list: PendingDraft[], kept: PendingDraft): PendingDraft[] {
  const i = list.findIndex((d) => d.draft.id === kept.draft.id);
  if (i >= 0) return list.map((d, j) => (j === i ? { draft: kept.draft, lead: d.lead } : d));
  const after = list.findIndex((d) => d.draft.createdAt > kept.draft.createdAt);
  return after < 0 ? [...list, kept] : [...list.slice(0, after), kept, ...list.slice(after)];
}

// The lead's sent drafts in the order they went out.
async function sentThread(leadId: string): Promise<Draft[]> {
  const drafts = await draftsFor(leadId);
  return drafts
    .filter((d) => d.status === 'sent')
    .sort((a, b) => (a.sentAt ?? '').localeCompare(b.sentAt ?? ''));
}

function Thread({ lead, sent }: { lead: Lead; sent: Draft[] }) {
  return (
    <section className="card">
      <div className="card-head">
        <h2>Earlier in this thread</h2>
      </div>
      <ol className="queue-thread">
        {sent.map((d, i) => (
          <li key={d.id}>
            <div className="queue-thread-head">
              <strong>{i === 0 ? 'Pitch' : `Follow-up ${i}`}</strong>
              <span className="hint">{sentDate(d.sentAt)}</span>
            </div>
            <div className="queue-thread-body">{d.body.split(SNAPSHOT_TOKEN).join(lead.snapshotUrl || '[Snapshot link]')}</div>
          </li>
        ))}
      </ol>
    </section>
  );
}

function Evidence({ lead }: { lead: Lead }) {
  const findings = usableFindings(lead);
  const shot = shownScreenshot(lead.id);
  return (
    <section className="card">
      <div className="card-head">
        <h2>Evidence</h2>
        <ScoreBadge value={lead.score} />
      </div>
      {shot && <img className="queue-shot" src={shot} alt="Homepage" />}
      {findings.length ? (
        <ul className="queue-findings">
          {findings.map((f, i) => (
            <li key={`${i}:${f.check}`}>
              <div className="queue-finding-head">
                <strong>{checkLabel(f.check)}</strong>
                <span className={`queue-sev ${f.severity}`}>{f.severity}</span>
                <span className="hint">{Math.round(f.confidence * 100)}% confident</span>
              </div>
              <p>{f.observation}</p>
              <p className="hint">Evidence: {f.evidence}</p>
            </li>
          ))}
        </ul>
      ) : (
        <p className="hint">No usable findings. Check the lead's audit.</p>
      )}
    </section>
  );
}

export function QueuePage({ go, leadId }: ScreenProps) {
  const [settings] = useSettings();
  const { busy, run } = useBusy();
  const [items, setItems] = useState<PendingDraft[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [pos, setPos] = useState(0);
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [sent, setSent] = useState<Draft[]>([]);
  // One array per lead, kept while the lead is shown: the score caches its work by the list.
  const [recent, setRecent] = useState<readonly string[]>([]);
  const heading = useRef<HTMLHeadingElement>(null);
  const title = useRef<HTMLHeadingElement>(null);
  const lastFocus = useRef<Element | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Reads the list and shows the draft at the position `at` picks, limited to the last one; a slower
  // earlier read never overwrites a later one. The draft `editing` names once the list is read
  // stays as shown, with what was typed into it.
  const startRead = useLatestRead();
  const load = useCallback(async (at: (list: PendingDraft[]) => number, editing?: () => PendingDraft | null) => {
    const latest = startRead();
    const read = await pendingDrafts();
    if (!live.current || !latest()) return;
    const kept = editing?.();
    const list = kept ? withDraft(read, kept) : read;
    const p = Math.max(0, Math.min(at(list), list.length - 1));
    setItems(list);
    setLoadError(null);
    setPos(p);
    if (kept) return;
    setSubject(list[p]?.draft.subject ?? '');
    setBody(list[p]?.draft.body ?? '');
  }, [startRead]);

  // After an action has done its work: a failed read shows on the page, not as the action's error.
  const reload = useCallback(
    (at: (list: PendingDraft[]) => number, editing?: () => PendingDraft | null) =>
      load(at, editing).catch((e: unknown) => {
        if (live.current) setLoadError(errorText(e));
      }),
    [load],
  );

  // Opened on a lead: that lead's first draft, else the oldest.
  const opening = useCallback(
    (list: PendingDraft[]) => Math.max(0, leadId ? list.findIndex((i) => i.lead.id === leadId) : 0),
    [leadId],
  );
  useEffect(() => {
    void reload(opening);
  }, [opening, reload]);

  const current = items?.[pos] ?? null;
  const lead = current?.lead ?? null;

  // What a refresh keeps, as of the last render.
  const shown = useRef({ listed: false, current, pos, edited: false, idle: true });
  shown.current = {
    listed: items !== null,
    current,
    pos,
    edited: !!current && (subject !== current.draft.subject || body !== current.draft.body),
    idle: busy === null,
  };

  // Writes elsewhere read the list again, never under an action (it reads the list itself when it
  // ends). The draft shown stays shown while its row is pending; one being edited, as it stands
  // when the list has been read, stays with what was typed, wherever its row went.
  useEffect(() => {
    const same = (list: PendingDraft[]) => {
      const now = shown.current;
      if (!now.listed) return opening(list);
      const i = list.findIndex((d) => d.draft.id === now.current?.draft.id);
      return i >= 0 ? i : now.pos;
    };
    const editing = () => (shown.current.edited ? shown.current.current : null);
    return afterWritesSettle(() => shown.current.idle && void reload(same, editing), SETTLE_MS);
  }, [opening, reload]);

  // The lead's thread and the texts the repetition test compares with, read again whenever the
  // list is, so a send just made shows in the thread.
  const threadOf = useRef<string | null>(null);
  useEffect(() => {
    if (!lead) return;
    let mine = true;
    // Another lead's thread never shows under this one while it loads.
    if (threadOf.current !== lead.id) {
      threadOf.current = lead.id;
      setSent([]);
      setRecent([]);
    }
    sentThread(lead.id).then(
      (list) => mine && setSent(list),
      () => undefined,
    );
    recentSent(lead.id).then(
      (list) => mine && setRecent(list),
      () => undefined,
    );
    return () => {
      mine = false;
    };
  }, [lead]);

  // A control that was disabled or removed under the keyboard hands focus to the draft's title,
  // or to the page's heading when no draft is shown, never to the page's body.
  useLayoutEffect(() => {
    const was = lastFocus.current;
    if (!was) return;
    const active = document.activeElement;
    const lost = (active === null || active === document.body) && (!was.isConnected || (was as HTMLButtonElement).disabled);
    const disabledUnder = active === was && (was as HTMLButtonElement).disabled === true;
    if (lost || disabledUnder) (title.current ?? heading.current)?.focus();
  });

  const onFocus = (e: FocusEvent) => {
    lastFocus.current = e.target;
  };

  const problem = settings ? (sendingProblem(settings) ?? (hostingReady(settings) ? null : HOSTING_PROBLEM_TEXT)) : null;
  const human = useMemo(() => humanScore(body, recent), [body, recent]);

  // Still loading (no list yet), or nothing left to approve.
  if (!items || !current || !lead) {
    return (
      <div className="queue" onFocus={items ? onFocus : undefined}>
        <header className="page-head">
          <h1 ref={heading} tabIndex={-1}>
            Approval queue
          </h1>
        </header>
        {loadError && <Notice kind="error">{loadError}</Notice>}
        {items && (
          <section className="card queue-empty">
            <p>Nothing waiting. Draft pitches from the Leads page.</p>
            <button type="button" className="primary" onClick={() => go({ page: 'leads' })}>
              Go to leads
            </button>
          </section>
        )}
      </div>
    );
  }

  const draft = current.draft;
  const step = draft.step;
  const followUp = step > 0;
  const hints = emailHints(step, subject, body);
  const words = wordCount(body);
  const edited = body.trim() !== draft.originalBody.trim();
  const subjectEdited = subject.trim() !== draft.originalSubject.trim();
  const idle = busy === null;
  const at = pos;

  const move = (to: number) => {
    const next = items[to];
    if (!next) return;
    setPos(to);
    setSubject(next.draft.subject);
    setBody(next.draft.body);
  };

  const send = () =>
    void run(
      'send',
      async () => {
        const url = await sendDraft(draft.id, subject, body);
        await reload(() => at);
        return url;
      },
      (url) => `Sent. Snapshot: ${url}`,
    );

  const regenerate = () =>
    void run(
      'regenerate',
      async () => {
        // A follow-up is drafted again from the thread as it stands; a first pitch from the lead.
        const id = followUp ? await OUTREACH_HOOKS.regenerateFollowUp(lead.id) : await draftPitch(lead.id);
        if (!id) throw new Error(NO_REDRAFT_TEXT);
        // The new draft is the newest, so it is shown rather than whatever now sits here.
        await reload((list) => {
          const i = list.findIndex((d) => d.draft.id === id);
          return i >= 0 ? i : at;
        });
      },
      'New draft written.',
    );

  const rewrite = () =>
    void run(
      'rewrite',
      async () => {
        const result = await reviseDraftWithEdits(draft.id, subject, body);
        await reload(() => at);
        if (live.current) {
          setSubject(result.subject);
          setBody(result.body);
        }
        return result.grade;
      },
      (grade) => `Rewritten around your edits. Sounds human: ${grade}.`,
    );

  const reject = () =>
    void run('reject', async () => {
      await rejectDraft(draft.id);
      await reload(() => at);
    });

  const subjectHint = hints.subject || (followUp ? 'kept as a reply to the first email' : `${wordCount(subject)} words`);
  const bodyHint = `${words} words${hints.length ? ` (${hints.length})` : ''}${hints.tone ? ` · ${hints.tone}` : ''} · {{snapshot}} becomes the Snapshot link`;
  const draftTitle = `${followUp ? `Follow-up ${step} · ` : ''}To ${lead.contactName ? `${lead.contactName} at ` : ''}${lead.name}`;
  const footer = `Your signature and the required footer (${settings?.fromName || 'name'} · ${settings?.postalAddress || 'postal address'} · reply to unsubscribe) are added when it sends.`;
  const canSend = idle && settings !== null && !problem && lead.email.trim() !== '';
  const canRewrite = idle && (edited || subjectEdited);

  return (
    <div className="queue" onFocus={onFocus}>
      <header className="page-head">
        <div className="queue-head">
          <h1 ref={heading} tabIndex={-1}>
            Approval queue
          </h1>
          <p className="hint">
            {`${pos + 1} of ${items.length}. Nothing sends until you press send. Your edits teach VISTREL your voice.`}
          </p>
        </div>
        <div className="row">
          <button type="button" disabled={pos === 0} onClick={() => move(pos - 1)}>
            ← Previous
          </button>
          <button type="button" disabled={pos >= items.length - 1} onClick={() => move(pos + 1)}>
            Skip →
          </button>
        </div>
      </header>
      {loadError && <Notice kind="error">{loadError}</Notice>}
      {problem && <Notice kind="error">{problem}</Notice>}

      <div className="queue-cols">
        <section className="card queue-draft">
          <div className="queue-draft-head">
            <h2 ref={title} tabIndex={-1}>
              {draftTitle}
            </h2>
            <span className={lead.email ? 'queue-to' : 'queue-to missing'}>{lead.email || 'no email yet'}</span>
            <button type="button" className="queue-open" onClick={() => go({ page: 'lead', id: lead.id })}>
              Open lead
            </button>
          </div>
          {followUp && <p className="hint queue-note">{FOLLOW_UP_NOTE}</p>}

          <label className="field">
            <span className="field-label">
              Subject · <span className="hint">{subjectHint}</span>
            </span>
            <input value={subject} readOnly={!idle} onChange={(e) => setSubject(e.target.value)} />
          </label>
          <label className="field">
            <span className="field-label">
              Email · <span className="hint">{bodyHint}</span>
            </span>
            <textarea className="queue-body" value={body} readOnly={!idle} onChange={(e) => setBody(e.target.value)} />
          </label>
          <p className="hint queue-footer">{footer}</p>

          {draft.error && <Notice kind="error">Last attempt: {draft.error}</Notice>}
          {!followUp && !body.includes(SNAPSHOT_TOKEN) && (
            <Notice kind="warn">The Snapshot link token is missing, so the email won't link to the audit.</Notice>
          )}
          {draft.reader && <p className="hint">Written for: {draft.reader}</p>}

          <div className={`queue-grade ${gradeClass(human.score)}`}>
            <strong>{`Sounds human: ${human.grade} (${human.score})`}</strong>
            {` · ${human.notes.length ? human.notes.join(' · ') : 'nothing flagged'}`}
          </div>
          {!edited && <p className="hint queue-tip">{EDIT_TIP}</p>}

          <div className="actions">
            <button type="button" className="primary" disabled={!canSend} onClick={send}>
              {busy === 'send' ? 'Publishing and sending…' : 'Approve and send'}
            </button>
            <button type="button" disabled={!idle} onClick={regenerate}>
              {busy === 'regenerate' ? 'Rewriting…' : 'Regenerate'}
            </button>
            <button type="button" disabled={!canRewrite} title={edited || subjectEdited ? REWRITE_TIP : REWRITE_FIRST_TIP} onClick={rewrite}>
              {busy === 'rewrite' ? 'Rewriting…' : 'Rewrite with my edits'}
            </button>
            <button type="button" disabled={!idle} onClick={reject}>
              Reject
            </button>
          </div>
        </section>

        <div className="queue-side">
          {sent.length > 0 && <Thread lead={lead} sent={sent} />}
          <Evidence lead={lead} />
        </div>
      </div>
    </div>
  );
}
