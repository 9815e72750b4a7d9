// Settings → Contracts: the templates clients sign on their proposal page, the AI's first drafts
// and the editor.

import { useCallback, useEffect, useState } from 'react';
import { ConfirmButton, Field, Notice } from '../../core/ui/kit';
import { useBusy } from '../../core/ui/toast';
import { CONTRACT_CLAUSES, DEFAULT_CLAUSES, writeContract } from './contractAssistant';
import { type ContractTemplate, contractTemplates, deleteContractTemplate } from './contracts';
import { type ContractDraftState, ContractEditor, dollars } from './ContractEditor';

const fromTemplate = (t: ContractTemplate): ContractDraftState => ({
  id: t.id,
  name: t.name,
  genre: t.genre,
  body: t.body,
  builtin: t.builtin,
  check: [],
});

function WriteForm({
  templates,
  onDraft,
  onCancel,
}: {
  templates: readonly ContractTemplate[];
  onDraft: (draft: ContractDraftState) => void;
  onCancel: () => void;
}) {
  const { busy, run } = useBusy();
  const [what, setWhat] = useState('');
  const [startFrom, setStartFrom] = useState('');
  const [terms, setTerms] = useState<string[]>([...DEFAULT_CLAUSES]);
  const [notes, setNotes] = useState('');

  const toggle = (id: string, on: boolean) => setTerms((t) => (on ? [...t.filter((x) => x !== id), id] : t.filter((x) => x !== id)));

  const write = async () => {
    const base = templates.find((t) => t.id === startFrom)?.body ?? '';
    const draft = await run(
      'write',
      () => writeContract({ what, terms, notes, base }),
      (d) => `Draft ready (about ${dollars(d.costUsd)}). Read it through before you save it.`,
    );
    if (draft) onDraft({ id: null, name: draft.name, genre: '', body: draft.body, builtin: false, check: draft.check });
  };

  return (
    <div className="sect-group" role="group" aria-label="Write one with AI">
      <Field label="What's it for">
        <input value={what} placeholder="Wedding day coverage with a second shooter" onChange={(e) => setWhat(e.target.value)} />
      </Field>
      <Field label="Start from" hint="optional">
        <select value={startFrom} onChange={(e) => setStartFrom(e.target.value)}>
          <option value="">Nothing, write it fresh</option>
          {templates.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
      </Field>
      <div className="field" role="group" aria-label="Make sure it covers">
        <span className="field-label">Make sure it covers</span>
        <div className="sect-checks">
          {CONTRACT_CLAUSES.map((c) => (
            <label key={c.id} className="check">
              <input type="checkbox" checked={terms.includes(c.id)} onChange={(e) => toggle(c.id, e.target.checked)} />
              <span>{c.label}</span>
            </label>
          ))}
        </div>
      </div>
      <Field label="Anything else" hint="optional">
        <textarea rows={3} value={notes} onChange={(e) => setNotes(e.target.value)} />
      </Field>
      <div className="actions">
        <button type="button" className="primary" disabled={busy !== null || !what.trim()} onClick={() => void write()}>
          {busy === 'write' ? 'Writing… (about a minute)' : 'Write the draft'}
        </button>
        <button type="button" disabled={busy !== null} onClick={onCancel}>
          Cancel
        </button>
      </div>
      <p className="hint">
        Uses AI Assistance with a quick web check for your state. Usually about 10 cents. You review it before anything is
        saved.
      </p>
    </div>
  );
}

type View = { kind: 'list' } | { kind: 'write' } | { kind: 'edit'; draft: ContractDraftState; key: number };

export function ContractsSection() {
  const { busy, run } = useBusy();
  const [templates, setTemplates] = useState<ContractTemplate[] | null>(null);
  const [view, setView] = useState<View>({ kind: 'list' });

  // Listing puts back any starter that went missing.
  const reload = useCallback(async () => {
    await run('load', async () => setTemplates(await contractTemplates()));
  }, [run]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const open = (draft: ContractDraftState) => setView({ kind: 'edit', draft, key: Date.now() });
  const remove = (id: string) =>
    void run('delete', async () => {
      await deleteContractTemplate(id);
      setTemplates(await contractTemplates());
    });

  if (!templates) return null;

  return (
    <div className="sect">
      <Notice>
        These are starting points written in plain language, not legal advice. Have a lawyer in your state read the one
        you use most before you rely on it. Signed contracts are never changed by edits here; each signed copy is frozen
        with a fingerprint of its exact text.
      </Notice>

      {view.kind === 'edit' ? (
        <ContractEditor
          key={view.key}
          initial={view.draft}
          onCancel={() => setView({ kind: 'list' })}
          onSaved={() => {
            setView({ kind: 'list' });
            void reload();
          }}
        />
      ) : (
        <>
          <div className="sect-table-wrap">
            <table className="sect-table">
              <tbody>
                {templates.map((t) => (
                  <tr key={t.id}>
                    <td className="sect-entry">{t.name}</td>
                    <td>{t.builtin ? 'starter' : 'yours'}</td>
                    <td className="sect-cell-action">
                      <button type="button" className="link" aria-label={`Edit ${t.name}`} onClick={() => open(fromTemplate(t))}>
                        Edit
                      </button>
                      {!t.builtin && (
                        <>
                          {' '}
                          <ConfirmButton
                            className="link"
                            disabled={busy !== null}
                            label="Delete"
                            confirmLabel="Click again"
                            onConfirm={() => remove(t.id)}
                          />
                        </>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>

          {view.kind === 'write' ? (
            <WriteForm templates={templates} onDraft={open} onCancel={() => setView({ kind: 'list' })} />
          ) : (
            <div className="actions">
              <button type="button" onClick={() => setView({ kind: 'write' })}>
                Write one with AI
              </button>
              <button
                type="button"
                onClick={() =>
                  open({ id: null, name: 'New contract', genre: '', body: templates[0]?.body ?? '', builtin: false, check: [] })
                }
              >
                New contract
              </button>
            </div>
          )}
        </>
      )}
    </div>
  );
}
