// The lead page's "Calls and notes" card: log a call, text or meeting; the AI reads it, and the
// plan it proposes (ticked and edited here) updates the lead.

import { useCallback, useEffect, useRef, useState } from 'react';
import { afterWritesSettle } from '../../core/data/db';
import { Card, Field, Notice } from '../../core/ui/kit';
import { useLatestRead } from '../../core/ui/latestRead';
import { useBusy } from '../../core/ui/toast';
import { type Person, personLabel } from './contacts';
import { NoteKindField } from './NoteKindField';
import {
  type LeadNote,
  type NotePlan,
  type NoteStatus,
  applyNote,
  addNote,
  listNotes,
  localMinute,
  noteKindLabel,
  notePlan,
} from './notes';
import type { Lead } from '../store';
import { eventMoveLabel } from '../events';

// Writes elsewhere (notes logged on another computer, brought by a sync pass) read the list again once settled.
const SETTLE_MS = 800;

const STATUS_CHOICES: readonly { id: NoteStatus; label: string }[] = [
  { id: '', label: 'Leave as is' },
  { id: 'replied', label: 'Talking' },
  { id: 'call', label: 'Call booked' },
  { id: 'client', label: 'Going ahead' },
  { id: 'closed', label: 'Closed' },
];

// "Tue, Mar 10, 2026, 9:30 AM" from the form's local "YYYY-MM-DDTHH:MM".
function whenText(at: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?/.exec(at);
  if (!m) return at;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] ?? 0), Number(m[5] ?? 0));
  if (Number.isNaN(d.getTime())) return at;
  return d.toLocaleString('en-US', {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    year: 'numeric',
    ...(m[4] ? { hour: 'numeric', minute: '2-digit' } : {}),
  });
}

// What he ticked of a proposed plan.
interface Choice {
  move: boolean;
  people: boolean[];
  stopFollowUps: boolean;
  clearReplies: boolean;
  makeClient: boolean;
  status: NoteStatus;
}

function PlanForm({
  note,
  plan,
  busy,
  onApply,
}: {
  note: LeadNote;
  plan: NotePlan;
  busy: boolean;
  onApply: (plan: NotePlan) => void;
}) {
  const [choice, setChoice] = useState<Choice>(() => ({
    move: !!plan.eventChange,
    people: plan.contacts.map(() => true),
    stopFollowUps: plan.stopFollowUps,
    clearReplies: plan.clearReplies,
    makeClient: plan.makeClient,
    status: plan.status,
  }));
  const set = (patch: Partial<Choice>) => setChoice((c) => ({ ...c, ...patch }));

  const box = (key: string, label: string, checked: boolean, onChange: (on: boolean) => void, hint?: string) => (
    <label className="check" key={key}>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
      {hint ? <span className="hint">{` · ${hint}`}</span> : null}
    </label>
  );

  const apply = () =>
    onApply({
      ...plan,
      eventChange: choice.move ? plan.eventChange : null,
      contacts: plan.contacts.filter((_, i) => choice.people[i]),
      stopFollowUps: choice.stopFollowUps,
      clearReplies: choice.clearReplies,
      status: choice.status,
      makeClient: plan.makeClient && choice.makeClient,
    });

  return (
    <div className="notes-plan">
      {plan.eventChange &&
        box('move', `Move the event to ${eventMoveLabel(plan.eventChange)}`, choice.move, (move) => set({ move }))}
      {plan.contacts.map((p: Person, i) =>
        box(
          `person:${i}`,
          `Save ${personLabel(p)}`,
          choice.people[i] ?? false,
          (on) => set({ people: choice.people.map((v, j) => (j === i ? on : v)) }),
          [p.role, p.name ? p.email : '', p.name || p.email ? p.phone : ''].filter(Boolean).join(', '),
        ),
      )}
      {box('stop', 'Withdraw any queued follow-ups and drafts', choice.stopFollowUps, (on) => set({ stopFollowUps: on }))}
      {plan.clearReplies &&
        box('replies', 'Mark open replies as handled (the call answered them)', choice.clearReplies, (on) =>
          set({ clearReplies: on }),
        )}
      {plan.makeClient &&
        box('client', "They're going ahead: make them a client and start the project", choice.makeClient, (on) =>
          set({ makeClient: on }),
        )}
      <div className="notes-plan-foot">
        <Field label="Lead status">
          <select value={choice.status} onChange={(e) => set({ status: e.target.value as NoteStatus })}>
            {STATUS_CHOICES.map((s) => (
              <option key={s.id} value={s.id}>
                {s.label}
              </option>
            ))}
          </select>
        </Field>
        <button type="button" className="primary" disabled={busy} onClick={apply} aria-describedby={`note-${note.id}`}>
          Update the lead
        </button>
      </div>
    </div>
  );
}

export function NotesCard({ lead, onChanged }: { lead: Lead; onChanged: () => void }) {
  const { busy, run } = useBusy();
  const [notes, setNotes] = useState<LeadNote[]>([]);
  const [plans, setPlans] = useState<Record<string, NotePlan>>({});
  const [kind, setKind] = useState<string>('call');
  const [at, setAt] = useState(() => localMinute());
  const [body, setBody] = useState('');
  const [clashes, setClashes] = useState<string[]>([]);
  const heading = useRef<HTMLSpanElement>(null);

  // The notes, with a plan for each read but not applied; a slower earlier read never overwrites a
  // later one. A plan being ticked keeps its choices: its form reads the plan only when it first shows.
  const startRead = useLatestRead();
  const read = useCallback(async () => {
    const latest = startRead();
    const list = await listNotes({ leadId: lead.id });
    const open = list.filter((n) => n.parsed && !n.applied);
    const proposed = await Promise.all(open.map(async (n) => [n.id, await notePlan(n)] as const));
    if (!latest()) return;
    setNotes(list);
    setPlans(Object.fromEntries(proposed));
  }, [lead.id, startRead]);
  const load = useCallback(() => run('load', read), [run, read]);

  useEffect(() => {
    setClashes([]);
    void load();
  }, [load]);

  // Quietly: a read failing here leaves the list as it was.
  useEffect(() => afterWritesSettle(() => void read().catch(() => undefined), SETTLE_MS), [read]);

  // A button disabled while it ran may have dropped the keyboard on the way.
  const refocus = () => {
    if (!document.activeElement || document.activeElement === document.body) heading.current?.focus();
  };

  async function save() {
    const note = await run('add', () => addNote({ leadId: lead.id, kind, at, body }));
    refocus();
    if (!note) return;
    setBody('');
    setAt(localMinute());
    await load();
  }

  async function apply(note: LeadNote, plan: NotePlan) {
    const result = await run(`apply:${note.id}`, () => applyNote(note.id, plan), (r) => r.sayings.join(' '));
    if (!result) return refocus();
    setClashes(result.clashes);
    // The plan's controls are gone; the keyboard goes to the card's heading.
    heading.current?.focus();
    await load();
    onChanged();
  }

  return (
    <Card
      title={
        <span ref={heading} tabIndex={-1}>
          Calls and notes
        </span>
      }
    >
      <form
        className="notes-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h3>Log a call or note</h3>
        <div className="notes-form-row">
          <NoteKindField value={kind} onChange={setKind} />
          <Field label="When">
            <input type="datetime-local" value={at} onChange={(e) => setAt(e.target.value)} />
          </Field>
        </div>
        <Field label="What was said" hint="who, what changed, what's next">
          <textarea rows={4} value={body} onChange={(e) => setBody(e.target.value)} />
        </Field>
        <div className="actions">
          <button type="submit" className="primary" disabled={busy === 'add'}>
            Save and read it
          </button>
        </div>
      </form>

      {clashes.length > 0 && <Notice kind="warn">{`That day you already have: ${clashes.join('; ')}`}</Notice>}

      {notes.length > 0 && (
        <ul className="notes-list">
          {notes.map((n) => {
            const plan = plans[n.id];
            return (
              <li key={n.id} className="notes-item">
                <div className="notes-head" id={`note-${n.id}`}>
                  <span className="notes-kind">{noteKindLabel(n.kind)}</span>
                  <span className="notes-when">{whenText(n.at)}</span>
                </div>
                {n.summary && <p className="notes-summary">{n.summary}</p>}
                <p className="notes-body">{n.body}</p>
                {n.parsed?.nextStep && <p className="notes-next">{`Next: ${n.parsed.nextStep}`}</p>}
                {n.applied ? (
                  <p className="notes-done">{`Done: ${n.applied}`}</p>
                ) : (
                  plan && (
                    <PlanForm note={n} plan={plan} busy={busy === `apply:${n.id}`} onApply={(p) => apply(n, p)} />
                  )
                )}
              </li>
            );
          })}
        </ul>
      )}
    </Card>
  );
}
