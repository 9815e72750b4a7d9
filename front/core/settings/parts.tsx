// Small pieces the settings pages share: a number field that keeps the stored value valid, an
// hour picker, action buttons that follow the page's busy key, and links to outside sites.

import { type ReactNode, useState } from 'react';
import type { SettingsSection } from './useSettings';

interface NumberFieldProps {
  value: number;
  onChange: (value: number) => void;
  min?: number;
  max?: number;
  // What an empty entry stands for.
  empty: number;
  // What a zero entry stands for; without it, zero is clamped like any other number.
  zero?: number;
  integer?: boolean;
  // The arrows' step; typed values are kept as typed (then clamped).
  step?: number;
  placeholder?: string;
  'aria-label'?: string;
}

// The number as stored, for the field: whole, or with at most two decimals.
const shown = (n: number) => String(Math.round(n * 100) / 100);

// Every keystroke stores a valid number (so Save and the tests always see one) while the field
// keeps what was typed; leaving the field shows the stored value.
export function NumberField({ value, onChange, min, max, empty, zero, integer, step, placeholder, ...rest }: NumberFieldProps) {
  const [draft, setDraft] = useState<string | null>(null);

  const change = (text: string) => {
    setDraft(text);
    const trimmed = text.trim();
    let n = trimmed === '' ? empty : Number(trimmed);
    if (Number.isNaN(n)) return;
    if (n === 0 && zero !== undefined) n = zero;
    if (integer) n = Math.round(n);
    if (min !== undefined) n = Math.max(min, n);
    if (max !== undefined) n = Math.min(max, n);
    onChange(n);
  };

  return (
    <input
      type="number"
      inputMode={integer ? 'numeric' : 'decimal'}
      min={min}
      max={max}
      step={step ?? (integer ? 1 : 'any')}
      value={draft ?? shown(value)}
      placeholder={placeholder}
      aria-label={rest['aria-label']}
      onChange={(e) => change(e.target.value)}
      onBlur={() => setDraft(null)}
    />
  );
}

// A stored value outside a picker's choices (an older build's, or one typed into the database)
// still shows as itself instead of silently as the first choice.
export const withCurrent = (choices: readonly number[], current: number) =>
  choices.includes(current) ? choices : [...choices, current].sort((a, b) => a - b);

// "7 AM" or "07" as this computer shows hours.
function hourLabel(hour: number): string {
  return new Date(2000, 0, 1, hour).toLocaleTimeString(undefined, { hour: 'numeric' });
}

const HOURS = Array.from({ length: 24 }, (_, h) => h);

export function HourPicker({ value, onChange }: { value: number; onChange: (hour: number) => void }) {
  const hour = Number.isInteger(value) && value >= 0 && value <= 23 ? value : 0;
  return (
    <select value={hour} onChange={(e) => onChange(Number(e.target.value))}>
      {HOURS.map((h) => (
        <option key={h} value={h}>
          {hourLabel(h)}
        </option>
      ))}
    </select>
  );
}

// A page action's button: disabled while any action of the page runs, showing its busy label
// while its own does.
export function ActionButton({
  page,
  id,
  busyLabel,
  onClick,
  disabled,
  className,
  children,
}: {
  page: Pick<SettingsSection, 'busy'>;
  id: string;
  busyLabel: string;
  onClick: () => void;
  disabled?: boolean;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button type="button" className={className} disabled={!!page.busy || disabled} onClick={onClick}>
      {page.busy === id ? busyLabel : children}
    </button>
  );
}
