// The lead page: one lead and everything done with it. The review, the pitch, the contact
// details, socials and tags, the do-not-contact list, a moved event, the project it became, the
// replies and brief answers, and the pitch history.

import { type ReactNode, type RefObject, useCallback, useEffect, useRef, useState } from 'react';
import { openUrl } from '../../framework/js/opener';
import { COUNTS_EVENT } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { Card, ConfirmButton, Field, Notice, ScoreBadge } from '../core/ui/kit';
import { useLatestRead } from '../core/ui/latestRead';
import type { ScreenProps } from '../core/ui/routes';
import { loadSettings } from '../core/settings/settings';
import { type Busy, useBusy, useToast } from '../core/ui/toast';
import { useSettings } from '../core/settings/useSettings';
import { plural } from '../core/lib/words';
import { BriefAnswersCard } from '../inbox/BriefAnswersCard';
import { ReplyCard } from '../inbox/ReplyCard';
import { type InboxSearch, type Reply, listReplies, searchInboxForLead } from '../inbox/replies';
import { auditLead } from '../leads/research/audit';
import { milesText } from '../leads/list/leadsList';
import { NotesCard } from '../leads/notes/NotesCard';
import { PeopleCard } from '../leads/notes/PeopleCard';
import { scoreLead, withKeptTags } from '../leads/store/scoring';
import { SOCIAL_KINDS, SOCIAL_LABELS, type SocialKind, normalizeSocial } from '../leads/shared/social';
import {
  type Draft,
  LEAD_STATUSES,
  type Lead,
  type LeadStatus,
  type LeadSummary,
  deleteLead,
  draftsFor,
  getLead,
  statusLabel,
  suppressMany,
  unsubscribeEntries,
  updateLead,
} from '../leads/store/store';
import { type EventChange, type VenueGroup, ensureVenueLead, moveEvent, normalizeEventChange, upcomingShows, venueGroupFor } from '../leads/events/venues';
import { draftPitch } from '../outreach/pitch';
import { httpLink } from '../pages/pageParts';
import { snapshotHtml } from '../pages/snapshot';
import { type SnapshotViews, formatSeconds, viewsFor } from '../pages/tracker';
import { type Project, newestProjectOfLead, startProjectFromLead } from '../work/clients/clients';
import { LeadAuditCard } from './LeadAuditCard';

// ---- what the page reads ----

interface VenueInfo {
  group: VenueGroup<LeadSummary>;
  // When the venue lead was pitched, or null.
  venueSentAt: string | null;
}

interface Loaded {
  lead: Lead | null;
  drafts: Draft[];
  replies: Reply[];
  views: SnapshotViews | null;
  venue: VenueInfo | null;
  // The newest project made from the lead.
  project: Project | null;
}

// The venue group of an event or venue lead, from the slim list.
async function venueOf(lead: Lead): Promise<VenueInfo | null> {
  if (!lead.event && !lead.shows.length) return null;
  const group = await venueGroupFor(lead);
  if (!group) return null;
  const venueLead = group.venueLead && group.venueLead.id !== lead.id ? await getLead(group.venueLead.id) : null;
  return { group, venueSentAt: venueLead?.sentAt ?? null };
}

async function loadLead(id: string): Promise<Loaded> {
  const lead = await getLead(id);
  if (!lead) return { lead: null, drafts: [], replies: [], views: null, venue: null, project: null };
  const [drafts, replies, views, venue, project] = await Promise.all([
    draftsFor(id),
    listReplies(id),
    viewsFor(lead.snapshotSlug),
    venueOf(lead),
    newestProjectOfLead(id),
  ]);
  return { lead, drafts, replies, views, venue, project };
}

// The lead and what hangs on it; read again when asked and whenever leads or drafts change
// elsewhere. A slower earlier read never overwrites a later one.
function useLead(id: string): { data: Loaded | null; error: string | null; reload: () => void } {
  const [state, setState] = useState<{ data: Loaded | null; error: string | null }>({ data: null, error: null });
  const startRead = useLatestRead();
  const reload = useCallback(() => {
    const latest = startRead();
    loadLead(id).then(
      (data) => latest() && setState({ data, error: null }),
      (e: unknown) => latest() && setState((s) => ({ ...s, error: errorText(e) })),
    );
  }, [id, startRead]);
  useEffect(() => {
    setState({ data: null, error: null });
    reload();
    window.addEventListener(COUNTS_EVENT, reload);
    return () => window.removeEventListener(COUNTS_EVENT, reload);
  }, [reload]);
  return { ...state, reload };
}

// ---- small pieces ----

// A link from outside data: only http(s) opens, and only through the desktop's opener; anything
// else is shown as the text it is.
function OutsideLink({ url, label, className }: { url: string; label: ReactNode; className?: string }) {
  const toast = useToast();
  const href = httpLink(url);
  if (!href) {
    return (
      <span className="lp-plain">
        {label}: {url}
      </span>
    );
  }
  return (
    <button
      type="button"
      className={className}
      title={href}
      onClick={() => openUrl(href).catch((e: unknown) => toast(errorText(e), 'error'))}
    >
      {label}
    </button>
  );
}

const NOON = 'T12:00:00';

function dayText(start: string, options: Intl.DateTimeFormatOptions): string {
  const at = new Date(`${start.slice(0, 10)}${NOON}`);
  return Number.isNaN(at.getTime()) ? '' : at.toLocaleDateString('en-US', options);
}

const LONG_DAY: Intl.DateTimeFormatOptions = { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' };
const SHORT_DAY: Intl.DateTimeFormatOptions = { month: 'long', day: 'numeric', year: 'numeric' };

function eventLine(lead: Lead): string {
  const e = lead.event;
  if (!e) return '';
  let line = dayText(String(e.start ?? ''), LONG_DAY);
  if (e.organizer?.trim()) line += `${line ? ' · ' : ''}run by ${e.organizer.trim()}`;
  if (e.recurring) line += `${line ? ' · ' : ''}has run before`;
  return line;
}

function placeLine(lead: Lead): string {
  const miles = milesText(lead.distanceKm);
  return [lead.address, miles ? `${miles} from home` : ''].filter(Boolean).join(' · ');
}

function draftStep(d: Draft): string {
  return d.step ? `Follow-up ${d.step}` : 'First pitch';
}

function when(iso: string | null): string {
  if (!iso) return '';
  const at = new Date(iso);
  return Number.isNaN(at.getTime())
    ? iso
    : at.toLocaleString('en-US', { month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit' });
}

// ---- the venue notice ----

function VenueNotice({ lead, venue, busy, go }: { lead: Lead; venue: VenueInfo; busy: Busy; go: ScreenProps['go'] }) {
  const { group, venueSentAt } = venue;
  if (group.venueLead?.id === lead.id) return null;
  const others = group.events.filter((e) => e.id !== lead.id).length;
  const venueLead = group.venueLead;
  const pitchVenue = () =>
    void busy.run('venue', () => ensureVenueLead(group)).then((id) => id && go({ page: 'lead', id }));
  return (
    <Notice kind="lp-venue">
      <p>
        {venueSentAt
          ? `You pitched ${group.venue} itself on ${dayText(venueSentAt, SHORT_DAY)}, with this date in the email. Pitch this event too only if someone else runs it.`
          : `${group.venue} has ${plural(others, 'other event')} in your leads. Pitch this one to its organizer here, or pitch the venue for all of them.`}
      </p>
      <div className="actions">
        {venueLead ? (
          <button type="button" onClick={() => go({ page: 'lead', id: venueLead.id })}>
            Open venue lead
          </button>
        ) : (
          <button type="button" disabled={busy.busy === 'venue'} onClick={pitchVenue}>
            Pitch the venue instead
          </button>
        )}
      </div>
    </Notice>
  );
}

function VenueShows({ lead, go }: { lead: Lead; go: ScreenProps['go'] }) {
  const shows = upcomingShows(lead);
  if (!shows.length) return null;
  return (
    <Card title="Upcoming shows">
      <ul className="lp-shows">
        {shows.map((s) => (
          <li key={s.leadId}>
            <button type="button" className="link" onClick={() => go({ page: 'lead', id: s.leadId })}>
              {s.name}
            </button>
            <span className="lp-muted">{dayText(s.start, LONG_DAY)}</span>
          </li>
        ))}
      </ul>
      <p className="lp-muted">
        The pitch to the venue names the next few of these. Each one is still its own lead if you'd rather pitch a single
        night's organizer.
      </p>
    </Card>
  );
}

// ---- actions ----

function EventForm({ lead, busy, done }: { lead: Lead; busy: Busy; done: () => void }) {
  const e = lead.event;
  const [form, setForm] = useState<EventChange>(() => ({
    date: String(e?.start ?? '').slice(0, 10),
    start: String(e?.start ?? '').slice(11, 16),
    end: String(e?.end ?? '').slice(11, 16),
    venue: e?.venue ?? '',
    address: lead.address,
  }));
  const [clashes, setClashes] = useState<string[]>([]);
  const set = (key: keyof EventChange) => (ev: { target: { value: string } }) => setForm({ ...form, [key]: ev.target.value });

  const save = async () => {
    const result = await busy.run(
      'move',
      () => moveEvent(lead.id, normalizeEventChange(form) ?? { date: '', start: '', end: '', venue: '', address: '' }),
      (r) => r.note,
    );
    if (!result) return;
    setClashes(result.clashes);
    done();
  };

  return (
    <div className="lp-event-form">
      <div className="lp-form-grid">
        <Field label="Date">
          <input type="date" value={form.date} onChange={set('date')} />
        </Field>
        <Field label="Start">
          <input type="time" value={form.start} onChange={set('start')} />
        </Field>
        <Field label="End">
          <input type="time" value={form.end} onChange={set('end')} />
        </Field>
      </div>
      <Field label="Venue">
        <input value={form.venue} onChange={set('venue')} />
      </Field>
      <Field label="Address">
        <input value={form.address} onChange={set('address')} />
      </Field>
      <p className="lp-muted">
        Saving moves any project made from this lead, puts a live coverage page back up with the new details, and checks what
        else you have that day.
      </p>
      {clashes.length > 0 && <Notice kind="warn">{`That day you already have: ${clashes.join('; ')}`}</Notice>}
      <div className="actions">
        <button type="button" className="primary" disabled={busy.busy === 'move'} onClick={() => void save()}>
          Save the change
        </button>
      </div>
    </div>
  );
}

function WhyMe({ lead, busy }: { lead: Lead; busy: Busy }) {
  const [text, setText] = useState(lead.whyMe);
  useEffect(() => setText(lead.whyMe), [lead.whyMe]);
  const save = () => {
    if (text !== lead.whyMe) void busy.run('why', () => updateLead(lead.id, { whyMe: text }));
  };
  return (
    <Field label="Why you want this one" hint="optional, in your own words; the pitch works it in">
      <textarea rows={2} value={text} onChange={(e) => setText(e.target.value)} onBlur={save} />
    </Field>
  );
}

function Actions({
  data,
  busy,
  go,
  reload,
}: {
  data: Loaded & { lead: Lead };
  busy: Busy;
  go: ScreenProps['go'];
  reload: () => void;
}) {
  const { lead, drafts } = data;
  const [moving, setMoving] = useState(false);
  const pending = drafts.some((d) => d.status === 'pending');
  // Once pitched, the thread goes on in follow-ups: only the one waiting can be written again.
  const pitched = drafts.some((d) => d.status === 'sent');
  const auditing = busy.busy === 'audit';
  const drafting = busy.busy === 'draft';
  const snapshot = httpLink(lead.snapshotUrl);

  const audit = () =>
    void busy.run('audit', () => auditLead(lead.id, { respectMinimum: false }), 'Audit finished.').then(reload);
  const draft = () => void busy.run('draft', () => draftPitch(lead.id), 'Draft ready in the approval queue.').then(reload);
  const openSnapshot = () =>
    void busy.run('open', () => openUrl(`${snapshot}${snapshot.includes('?') ? '&' : '?'}me=1`));

  const listing = lead.event ? lead.event.url || lead.mapsUrl : lead.mapsUrl;
  return (
    <Card>
      <WhyMe lead={lead} busy={busy} />
      <div className="actions lp-actions">
        <button type="button" className={lead.audit ? undefined : 'primary'} disabled={auditing} onClick={audit}>
          {auditing ? 'Auditing… (about 30 seconds)' : lead.audit ? 'Re-audit' : 'Run audit'}
        </button>
        {(pitched ? pending : !!lead.audit) && (
          <button type="button" className="primary" disabled={drafting} onClick={draft}>
            {pitched ? 'Rewrite follow-up' : pending ? 'Rewrite pitch' : 'Draft pitch'}
          </button>
        )}
        {pending && (
          <button type="button" onClick={() => go({ page: 'queue', leadId: lead.id })}>
            Open in queue
          </button>
        )}
        {snapshot && (
          <button type="button" onClick={openSnapshot}>
            Open live Snapshot
          </button>
        )}
        {lead.website && <OutsideLink url={lead.website} label="Website" />}
        {lead.event && (
          <button type="button" aria-expanded={moving} onClick={() => setMoving(!moving)}>
            Change the event
          </button>
        )}
        {listing && <OutsideLink url={listing} label={lead.event ? 'Event listing' : 'Source'} />}
        {lead.event?.pastPhotosUrl && <OutsideLink url={lead.event.pastPhotosUrl} label="Past photos" />}
      </div>
      {moving && lead.event && <EventForm lead={lead} busy={busy} done={reload} />}
    </Card>
  );
}

// ---- the snapshot preview ----

function SnapshotCard({ lead, views }: { lead: Lead; views: SnapshotViews | null }) {
  const [settings] = useSettings();
  const published = !!lead.snapshotUrl;
  if (!lead.audit && !published) return null;
  const viewed = views && views.opens > 0;
  return (
    <Card title="Snapshot">
      {published && (
        <p className="lp-views">
          {viewed
            ? `Opened ${plural(views.opens, 'time')} · read for ${formatSeconds(views.seconds)}${views.lastAt ? ` · last ${when(views.lastAt)}` : ''}`
            : 'Snapshot not viewed yet.'}
        </p>
      )}
      {lead.audit && settings && (
        // No permissions at all: the page is built from outside texts, escaped, but shown as a
        // document of its own that can run nothing and reach nothing of the app.
        <iframe
          className="lp-preview"
          title="Snapshot preview"
          sandbox=""
          srcDoc={snapshotHtml(lead, settings, false, httpLink(settings.callUrl) || null)}
        />
      )}
    </Card>
  );
}

// ---- side cards ----

function ContactCard({ lead, busy, go, reload }: { lead: Lead; busy: Busy; go: ScreenProps['go']; reload: () => void }) {
  const [email, setEmail] = useState(lead.email);
  const [name, setName] = useState(lead.contactName);
  const [notes, setNotes] = useState(lead.notes);
  useEffect(() => setEmail(lead.email), [lead.email]);
  useEffect(() => setName(lead.contactName), [lead.contactName]);
  useEffect(() => setNotes(lead.notes), [lead.notes]);
  const dirty = email !== lead.email || name !== lead.contactName || notes !== lead.notes;

  const save = () =>
    void busy
      .run(
        'contact',
        () =>
          updateLead(lead.id, {
            email: email.trim(),
            contactName: name.trim(),
            notes,
            ...(email.trim() !== lead.email ? { contactSource: 'Added by hand' } : {}),
          }),
        'Saved.',
      )
      .then(reload);

  const unsubscribe = async () => {
    const gone = await busy.run(
      'unsubscribe',
      async () => {
        await suppressMany(unsubscribeEntries(lead, 'Unsubscribed'));
        if (!(await getLead(lead.id))) return true;
        await updateLead(lead.id, { status: 'closed' });
        return false;
      },
      "Added to do-not-contact. They won't be contacted or added again.",
    );
    if (gone) go({ page: 'leads' });
    else reload();
  };

  return (
    <Card title="Contact">
      <Field label="Email">
        <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
      </Field>
      {lead.contactSource && <p className="lp-muted lp-source">From: {lead.contactSource}</p>}
      <Field label="Contact name">
        <input value={name} onChange={(e) => setName(e.target.value)} />
      </Field>
      <Field label="Notes">
        <textarea rows={5} value={notes} onChange={(e) => setNotes(e.target.value)} />
      </Field>
      <div className="actions">
        <button type="button" className="primary" disabled={!dirty || busy.busy === 'contact'} onClick={save}>
          Save
        </button>
        <button type="button" disabled={busy.busy === 'unsubscribe'} onClick={() => void unsubscribe()}>
          Mark unsubscribed
        </button>
      </div>
    </Card>
  );
}

function SocialCard({ lead, busy, reload, heading }: { lead: Lead; busy: Busy; reload: () => void; heading: RefObject<HTMLHeadingElement | null> }) {
  const [kind, setKind] = useState<SocialKind>('instagram');
  const [link, setLink] = useState('');
  const profiles = Object.entries(lead.socials).filter((e): e is [string, string] => typeof e[1] === 'string' && !!e[1]);
  const label = (k: string) => SOCIAL_LABELS[k as SocialKind] ?? k;

  const add = async () => {
    const ok = await busy.run(
      'social',
      async () => {
        const url = normalizeSocial(kind, link);
        if (!url) throw new Error(`That isn't a ${label(kind)} profile link.`);
        await updateLead(lead.id, { socials: { ...lead.socials, [kind]: url } });
        return true;
      },
      'Link added.',
    );
    if (ok) setLink('');
    reload();
  };
  const remove = (k: string) => {
    const { [k]: _gone, ...rest } = lead.socials;
    heading.current?.focus();
    void busy.run('social', () => updateLead(lead.id, { socials: rest })).then(reload);
  };

  return (
    <Card title="Social">
      {profiles.length > 0 ? (
        <div className="lp-badges">
          {profiles.map(([k, url]) => (
            <span className="lp-badge" key={k}>
              <OutsideLink url={url} label={label(k)} className="link" />
              <button type="button" aria-label={`Remove ${label(k)}`} onClick={() => remove(k)}>
                ×
              </button>
            </span>
          ))}
        </div>
      ) : (
        <p className="lp-muted">No profiles yet.</p>
      )}
      <div className="row lp-add">
        <select aria-label="Network" value={kind} onChange={(e) => setKind(e.target.value as SocialKind)}>
          {SOCIAL_KINDS.map((k) => (
            <option key={k} value={k}>
              {SOCIAL_LABELS[k]}
            </option>
          ))}
        </select>
        <input aria-label="Profile link" placeholder="link or @handle" value={link} onChange={(e) => setLink(e.target.value)} />
        <button type="button" disabled={!link.trim() || busy.busy === 'social'} onClick={() => void add()}>
          Add
        </button>
      </div>
    </Card>
  );
}

function TagsCard({ lead, busy, reload, heading }: { lead: Lead; busy: Busy; reload: () => void; heading: RefObject<HTMLHeadingElement | null> }) {
  const [tag, setTag] = useState('');
  const custom = lead.tags.filter((t) => t.group === 'custom');
  const derived = lead.tags.filter((t) => t.group !== 'custom');

  const add = () => {
    const value = tag.trim();
    if (!value) return;
    setTag('');
    if (custom.some((t) => t.value === value)) return;
    void busy.run('tag', () => updateLead(lead.id, { tags: [...lead.tags, { group: 'custom', value }] })).then(reload);
  };
  const remove = (i: number) => {
    const target = custom[i];
    heading.current?.focus();
    void busy.run('tag', () => updateLead(lead.id, { tags: lead.tags.filter((t) => t !== target) })).then(reload);
  };
  const rescore = () =>
    void busy
      .run(
        'rescore',
        async () => {
          const fresh = await getLead(lead.id);
          if (!fresh) throw new Error('Lead not found.');
          const scored = scoreLead(fresh, await loadSettings());
          await updateLead(lead.id, { score: scored.score, tags: withKeptTags(scored.tags, fresh.tags) });
          return scored.score;
        },
        (score) => `Photo Gap Score now ${score}.`,
      )
      .then(reload);

  return (
    <Card title="Tags">
      {derived.length > 0 && (
        <div className="lp-badges lp-derived">
          {derived.map((t, i) => (
            <span className={`lp-badge tag-${t.group}${t.trigger ? ' trigger' : ''}`} key={`${i}:${t.group}:${t.value}`}>
              {t.value}
            </span>
          ))}
        </div>
      )}
      {custom.length > 0 && (
        <div className="lp-badges">
          {custom.map((t, i) => (
            <span className="lp-badge tag-custom" key={`${i}:${t.value}`}>
              {t.value}
              <button type="button" aria-label={`Remove ${t.value}`} onClick={() => remove(i)}>
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="row lp-add">
        <input
          aria-label="Add a custom tag"
          placeholder="Add a custom tag"
          value={tag}
          onChange={(e) => setTag(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) add();
          }}
        />
        <button type="button" disabled={!tag.trim()} onClick={add}>
          Add
        </button>
      </div>
      <div className="actions">
        <button type="button" disabled={busy.busy === 'rescore'} onClick={rescore}>
          Re-score with current weights
        </button>
      </div>
    </Card>
  );
}

// "Found 2 new emails from dana@cornerbakery.com." or "Nothing new from a@x.com, b@y.com."
function inboxSearchText(r: InboxSearch): string {
  if (r.added > 0) {
    const from = r.addresses.length === 1 ? r.addresses[0] : `${r.addresses.length} addresses`;
    return `Found ${plural(r.added, 'new email')} from ${from}.`;
  }
  return `Nothing new from ${r.addresses.join(', ')}.`;
}

function FindEmailsCard({ lead, busy, reload }: { lead: Lead; busy: Busy; reload: () => void }) {
  const searching = busy.busy === 'search';
  const search = () => void busy.run('search', () => searchInboxForLead(lead.id), inboxSearchText).then(reload);
  return (
    <Card title="Their emails">
      <div className="lp-find">
        <p className="lp-muted">Looks through your whole inbox for mail from this lead's addresses, in any thread.</p>
        <button type="button" disabled={searching} onClick={search}>
          {searching ? 'Searching…' : 'Find their emails'}
        </button>
      </div>
    </Card>
  );
}

function RepliesCard({ replies, go, reload }: { replies: Reply[]; go: ScreenProps['go']; reload: () => void }) {
  return (
    <Card title="Replies">
      {replies.length === 0 ? (
        <p className="lp-muted">No replies yet.</p>
      ) : (
        <div className="lp-replies">
          {replies.map((r) => (
            <ReplyCard key={r.id} r={r} go={go} onChange={reload} showLead={false} />
          ))}
        </div>
      )}
    </Card>
  );
}

function HistoryCard({ drafts }: { drafts: Draft[] }) {
  return (
    <Card title="Pitch history">
      {drafts.length === 0 ? (
        <p className="lp-muted">No pitches yet.</p>
      ) : (
        <ol className="lp-history">
          {drafts.map((d) => (
            <li key={d.id}>
              <div className="lp-history-head">
                <span className="lp-muted">{draftStep(d)}</span>
                <span className={`lp-state st-${d.status}`}>{d.status}</span>
                <span className="lp-muted">{when(d.sentAt ?? d.createdAt)}</span>
              </div>
              <div className="lp-subject">{d.subject || '(no subject)'}</div>
              {d.error && <div className="lp-muted">{d.error}</div>}
            </li>
          ))}
        </ol>
      )}
    </Card>
  );
}

// ---- the page ----

export function LeadPage({ go, id = '' }: ScreenProps) {
  const { data, error, reload } = useLead(id);
  const [settings] = useSettings();
  const busy = useBusy();
  const toast = useToast();
  const heading = useRef<HTMLHeadingElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const lastFocus = useRef<Element | null>(null);

  // A control that was disabled or went away under the keyboard hands it to the heading, never
  // to the document's body.
  useEffect(() => {
    const page = root.current;
    if (!page) return;
    const note = (e: FocusEvent) => {
      lastFocus.current = e.target as Element;
    };
    page.addEventListener('focusin', note);
    return () => page.removeEventListener('focusin', note);
  });
  useEffect(() => {
    const active = document.activeElement;
    const inPage = !!active && !!root.current?.contains(active);
    const disabled = inPage && (active as HTMLButtonElement).disabled === true;
    const lost = !!lastFocus.current && !lastFocus.current.isConnected && (!active || active === document.body);
    if (disabled || lost) {
      lastFocus.current = null;
      heading.current?.focus();
    }
  });

  const back = (
    <button type="button" className="link lp-back" onClick={() => go({ page: 'leads' })}>
      ← Leads
    </button>
  );

  if (!data) {
    return (
      <div className="lead-page" ref={root}>
        {back}
        {error ? <Notice kind="error">{error}</Notice> : <p className="lp-muted">Loading…</p>}
      </div>
    );
  }
  if (!data.lead) {
    return (
      <div className="lead-page" ref={root}>
        {back}
        <Notice kind="error">Lead not found.</Notice>
      </div>
    );
  }

  const lead = data.lead;
  const loaded = data as Loaded & { lead: Lead };
  const line = eventLine(lead);
  const place = placeLine(lead);
  const setStatus = (status: LeadStatus) => void busy.run('status', () => updateLead(lead.id, { status })).then(reload);
  // A page the hosting couldn't take down is said to stay online until a later run does.
  const remove = async () => {
    const pageLeft = await busy.run('delete', () => deleteLead(lead.id));
    if (pageLeft === undefined) return;
    if (pageLeft) toast(`Lead deleted. ${pageLeft}`, 'error');
    go({ page: 'leads' });
  };
  const project = data.project;
  const startProject = () =>
    void busy.run('project', () => startProjectFromLead(lead.id)).then((p) => p && go({ page: 'project', id: p.id }));

  return (
    <div className="lead-page" ref={root}>
      {back}
      <header className="page-head lp-head">
        <div className="lp-title">
          <h1 ref={heading} tabIndex={-1}>
            {lead.name}
          </h1>
          {line && <div className="lp-sub">{line}</div>}
          {place && <div className="lp-sub">{place}</div>}
        </div>
        {project ? (
          <button type="button" onClick={() => go({ page: 'project', id: project.id })}>
            Open project
          </button>
        ) : (
          <button type="button" disabled={busy.busy === 'project'} onClick={startProject}>
            Start project
          </button>
        )}
        {lead.audit && <ScoreBadge value={lead.score} />}
        <select
          className="lp-status"
          aria-label="Status"
          value={lead.status}
          onChange={(e) => setStatus(e.target.value as LeadStatus)}
        >
          {LEAD_STATUSES.map((s) => (
            <option key={s} value={s}>
              {statusLabel(s)}
            </option>
          ))}
        </select>
      </header>
      {error && <Notice kind="error">{error}</Notice>}
      {data.venue && <VenueNotice lead={lead} venue={data.venue} busy={busy} go={go} />}
      <div className="lp-grid">
        <div className="lp-main">
          <Actions data={loaded} busy={busy} go={go} reload={reload} />
          {!lead.event && lead.shows.length > 0 && <VenueShows lead={lead} go={go} />}
          <LeadAuditCard lead={lead} busy={busy} reload={reload} />
          <SnapshotCard lead={lead} views={data.views} />
          <NotesCard lead={lead} onChanged={reload} />
          <RepliesCard replies={data.replies} go={go} reload={reload} />
          {settings && <BriefAnswersCard lead={lead} settings={settings} onChange={reload} />}
          <HistoryCard drafts={data.drafts} />
        </div>
        <aside className="lp-side">
          <ContactCard lead={lead} busy={busy} go={go} reload={reload} />
          <PeopleCard lead={lead} onChanged={reload} />
          <FindEmailsCard lead={lead} busy={busy} reload={reload} />
          <SocialCard lead={lead} busy={busy} reload={reload} heading={heading} />
          <TagsCard lead={lead} busy={busy} reload={reload} heading={heading} />
          <div className="lp-delete">
            <ConfirmButton label="Delete lead" confirmLabel="Click again to delete" onConfirm={() => void remove()} />
          </div>
        </aside>
      </div>
    </div>
  );
}
