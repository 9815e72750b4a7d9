// The Clients screen: every project by stage with what has been paid and what is still due, a
// project made by hand, the client e-mails waiting for approval, and the client checks on demand.

import { type FormEvent, useCallback, useMemo, useState } from 'react';
import { errorText } from '../../core/lib/errors';
import { Card, Field, NicheSelect, Notice, Switch } from '../../core/ui/kit';
import { useLatestRead, useLiveRead } from '../../core/ui/latestRead';
import type { ScreenProps } from '../../core/ui/routes';
import { runsBackgroundJobs } from '../../core/settings/settings';
import { useBusy, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { formatDay, knownZone } from '../../core/lib/zones';
import { PROJECT_STAGES, type ProjectListItem, createClient, createProject, findClientByEmail, listProjects } from './clients';
import { WORK_HOOKS } from '../shared/hooks';
import { type ProjectPayments, formatMoney, paymentsByProject } from '../shared/money';
import { WaitingEmailsCard } from '../mail/WaitingEmailsCard';

const NAME_AND_TITLE_TEXT = "Add the client's name and a project title.";
const NOTHING_NEW_TEXT = 'Nothing new from clients.';
const MAIN_COMPUTER_TEXT = 'Client checks run on your main computer.';

// A burst of writes (a check recording several payments) reloads the list once.
const SETTLE_MS = 800;
const CLOSED: readonly string[] = ['complete', 'lost'];
// A clash only matters while the date can still be changed.
const CLASH_STAGES: readonly string[] = ['inquiry', 'proposal'];

// ---- dates ----

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
function stageLabel(status: string): string {
  return PROJECT_STAGES.find((s) => s.id === status)?.label ?? status;
}

// ---- the list ----

type Filter = 'open' | 'all' | string;

const inFilter = (p: ProjectListItem, filter: Filter): boolean =>
  filter === 'all' ? true : filter === 'open' ? !CLOSED.includes(p.status) : p.status === filter;

interface Listed {
  projects: ProjectListItem[];
  payments: Map<string, ProjectPayments>;
}

const NONE: ProjectPayments = { total: 0, paid: 0, due: 0 };

// Blank when zero, so the eye finds the amounts that are there.
const amount = (cents: number): string => (cents ? formatMoney(cents) : '');

interface TableProps {
  rows: readonly ProjectListItem[];
  payments: Listed['payments'];
  zone: string;
  open: (id: string) => void;
}

function ProjectsTable({ rows, payments, zone, open }: TableProps) {
  return (
    <table className="money-table clients-table">
      <thead>
        <tr>
          <th>Project</th>
          <th>Client</th>
          <th>Stage</th>
          <th>Shoot</th>
          <th className="money-amount">Paid</th>
          <th className="money-amount">Still due</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((p) => {
          const pay = payments.get(p.id) ?? NONE;
          const clash = p.clash && CLASH_STAGES.includes(p.status) ? p.clash : '';
          return (
            <tr key={p.id} onClick={() => open(p.id)}>
              <td>
                <button type="button" className="link">
                  <strong>{p.title || 'Untitled project'}</strong>
                </button>
              </td>
              <td>{p.clientName}</td>
              <td>
                {stageLabel(p.status)}
                {clash && (
                  <>
                    {' '}
                    <span className="inv-badge clash" title={clash}>
                      Clash
                    </span>
                  </>
                )}
              </td>
              <td>{formatDay(p.shootStart, zone)}</td>
              <td className="money-amount">{amount(pay.paid)}</td>
              <td className="money-amount">{amount(pay.due)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

// ---- a new project ----

interface NewForm {
  name: string;
  email: string;
  title: string;
  genre: string;
  date: string;
  location: string;
}

const EMPTY_FORM: NewForm = { name: '', email: '', title: '', genre: '', date: '', location: '' };

// The client with that e-mail (in any letter case) when there is one, else a new one.
async function createFromForm(f: NewForm): Promise<string> {
  const email = f.email.trim();
  const client = (email ? await findClientByEmail(email) : null) ?? (await createClient({ name: f.name.trim(), email }));
  const project = await createProject({
    clientId: client.id,
    title: f.title.trim(),
    genre: f.genre,
    status: 'inquiry',
    shootStart: DAY.test(f.date) ? f.date : null,
    location: f.location.trim(),
  });
  return project.id;
}

function NewProjectForm({ onCreated }: { onCreated: (id: string) => void }) {
  const toast = useToast();
  const { busy, run } = useBusy();
  const [form, setForm] = useState<NewForm>(EMPTY_FORM);
  const set = (patch: Partial<NewForm>) => setForm((f) => ({ ...f, ...patch }));

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (!form.name.trim() || !form.title.trim()) {
      toast(NAME_AND_TITLE_TEXT, 'error');
      return;
    }
    void run('create', () => createFromForm(form)).then((id) => {
      if (id === undefined) return;
      setForm(EMPTY_FORM);
      onCreated(id);
    });
  };

  return (
    <Card title="New project">
      <form className="inv-form" noValidate onSubmit={submit} aria-label="New project">
        <Field label="Client name">
          <input value={form.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label="Client email">
          <input type="email" value={form.email} onChange={(e) => set({ email: e.target.value })} />
        </Field>
        <Field label="Project title" hint="e.g. Spring Gala 2027">
          <input value={form.title} onChange={(e) => set({ title: e.target.value })} />
        </Field>
        <Field label="Kind of shoot">
          <NicheSelect value={form.genre} none="Not sure yet" onChange={(genre) => set({ genre })} />
        </Field>
        <Field label="Shoot date" hint="optional">
          <input type="date" value={form.date} onChange={(e) => set({ date: e.target.value })} />
        </Field>
        <Field label="Location" hint="optional">
          <input value={form.location} onChange={(e) => set({ location: e.target.value })} />
        </Field>
        <div className="actions">
          <button type="submit" className="primary" disabled={busy !== null}>
            Create project
          </button>
        </div>
        <p className="hint">Leads you've pitched can become projects too: open the lead and choose Start project.</p>
      </form>
    </Card>
  );
}

// ---- the screen ----

function useProjects(): { listed: Listed | null; error: string | null; reload: () => void } {
  const [state, setState] = useState<{ listed: Listed | null; error: string | null }>({ listed: null, error: null });
  // A slower earlier read never overwrites a later one.
  const startRead = useLatestRead();
  const reload = useCallback(() => {
    const latest = startRead();
    Promise.all([listProjects(), paymentsByProject()]).then(
      ([projects, payments]) => latest() && setState({ listed: { projects, payments }, error: null }),
      (e: unknown) => latest() && setState((s) => ({ ...s, error: errorText(e) })),
    );
  }, [startRead]);
  useLiveRead(reload, SETTLE_MS);
  return { ...state, reload };
}

export function ClientsPage({ go }: ScreenProps) {
  const [settings] = useSettings();
  const toast = useToast();
  const { busy, run } = useBusy();
  const { listed, error, reload } = useProjects();
  const [filter, setFilter] = useState<Filter>('open');
  const [adding, setAdding] = useState(false);
  const runChecks = WORK_HOOKS.checkStudioNow;

  const checkNow = () => {
    if (!settings || !runChecks) return;
    if (!runsBackgroundJobs(settings)) {
      toast(MAIN_COMPUTER_TEXT);
      return;
    }
    void run('check', runChecks, (notes) => (notes.length ? notes.join(' ') : NOTHING_NEW_TEXT)).finally(reload);
  };

  const projects = listed?.projects;
  const counts = useMemo(() => {
    const by = new Map<string, number>();
    for (const p of projects ?? []) by.set(p.status, (by.get(p.status) ?? 0) + 1);
    return by;
  }, [projects]);
  const rows = useMemo(() => (projects ?? []).filter((p) => inFilter(p, filter)), [projects, filter]);
  const options = useMemo(
    () => [
      { value: 'open', label: 'Open' },
      ...PROJECT_STAGES.map((s) => {
        const n = counts.get(s.id) ?? 0;
        return { value: s.id as string, label: n ? `${s.label} (${n})` : s.label };
      }),
      { value: 'all', label: 'All' },
    ],
    [counts],
  );
  const zone = knownZone(settings?.timezone);

  return (
    <div className="clients-page">
      <header className="page-head">
        <div className="money-title">
          <h1>Clients</h1>
          <p className="hint">Every booked or hoped-for shoot, from first inquiry to delivered photos.</p>
        </div>
        <div className="actions">
          {runChecks && (
            <button
              type="button"
              title="Look for signatures, bookings, favorites and Stripe payments now instead of waiting for the next automatic check"
              disabled={!settings || busy === 'check'}
              onClick={checkNow}
            >
              {busy === 'check' ? 'Checking…' : 'Check now'}
            </button>
          )}
          <button type="button" className="primary" onClick={() => setAdding((a) => !a)}>
            {adding ? 'Close' : 'New project'}
          </button>
        </div>
      </header>
      {error && <Notice kind="error">{error}</Notice>}
      {adding && <NewProjectForm onCreated={(id) => go({ page: 'project', id })} />}
      <WaitingEmailsCard />
      <Card title="Projects" actions={<Switch label="Stage" options={options} value={filter} onChange={setFilter} />}>
        {listed &&
          (rows.length ? (
            <ProjectsTable rows={rows} payments={listed.payments} zone={zone} open={(id) => go({ page: 'project', id })} />
          ) : (
            <p className="money-empty">No projects here yet.</p>
          ))}
      </Card>
    </div>
  );
}
