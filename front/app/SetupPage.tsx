// The Set-up screen: the settings pages a new user needs, in order, ticked off as they get done.

import { useEffect, useState } from 'react';
import { errorText } from '../core/lib/errors';
import { HowTo } from '../core/ui/HowTo';
import { Progress } from '../core/ui/kit';
import type { ScreenProps } from '../core/ui/routes';
import { saveSettings } from '../core/settings/settings';
import { useToast } from '../core/ui/toast';
import { useSettings } from '../core/settings/useSettings';
import { PageList } from './SettingsPage';
import { SHOWN_STEPS, type StepCounts, pageById, readStepCounts, stepDone } from './settingsPages';
import { CLIENTS_GROUP, setupComplete } from './setupSteps';

// "Steps 1 to 4 …"; the client sentence only while the app has client steps to show.
export function setupIntro(steps: readonly { group: string }[]): string {
  const first = steps.findIndex((step) => step.group === CLIENTS_GROUP);
  const base = 'Steps 1 to 4 are all you need before your first search. The rest can wait.';
  const tail = ' You can come back here any time from Settings.';
  if (first < 0) return base + tail;
  // While the app shows only one client step, "Steps 10 to 10" would read as a slip.
  const which = first + 1 === steps.length ? `Step ${first + 1} gets` : `Steps ${first + 1} to ${steps.length} get`;
  return `${base} ${which} you ready to take on clients: proposals, payments, booking and galleries.${tail}`;
}

export function SetupPage({ go }: ScreenProps) {
  const toast = useToast();
  const [settings] = useSettings();
  const [index, setIndex] = useState(0);
  const [counts, setCounts] = useState<StepCounts>({ services: 0, sessionTypes: 0 });

  // Read again whenever the step changes, so a service added on a client page ticks its step.
  useEffect(() => {
    let live = true;
    void readStepCounts().then((c) => live && setCounts(c));
    return () => {
      live = false;
    };
  }, [index]);

  const steps = SHOWN_STEPS;
  const step = steps[index];
  if (!settings || !step) return null;
  const Section = pageById(step.id)?.component;
  const done = steps.map((s) => stepDone(s, settings, counts));
  const complete = setupComplete(settings);
  const doneCount = done.filter(Boolean).length;

  const start = async () => {
    try {
      await saveSettings({ setupDismissed: true });
      go({ page: 'dashboard' });
    } catch (e) {
      toast(errorText(e), 'error');
    }
  };

  return (
    <div className="setup">
      <header className="page-head">
        <div className="settings-title">
          <h1>Set up VISTREL</h1>
          <p className="hint">{setupIntro(steps)}</p>
        </div>
        <button type="button" className="primary" disabled={!complete} onClick={() => void start()}>
          {complete ? 'Start finding leads' : 'Finish steps 1 to 4'}
        </button>
      </header>
      <Progress value={(doneCount / steps.length) * 100} label="Set-up progress" />
      <div className="settings-layout">
        <PageList
          items={steps}
          current={step.id}
          label={(s) => (s.required ? s.label : `${s.label} · optional`)}
          onPick={(s) => setIndex(steps.indexOf(s))}
          marker={(_, i) => (
            <span className={done[i] ? 'setup-dot done' : 'setup-dot'} aria-label={done[i] ? 'done' : undefined}>
              {done[i] ? '✓' : i + 1}
            </span>
          )}
        />
        <section key={step.id} className="card settings-card" aria-labelledby="setup-step-title">
          <div className="card-head">
            <h2 id="setup-step-title">
              {index + 1}. {step.label}
            </h2>
            <div className="card-actions">
              <button type="button" disabled={index === 0} onClick={() => setIndex(index - 1)}>
                Back
              </button>
              <button type="button" disabled={index === steps.length - 1} onClick={() => setIndex(index + 1)}>
                {step.required || done[index] ? 'Next' : 'Skip for now'}
              </button>
            </div>
          </div>
          <HowTo id={step.id} place="setup" />
          {Section && <Section />}
        </section>
      </div>
    </div>
  );
}
