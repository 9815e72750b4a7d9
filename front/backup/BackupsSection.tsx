// The Backups settings page: the daily copy and where it goes, a copy made now, and the list of
// copies with a restore for each.

import { useEffect, useState } from 'react';
import { ConfirmButton, Field, Notice, SaveButton } from '../core/ui/kit';
import { PLATFORM_NAME, SECRET_STORE_NAME } from '../core/ui/platform';
import { ActionButton } from '../core/settings/parts';
import { useSettings, useSettingsSection } from '../core/settings/useSettings';
import { REVEAL_LABEL, chooseFolder, revealInFolder } from '../galleries/reveal';
import {
  type BackupFile,
  KEEP_BACKUPS,
  NoUndoCopy,
  backUpNow,
  backupOrigin,
  currentBackupFolder,
  listBackups,
  restoreBackup,
} from './backup';
import { whenText } from './when';

const SHOWN = 10;
const MB = 1_048_576;

// "2.4 MB" above a mebibyte, else whole kibibytes, at least 1.
function backupSize(bytes: number): string {
  return bytes > MB ? `${(bytes / MB).toFixed(1)} MB` : `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

// The copies in the saved folder and that folder, loaded again after each backup and each saved
// change of folder; a listing that fails shows none.
function useBackups(last: string | undefined, folder: string | undefined) {
  const [files, setFiles] = useState<BackupFile[]>([]);
  const [where, setWhere] = useState('');
  const [round, setRound] = useState(0);
  useEffect(() => {
    if (last === undefined) return;
    let live = true;
    listBackups().then(
      (list) => live && setFiles(list),
      () => live && setFiles([]),
    );
    currentBackupFolder().then(
      (path) => live && setWhere(path),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [last, folder, round]);
  return { files, where, reload: () => setRound((n) => n + 1) };
}

export function BackupsSection() {
  const page = useSettingsSection();
  const { s, set, dirty, save, busy, action } = page;
  const [saved] = useSettings();
  const { files, where, reload } = useBackups(saved?.backupLast, saved?.backupFolder);
  // A restore whose undo copy couldn't be made, waiting for the user to go on or not.
  const [noUndo, setNoUndo] = useState<{ path: string; reason: string } | null>(null);
  if (!s) return null;

  const choose = () =>
    void action(
      'choose',
      async () => {
        const folder = await chooseFolder('Choose where backups go');
        if (folder) set({ backupFolder: folder });
      },
      { save: false },
    );
  const backUpClicked = () =>
    void action(
      'backup',
      async () => {
        await backUpNow();
        reload();
      },
      { success: 'Backed up.' },
    );
  const newest = files[0];
  const reveal = () => newest && void action('reveal', () => revealInFolder(newest.path), { save: false });
  const restore = (path: string, withoutUndo = false) => {
    setNoUndo(null);
    void action(
      'restore',
      async () => {
        try {
          await restoreBackup(path, { withoutUndo });
        } catch (e) {
          if (!(e instanceof NoUndoCopy)) throw e;
          setNoUndo({ path, reason: e.reason });
        }
      },
      { save: false },
    );
  };
  // A restore here goes out to the other computers as their newest edits.
  const replaceLabel = s.syncEnabled
    ? 'Replace everything with this copy? Your other computers will follow.'
    : 'Replace everything with this copy?';

  return (
    <div className="sect">
      <p>
        {`Once a day while VISTREL is open, it saves a full copy of your leads, clients, projects, contracts, emails and settings. The newest ${KEEP_BACKUPS} copies are kept. Your keys and passwords live in the ${SECRET_STORE_NAME} and aren't in the copies, and gallery photos stay in their own folders.`}
      </p>
      <label className="check">
        <input type="checkbox" checked={s.backupEnabled} onChange={(e) => set({ backupEnabled: e.target.checked })} />
        {' Back up automatically every day'}
      </label>
      <Field label="Save backups in" hint={`a Dropbox folder means they're off this ${PLATFORM_NAME} too`}>
        <div className="row">
          <input value={s.backupFolder} placeholder={where} onChange={(e) => set({ backupFolder: e.target.value })} />
          <ActionButton page={page} id="choose" busyLabel="Choosing…" onClick={choose}>
            Choose…
          </ActionButton>
        </div>
      </Field>
      {s.backupError && <Notice kind="error">{`The last backup didn't work: ${s.backupError}`}</Notice>}
      <p>{s.backupLast ? `Last backup: ${whenText(s.backupLast)}.` : 'No backups yet.'}</p>
      <SaveButton dirty={dirty} onSave={() => void save()}>
        <ActionButton page={page} id="backup" busyLabel="Backing up…" onClick={backUpClicked}>
          Back up now
        </ActionButton>
        <ActionButton page={page} id="reveal" busyLabel={REVEAL_LABEL} disabled={!newest} onClick={reveal}>
          {REVEAL_LABEL}
        </ActionButton>
      </SaveButton>

      <h3 className="sect-heading">Your backups</h3>
      {files.length > 0 && (
        <div className="sect-table-wrap">
          <table className="sect-table">
            <tbody>
              {files.slice(0, SHOWN).map((f) => (
                <tr key={f.path}>
                  <td>{whenText(f.modified)}</td>
                  <td>{backupSize(f.bytes)}</td>
                  <td>{backupOrigin(f.name) && `from ${backupOrigin(f.name)}`}</td>
                  <td className="sect-cell-action">
                    <ConfirmButton
                      disabled={busy !== null}
                      label="Restore"
                      confirmLabel={replaceLabel}
                      onConfirm={() => restore(f.path)}
                    />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {noUndo && (
        <Notice kind="error">
          {`No undo copy could be made (${noUndo.reason}), so this restore couldn't be undone.`}
          <div className="row">
            <ConfirmButton
              disabled={busy !== null}
              label="Restore without an undo copy"
              confirmLabel="Replace everything with no way back?"
              onConfirm={() => restore(noUndo.path, true)}
            />
            <button type="button" onClick={() => setNoUndo(null)}>
              Cancel
            </button>
          </div>
        </Notice>
      )}
      <p className="hint">
        {'Restoring swaps this copy in for everything in the app and restarts it. What you have right now is backed up first, so a restore can be undone by restoring that.'}
        {files.length > SHOWN && ` ${files.length - SHOWN} older copies are in the folder too.`}
      </p>
    </div>
  );
}
