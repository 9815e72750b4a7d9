// The key field: pastes a secret into the keyring and never shows it back, only its mask.

import { type KeyboardEvent, type ReactNode, useCallback, useEffect, useState } from 'react';
import { errorText } from '../lib/errors';
import { Field } from '../ui/kit';
import { useLatestRead } from '../ui/latestRead';
import { SECRET_STORE_NAME } from '../ui/platform';
import { deleteSecret, maskedSecret, setSecret } from './secrets';
import { useToast } from '../ui/toast';

export function SecretField({
  label,
  hint,
  secretKey,
  onSaved,
  store,
  remove,
}: {
  label: ReactNode;
  hint?: ReactNode;
  secretKey: string;
  onSaved?: () => void;
  // Saves the value in place of a plain write to the keyring, for a key whose change has work to
  // do first.
  store?: (value: string) => Promise<void>;
  // Removes the saved value in place of a plain delete, likewise.
  remove?: () => Promise<void>;
}) {
  const toast = useToast();
  const [mask, setMask] = useState('');
  const [draft, setDraft] = useState('');
  // Only the latest read may set the mask: one started for an earlier key, or before a
  // save, must not land after it.
  const startRead = useLatestRead();

  const readMask = useCallback(async () => {
    const latest = startRead();
    const next = await maskedSecret(secretKey); // never rejects
    if (latest()) setMask(next);
  }, [secretKey, startRead]);

  useEffect(() => {
    void readMask();
  }, [readMask]);

  const save = async () => {
    const value = draft.trim();
    if (!value) return;
    try {
      await (store ? store(value) : setSecret(secretKey, value));
    } catch (e) {
      // The input keeps the paste so it can be tried again.
      toast(errorText(e), 'error');
      return;
    }
    setDraft('');
    await readMask();
    toast(`Saved to your ${SECRET_STORE_NAME}.`);
    onSaved?.();
  };

  const [removing, setRemoving] = useState(false);
  const removeSaved = async () => {
    setRemoving(true);
    try {
      await (remove ? remove() : deleteSecret(secretKey));
    } catch (e) {
      toast(errorText(e), 'error');
    }
    setRemoving(false);
    await readMask();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void save();
  };

  // The buttons stay outside the label, so the input's accessible name is the label alone.
  return (
    <div className="secret-field">
      <Field label={label} hint={hint}>
        <input
          type="password"
          value={draft}
          placeholder={mask ? `Saved ${mask}. Paste to replace.` : 'Paste here'}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKeyDown}
        />
      </Field>
      <div className="actions">
        <button type="button" className="primary" disabled={!draft.trim()} onClick={() => void save()}>
          Save
        </button>
        {mask && (
          <button type="button" disabled={removing} onClick={() => void removeSaved()}>
            Remove
          </button>
        )}
      </div>
    </div>
  );
}
