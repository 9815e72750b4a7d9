// The project page's "Shoot brief" card: where the client fills it in while none has come, then
// when it came, the AI's plan for the day, the client's answers, and writing the plan again.

import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../core/lib/errors';
import { Card, LinkActions } from '../../core/ui/kit';
import { useLatestRead } from '../../core/ui/latestRead';
import { useBusy, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { knownZone } from '../../core/lib/zones';
import type { Project } from '../clients';
import { monthDayTime } from '../money';
import { BRIEF_CHANGED, type ProjectBrief, answeredQuestions, inBriefStages, projectBrief, writeShotList } from './projectBrief';

const NOT_FILLED_TEXT =
  "Not filled in yet. It's on their project page, and the email a week before the shoot links to it.";
const BEING_WRITTEN_TEXT = 'The shot list is being written. It shows here in a minute.';

const briefAddress = (portalUrl: string) => `${portalUrl.endsWith('/') ? portalUrl : `${portalUrl}/`}brief/`;

export function ShootBriefCard({ project }: { project: Project }) {
  const [settings] = useSettings();
  const toast = useToast();
  const { busy, run } = useBusy();
  // undefined while the first read runs.
  const [brief, setBrief] = useState<ProjectBrief | null | undefined>(undefined);
  const [answersOpen, setAnswersOpen] = useState(false);
  const projectId = project.id;

  // A slower earlier read never overwrites a later one.
  const startRead = useLatestRead();
  const load = useCallback(() => {
    const latest = startRead();
    projectBrief(projectId).then(
      (b) => latest() && setBrief(b),
      (e: unknown) => latest() && toast(errorText(e), 'error'),
    );
  }, [projectId, toast, startRead]);

  useEffect(() => {
    load();
    const onChange = (e: Event) => {
      if ((e as CustomEvent<string>).detail === projectId) load();
    };
    window.addEventListener(BRIEF_CHANGED, onChange);
    return () => window.removeEventListener(BRIEF_CHANGED, onChange);
  }, [load, projectId]);

  if (brief === undefined) return null;

  if (!brief) {
    if (!inBriefStages(project.status) || !project.portalUrl) return null;
    const address = briefAddress(project.portalUrl);
    return (
      <Card title="Shoot brief">
        <p className="hint">{NOT_FILLED_TEXT}</p>
        <div className="actions">
          <LinkActions url={address} />
        </div>
      </Card>
    );
  }

  const plan = brief.plan;
  const writing = busy === 'write';
  const write = () => void run('write', () => writeShotList(projectId)).finally(load);
  const answers = answeredQuestions(brief.data);

  return (
    <Card title="Shoot brief">
      <p className="hint">Sent {monthDayTime(brief.submittedAt, knownZone(settings?.timezone))}.</p>
      {plan ? (
        <>
          {plan.summary && <p>{plan.summary}</p>}
          {plan.shotList.length > 0 && (
            <>
              <h3 className="sect-heading">Shot list</h3>
              <ol>
                {plan.shotList.map((shot, i) => (
                  <li key={i}>{shot}</li>
                ))}
              </ol>
            </>
          )}
          {plan.questions.length > 0 && (
            <>
              <h3 className="sect-heading">Worth settling before the day</h3>
              <ul>
                {plan.questions.map((q, i) => (
                  <li key={i}>{q}</li>
                ))}
              </ul>
            </>
          )}
        </>
      ) : (
        <p className="hint">{BEING_WRITTEN_TEXT}</p>
      )}
      <div className="actions">
        <button type="button" aria-expanded={answersOpen} onClick={() => setAnswersOpen(!answersOpen)}>
          {answersOpen ? 'Hide their answers' : 'Read their answers'}
        </button>
        <button type="button" disabled={busy !== null} onClick={write}>
          {writing ? 'Writing…' : plan ? 'Redo the shot list' : 'Write the shot list'}
        </button>
      </div>
      {answersOpen && (
        <table>
          <tbody>
            {answers.map((a) => (
              <tr key={a.question}>
                <th scope="row">{a.question}</th>
                <td className="notes-body">{a.answer}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}
