// Digest and schedules: the hour at which saved searches on a schedule run.

import { Field, SaveButton } from '../core/kit';
import { HourPicker } from '../core/sections/parts';
import { useSettingsSection } from '../core/useSettings';
import { rescheduleSearches } from './savedSearches';

export function AutomationSection() {
  const { s, set, dirty, save, busy } = useSettingsSection();
  if (!s) return null;

  return (
    <div className="sect">
      <Field label="Run scheduled searches at" hint="saved searches on a schedule run at this hour">
        <HourPicker value={s.scheduleHour} onChange={(scheduleHour) => set({ scheduleHour })} />
      </Field>
      {/* Saved searches keep their next run; a new hour moves each one. */}
      <SaveButton dirty={dirty && !busy} onSave={() => void save(rescheduleSearches)} />
    </div>
  );
}
