// What a logged note was (a call, a text, a meeting), chosen where a lead's or a project's note is written.

import { Field } from '../../core/ui/kit';
import { NOTE_KINDS, type NoteKind } from './notes';

export function NoteKindField({ value, onChange }: { value: string; onChange(kind: NoteKind): void }) {
  return (
    <Field label="Kind">
      <select value={value} onChange={(e) => onChange(e.target.value as NoteKind)}>
        {NOTE_KINDS.map((k) => (
          <option key={k.id} value={k.id}>
            {k.label}
          </option>
        ))}
      </select>
    </Field>
  );
}
