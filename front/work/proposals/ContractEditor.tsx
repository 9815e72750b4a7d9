// One contract template being edited: its name, the niche it's the default for, its text, the AI's
// notes and a plain-language revision. Nothing is stored until Save.

import { useState } from 'react';
import { ConfirmButton, Field, NicheSelect, Notice } from '../../core/ui/kit';
import { useBusy } from '../../core/ui/toast';
import { writeContract } from './contractAssistant';
import { BUILTIN_CONTRACTS, CONTRACT_TOKENS, resetContractTemplate, saveContractTemplate } from './contracts';

export interface ContractDraftState {
  // null for one not stored yet.
  id: string | null;
  name: string;
  genre: string;
  body: string;
  builtin: boolean;
  // Notes to read closely, from the AI; shown as text.
  check: string[];
}

export const dollars = (usd: number): string => `$${usd.toFixed(2)}`;

export function ContractEditor({
  initial,
  onSaved,
  onCancel,
}: {
  initial: ContractDraftState;
  onSaved: () => void;
  onCancel: () => void;
}) {
  const { busy, run } = useBusy();
  const [draft, setDraft] = useState<ContractDraftState>(initial);
  const [instruction, setInstruction] = useState('');
  const edit = (patch: Partial<ContractDraftState>) => setDraft((d) => ({ ...d, ...patch }));

  const revise = async () => {
    const change = instruction.trim();
    if (!change || busy) return;
    const result = await run(
      'revise',
      () => writeContract({ base: draft.body, instruction: change }),
      (r) => `Changed (about ${dollars(r.costUsd)}). Nothing is saved until you click Save.`,
    );
    if (result) {
      edit({ body: result.body, check: result.check });
      setInstruction('');
    }
  };

  const save = async () => {
    const id = await run(
      'save',
      () => saveContractTemplate({ id: draft.id, name: draft.name, genre: draft.genre, body: draft.body }),
      'Saved.',
    );
    if (id) onSaved();
  };

  const restore = async () => {
    const id = draft.id;
    const original = BUILTIN_CONTRACTS.find((b) => b.id === id);
    if (!id || !original) return;
    const done = await run('restore', async () => {
      await resetContractTemplate(id);
      return true;
    });
    if (done) edit({ name: original.name, body: original.body, check: [] });
  };

  return (
    <div className="sect-group" aria-label="Contract editor" role="group">
      <Field label="Name">
        <input value={draft.name} onChange={(e) => edit({ name: e.target.value })} />
      </Field>
      <Field label="Default for">
        <NicheSelect value={draft.genre} none="Any shoot" onChange={(genre) => edit({ genre })} />
      </Field>
      <Field label="Text" hint="## for headings, - for lists, **bold**">
        <textarea rows={22} spellCheck value={draft.body} onChange={(e) => edit({ body: e.target.value })} />
      </Field>
      <p className="hint">Fill-ins: {CONTRACT_TOKENS.map((t) => `{{${t}}}`).join(' ')}</p>

      {draft.check.length > 0 && (
        <Notice>
          <p>Read these closely before you rely on it:</p>
          <ul>
            {draft.check.map((note, i) => (
              <li key={`${i}:${note}`}>{note}</li>
            ))}
          </ul>
        </Notice>
      )}

      <Field label="Ask AI to change it" hint="for example: make the cancellation fees stricter, or add a clause about drone shots">
        <input
          value={instruction}
          onChange={(e) => setInstruction(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void revise();
            }
          }}
        />
      </Field>
      <div className="actions">
        <button type="button" disabled={busy !== null || !instruction.trim()} onClick={() => void revise()}>
          {busy === 'revise' ? 'Rewriting…' : 'Change it'}
        </button>
      </div>

      <div className="actions">
        <button type="button" className="primary" disabled={busy !== null} onClick={() => void save()}>
          Save
        </button>
        <button type="button" disabled={busy === 'save'} onClick={onCancel}>
          Cancel
        </button>
        {draft.builtin && draft.id && (
          <ConfirmButton
            disabled={busy !== null}
            label="Restore original wording"
            confirmLabel="Click again to restore"
            onConfirm={() => void restore()}
          />
        )}
      </div>
    </div>
  );
}
