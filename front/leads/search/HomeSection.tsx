// Home and area: where the photographer lives, found by name, and how far counts as local.

import { type KeyboardEvent, useState } from 'react';
import { Field, SaveButton } from '../../core/ui/kit';
import { ActionButton, NumberField } from '../../core/settings/parts';
import { useSettingsSection } from '../../core/settings/useSettings';
import { KM_TO_MILES, geocodeArea } from '../shared/geocode';

const DEFAULT_RADIUS_MILES = 25;

export function HomeSection() {
  const page = useSettingsSection();
  const { s, set, dirty, save, saveKeys, busy, action } = page;
  const [place, setPlace] = useState('');

  if (!s) return null;

  // Looks the place up without saving the page: only the found home is written.
  const find = async () => {
    const text = place.trim();
    if (!text) return;
    const found = await action(
      'find',
      async () => {
        const answer = await geocodeArea({ text });
        await saveKeys({ homeLabel: answer.label, homeLat: answer.lat, homeLng: answer.lng, homeState: answer.state });
        return answer;
      },
      { save: false, mark: 'home', success: (answer) => `Home set to ${answer.label}` },
    );
    if (found) setPlace('');
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (!busy) void find();
  };

  return (
    <div className="sect">
      <div className="sect-find">
        <Field label="Home town or ZIP" hint={s.homeLabel ? `Current: ${s.homeLabel}` : undefined}>
          <input
            value={place}
            placeholder="Asheville, NC or 28801"
            onChange={(e) => setPlace(e.target.value)}
            onKeyDown={onKeyDown}
          />
        </Field>
        <ActionButton page={page} id="find" busyLabel="Finding…" disabled={!place.trim()} onClick={() => void find()}>
          Find
        </ActionButton>
      </div>

      <Field label="Local radius (miles)" hint="leads within this distance of home count as local">
        <NumberField
          integer
          value={Math.round(s.radiusKm * KM_TO_MILES)}
          min={1}
          max={120}
          empty={DEFAULT_RADIUS_MILES}
          onChange={(miles) => set({ radiusKm: miles / KM_TO_MILES })}
        />
      </Field>

      <SaveButton dirty={dirty && !busy} onSave={() => void save()} />
    </div>
  );
}
