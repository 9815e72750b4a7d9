// The client e-mails that wait for the photographer: rules set to ask first, sends that failed,
// and mail that bounced, shown until he skips it. On the Clients screen for every project and on
// a project's page for its own.
// The list is read again every 15 seconds; a row being edited keeps its fields across reads.

import { useCallback, useEffect, useState } from 'react';
import { Card, Field } from '../../core/ui/kit';
import { useLatestRead } from '../../core/ui/latestRead';
import { useBusy } from '../../core/ui/toast';
import { type OutboxItem, listOutbox, sendOutboxItem, skipOutboxItem } from './outbox';

const RELOAD_MS = 15_000;

interface Edit {
  subject: string;
  body: string;
}

// Waiting, failed and bounced rows, newest first.
async function waitingEmails(projectId: string | null): Promise<OutboxItem[]> {
  const lists = await Promise.all((['pending', 'failed', 'bounced'] as const).map((status) => listOutbox(status, projectId)));
  return lists.flat().sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
}

function EmailRow({
  item,
  edit,
  busy,
  onEdit,
  onSend,
  onSkip,
}: {
  item: OutboxItem;
  edit: Edit | undefined;
  busy: boolean;
  onEdit: (edit: Edit | null) => void;
  onSend: () => void;
  onSkip: () => void;
}) {
  // It went out once: shown with why it came back, never offered to send again.
  const bounced = item.status === 'bounced';
  return (
    <li className="inv" aria-label={item.subject}>
      <div className="inv-head">
        <span className="inv-number">{item.subject}</span>
        <span className="inv-sub">to {item.toEmail}</span>
        {item.attachIcs && <span className="inv-badge">calendar invite</span>}
        {item.status === 'failed' && <span className="inv-sub error">didn't send: {item.error}</span>}
        {bounced && <span className="inv-sub error">{`didn't reach ${item.toEmail}${item.error ? `: ${item.error}` : ''}`}</span>}
        <span className="inv-actions">
          {!bounced && (
            <>
              <button type="button" className="primary" disabled={busy} onClick={onSend}>
                Send
              </button>
              <button type="button" disabled={busy} onClick={() => onEdit(edit ? null : { subject: item.subject, body: item.body })}>
                {edit ? 'Cancel' : 'Edit'}
              </button>
            </>
          )}
          <button type="button" disabled={busy} onClick={onSkip}>
            Skip
          </button>
        </span>
      </div>
      {edit ? (
        <div className="inv-form">
          <Field label="Subject">
            <input value={edit.subject} onChange={(e) => onEdit({ ...edit, subject: e.target.value })} />
          </Field>
          <Field label="Message">
            <textarea rows={10} value={edit.body} onChange={(e) => onEdit({ ...edit, body: e.target.value })} />
          </Field>
        </div>
      ) : (
        <pre className="outbox-body">{item.body}</pre>
      )}
    </li>
  );
}

export function WaitingEmailsCard({ projectId }: { projectId?: string }) {
  const { busy, run } = useBusy();
  const [items, setItems] = useState<OutboxItem[]>([]);
  // By row id, apart from the rows, so a read of the list never drops what is being typed.
  const [edits, setEdits] = useState<Readonly<Record<string, Edit>>>({});
  const startRead = useLatestRead();
  const project = projectId ?? null;

  // A slower earlier read never overwrites a later one; a failed read keeps the rows shown.
  const load = useCallback(() => {
    const latest = startRead();
    waitingEmails(project).then(
      (list) => {
        if (!latest()) return;
        setItems(list);
        // A row that has gone (sent from elsewhere, or being sent) takes its edits with it.
        setEdits((all) => {
          const kept = Object.entries(all).filter(([id]) => list.some((i) => i.id === id));
          return kept.length === Object.keys(all).length ? all : Object.fromEntries(kept);
        });
      },
      (e: unknown) => console.warn('Reading the waiting client emails failed:', e),
    );
  }, [project, startRead]);

  useEffect(() => {
    load();
    const timer = setInterval(load, RELOAD_MS);
    return () => clearInterval(timer);
  }, [load]);

  const setEdit = (id: string, edit: Edit | null) =>
    setEdits((all) => {
      const next = { ...all };
      if (edit) next[id] = edit;
      else delete next[id];
      return next;
    });

  const send = (item: OutboxItem) => {
    const edit = edits[item.id];
    void run(
      `send:${item.id}`,
      async () => {
        await sendOutboxItem(item.id, edit ?? null);
        return true;
      },
      'Sent.',
    ).then((sent) => {
      if (sent) setEdit(item.id, null);
      load();
    });
  };

  const skip = (item: OutboxItem) =>
    void run(`skip:${item.id}`, () => skipOutboxItem(item.id)).then((skipped) => {
      if (skipped !== undefined) setEdit(item.id, null);
      load();
    });

  if (!items.length) return null;
  return (
    <Card title={`Client emails waiting for you (${items.length})`}>
      <ul className="inv-list">
        {items.map((item) => (
          <EmailRow
            key={item.id}
            item={item}
            edit={edits[item.id]}
            busy={busy !== null}
            onEdit={(edit) => setEdit(item.id, edit)}
            onSend={() => send(item)}
            onSkip={() => skip(item)}
          />
        ))}
      </ul>
    </Card>
  );
}
