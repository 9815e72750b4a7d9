// The Sync computers settings page: turning sync on through a cloud folder, the computers of the
// set and which one is main, and what travels and what doesn't.

import { useEffect, useState } from 'react';
import { ConfirmButton, Field, Notice } from '../core/ui/kit';
import { SECRET_STORE_NAME } from '../core/ui/platform';
import { ActionButton } from '../core/settings/parts';
import { useSettingsSection } from '../core/settings/useSettings';
import { chooseFolder } from '../galleries/reveal';
import {
  SYNCED_EVENT,
  type SyncDevice,
  defaultSyncFolder,
  disableSync,
  enableSync,
  listSyncDevices,
  makeMainComputer,
  runSync,
} from './syncRuns';
import { whenText } from './when';

// The computers of the set, read again after every pass and when the main one changes here;
// empty when the folder can't be read.
function useSyncDevices(on: boolean, last: string, main: boolean): SyncDevice[] {
  const [devices, setDevices] = useState<SyncDevice[]>([]);
  useEffect(() => {
    if (!on) return;
    let latest = 0;
    const load = () => {
      const id = ++latest;
      listSyncDevices().then(
        (list) => id === latest && setDevices(list),
        () => id === latest && setDevices([]),
      );
    };
    load();
    window.addEventListener(SYNCED_EVENT, load);
    return () => {
      latest = -1;
      window.removeEventListener(SYNCED_EVENT, load);
    };
  }, [on, last, main]);
  return devices;
}

export function SyncSection() {
  const page = useSettingsSection();
  const { s, busy, action } = page;
  const [folder, setFolder] = useState('');
  const on = !!s?.syncEnabled;
  const devices = useSyncDevices(on, s?.syncLast ?? '', !!s?.syncMain);

  useEffect(() => {
    let live = true;
    defaultSyncFolder().then(
      (suggested) => live && setFolder((typed) => typed || suggested),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  if (!s) return null;

  const choose = () =>
    void action(
      'choose',
      async () => {
        const picked = await chooseFolder('Choose the cloud folder to sync through');
        if (picked) setFolder(picked);
      },
      { save: false },
    );
  const turnOn = () => void action('on', () => enableSync(folder.trim()), { save: false, success: 'Sync is on.' });
  const syncNow = () => void action('sync', () => runSync(), { save: false, success: 'Synced.' });
  const makeMain = () =>
    void action('main', makeMainComputer, { save: false, success: 'This is the main computer now.' });
  const turnOff = () =>
    void action('off', disableSync, {
      save: false,
      success: 'Sync is off on this computer. Your data here stays as it is.',
    });

  return (
    <div className="sect">
      <p>
        Use VISTREL on more than one computer. Your leads, clients, projects, contracts, invoices, bookings and galleries
        travel through a folder you already keep in the cloud, like Dropbox or OneDrive. They never go to me or to a
        server of mine.
      </p>

      {on ? (
        <>
          <p>
            Syncing through <b>{s.syncFolder}</b>. {s.syncLast ? `Last synced ${whenText(s.syncLast)}.` : 'Not synced yet.'}
            {' It checks every couple of minutes while the app is open.'}
          </p>
          {s.syncError && <Notice kind="error">{`The last sync had a problem: ${s.syncError}`}</Notice>}
          {devices.length > 0 && (
            <table className="sect-table">
              <tbody>
                {devices.map((d) => (
                  <tr key={d.id}>
                    <td>{d.me ? `${d.name} (this computer)` : d.name}</td>
                    <td>{d.main ? 'Main computer' : ''}</td>
                    <td>{d.seen ? whenText(d.seen) : ''}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <div className="actions">
            <ActionButton page={page} id="sync" busyLabel="Syncing…" onClick={syncNow}>
              Sync now
            </ActionButton>
            {!s.syncMain && (
              <ActionButton page={page} id="main" busyLabel="Make this the main computer" onClick={makeMain}>
                Make this the main computer
              </ActionButton>
            )}
            <ConfirmButton
              label="Turn off sync here"
              confirmLabel="Stop syncing this computer?"
              disabled={!!busy}
              onConfirm={turnOff}
            />
          </div>
          <p className="hint">
            {s.syncMain
              ? "This is the main computer: it sends your scheduled emails and follow-ups, checks the inbox and reads your website's logs, so nothing goes out twice. The others show the same data."
              : 'This computer shows your data but leaves scheduled emails, the inbox and website logs to the main computer, so nothing goes out twice. If you work from here for a while, press Make this the main computer.'}
          </p>
        </>
      ) : (
        <>
          <Field
            label="Sync through this folder"
            hint="Pick the same cloud folder on each computer. Each computer needs the cloud app installed and finished syncing"
          >
            <div className="row">
              <input value={folder} onChange={(e) => setFolder(e.target.value)} />
              <ActionButton page={page} id="choose" busyLabel="Choose…" onClick={choose}>
                Choose…
              </ActionButton>
            </div>
          </Field>
          <div className="actions">
            <ActionButton
              page={page}
              id="on"
              className="primary"
              busyLabel="Starting…"
              disabled={!folder.trim()}
              onClick={turnOn}
            >
              Turn on sync
            </ActionButton>
          </div>
          <p className="hint">
            If both computers already have leads, you'll end up with both sets. The same business found on both is joined
            into one lead. Clients you typed in twice stay as two, so tidy those after the first sync. Do a backup first if
            you like (Backups, above).
          </p>
        </>
      )}

      <h3 className="sect-heading">What to know</h3>
      <ul>
        <li>
          <b>Passwords and keys stay on each computer.</b>{' '}
          {`The AI, payment, mail and hosting keys live in each computer's ${SECRET_STORE_NAME}, so enter them once on each one.`}
        </li>
        <li>
          <b>If you change the same item on two computers, the later edit wins.</b> Edits to different details of a
          lead, project, proposal, invoice, booking, e-mail or gallery both stay; other items are replaced whole.
        </li>
        <li>
          <b>Photos don't move.</b> Galleries sync their list and settings; the photo files stay where they are.
        </li>
        <li>
          <b>Some things are rebuilt on each computer</b>: snapshot opens, brief answers and similar logs come from your
          website on each computer, and AI usage and caches stay separate.
        </li>
        <li>
          <b>Keep both computers' clocks right</b>: the newer edit is decided by the clock.
        </li>
      </ul>
    </div>
  );
}
