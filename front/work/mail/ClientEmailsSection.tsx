// Client emails: the automation rules (when, which template, send or ask first), each saved the
// moment it changes, and the template editor with its rewrite in the photographer's voice.

import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../core/lib/errors';
import { ConfirmButton, Field } from '../../core/ui/kit';
import { NumberField } from '../../core/settings/parts';
import { loadSettings } from '../../core/settings/settings';
import { useBusy, useToast } from '../../core/ui/toast';
import { rewriteInVoice } from '../../outreach/human';
import {
  AUTOMATION_TRIGGERS,
  type AutomationRule,
  type EmailTemplate,
  type TemplateInput,
  deleteAutomation,
  listAutomations,
  listTemplates,
  saveAutomation,
  saveTemplate,
} from './templates';

const REWRITTEN_TEXT = 'Rewritten in your voice. Read it over, then Save.';
const FILL_INS =
  '{{first_name}} {{project}} {{shoot_date}} {{shoot_time_line}} {{location}} {{portal_link}} {{brief_link}} {{proposal_link}} {{amount}} {{installment}} {{due_date}} {{invoice_link}} {{booking_time}} {{booking_location_line}} {{reschedule_link}} {{gallery_link}} {{close_date}} {{review_line}} {{business}} {{your_name}}';
const MAX_OFFSET = 90;

// "days before due" reads "day before due" for one day.
export function offsetText(offsetLabel: string, days: number): string {
  return days === 1 ? offsetLabel.replace(/^days\b/, 'day') : offsetLabel;
}

const triggerOf = (id: string) => AUTOMATION_TRIGGERS.find((t) => t.id === id);

function TemplateEditor({ initial, onSaved, onCancel }: { initial: TemplateInput; onSaved: () => void; onCancel: () => void }) {
  const { busy, run } = useBusy();
  const [t, setT] = useState(initial);
  const edit = (patch: Partial<TemplateInput>) => setT((x) => ({ ...x, ...patch }));

  const rewrite = async () => {
    const result = await run('rewrite', async () => rewriteInVoice(await loadSettings(), t.subject, t.body), REWRITTEN_TEXT);
    if (result) edit(result);
  };
  const save = async () => {
    const id = await run('save', () => saveTemplate(t), 'Saved.');
    if (id) onSaved();
  };

  return (
    <div className="sect-group" role="group" aria-label="Template editor">
      <Field label="Template name">
        <input value={t.name} onChange={(e) => edit({ name: e.target.value })} />
      </Field>
      <Field label="Subject">
        <input value={t.subject} onChange={(e) => edit({ subject: e.target.value })} />
      </Field>
      <Field label="Body">
        <textarea rows={12} spellCheck value={t.body} onChange={(e) => edit({ body: e.target.value })} />
      </Field>
      <p className="hint">Fill-ins: {FILL_INS}</p>
      <div className="actions">
        <button type="button" className="primary" disabled={busy !== null} onClick={() => void save()}>
          Save
        </button>
        <button
          type="button"
          title="Keeps every {{placeholder}}; you review it before saving"
          disabled={busy !== null}
          onClick={() => void rewrite()}
        >
          {busy === 'rewrite' ? 'Rewriting…' : 'Rewrite in my voice'}
        </button>
        <button type="button" disabled={busy === 'save'} onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

type Editing = { template: TemplateInput; key: number } | null;

export function ClientEmailsSection() {
  const toast = useToast();
  const [rules, setRules] = useState<AutomationRule[] | null>(null);
  const [templates, setTemplates] = useState<EmailTemplate[]>([]);
  const [editing, setEditing] = useState<Editing>(null);

  const reload = useCallback(async () => {
    try {
      const [r, t] = await Promise.all([listAutomations(), listTemplates()]);
      setRules(r);
      setTemplates(t);
    } catch (e) {
      toast(errorText(e), 'error');
    }
  }, [toast]);

  useEffect(() => {
    void reload();
  }, [reload]);

  // Shown at once and written at once; a failed write shows the stored rules again.
  const update = (rule: AutomationRule, patch: Partial<AutomationRule>) => {
    const next = { ...rule, ...patch };
    setRules((list) => list?.map((r) => (r.id === rule.id ? next : r)) ?? list);
    saveAutomation(next).catch((e: unknown) => {
      toast(errorText(e), 'error');
      void reload();
    });
  };

  const remove = (id: string) => {
    setRules((list) => list?.filter((r) => r.id !== id) ?? list);
    deleteAutomation(id).catch((e: unknown) => {
      toast(errorText(e), 'error');
      void reload();
    });
  };

  const add = async (trigger: string) => {
    const first = templates[0];
    if (!trigger || !first) return;
    try {
      await saveAutomation({ trigger, offsetDays: 0, templateId: first.id, mode: 'ask' });
    } catch (e) {
      toast(errorText(e), 'error');
    }
    await reload();
  };

  if (!rules) return null;
  const nameOf = (id: string) => templates.find((t) => t.id === id)?.name ?? '';

  return (
    <div className="sect">
      <p>
        Emails that go to clients as a project moves along. "Send" goes out on its own; "Ask first" waits on the Clients
        page for you to read, edit or skip. They come from your own mailbox, with no unsubscribe line, since these are
        clients and not pitches.
      </p>

      {editing ? (
        <TemplateEditor
          key={editing.key}
          initial={editing.template}
          onCancel={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void reload();
          }}
        />
      ) : (
        <>
          <div className="sect-table-wrap">
            <table className="sect-table rules-table">
              <thead>
                <tr>
                  <th>On</th>
                  <th>When</th>
                  <th>Email</th>
                  <th>How</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {rules.map((rule) => {
                  const trigger = triggerOf(rule.trigger);
                  const label = trigger?.label ?? rule.trigger;
                  const template = nameOf(rule.templateId);
                  return (
                    <tr key={rule.id}>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={`On: ${label}`}
                          checked={rule.enabled}
                          onChange={(e) => update(rule, { enabled: e.target.checked })}
                        />
                      </td>
                      <td>
                        {trigger?.timed ? (
                          <>
                            <div className="row">
                              <NumberField
                                aria-label={`Days: ${label}`}
                                value={rule.offsetDays}
                                min={0}
                                max={MAX_OFFSET}
                                empty={0}
                                integer
                                onChange={(offsetDays) => update(rule, { offsetDays })}
                              />
                              <span>{offsetText(trigger.offsetLabel, rule.offsetDays)}</span>
                            </div>
                            <div className="hint">{label}</div>
                          </>
                        ) : (
                          label
                        )}
                      </td>
                      <td className="rule-email">
                        <select
                          aria-label={`Email: ${label}`}
                          value={rule.templateId}
                          onChange={(e) => update(rule, { templateId: e.target.value })}
                        >
                          {templates.map((t) => (
                            <option key={t.id} value={t.id}>
                              {t.name}
                            </option>
                          ))}
                          {!template && <option value={rule.templateId}>{rule.templateId}</option>}
                        </select>
                        {template && (
                          <button
                            type="button"
                            className="link rule-edit"
                            onClick={() => {
                              const t = templates.find((x) => x.id === rule.templateId);
                              if (t) setEditing({ template: { id: t.id, name: t.name, subject: t.subject, body: t.body }, key: Date.now() });
                            }}
                          >
                            {`Edit "${template}"`}
                          </button>
                        )}
                      </td>
                      <td>
                        <select
                          className="rule-how"
                          aria-label={`How: ${label}`}
                          value={rule.mode}
                          onChange={(e) => update(rule, { mode: e.target.value === 'auto' ? 'auto' : 'ask' })}
                        >
                          <option value="auto">Send</option>
                          <option value="ask">Ask first</option>
                        </select>
                      </td>
                      <td className="sect-cell-action">
                        <ConfirmButton className="link" label="×" confirmLabel="Remove?" onConfirm={() => remove(rule.id)} />
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
          <div className="actions">
            <select aria-label="Add an automation" value="" onChange={(e) => void add(e.target.value)}>
              <option value="">Add an automation…</option>
              {AUTOMATION_TRIGGERS.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.label}
                </option>
              ))}
            </select>
            <button
              type="button"
              onClick={() => setEditing({ template: { name: 'New email', subject: '', body: '' }, key: Date.now() })}
            >
              New email template
            </button>
          </div>
        </>
      )}
    </div>
  );
}
