// Digest and schedules: the daily digest e-mail, and the hour at which saved searches on a
// schedule run.

import { Field, SaveButton } from '../../core/ui/kit';
import { ActionButton, HourPicker } from '../../core/settings/parts';
import { useSettingsSection } from '../../core/settings/useSettings';
import { rescheduleSearches } from './savedSearches';

interface AutomationSectionProps {
  // The digest's test send, once the app has one; answers the address it went to. "Send me one
  // now" shows only then.
  sendTestDigest?: () => Promise<string>;
}

export function AutomationSection({ sendTestDigest }: AutomationSectionProps) {
  const page = useSettingsSection();
  const { s, set, dirty, save, busy, action } = page;
  if (!s) return null;

  const sendNow = () =>
    sendTestDigest &&
    void action('digest', () => sendTestDigest(), {
      success: (to) => `Sent a digest of the last 24 hours to ${to}.`,
    });

  return (
    <div className="sect">
      <label className="check">
        <input type="checkbox" checked={s.digestOn} onChange={(e) => set({ digestOn: e.target.checked })} />
        <span>Daily digest</span>
      </label>
      <div className="sect-pair">
        <Field label="Send at or after">
          <HourPicker value={s.digestHour} onChange={(digestHour) => set({ digestHour })} />
        </Field>
        <Field label="Send to" hint="blank sends it to your sending address">
          <input
            type="email"
            value={s.digestTo}
            placeholder={s.fromEmail}
            spellCheck={false}
            onChange={(e) => set({ digestTo: e.target.value.trim() })}
          />
        </Field>
      </div>
      <label className="check">
        <input type="checkbox" checked={s.digestSkipQuiet} onChange={(e) => set({ digestSkipQuiet: e.target.checked })} />
        <span>Skip the email when nothing happened</span>
      </label>

      <Field label="Run scheduled searches at" hint="saved searches on a schedule run at this hour">
        <HourPicker value={s.scheduleHour} onChange={(scheduleHour) => set({ scheduleHour })} />
      </Field>
      {/* Saved searches keep their next run; a new hour moves each one. */}
      <SaveButton dirty={dirty && !busy} onSave={() => void save(rescheduleSearches)}>
        {sendTestDigest && (
          <ActionButton page={page} id="digest" busyLabel="Sending…" onClick={sendNow}>
            Send me one now
          </ActionButton>
        )}
      </SaveButton>
    </div>
  );
}
