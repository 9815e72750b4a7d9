// Inbox: the mailbox replies are read from, whether drafted answers may mention a price, and how
// often it is checked besides the live watcher.

import { useEffect, useState } from 'react';
import { errorText } from '../core/lib/errors';
import { Field, SaveButton } from '../core/ui/kit';
import { SecretField } from '../core/settings/SecretField';
import { deleteSecret, hasSecret } from '../core/settings/secrets';
import { ActionButton, NumberField } from '../core/settings/parts';
import { useToast } from '../core/ui/toast';
import { useSettingsSection } from '../core/settings/useSettings';
import type { CheckSummary } from './check';
import { testImap } from './inbox';

const IMAP_PASSWORD = 'imap_password';

const CHECK_CHOICES = [
  { minutes: 0, label: 'Never, just live and Check now' },
  { minutes: 5, label: 'Every 5 minutes' },
  { minutes: 15, label: 'Every 15 minutes' },
  { minutes: 30, label: 'Every 30 minutes' },
  { minutes: 60, label: 'Every hour' },
];

// The page's fuller account than the Replies screen's: what was scanned as well as what came of it.
function checkedText(r: CheckSummary): string {
  if (r.skipped) return r.skipped;
  return `Checked ${r.scanned} new emails: ${r.replies} replies, ${r.unsubscribes} unsubscribes, ${r.bounces} bounces.`;
}

export function localTime(iso: string, timeZone: string): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return '';
  const options: Intl.DateTimeFormatOptions = { dateStyle: 'medium', timeStyle: 'short' };
  try {
    return at.toLocaleString('en-US', { ...options, timeZone: timeZone || undefined });
  } catch {
    // A time zone this engine doesn't know: the computer's own.
    return at.toLocaleString('en-US', options);
  }
}

interface InboxSectionProps {
  // The reply check, once the app has one; "Check now" shows only then.
  checkReplies?: () => Promise<CheckSummary>;
}

export function InboxSection({ checkReplies }: InboxSectionProps) {
  const page = useSettingsSection();
  const { s, set, save, dirty, action } = page;
  const toast = useToast();
  // Whether the inbox has its own password: null until the keyring has answered. A saved entry
  // is in use by the inbox, so it starts ticked to keep it in view.
  const [separate, setSeparate] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    hasSecret(IMAP_PASSWORD).then((saved) => live && setSeparate(saved));
    return () => {
      live = false;
    };
  }, []);

  // Unticking drops the inbox's own password, so reading falls back to the sending one; ticking
  // only shows the field.
  const tick = async (on: boolean) => {
    if (on) {
      setSeparate(true);
      return;
    }
    try {
      await deleteSecret(IMAP_PASSWORD);
      setSeparate(false);
    } catch (e) {
      toast(errorText(e), 'error');
    }
  };

  if (!s) return null;
  const lastChecked = s.inboxLastCheck ? localTime(s.inboxLastCheck, s.timezone) : '';

  const testConnection = () =>
    void action('test', (fresh) => testImap(fresh), { mark: 'inbox', success: (text) => text });
  const checkNow = () => checkReplies && void action('check', () => checkReplies(), { success: checkedText });

  return (
    <div className="sect">
      <div className="sect-server sect-two">
        <Field label="IMAP server">
          <input value={s.imapHost} spellCheck={false} onChange={(e) => set({ imapHost: e.target.value.trim() })} />
        </Field>
        <Field label="Port" hint="usually 993">
          <NumberField
            value={s.imapPort}
            min={1}
            max={65535}
            empty={993}
            zero={993}
            integer
            onChange={(imapPort) => set({ imapPort })}
          />
        </Field>
      </div>
      <Field label="Username" hint="blank uses the sending username">
        <input
          value={s.imapUsername}
          placeholder={s.smtpUsername}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => set({ imapUsername: e.target.value.trim() })}
        />
      </Field>
      <label className="check">
        <input
          type="checkbox"
          checked={!!separate}
          disabled={separate === null}
          onChange={(e) => void tick(e.target.checked)}
        />
        <span>This inbox uses a different password from sending</span>
      </label>
      {separate && (
        <div className="indent">
          <SecretField label="Inbox password" secretKey={IMAP_PASSWORD} />
        </div>
      )}

      <label className="check">
        <input
          type="checkbox"
          checked={s.replyMentionPrice}
          onChange={(e) => set({ replyMentionPrice: e.target.checked })}
        />
        <span>Drafted answers to replies may mention your starting price</span>
      </label>
      <Field label="Backup check" hint="the live watcher sees new mail as it comes">
        <select value={s.inboxCheckMinutes} onChange={(e) => set({ inboxCheckMinutes: Number(e.target.value) })}>
          {CHECK_CHOICES.map((c) => (
            <option key={c.minutes} value={c.minutes}>
              {c.label}
            </option>
          ))}
          {!CHECK_CHOICES.some((c) => c.minutes === s.inboxCheckMinutes) && (
            <option value={s.inboxCheckMinutes}>Every {s.inboxCheckMinutes} minutes</option>
          )}
        </select>
      </Field>
      {lastChecked && <p className="hint">Last checked {lastChecked}.</p>}

      <SaveButton dirty={dirty} onSave={() => void save()}>
        <ActionButton page={page} id="test" busyLabel="Testing…" onClick={testConnection}>
          Test connection
        </ActionButton>
        {checkReplies && (
          <ActionButton page={page} id="check" busyLabel="Checking…" onClick={checkNow}>
            Check now
          </ActionButton>
        )}
      </SaveButton>
    </div>
  );
}
