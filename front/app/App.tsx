// The root: chooses the start screen, draws the side bar and the current screen, shows the update
// bar, and runs the background jobs through the main loop.

import { Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { version } from '../../package.json';
import { BrandMark, WordMark } from '../core/ui/Brand';
import { errorText } from '../core/lib/errors';
import { Icon, type IconName } from '../core/ui/icons';
import { type NotifyKind, notify } from '../core/ui/notify';
import { NAV_ITEMS, type Page, type Route, navPageOf } from '../core/ui/routes';
import { loadSettings } from '../core/settings/settings';
import { useToast } from '../core/ui/toast';
import { UpdateBar } from '../core/ui/UpdateBar';
import type { UpdateOffer } from '../core/ui/updates';
import { useSettings } from '../core/settings/useSettings';
import { JOBS, type JobsView } from './jobs';
import { useMainLoop } from './mainLoop';
import { screenOf } from './screens';
import { setupComplete } from './setupSteps';

const noJobs = (): JobsView => ({});
// A module constant, so the hook order never changes between renders.
const useJobs = JOBS.useJobs ?? noJobs;

// The picture beside each side-bar entry.
const NAV_ICONS: Partial<Record<Route, IconName>> = {
  dashboard: 'sun',
  discover: 'compass',
  leads: 'people',
  queue: 'clipboard',
  replies: 'chat',
  analytics: 'chart',
  clients: 'briefcase',
  calendar: 'calendar',
  money: 'banknote',
  galleries: 'photo',
  setup: 'checklist',
};

// "1.0.0" shows as "1.0".
const SHOWN_VERSION = version.replace(/\.0$/, '');

function jobLine(view: JobsView): string | null {
  const { search, audit } = view;
  if (search?.running) {
    const p = search.progress;
    return p?.total ? `Searching ${p.done ?? 0}/${p.total}` : 'Searching…';
  }
  if (audit?.running) return `Auditing ${audit.progress?.done ?? 0}/${audit.progress?.total ?? 0}`;
  return null;
}

export function App() {
  const [settings] = useSettings();
  const toast = useToast();
  const [problem, setProblem] = useState('');
  const [current, setCurrent] = useState<Page | null>(null);
  const [badges, setBadges] = useState({ queue: 0, replies: 0 });
  const [update, setUpdate] = useState<UpdateOffer | null>(null);
  const dismissed = useRef<string | null>(null);
  const jobs = useJobs();

  useEffect(() => {
    loadSettings().catch((e: unknown) => setProblem(`The settings could not be loaded: ${errorText(e)}`));
  }, []);

  // The start screen is chosen once, when the settings first arrive; later changes never move the user.
  const chosen = current ?? (settings ? { page: setupComplete(settings) ? 'dashboard' : 'setup' } : null);
  // A click on the side bar before this effect ran (React runs it just before the click's update)
  // is where he went: the start screen never takes its place.
  useEffect(() => {
    if (!current && chosen) setCurrent((c) => c ?? (chosen as Page));
  }, [current, chosen]);

  // A move takes the last screen down at once, the next one's title standing until its chunk is
  // in: a screen kept up meanwhile would go when the chunk came, and a click meant for it land on
  // the next one.
  const go = useCallback((page: Page) => setCurrent(page), []);

  const { recount } = useMainLoop(settings, chosen?.page ?? null, {
    report: (message: string, kind: NotifyKind, tone?: 'error') => {
      toast(message, tone);
      void notify(kind, message);
    },
    toast: (message, tone) => toast(message, tone),
    offerUpdate: (offer) => {
      if (offer.version !== dismissed.current) setUpdate(offer);
    },
    setBadges: (counts) => setBadges((b) => ({ ...b, ...counts })),
  });

  if (problem) {
    return (
      <main className="main">
        <p role="alert">{problem}</p>
      </main>
    );
  }
  if (!settings || !chosen) return null;

  const page = chosen as Page;
  const active = navPageOf(page.page);
  const screen = screenOf(page.page);
  const Screen = screen.component;
  const line = jobLine(jobs);
  // While a screen's chunk loads, its title stands where its head will be.
  const titleOnly = (
    <header className="page-head">
      <h1>{screen.title}</h1>
    </header>
  );
  const entry = (label: string, route: Route, badge = 0) => {
    const icon = NAV_ICONS[route];
    return (
      <button type="button" key={route} className={active === route ? 'active' : undefined} onClick={() => go({ page: route })}>
        {icon && <Icon name={icon} />}
        {label}
        {/* The blank keeps the count a word of its own for screen readers. */}
        {badge > 0 && <> <span className="badge">{badge}</span></>}
      </button>
    );
  };

  return (
    <div className="app">
      <nav className="side">
        <div className="brand">
          <BrandMark />
          <WordMark height={20} />
        </div>
        {NAV_ITEMS.map(({ label, page: route }) =>
          entry(label, route, route === 'queue' ? badges.queue : route === 'replies' ? badges.replies : 0),
        )}
        {!setupComplete(settings) && entry('Setup', 'setup')}
        {line && (
          <button type="button" className="job-line" title="Open Find leads" onClick={() => go({ page: 'discover' })}>
            {line}
          </button>
        )}
        <div className="foot">
          <span>US only · v{SHOWN_VERSION}</span>
          <button
            type="button"
            title="Settings"
            aria-label="Settings"
            className={active === 'settings' ? 'active' : undefined}
            onClick={() => go({ page: 'settings' })}
          >
            <Icon name="gear" />
          </button>
          <button
            type="button"
            title="About VISTREL"
            aria-label="About VISTREL"
            className={active === 'about' ? 'active' : undefined}
            onClick={() => go({ page: 'about' })}
          >
            <Icon name="info" />
          </button>
        </div>
      </nav>
      <main className="main">
        {update && JOBS.installUpdate && (
          <UpdateBar
            offer={update}
            install={JOBS.installUpdate}
            onLater={() => {
              dismissed.current = update.version;
              setUpdate(null);
            }}
          />
        )}
        {Screen ? (
          // A boundary of each screen's own: a shared one would keep the last screen in the page,
          // hidden, until the next one's chunk is in.
          <Suspense key={`${page.page}:${page.id ?? ''}`} fallback={titleOnly}>
            <Screen
              go={go}
              id={page.id}
              leadId={page.leadId}
              recountReplies={recount}
            />
          </Suspense>
        ) : (
          titleOnly
        )}
      </main>
    </div>
  );
}
