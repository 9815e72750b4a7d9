// Small components every screen shares. Their look lives in style.css.

import { type CSSProperties, type KeyboardEvent, type ReactNode, useEffect, useState } from 'react';
import { openUrl } from '../../../framework/js/opener';
import { errorText } from '../lib/errors';
import { NICHES } from '../settings/catalogs';
import { useCopyLink, useToast } from './toast';

// The label element wraps the control, so clicking the text focuses it.
export function Field({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">
        {label}
        {hint ? (
          <>
            {' · '}
            <span className="hint">{hint}</span>
          </>
        ) : null}
      </span>
      {children}
    </label>
  );
}

export function Card({ title, actions, children }: { title?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <section className="card">
      {(title || actions) && (
        <div className="card-head">
          {title && <h2>{title}</h2>}
          {actions && <div className="card-actions">{actions}</div>}
        </div>
      )}
      {children}
    </section>
  );
}

export function Notice({ kind, children }: { kind?: string; children?: ReactNode }) {
  return <div className={kind ? `notice ${kind}` : 'notice'}>{children}</div>;
}

function percent(value: number): number {
  // NaN would otherwise pass both bounds untouched.
  return Number.isNaN(value) ? 0 : Math.min(100, Math.max(0, value));
}

// The label is the bar's accessible name: what it counts.
export function Progress({ value, label }: { value: number; label?: string }) {
  const v = percent(value);
  return (
    <div
      className="progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={v}
    >
      <div className="progress-fill" style={{ width: `${v}%` }} />
    </div>
  );
}

// The lead score in a ring; style.css draws the ring from --score.
export function ScoreBadge({ value }: { value: number }) {
  const title = `Photo Gap Score ${value}/100`;
  const style = { '--score': percent(value) } as CSSProperties;
  return (
    <span className="score" title={title} role="img" aria-label={title} style={style}>
      {value}
    </span>
  );
}

export function ListEditor({
  values,
  onChange,
  placeholder,
}: {
  values: string[];
  onChange: (values: string[]) => void;
  placeholder?: string;
}) {
  const [draft, setDraft] = useState('');

  const add = () => {
    const value = draft.trim();
    if (value && !values.includes(value)) onChange([...values, value]);
    setDraft('');
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    // Enter while an input method is composing confirms the composition, not the entry.
    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
    e.preventDefault(); // never submits the form around it
    add();
  };

  return (
    <div className="list-editor">
      <div className="row">
        <input value={draft} placeholder={placeholder} onChange={(e) => setDraft(e.target.value)} onKeyDown={onKeyDown} />
        <button type="button" onClick={add}>
          Add
        </button>
      </div>
      {values.length > 0 && (
        <div className="badges">
          {values.map((value, i) => (
            // Stored lists may hold duplicates, so the value alone is not a key.
            <span className="badge" key={`${i}:${value}`}>
              {value}
              <button
                type="button"
                aria-label={`Remove ${value}`}
                onClick={() => onChange(values.filter((v) => v !== value))}
              >
                ×
              </button>
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

const CONFIRM_MS = 4000;

export function ConfirmButton({
  className,
  disabled,
  label,
  confirmLabel,
  onConfirm,
}: {
  className?: string;
  disabled?: boolean;
  label: ReactNode;
  confirmLabel: ReactNode;
  onConfirm: () => void;
}) {
  const [armed, setArmed] = useState(false);

  // Arming starts the timer; disarming or unmounting clears it.
  useEffect(() => {
    if (!armed) return;
    const timer = setTimeout(() => setArmed(false), CONFIRM_MS);
    return () => clearTimeout(timer);
  }, [armed]);

  const click = () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setArmed(false);
    onConfirm();
  };

  const classes = [className, armed && 'armed'].filter(Boolean).join(' ');
  return (
    <button type="button" className={classes || undefined} disabled={disabled} onClick={click}>
      {armed ? confirmLabel : label}
    </button>
  );
}

export function SaveButton({ dirty, onSave, children }: { dirty: boolean; onSave: () => void; children?: ReactNode }) {
  return (
    <div className="actions">
      <button type="button" className="primary" disabled={!dirty} onClick={onSave}>
        Save
      </button>
      {children}
    </div>
  );
}

// A row of buttons of which one is on: a choice among a few views.
export function Switch<T extends string | number>({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: readonly { value: T; label: string }[];
  value: T;
  onChange: (value: T) => void;
}) {
  return (
    <div className="an-switch" role="group" aria-label={label}>
      {options.map((o) => (
        <button
          type="button"
          key={String(o.value)}
          aria-pressed={o.value === value}
          className={o.value === value ? 'on' : undefined}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

// A fixed address of an outside site (ours, a provider's console, a guide's link), opened in the
// browser.
export function SiteLink({ href, children }: { href: string; children?: ReactNode }) {
  return (
    <button type="button" className="link" title={href} onClick={() => void openUrl(href).catch(() => undefined)}>
      {children ?? href.replace(/^https:\/\//, '')}
    </button>
  );
}

// The kinds of shoot, after a first choice for none; a stored kind no longer listed stays shown.
export function NicheSelect({ value, none, onChange }: { value: string; none: string; onChange(genre: string): void }) {
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{none}</option>
      {NICHES.map((n) => (
        <option key={n.id} value={n.id}>
          {n.label}
        </option>
      ))}
      {value && !NICHES.some((n) => n.id === value) && <option value={value}>{value}</option>}
    </select>
  );
}

// A record's status as a badge; `good` gives it the good tone (a live gallery).
export function StageBadge({ status, good }: { status: string; good?: boolean }) {
  return <span className={good ? 'inv-badge good' : 'inv-badge'}>{status}</span>;
}

// A published page's address: copied for pasting, or opened in the browser. `titled` shows the
// address over the copy button; a failed opening is an error toast, or let go when `quiet`.
export function LinkActions({ url, titled = false, quiet = false }: { url: string; titled?: boolean; quiet?: boolean }) {
  const copy = useCopyLink();
  const toast = useToast();
  const open = () => void openUrl(url).catch((e: unknown) => (quiet ? undefined : toast(errorText(e), 'error')));
  return (
    <>
      <button type="button" title={titled ? url : undefined} onClick={() => void copy(url)}>
        Copy link
      </button>
      <button type="button" onClick={open}>
        Open
      </button>
    </>
  );
}
