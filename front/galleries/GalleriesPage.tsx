// The Galleries screen: every gallery with its client, photo count, status and delivery day; a
// row opens the gallery. New galleries are made from their project.

import { useCallback, useState } from 'react';
import { errorText } from '../core/lib/errors';
import { Card, Notice, StageBadge } from '../core/ui/kit';
import { useLatestRead, useLiveRead } from '../core/ui/latestRead';
import type { ScreenProps } from '../core/ui/routes';
import { useSettings } from '../core/settings/useSettings';
import { formatDay, knownZone } from '../core/lib/zones';
import { type GalleryListRow, listGalleries } from './galleries';

const NO_GALLERIES_TEXT = 'No galleries yet. Open a project and choose New gallery.';
// Writes elsewhere (another computer's galleries, brought by a sync pass) reload the list once settled.
const SETTLE_MS = 800;

export function GalleriesPage({ go }: ScreenProps) {
  const [settings] = useSettings();
  const [state, setState] = useState<{ rows: GalleryListRow[] | null; error: string | null }>({ rows: null, error: null });

  // A slower earlier read never overwrites a later one; a failed one keeps the rows shown.
  const startRead = useLatestRead();
  const reload = useCallback(() => {
    const latest = startRead();
    listGalleries().then(
      (rows) => latest() && setState({ rows, error: null }),
      (e: unknown) => latest() && setState((s) => ({ ...s, error: errorText(e) })),
    );
  }, [startRead]);
  useLiveRead(reload, SETTLE_MS);

  const zone = knownZone(settings?.timezone);
  const open = (id: string) => go({ page: 'gallery', id });
  const { rows, error } = state;

  return (
    <div className="galleries-page">
      <header className="page-head">
        <div className="money-title">
          <h1>Galleries</h1>
          <p className="hint">Finished photos, delivered on your own site. Start a new one from its project.</p>
        </div>
      </header>
      {error && <Notice kind="error">{error}</Notice>}
      {rows && (
        <Card>
          {rows.length ? (
            <table className="money-table">
              <thead>
                <tr>
                  <th>Gallery</th>
                  <th>Client</th>
                  <th>Photos</th>
                  <th>Status</th>
                  <th>Delivered</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((g) => (
                  <tr key={g.id} onClick={() => open(g.id)}>
                    <td>
                      {/* The title is the button the keyboard reaches; the row takes the click. */}
                      <button type="button" className="link">
                        <strong>{g.title}</strong>
                      </button>
                    </td>
                    <td>{g.clientName}</td>
                    <td>{g.photoCount}</td>
                    <td>
                      <StageBadge status={g.status} good={g.status === 'published'} />
                    </td>
                    <td>{formatDay(g.publishedAt, zone, true)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : (
            <p className="money-empty">{NO_GALLERIES_TEXT}</p>
          )}
        </Card>
      )}
    </div>
  );
}
