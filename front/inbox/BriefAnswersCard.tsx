// The lead page's shoot-brief card: the answers a lead sent through the brief with the AI's
// reading of them and the call invitation that follows, or, before any came in, the brief link the
// replies use. Everything shown comes from a visitor's form, so it is only ever shown as text.

import { useCallback, useEffect, useState } from 'react';
import { openUrl } from '../../framework/js/opener';
import { errorText } from '../core/lib/errors';
import { Card, ConfirmButton, Field, Notice } from '../core/ui/kit';
import type { Settings } from '../core/settings/settings';
import { useBusy, useCopyLink, useToast } from '../core/ui/toast';
import { recordOf, trimmedText } from '../core/lib/values';
import type { Lead } from '../leads/store';
import { briefUrl, publishBrief } from '../pages/brief';
import { type BriefAnswers, type BriefReading, answersFor, rereadAnswers } from '../pages/briefAnswers';
import {
  type CallInvite,
  INVITE_INTERRUPTED_TEXT,
  callInviteOf,
  draftFollowUp,
  followUpRecipient,
  inviteCovers,
  sendFollowUp,
} from './answers';
import { localDate, localTime } from './ReplyCard';

// "Answered Mar 3, 2026, 4:05 PM by Dana · dana@x.com · 555-0100", the parts given.
function answeredLine(a: Pick<BriefAnswers, 'submittedAt' | 'data'>): string {
  const name = trimmedText(a.data.name);
  const extras = [trimmedText(a.data.email), trimmedText(a.data.phone)].filter(Boolean);
  return `Answered ${localTime(a.submittedAt)}${name ? ` by ${name}` : ''}${extras.map((x) => ` · ${x}`).join('')}`;
}

const READING_LISTS: readonly [keyof BriefReading, string][] = [
  ['strengths', 'Must-have shots'],
  ['weaknesses', 'Constraints'],
  ['opportunities', 'Where they’ll be used'],
  ['threats', 'Risks to the shoot'],
  ['contradictions', 'Mismatches'],
  ['callQuestions', 'Ask on the call'],
];

function Reading({ read }: { read: BriefReading }) {
  return (
    <div className="ba-reading">
      {read.summary && <p>{read.summary}</p>}
      {read.wants && (
        <p>
          <strong>What they want:</strong> {read.wants}
        </p>
      )}
      {READING_LISTS.map(([key, title]) => {
        const items = read[key] as string[];
        if (!items.length) return null;
        return (
          <div className="ba-list" key={key}>
            <h4>{title}</h4>
            <ul>
              {items.map((item, i) => (
                <li key={i}>{item}</li>
              ))}
            </ul>
          </div>
        );
      })}
    </div>
  );
}

const listOf = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

// A line of the raw answers: its label, and the answer or how it was left.
function Said({ label, value, empty = 'skipped' }: { label: string; value: string; empty?: string }) {
  return (
    <p>
      <span className="ba-label">{label}</span> {value || <span className="ba-skipped">{empty}</span>}
    </p>
  );
}

function RawAnswers({ data }: { data: Record<string, unknown> }) {
  const findings = listOf(data.findings).map((f) => recordOf(f) ?? {});
  const questions = listOf(data.answers).map((q) => recordOf(q) ?? {});
  const help = listOf(data.help).map(trimmedText).filter(Boolean);
  return (
    <div className="ba-raw">
      <Said label="Open:" value={trimmedText(data.age)} />
      <Said label="In the photos:" value={trimmedText(data.team)} />
      <Said label="Photos they admire:" value={trimmedText(data.competitors)} />
      {findings.length > 0 && (
        <ul className="ba-findings">
          {findings.map((f, i) => {
            const note = trimmedText(f.note);
            return (
              <li key={i}>
                {trimmedText(f.observation)}
                <span className="ba-reaction">
                  {' → '}
                  {trimmedText(f.reaction) || 'no answer'}
                  {note && `: ${note}`}
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {questions.map((q, i) => (
        <div className="ba-question" key={i}>
          <div className="ba-label">{trimmedText(q.q)}</div>
          <div className="ba-said">{trimmedText(q.a) || '(skipped)'}</div>
        </div>
      ))}
      <Said label="Photos of:" value={help.join(', ')} />
      <Said label="Timing:" value={trimmedText(data.timing)} />
      <Said label="Budget:" value={trimmedText(data.budget)} />
    </div>
  );
}

interface Invite {
  to: string;
  subject: string;
  body: string;
  // The body as first shown, for his voice.
  original: string;
}

// The call invitation being written: who it goes to, subject and body, and the two-click send.
function InviteComposer({
  lead,
  answers,
  invite,
  setInvite,
  onSent,
}: {
  lead: Lead;
  answers: BriefAnswers;
  invite: Invite;
  setInvite: (update: (i: Invite | null) => Invite | null) => void;
  onSent: () => void;
}) {
  const busy = useBusy();
  const send = () =>
    void busy
      .run(
        'send',
        async () => {
          await sendFollowUp(lead, answers, invite.to, invite.subject, invite.body, invite.original);
          return true;
        },
        'Sent.',
      )
      .then((sent) => sent && onSent());
  return (
    <div className="ba-compose">
      <p className="ba-to">{`To ${invite.to}`}</p>
      <Field label="Subject">
        <input value={invite.subject} onChange={(e) => setInvite((i) => i && { ...i, subject: e.target.value })} />
      </Field>
      <Field label="Your invite">
        <textarea
          className="rp-compose-body"
          value={invite.body}
          onChange={(e) => setInvite((i) => i && { ...i, body: e.target.value })}
        />
      </Field>
      <div className="actions">
        <ConfirmButton
          className="primary"
          label={busy.busy === 'send' ? 'Sending…' : 'Send'}
          confirmLabel="Click again to send"
          disabled={busy.busy !== null || !invite.body.trim() || !invite.to.trim()}
          onConfirm={send}
        />
        <button type="button" onClick={() => setInvite(() => null)}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function BriefAnswerItem({
  lead,
  answers,
  sent,
  onChange,
}: {
  lead: Lead;
  answers: BriefAnswers;
  // The lead's call invite, sent or on its way.
  sent: CallInvite | null;
  onChange: () => void;
}) {
  const busy = useBusy();
  // An invite that went after this brief or a later one is not offered again; one cut off may have.
  const covered = inviteCovers(sent, answers) ? sent : null;
  const canInvite = !covered || covered.state === 'interrupted';
  const [open, setOpen] = useState(false);
  const [invite, setInvite] = useState<Invite | null>(null);
  const reading = busy.busy === 'read';
  const read = () => void busy.run('read', () => rereadAnswers(answers), 'Read.').then((r) => r && onChange());
  const writing = busy.busy === 'invite';
  const draftInvite = () =>
    void busy.run('invite', async () => {
      const { subject, body } = await draftFollowUp(lead, answers);
      setInvite({ to: followUpRecipient(lead, answers), subject, body, original: body });
    });
  return (
    <li className="ba-item">
      <div className="ba-when">{answeredLine(answers)}</div>
      {answers.read ? (
        <Reading read={answers.read} />
      ) : (
        <div className="ba-unread">
          <p>Not read yet.</p>
          <button type="button" disabled={reading} onClick={read}>
            {reading ? 'Reading…' : 'Read them now'}
          </button>
        </div>
      )}
      <div className="actions">
        <button type="button" className="link" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? 'Hide their answers' : 'See their answers'}
        </button>
        {!invite && canInvite && (
          <button type="button" disabled={writing} onClick={draftInvite}>
            {writing ? 'Writing…' : 'Draft a call invite'}
          </button>
        )}
      </div>
      {covered?.state === 'sent' && <p className="ba-invited">{`Call invite sent on ${localDate(covered.at)}.`}</p>}
      {covered?.state === 'sending' && <p className="ba-invited">The call invite is being sent.</p>}
      {covered?.state === 'interrupted' && <Notice>{INVITE_INTERRUPTED_TEXT}</Notice>}
      {open && <RawAnswers data={answers.data} />}
      {invite && (
        <InviteComposer
          lead={lead}
          answers={answers}
          invite={invite}
          setInvite={setInvite}
          onSent={() => {
            setInvite(null);
            onChange();
          }}
        />
      )}
    </li>
  );
}

function BriefLink({ lead, settings, url }: { lead: Lead; settings: Settings; url: string }) {
  const busy = useBusy();
  const toast = useToast();
  const copyLink = useCopyLink();
  const copy = () => copyLink(url);
  const refresh = () =>
    void busy.run(
      'publish',
      async () => {
        if (!(await publishBrief(lead, settings))) throw new Error('Set up your hosting in Settings → Hosting first.');
      },
      'Shoot brief republished.',
    );
  return (
    <Card title="Shoot brief">
      <p className="ba-muted">{`Not answered yet. This is the shoot brief link your replies use for ${lead.name}.`}</p>
      <div className="actions">
        <button type="button" onClick={() => openUrl(url).catch((e: unknown) => toast(errorText(e), 'error'))}>
          Open it
        </button>
        <button type="button" onClick={() => void copy()}>
          Copy link
        </button>
        {!trimmedText(settings.brandyUrl) && (
          <button
            type="button"
            title="Republish with the latest audit and wording"
            disabled={busy.busy === 'publish'}
            onClick={refresh}
          >
            Refresh page
          </button>
        )}
      </div>
    </Card>
  );
}

export function BriefAnswersCard({ lead, settings, onChange }: { lead: Lead; settings: Settings; onChange: () => void }) {
  const [list, setList] = useState<BriefAnswers[] | null>(null);
  const [sent, setSent] = useState<CallInvite | null>(null);
  const [version, setVersion] = useState(0);
  const toast = useToast();
  // Read again with the lead, which the page reloads after every change, and after a reading.
  useEffect(() => {
    let live = true;
    Promise.all([answersFor(lead.id), callInviteOf(lead.id)]).then(
      ([rows, invite]) => {
        if (!live) return;
        setSent(invite);
        setList(rows);
      },
      (e: unknown) => live && toast(errorText(e), 'error'),
    );
    return () => {
      live = false;
    };
  }, [lead, version, toast]);
  const changed = useCallback(() => {
    setVersion((v) => v + 1);
    onChange();
  }, [onChange]);

  if (!list) return null;
  if (list.length > 0) {
    return (
      <Card title="Shoot brief answers">
        <ol className="ba-items">
          {list.map((a) => (
            <BriefAnswerItem key={a.id} lead={lead} answers={a} sent={sent} onChange={changed} />
          ))}
        </ol>
      </Card>
    );
  }
  const url = briefUrl(lead, settings);
  return url ? <BriefLink lead={lead} settings={settings} url={url} /> : null;
}
