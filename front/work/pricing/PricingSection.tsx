// Pricing profile: the numbers the pricing assistant starts from (pay goal, overhead, driving,
// editing time, card fees), with the hourly floor they come to shown as they are edited. The
// whole profile is one setting, so a save writes `pricing` alone.

import { NICHES } from '../../core/settings/catalogs';
import { Field, Notice, SaveButton, Switch } from '../../core/ui/kit';
import { NumberField } from '../../core/settings/parts';
import { useSettingsSection } from '../../core/settings/useSettings';
import { formatMoney } from '../shared/money';
import { EXPERIENCE_LEVELS, type PricingProfile, hourlyFloor, monthlyOverhead, pricingProfile } from './pricing';

type NumberKey = {
  [K in keyof PricingProfile]: PricingProfile[K] extends number ? K : never;
}[keyof PricingProfile];

const dollars = (n: number) => formatMoney(Math.round(n * 100));
const count = (n: number) => Math.round(n).toLocaleString('en-US');

const VEHICLE_MODES = [
  { value: 'irs' as const, label: 'IRS mileage rate' },
  { value: 'actual' as const, label: 'Gas price plus wear' },
];

export function PricingSection() {
  const { s, set, dirty, save } = useSettingsSection();
  if (!s) return null;
  const p = pricingProfile(s);
  const edit = (patch: Partial<PricingProfile>) => set({ pricing: { ...p, ...patch } });

  const num = (key: NumberKey, label: string, options: { hint?: string; min?: number; max?: number; integer?: boolean; step?: number } = {}) => (
    <Field label={label} hint={options.hint}>
      <NumberField
        value={p[key]}
        min={options.min ?? 0}
        max={options.max}
        empty={0}
        integer={options.integer}
        step={options.step}
        onChange={(v) => edit({ [key]: v })}
      />
    </Field>
  );

  const level = EXPERIENCE_LEVELS.find((l) => l.id === p.level);
  const monthly = monthlyOverhead(p);
  const ratio = (id: string, label: string) => (
    <Field key={id} label={label}>
      <NumberField
        value={p.editRatio[id] ?? p.editRatio.default ?? 2}
        min={0}
        max={20}
        empty={0}
        step={0.25}
        onChange={(v) => edit({ editRatio: { ...p.editRatio, [id]: v } })}
      />
    </Field>
  );

  return (
    <div className="sect">
      <p>
        The pricing assistant starts from these numbers. They decide your floor: the least a job can cost the client before
        you're working for less than you mean to. Claude then checks local rates for the kind of shoot and suggests a price
        at or above it.
      </p>
      <Notice>
        {`Right now an hour of your time has to bring in ${dollars(Math.round(hourlyFloor(p)))}. That covers ${dollars(monthly)} a month in overhead, ${p.taxPct}% for tax and ${dollars(p.takeHomeGoal)} a year take-home over ${count(p.billableHoursPerYear)} billable hours.`}
      </Notice>

      <div className="sect-group">
        <h3 className="sect-heading">You</h3>
        <Field label="Seniority" hint={level?.note}>
          <select value={p.level} onChange={(e) => edit({ level: e.target.value })}>
            {EXPERIENCE_LEVELS.map((l) => (
              <option key={l.id} value={l.id}>
                {`${l.label} (${l.note})`}
              </option>
            ))}
          </select>
        </Field>
        <div className="sect-pair">
          {num('years', 'Years of paid work', { integer: true })}
          {num('takeHomeGoal', 'Take-home pay goal per year after tax', { step: 1000 })}
          {num('billableHoursPerYear', 'Billable hours a year', {
            hint: 'shooting, editing and client time; 1,000 is typical for full-time',
            integer: true,
            step: 50,
          })}
          {num('taxPct', 'Set aside for tax %', { max: 95 })}
          {num('adminHours', 'Admin hours per job', { step: 0.25 })}
        </div>
      </div>

      <div className="sect-group">
        <h3 className="sect-heading">Monthly overhead</h3>
        {p.overhead.map((o, i) => (
          // Rows have no ids, and names may repeat or be blank while typed: keyed by place.
          <div className="row" key={i}>
            <input
              aria-label={`Cost ${i + 1} name`}
              value={o.name}
              onChange={(e) => edit({ overhead: p.overhead.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)) })}
            />
            <NumberField
              aria-label={`Cost ${i + 1} a month`}
              value={o.monthly}
              min={0}
              empty={0}
              onChange={(monthly) => edit({ overhead: p.overhead.map((x, j) => (j === i ? { ...x, monthly } : x)) })}
            />
            <button
              type="button"
              aria-label={`Remove ${o.name || `cost ${i + 1}`}`}
              onClick={() => edit({ overhead: p.overhead.filter((_, j) => j !== i) })}
            >
              ×
            </button>
          </div>
        ))}
        <div className="actions">
          <button type="button" onClick={() => edit({ overhead: [...p.overhead, { name: '', monthly: 0 }] })}>
            Add a cost
          </button>
          <span className="hint">{`${dollars(monthly)} a month, ${dollars(monthly * 12)} a year`}</span>
        </div>
      </div>

      <div className="sect-group">
        <h3 className="sect-heading">Driving and travel</h3>
        <Switch label="How driving is costed" options={VEHICLE_MODES} value={p.vehicleMode} onChange={(vehicleMode) => edit({ vehicleMode })} />
        <div className="sect-pair">
          {p.vehicleMode === 'irs' ? (
            num('irsRate', 'Rate per mile', { hint: 'dollars', step: 0.01 })
          ) : (
            <>
              {num('mpg', 'mpg', { min: 5, step: 1 })}
              {num('wearPerMile', 'Wear per mile', { hint: 'dollars', step: 0.01 })}
            </>
          )}
          {num('freeMiles', 'Free miles each way', { integer: true, step: 5 })}
          {num('driveTimePct', 'Drive time charged %', { max: 100, step: 5 })}
          {num('overnightAfterHours', 'Stay overnight after hours of driving', { step: 0.5 })}
          {num('roundTo', 'Round prices to $', { min: 1, integer: true, step: 5 })}
          {num('lodgingFallback', 'Hotel a night when no local rate is found $', { hint: 'federal standard 113' })}
          {num('mealsFallback', 'Meals a day when no local rate is found $', { hint: 'federal standard 68' })}
        </div>
      </div>

      <div className="sect-group">
        <h3 className="sect-heading">Editing time</h3>
        <p className="hint">Hours of culling and editing per hour shot.</p>
        <div className="sect-pair">
          {ratio('default', 'Anything else')}
          {NICHES.map((n) => ratio(n.id, n.label))}
        </div>
      </div>

      <div className="sect-group">
        <h3 className="sect-heading">Card fees</h3>
        <div className="sect-pair">
          {num('cardFeePct', 'Card fee %', { hint: "Stripe's standard US card rate is 2.9%", max: 20, step: 0.1 })}
          {num('cardFeeFlat', 'Per payment $', { step: 0.05 })}
        </div>
      </div>

      <SaveButton dirty={dirty} onSave={() => void save()} />
      <p className="hint sect-foot">Usage rights and the kind of client are chosen for each job in the pricing assistant.</p>
    </div>
  );
}
