// The project page's "Galleries" card: the project's galleries, and a new one that opens at once.

import { useCallback, useState } from 'react';
import { errorText } from '../core/lib/errors';
import { Card, StageBadge } from '../core/ui/kit';
import { useLatestRead, useLiveRead } from '../core/ui/latestRead';
import type { Go } from '../core/ui/routes';
import { useBusy, useToast } from '../core/ui/toast';
import { useSettings } from '../core/settings/useSettings';
import { formatDay, knownZone } from '../core/lib/zones';
import type { Project } from '../work/clients';
import { type Gallery, createGallery, galleriesFor } from './galleries';

// Writes elsewhere (another computer's galleries, brought by a sync pass) read the list again once settled.
const SETTLE_MS = 800;
const NO_PROJECT_GALLERIES_TEXT =
  'When the photos are ready, make a gallery and the client gets a page to view, favorite and download them.';

// The project's title, numbered from the second gallery on: "Lin wedding (2)".
export function newGalleryTitle(projectTitle: string, existing: number): string {
  return existing > 0 ? `${projectTitle} (${existing + 1})` : projectTitle;
}

export function GalleriesCard({ project, navigate }: { project: Pick<Project, 'id' | 'title'>; navigate: Go }) {
  const [settings] = useSettings();
  const toast = useToast();
  const { busy, run } = useBusy();
  const [galleries, setGalleries] = useState<Gallery[] | null>(null);
  const projectId = project.id;

  // A slower earlier read never overwrites a later one.
  const startRead = useLatestRead();
  const load = useCallback(() => {
    const latest = startRead();
    galleriesFor(projectId).then(
      (list) => latest() && setGalleries(list),
      (e: unknown) => latest() && toast(errorText(e), 'error'),
    );
  }, [projectId, toast, startRead]);
  useLiveRead(load, SETTLE_MS);

  // Counted afresh, so a gallery made elsewhere since the card loaded still moves the number on.
  const create = () =>
    void run('new', async () => createGallery(projectId, newGalleryTitle(project.title, (await galleriesFor(projectId)).length))).then(
      (id) => (id === undefined ? load() : navigate({ page: 'gallery', id })),
    );

  const zone = knownZone(settings?.timezone);
  return (
    <Card
      title="Galleries"
      actions={
        <button type="button" disabled={busy !== null} onClick={create}>
          New gallery
        </button>
      }
    >
      {galleries &&
        (galleries.length ? (
          <ul className="inv-list">
            {galleries.map((g) => (
              <li key={g.id} className="inv-head" aria-label={g.title}>
                <button type="button" className="link inv-number" onClick={() => navigate({ page: 'gallery', id: g.id })}>
                  {g.title}
                </button>
                <StageBadge status={g.status} good={g.status === 'published'} />
                {g.publishedAt && <span className="inv-sub">{`delivered ${formatDay(g.publishedAt, zone, true)}`}</span>}
              </li>
            ))}
          </ul>
        ) : (
          <p className="inv-empty">{NO_PROJECT_GALLERIES_TEXT}</p>
        ))}
    </Card>
  );
}
