// The project screen, where one job is run: its stage, details and client, the money figures, the
// client's project page, the waiting e-mails, the proposal, invoices, sessions, the shoot brief,
// notes and the history. The cards keep their own logic; this screen frames them.

import { type FormEvent, type ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { afterWritesSettle } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { Card, ConfirmButton, Field, NicheSelect, Notice } from '../../core/ui/kit';
import { useLatestRead } from '../../core/ui/latestRead';
import type { Go, ScreenProps } from '../../core/ui/routes';
import type { Settings } from '../../core/settings/settings';
import { useBusy, useCopyLink, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { formatDay, knownZone, storedTime } from '../../core/lib/zones';
import { type NoteKind, addNote } from '../../leads/notes';
import { NoteKindField } from '../../leads/notes/NoteKindField';
import { clientPagesReady } from '../../pages/clientSite';
import { shootKit } from '../scheduling';
import { wallClock } from '../scheduling/BookingMove';
import { bookShootFromPackage, moveShootBooking } from '../scheduling';
import {
  type Activity,
  type Client,
  PROJECT_NOT_FOUND_TEXT,
  PROJECT_STAGES,
  type Project,
  activityFor,
  getClient,
  getProject,
  removeProject,
  updateClient,
  updateProject,
} from '../clients';
import { InvoicesCard } from '../money/InvoicesCard';
import { type ProjectPayments, formatMoney, projectPayments } from '../shared/money';
import { publishPortal } from '../portal';
import { PROJECT_CARDS } from './projectCards';
import { ProposalCard } from '../proposals/ProposalCard';
import { SessionsCard } from '../scheduling/SessionsCard';
import { ShootBriefCard } from '../brief/ShootBriefCard';
import { WaitingEmailsCard } from '../mail/WaitingEmailsCard';

const NO_CLIENT_SITE_TEXT = 'Client pages publish to your web host. Fill in Settings → Hosting first, then come back.';
const DELETE_CONFIRM_TEXT = 'Click again: also takes its pages and calendar entries down';

// Writes elsewhere (a payment, a signature) reload the page once they have settled.
const SETTLE_MS = 800;
const DAY = /^\d{4}-\d{2}-\d{2}$/;
const kit = shootKit();

// ---- shoot times ----

interface ShootInput {
  // "YYYY-MM-DD" and "HH:MM" as the date and time inputs give them.
  date: string;
  start: string;
  end: string;
  // A shoot over several days: the days from its first date to its last. The form shows no last
  // date, so an edit keeps it this far from the first.
  laterDays?: number;
}

// Days from one "YYYY-MM-DD" to another.
const daysBetween = (from: string, to: string): number => Math.round((Date.parse(to) - Date.parse(from)) / 86_400_000);

// The stored shoot times as the form shows them, on the studio's clock.
export function shootInput(project: Pick<Project, 'shootStart' | 'shootEnd'>, zone: string): ShootInput {
  const start = storedTime(project.shootStart, zone);
  if (start && 'day' in start) return { date: start.day, start: '', end: '' };
  const from = wallClock(project.shootStart ?? '', zone);
  if (!from.date) return { date: '', start: '', end: '' };
  const to = wallClock(project.shootEnd ?? '', zone);
  const input = { date: from.date, start: from.time, end: to.time };
  const days = to.date ? daysBetween(from.date, to.date) : 0;
  // One day whose end is at or before its start ends the next morning.
  return days > 1 || (days === 1 && to.time > from.time) ? { ...input, laterDays: days } : input;
}

// What the form's times store: a day alone without a start time, the start as an instant, and
// the end only with a start (on one day, an end at or before the start is the next day's).
export function shootTimes(f: ShootInput, zone: string): { shootStart: string | null; shootEnd: string | null } {
  if (!DAY.test(f.date)) return { shootStart: null, shootEnd: null };
  const from = f.start ? kit.zoned(f.date, f.start, zone) : NaN;
  if (Number.isNaN(from)) return { shootStart: f.date, shootEnd: null };
  const last = f.laterDays ? kit.addDays(f.date, f.laterDays) : '';
  const span = f.end ? kit.span({ date: f.date, start: f.start, end: f.end, multi: !!last, last }, zone) : null;
  return { shootStart: new Date(from).toISOString(), shootEnd: span ? new Date(span.end).toISOString() : null };
}

// ---- the details form ----

interface Details extends ShootInput {
  title: string;
  genre: string;
  location: string;
  notes: string;
  name: string;
  email: string;
  phone: string;
  company: string;
}

const detailsOf = (project: Project, client: Client | null, zone: string): Details => ({
  title: project.title,
  genre: project.genre,
  ...shootInput(project, zone),
  location: project.location,
  notes: project.notes,
  name: client?.name ?? '',
  email: client?.email ?? '',
  phone: client?.phone ?? '',
  company: client?.company ?? '',
});

// The side effects of a save are each on their own: the details are saved whatever becomes of
// the booking or the page.
async function saveDetails(project: Project, client: Client | null, before: Details, d: Details, settings: Settings | null): Promise<void> {
  const zone = knownZone(settings?.timezone);
  // Untouched times keep what is stored, so a save never rounds or shortens them.
  const timesChanged = d.date !== before.date || d.start !== before.start || d.end !== before.end;
  const times = timesChanged ? shootTimes(d, zone) : { shootStart: project.shootStart, shootEnd: project.shootEnd };
  await updateProject(project.id, {
    title: d.title.trim() || project.title,
    genre: d.genre,
    ...times,
    location: d.location.trim(),
    notes: d.notes,
  });
  if (client) {
    await updateClient(client.id, {
      name: d.name.trim() || client.name,
      email: d.email.trim(),
      phone: d.phone.trim(),
      company: d.company.trim(),
    });
  }
  try {
    await moveShootBooking(project.id, project.shootStart, project.shootEnd);
  } catch (e) {
    console.warn('The shoot booking did not follow the new shoot time:', e);
  }
  try {
    await bookShootFromPackage(project.id);
  } catch (e) {
    console.warn("Booking the signed package's shoot failed:", e);
  }
  if (project.portalUrl && settings && clientPagesReady(settings)) {
    publishPortal(project.id).catch((e: unknown) => console.warn('Publishing the project page again failed:', e));
  }
}

function DetailsForm({
  project,
  client,
  settings,
  onSaved,
  go,
}: {
  project: Project;
  client: Client | null;
  settings: Settings | null;
  onSaved: () => void;
  go: Go;
}) {
  const { busy, run } = useBusy();
  const toast = useToast();
  const zone = knownZone(settings?.timezone);
  const [before] = useState(() => detailsOf(project, client, zone));
  const [d, setD] = useState(before);
  const set = (patch: Partial<Details>) => setD((x) => ({ ...x, ...patch }));

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    void run(
      'save',
      async () => {
        await saveDetails(project, client, before, d, settings);
        return true;
      },
      'Saved.',
    ).then((saved) => saved && onSaved());
  };

  // Pages the hosting couldn't take down are said to stay online until a later run does.
  const remove = () =>
    void run('delete', () => removeProject(project.id)).then((pagesLeft) => {
      if (pagesLeft === undefined) return;
      if (pagesLeft) toast(`Project removed. ${pagesLeft}`, 'error');
      go({ page: 'clients' });
    });

  return (
    <Card title="Details">
      <form className="inv-form" noValidate onSubmit={submit} aria-label="Details">
        <Field label="Project title">
          <input value={d.title} onChange={(e) => set({ title: e.target.value })} />
        </Field>
        <Field label="Kind of shoot">
          <NicheSelect value={d.genre} none="Not set" onChange={(genre) => set({ genre })} />
        </Field>
        <div className="bk-times">
          <Field label="Shoot date">
            <input type="date" value={d.date} onChange={(e) => set({ date: e.target.value })} />
          </Field>
          <Field label="Starts" hint="optional">
            <input type="time" value={d.start} onChange={(e) => set({ start: e.target.value })} />
          </Field>
          <Field label="Ends" hint="optional">
            <input type="time" value={d.end} onChange={(e) => set({ end: e.target.value })} />
          </Field>
        </div>
        <Field label="Location">
          <input value={d.location} onChange={(e) => set({ location: e.target.value })} />
        </Field>
        <Field label="Notes" hint="just for you">
          <textarea rows={3} value={d.notes} onChange={(e) => set({ notes: e.target.value })} />
        </Field>
        <h3 className="sect-heading">Client</h3>
        <div className="bk-pair">
          <Field label="Name">
            <input value={d.name} onChange={(e) => set({ name: e.target.value })} />
          </Field>
          <Field label="Email">
            <input type="email" value={d.email} onChange={(e) => set({ email: e.target.value })} />
          </Field>
          <Field label="Phone">
            <input type="tel" value={d.phone} onChange={(e) => set({ phone: e.target.value })} />
          </Field>
          <Field label="Company">
            <input value={d.company} onChange={(e) => set({ company: e.target.value })} />
          </Field>
        </div>
        <div className="actions">
          <button type="submit" className="primary" disabled={busy !== null}>
            Save
          </button>
          <ConfirmButton label="Delete project" confirmLabel={DELETE_CONFIRM_TEXT} disabled={busy !== null} onConfirm={remove} />
        </div>
      </form>
    </Card>
  );
}

// ---- figures and history ----

function Figure({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="money-figure">
      <div className="money-figure-label">{label}</div>
      <div className="money-figure-value">{children}</div>
    </div>
  );
}

interface HistoryProps {
  projectId: string;
  activity: readonly Activity[];
  zone: string;
  onLogged: () => void;
}

function HistoryCard({ projectId, activity, zone, onLogged }: HistoryProps) {
  const { busy, run } = useBusy();
  const [open, setOpen] = useState(false);
  const [kind, setKind] = useState<NoteKind>('call');
  const [body, setBody] = useState('');

  const close = () => {
    setOpen(false);
    setKind('call');
    setBody('');
  };

  const save = () =>
    void run('note', () => addNote({ projectId, kind, body })).then((note) => {
      if (!note) return;
      close();
      onLogged();
    });

  return (
    <Card
      title="History"
      actions={
        !open && (
          <button type="button" onClick={() => setOpen(true)}>
            Log a call or note
          </button>
        )
      }
    >
      {open && (
        <div className="inv-form">
          <NoteKindField value={kind} onChange={setKind} />
          <Field label="What was said">
            <textarea rows={3} value={body} onChange={(e) => setBody(e.target.value)} />
          </Field>
          <div className="actions">
            <button type="button" className="primary" disabled={busy !== null} onClick={save}>
              Save
            </button>
            <button type="button" onClick={close}>
              Cancel
            </button>
          </div>
        </div>
      )}
      <ul className="inv-list project-history">
        {activity.map((a) => (
          <li key={a.id} className="inv-head">
            <span className="inv-sub">{formatDay(a.at, zone)}</span>
            <span>{a.text}</span>
          </li>
        ))}
      </ul>
    </Card>
  );
}

// ---- the screen ----

interface Loaded {
  project: Project;
  client: Client | null;
  payments: ProjectPayments;
  activity: Activity[];
}

type State = { loaded: Loaded | null; missing: boolean; error: string | null };

async function readProject(id: string): Promise<Loaded | null> {
  const project = await getProject(id);
  if (!project) return null;
  const [client, payments, activity] = await Promise.all([getClient(project.clientId), projectPayments(id), activityFor(id)]);
  return { project, client, payments, activity };
}

export function ProjectPage({ go, id = '' }: ScreenProps) {
  const [settings] = useSettings();
  const copy = useCopyLink();
  const { busy, run } = useBusy();
  const [state, setState] = useState<State>({ loaded: null, missing: false, error: null });
  const [editing, setEditing] = useState(false);

  // A slower earlier read never overwrites a later one.
  const startRead = useLatestRead();
  const load = useCallback(() => {
    const latest = startRead();
    readProject(id).then(
      (loaded) => latest() && setState({ loaded, missing: !loaded, error: null }),
      (e: unknown) => latest() && setState((s) => ({ ...s, error: errorText(e) })),
    );
  }, [id, startRead]);

  // What the refresh compares, as of the last render.
  const seen = useRef({ newest: '', updated: '', editing: false });
  seen.current = { newest: state.loaded?.activity[0]?.id ?? '', updated: state.loaded?.project.updatedAt ?? '', editing };

  // Writes elsewhere reload the page only when they put something in its history or changed the
  // project itself (another computer's edit, brought by a sync pass), and never under a details
  // form being filled in.
  useEffect(() => {
    setEditing(false);
    load();
    let checks = 0;
    const check = () => {
      if (seen.current.editing) return;
      const mine = ++checks;
      // Only the newest history row is compared; every write of a project stamps updated_at.
      Promise.all([activityFor(id, 1), getProject(id)]).then(
        ([rows, project]) =>
          mine === checks &&
          !seen.current.editing &&
          ((rows[0]?.id ?? '') !== seen.current.newest || (project?.updatedAt ?? '') !== seen.current.updated) &&
          load(),
        () => undefined,
      );
    };
    const stop = afterWritesSettle(check, SETTLE_MS);
    return () => {
      checks++;
      stop();
    };
  }, [id, load]);

  const back = (
    <button type="button" className="link" onClick={() => go({ page: 'clients' })}>
      ← Clients
    </button>
  );

  if (state.missing) {
    return (
      <div className="project-page">
        {back}
        <Notice kind="error">{PROJECT_NOT_FOUND_TEXT}</Notice>
      </div>
    );
  }
  const loaded = state.loaded;
  if (!loaded) {
    return (
      <div className="project-page">
        {back}
        {state.error && <Notice kind="error">{state.error}</Notice>}
      </div>
    );
  }

  const { project, client, payments, activity } = loaded;
  const zone = knownZone(settings?.timezone);
  const ready = !!settings && clientPagesReady(settings);
  const line = [client?.name, client?.email, formatDay(project.shootStart, zone), project.location].filter((p) => p?.trim()).join(' · ');

  // A published page shows the stage, so it follows the new one; a failed publish only logs.
  const pickStage = (status: string) =>
    void run('stage', async () => {
      await updateProject(project.id, { status });
      if (project.portalUrl && ready) {
        publishPortal(project.id).catch((e: unknown) => console.warn('Publishing the project page again failed:', e));
      }
    }).finally(load);

  const publish = () => void run('portal', () => publishPortal(project.id), 'Project page updated.').finally(load);

  return (
    <div className="project-page">
      <header className="page-head">
        <div className="money-title">
          {back}
          <h1>{project.title || 'Untitled project'}</h1>
          {line && <p className="hint">{line}</p>}
        </div>
        <div className="actions">
          <select aria-label="Stage" value={project.status} disabled={busy === 'stage'} onChange={(e) => pickStage(e.target.value)}>
            {PROJECT_STAGES.map((s) => (
              <option key={s.id} value={s.id}>
                {s.label}
              </option>
            ))}
          </select>
          <button type="button" onClick={() => setEditing(!editing)}>
            {editing ? 'Cancel' : 'Edit details'}
          </button>
        </div>
      </header>
      {state.error && <Notice kind="error">{state.error}</Notice>}
      {editing && (
        <DetailsForm
          project={project}
          client={client}
          settings={settings}
          go={go}
          onSaved={() => {
            setEditing(false);
            load();
          }}
        />
      )}
      {settings && !ready && <Notice>{NO_CLIENT_SITE_TEXT}</Notice>}
      <div className="money-figures">
        <Figure label="Booked value">{formatMoney(payments.total)}</Figure>
        <Figure label="Paid">{formatMoney(payments.paid)}</Figure>
        <Figure label="Still due">{formatMoney(payments.due)}</Figure>
        <Figure label="Project page">
          <span className="portal-figure">
            {project.portalUrl ? (
              <button type="button" className="link" title={project.portalUrl} onClick={() => void copy(project.portalUrl)}>
                Copy link
              </button>
            ) : (
              <span className="hint">Not published yet</span>
            )}{' '}
            <button type="button" disabled={!ready || busy === 'portal'} onClick={publish}>
              {project.portalUrl ? 'Update' : 'Publish'}
            </button>
          </span>
        </Figure>
      </div>
      <WaitingEmailsCard projectId={project.id} />
      <ProposalCard projectId={project.id} navigate={go} />
      <InvoicesCard project={project} onChanged={load} />
      <SessionsCard project={project} />
      {PROJECT_CARDS.galleries && <PROJECT_CARDS.galleries project={project} navigate={go} />}
      <ShootBriefCard project={project} />
      {project.notes.trim() && (
        <Card title="Notes">
          <pre className="outbox-body">{project.notes}</pre>
        </Card>
      )}
      <HistoryCard projectId={project.id} activity={activity} zone={zone} onLogged={load} />
    </div>
  );
}
