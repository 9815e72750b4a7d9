// Scoring weights: how much each part of the score counts, and the score below which new leads
// are closed, with what that minimum would have closed among the leads reviewed so far.

import { useEffect, useState } from 'react';
import { Field, Notice, SaveButton } from '../../core/ui/kit';
import { NumberField } from '../../core/settings/parts';
import { useSettingsSection } from '../../core/settings/useSettings';
import { type LeadSummary, listLeadSummaries } from './store';

type WeightKey = 'weightGap' | 'weightStage' | 'weightDistance';

const SLIDERS: { key: WeightKey; label: string }[] = [
  { key: 'weightGap', label: 'Gap size' },
  { key: 'weightStage', label: 'Stage' },
  { key: 'weightDistance', label: 'Distance' },
];


const PITCHED_STATUSES = new Set(['sent', 'replied', 'brandy', 'call', 'client']);

interface Reviewed {
  score: number;
  pitched: boolean;
}

// The leads a minimum applies to: those with a review. Only score and pitched are kept.
function reviewedOf(leads: readonly LeadSummary[]): Reviewed[] {
  return leads
    .filter((l) => l.audited)
    .map((l) => ({ score: l.score, pitched: !!l.sentAt || PITCHED_STATUSES.has(l.status) }));
}

function closedLine(min: number, reviewed: readonly Reviewed[]): string {
  if (min <= 0 || !reviewed.length) return '';
  const closed = reviewed.filter((r) => r.score < min);
  const pitched = closed.filter((r) => r.pitched).length;
  return (
    `At ${min}, ${closed.length} of your ${reviewed.length} reviewed leads would have been closed` +
    (pitched > 0 ? `, including ${pitched} you pitched` : '') +
    '. It only applies to new reviews from here on.'
  );
}

// Tuning may store weights up to 3: such a value shows as it is in the hint and stays stored
// until the slider is moved (the thumb rests at the right end meanwhile).
function Slider({ label, value, onChange }: { label: string; value: number; onChange: (v: number) => void }) {
  return (
    <Field label={label} hint={`× ${value.toFixed(1)}`}>
      <input
        type="range"
        min={0}
        max={2}
        step={0.1}
        value={value}
        onChange={(e) => onChange(Math.round(Number(e.target.value) * 10) / 10)}
      />
    </Field>
  );
}

export function ScoringSection() {
  const { s, set, save, dirty } = useSettingsSection();
  // Read once when the page opens; null while reading or when the read failed.
  const [reviewed, setReviewed] = useState<Reviewed[] | null>(null);

  useEffect(() => {
    let live = true;
    listLeadSummaries().then(
      (leads) => live && setReviewed(reviewedOf(leads)),
      // Only the explanatory line depends on it: without the leads it is left out.
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  if (!s) return null;
  const line = reviewed ? closedLine(s.minLeadScore, reviewed) : '';

  return (
    <div className="sect">
      <div className="sect-sliders">
        {SLIDERS.map(({ key, label }) => (
          <Slider key={key} label={label} value={s[key]} onChange={(v) => set({ [key]: v })} />
        ))}
      </div>
      <Field label="Keep leads that score at least">
        <NumberField
          value={s.minLeadScore}
          min={0}
          max={95}
          empty={0}
          integer
          step={5}
          onChange={(minLeadScore) => set({ minLeadScore })}
        />
      </Field>
      {line && <Notice>{line}</Notice>}
      <SaveButton dirty={dirty} onSave={() => void save()} />
      <p className="hint sect-foot">New weights apply the next time a lead is audited.</p>
    </div>
  );
}
