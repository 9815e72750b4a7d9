// Industries and signals: what Find offers as its starting picks, and the custom searches added to them.

import { INDUSTRIES, SIGNALS } from './catalogs';
import { Field, ListEditor, SaveButton } from '../ui/kit';
import { markStep } from './settings';
import { useSettingsSection } from './useSettings';
import { withCurrent } from './parts';

const RESULTS_PER_SEARCH = [5, 8, 12, 20];
const LOOKBACK_DAYS = [3, 7, 14, 30];

// Signals whose source is not wired in yet are listed but cannot be picked.
const isLater = (kind: string) => kind === 'later';

const toggled = (list: readonly string[], id: string, on: boolean) =>
  on ? (list.includes(id) ? [...list] : [...list, id]) : list.filter((v) => v !== id);

export function TargetsSection() {
  const { s, set, save, dirty } = useSettingsSection();
  if (!s) return null;

  return (
    <div className="sect">
      <h3 className="sect-heading sect-first">Industries</h3>
      <div className="sect-checks">
        {INDUSTRIES.map((i) => (
          <label className="check" key={i.id}>
            <input
              type="checkbox"
              checked={s.industries.includes(i.id)}
              onChange={(e) => set({ industries: toggled(s.industries, i.id, e.target.checked) })}
            />
            <span>{i.label}</span>
          </label>
        ))}
      </div>
      <Field label="Custom industries" hint="Claude turns these into Google searches">
        <ListEditor
          values={s.customIndustries}
          onChange={(customIndustries) => set({ customIndustries })}
          placeholder="e.g. climbing gyms"
        />
      </Field>

      <h3 className="sect-heading">Signals</h3>
      <div className="sect-checks">
        {SIGNALS.map((g) => {
          const later = isLater(g.kind);
          return (
            <label className={later ? 'check sect-off' : 'check'} key={g.id}>
              <input
                type="checkbox"
                disabled={later}
                checked={!later && s.signals.includes(g.id)}
                onChange={(e) => set({ signals: toggled(s.signals, g.id, e.target.checked) })}
              />
              <span>
                {g.label}
                {' · '}
                <span className="hint">{later ? 'coming later' : g.cost}</span>
              </span>
            </label>
          );
        })}
      </div>
      <div className="sect-pair">
        <Field label="Results per signal search">
          <select
            value={s.signalMaxPerSearch}
            onChange={(e) => set({ signalMaxPerSearch: Number(e.target.value) })}
          >
            {withCurrent(RESULTS_PER_SEARCH, s.signalMaxPerSearch).map((n) => (
              <option key={n} value={n}>
                Up to {n}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Trademark lookback">
          <select value={s.usptoLookbackDays} onChange={(e) => set({ usptoLookbackDays: Number(e.target.value) })}>
            {withCurrent(LOOKBACK_DAYS, s.usptoLookbackDays).map((n) => (
              <option key={n} value={n}>
                Last {n} days
              </option>
            ))}
          </select>
        </Field>
      </div>
      <Field label="Custom signals" hint="about 5 cents each">
        <ListEditor
          values={s.customSignals}
          onChange={(customSignals) => set({ customSignals })}
          placeholder="e.g. new food truck permits"
        />
      </Field>

      <SaveButton
        dirty={dirty}
        onSave={() =>
          void save(async () => {
            await markStep('targets');
          })
        }
      />
    </div>
  );
}
