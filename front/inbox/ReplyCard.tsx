// One reply as a card: who wrote and what they want, a date or place they moved their event to,
// a new time a client asked for their session, the mail itself, the answer drafted for it, and
// the ways to deal with it. Mail text and the AI's summaries come from outside, so they are only
// ever shown as text.

import { useState } from 'react';
import { openUrl } from '../../framework/js/opener';
import { ConfirmButton, Field, Notice } from '../core/ui/kit';
import type { Go } from '../core/ui/routes';
import { loadSettings } from '../core/settings/settings';
import { useBusy } from '../core/ui/toast';
import { trimmedText } from '../core/lib/values';
import { getLead } from '../leads/store';
import { eventMoveLabel, moveEvent } from '../leads/events';
import { hostingReady } from '../pages/hosting';
import {
  ANSWERABLE_KINDS,
  ANSWER_INTERRUPTED_TEXT,
  LEAD_DELETED_TEXT,
  draftResponse,
  fillLinks,
  reviseWithEdits,
  sendResponse,
  setReplyDraft,
} from './answers';
import { REPLY_KINDS, type ReplyKind } from './check';
import { ReplyBookingMove, ReplyMoveMail } from './ReplyBookingMove';
import { type Reply, clearEventChange, setReplyHandled, setReplyKind } from './replies';

type BadgeTone = 'good' | 'signal' | 'stage' | 'high' | 'medium';

// A kind without a tone shows a plain badge.
const KIND_BADGES: Partial<Record<ReplyKind, BadgeTone>> = {
  interested: 'good',
  question: 'signal',
  not_now: 'stage',
  unsubscribe: 'high',
  bounce: 'medium',
  client: 'good',
};

function kindLabel(kind: string): string {
  return REPLY_KINDS.find((k) => k.id === kind)?.label ?? kind;
}

// "Mar 3, 2026, 4:05 PM" and "Mar 3, 2026" on this computer's clock; an unreadable time as it is.
export function localTime(iso: string): string {
  const at = new Date(iso);
  return Number.isNaN(at.getTime())
    ? iso
    : at.toLocaleString('en-US', { month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit' });
}

export function localDate(iso: string): string {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? iso : at.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

// The desktop's mail client, answering in the reply's thread. The address is one path segment:
// unencoded, a "?" or "&" in it would start the query and add recipients or headers.
function replyInMailUrl(r: Pick<Reply, 'fromEmail' | 'subject'>): string {
  const subject = /^re:/i.test(r.subject) ? r.subject : `Re: ${r.subject}`;
  return `mailto:${encodeURIComponent(r.fromEmail)}?subject=${encodeURIComponent(subject)}`;
}

function EventChangeRow({ r, onChange }: { r: Reply & { leadId: string }; onChange: () => void }) {
  const busy = useBusy();
  const change = r.eventChange;
  if (!change) return null;
  const apply = () =>
    void busy
      .run(
        'move',
        async () => {
          const moved = await moveEvent(r.leadId, change);
          await clearEventChange(r.id);
          return moved;
        },
        (m) =>
          `${m.note}${m.republished ? ' The coverage page is updated.' : ''}${
            m.clashes.length ? ` Heads up, that day you already have: ${m.clashes.join(', ')}.` : ''
          }`,
      )
      .then(onChange);
  const dismiss = () => void busy.run('dismiss', () => clearEventChange(r.id)).then(onChange);
  return (
    <div className="rp-event">
      <p>{`They gave a new date or place: ${eventMoveLabel(change)}.`}</p>
      <div className="actions">
        <button type="button" className="primary" disabled={busy.busy !== null} onClick={apply}>
          {busy.busy === 'move' ? 'Changing…' : 'Change the event'}
        </button>
        <button type="button" disabled={busy.busy !== null} onClick={dismiss}>
          Not a change
        </button>
      </div>
    </div>
  );
}

interface Draft {
  subject: string;
  body: string;
  // The body as first shown: what tells his edits apart.
  original: string;
  // An interested reply with no shoot brief to link: the draft asks for a call instead.
  noBriefLink: boolean;
}

// The answer being written: the subject and body he edits, rewrites around his edits, and the
// send. A failed action keeps everything he typed.
function Composer({
  r,
  draft,
  setDraft,
  redraft,
  writing,
  onSent,
}: {
  r: Reply;
  draft: Draft;
  setDraft: (update: (d: Draft | null) => Draft | null) => void;
  redraft: () => void;
  // A fresh draft is being written for it.
  writing: boolean;
  onSent: () => void;
}) {
  const busy = useBusy();
  const idle = busy.busy === null && !writing;
  const empty = !draft.body.trim();
  const edited = !empty && draft.body.trim() !== draft.original.trim();

  const send = () =>
    void busy
      .run(
        'send',
        async () => {
          await sendResponse(r, draft.subject, draft.body, draft.original);
          return true;
        },
        "Sent. It's in the same thread as their reply.",
      )
      .then((sent) => sent && onSent());
  const revise = () =>
    void busy.run(
      'revise',
      async () => {
        const body = await reviseWithEdits(r, draft.original, draft.body);
        setDraft((d) => d && { ...d, body, original: body });
      },
      'Rewritten around your edits. Read it over before sending.',
    );

  return (
    <div className="rp-compose">
      {draft.noBriefLink && (
        <Notice>No shoot brief link yet, so this draft asks for a call instead. Add the link in Settings → Hosting.</Notice>
      )}
      <Field label="Subject">
        <input value={draft.subject} onChange={(e) => setDraft((d) => d && { ...d, subject: e.target.value })} />
      </Field>
      <Field label="Your answer">
        <textarea
          className="rp-compose-body"
          value={draft.body}
          onChange={(e) => setDraft((d) => d && { ...d, body: e.target.value })}
        />
      </Field>
      <div className="actions">
        <ConfirmButton
          className="primary"
          label={busy.busy === 'send' ? 'Sending…' : `Send to ${r.fromEmail}`}
          confirmLabel="Click again to send"
          disabled={!idle || empty}
          onConfirm={send}
        />
        <button
          type="button"
          disabled={!idle || !edited}
          title={edited ? 'Claude rewrites it around your changes and keeps every link' : 'Make an edit first. This rewrites the email around your changes.'}
          onClick={revise}
        >
          {busy.busy === 'revise' ? 'Rewriting…' : 'Rewrite with my edits'}
        </button>
        <button type="button" disabled={!idle} onClick={redraft}>
          {writing ? 'Writing…' : 'Rewrite'}
        </button>
        <button type="button" onClick={() => setDraft(() => null)}>
          Cancel
        </button>
        <span className="hint">Your signature is added when it sends.</span>
      </div>
    </div>
  );
}

export function ReplyCard({
  r,
  go,
  onChange,
  showLead = true,
}: {
  r: Reply;
  go?: Go;
  onChange: () => void;
  showLead?: boolean;
}) {
  const busy = useBusy();
  const [shown, setShown] = useState(false);
  const [draft, setDraft] = useState<Draft | null>(null);
  const canAnswer = !r.answeredAt && ANSWERABLE_KINDS.includes(r.kind);
  const waiting = canAnswer && !!r.draftBody.trim();
  const tone = KIND_BADGES[r.kind as ReplyKind];
  const leadId = r.leadId;
  const sender = r.fromName || r.fromEmail;
  const linked = showLead && !!go && !!leadId;
  const name = linked ? r.leadName || r.fromEmail : sender;

  const who = linked ? (
    <button type="button" className="link rp-who" onClick={() => go({ page: 'lead', id: leadId })}>
      {name}
    </button>
  ) : (
    <strong className="rp-who">{name}</strong>
  );

  // The stored draft, or a fresh one when asked to rewrite or none waits; its links filled in.
  const openDraft = (fresh: boolean) =>
    void busy.run(fresh ? 'redraft' : 'draft', async () => {
      const [settings, lead] = await Promise.all([loadSettings(), leadId ? getLead(leadId) : null]);
      if (!lead || !settings) throw new Error(LEAD_DELETED_TEXT);
      let { draftSubject: subject, draftBody: body } = r;
      if (fresh || !body.trim()) {
        ({ subject, body } = await draftResponse(r));
        await setReplyDraft(r.id, subject, body);
      }
      const filled = await fillLinks(body, lead, settings);
      const noBriefLink = r.kind === 'interested' && !trimmedText(settings.brandyUrl) && !hostingReady(settings);
      setDraft({ subject, body: filled, original: filled, noBriefLink });
      setShown(true);
    });
  const writing = busy.busy === 'draft' || busy.busy === 'redraft';
  const mainLabel = waiting ? 'Open your reply' : r.kind === 'interested' ? 'Draft reply with shoot brief link' : 'Draft a reply';

  const reply = () => void busy.run('mail', () => openUrl(replyInMailUrl(r)));
  const setKind = (kind: string) => void busy.run('kind', () => setReplyKind(r, kind as ReplyKind)).then(onChange);
  const toggleHandled = () => void busy.run('handled', () => setReplyHandled(r.id, !r.handled)).then(onChange);

  return (
    <article className={`reply${r.handled ? ' handled' : ''}`} aria-label={`${kindLabel(r.kind)} from ${sender}`}>
      <header className="rp-head">
        <span className={tone ? `rp-kind ${tone}` : 'rp-kind'}>{kindLabel(r.kind)}</span>
        {who}
        {r.fromEmail && r.fromEmail !== name && <span className="rp-from">{r.fromEmail}</span>}
        {r.receivedAt && (
          <time className="rp-when" dateTime={r.receivedAt}>
            {localTime(r.receivedAt)}
          </time>
        )}
      </header>
      {r.summary && <p className="rp-summary">{r.summary}</p>}
      {!r.handled && r.nextStep && (
        <p className="rp-next">
          <span>Next:</span> {r.nextStep}
        </p>
      )}
      {r.eventChange && leadId && <EventChangeRow r={{ ...r, leadId }} onChange={onChange} />}
      {r.moveTo && r.bookingId && (r.handled ? <ReplyMoveMail r={r} /> : <ReplyBookingMove r={r} onChange={onChange} />)}
      {canAnswer && r.answerState === 'interrupted' && <Notice>{ANSWER_INTERRUPTED_TEXT}</Notice>}
      {waiting && !draft && r.answerState !== 'interrupted' && (
        <p className="rp-waiting">Your answer is written and waiting. Nothing sends until you do.</p>
      )}
      {r.answeredAt && <p className="rp-answered">{`You answered on ${localDate(r.answeredAt)}.`}</p>}
      {shown && <div className="rp-body">{r.body || '(no text)'}</div>}
      {draft && (
        <Composer
          r={r}
          draft={draft}
          setDraft={setDraft}
          redraft={() => openDraft(true)}
          writing={writing}
          onSent={() => {
            setDraft(null);
            onChange();
          }}
        />
      )}
      <div className="actions rp-foot">
        <button type="button" aria-expanded={shown} onClick={() => setShown(!shown)}>
          {shown ? 'Hide email' : 'Read email'}
        </button>
        {canAnswer && !draft && (
          <button type="button" className="primary" disabled={writing} onClick={() => openDraft(false)}>
            {writing ? 'Writing…' : mainLabel}
          </button>
        )}
        {r.kind !== 'bounce' && r.fromEmail && (
          <button type="button" onClick={reply}>
            Reply in Mail
          </button>
        )}
        {go && r.projectId && (
          <button type="button" onClick={() => go({ page: 'project', id: r.projectId })}>
            Open project
          </button>
        )}
        <span className="rp-spacer" />
        <select
          className="rp-kind-pick"
          aria-label="Kind of reply"
          title="Sorted wrong? Change it here."
          value={r.kind}
          disabled={busy.busy === 'kind'}
          onChange={(e) => setKind(e.target.value)}
        >
          {REPLY_KINDS.map((k) => (
            <option key={k.id} value={k.id}>
              {k.label}
            </option>
          ))}
        </select>
        <button type="button" disabled={busy.busy === 'handled'} onClick={toggleHandled}>
          {r.handled ? 'Move back to inbox' : 'Done'}
        </button>
      </div>
    </article>
  );
}
