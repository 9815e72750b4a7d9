// The lead page's People card: the people to deal with at the lead, added by hand or found in
// their e-mails.

import { useCallback, useEffect, useRef, useState } from 'react';
import { afterWritesSettle } from '../../core/data/db';
import { Card, Field } from '../../core/ui/kit';
import { useBusy } from '../../core/ui/toast';
import { plural } from '../../core/lib/words';
import {
  type LeadContact,
  type Person,
  type SuggestedContact,
  addContact,
  listContacts,
  personLabel,
  removeContact,
  suggestContacts,
  updateContact,
} from './contacts';
import type { Lead } from '../store';

const SOURCE_LABELS: Record<string, string> = {
  manual: 'added by you',
  reply: 'wrote back',
  copied: 'copied in',
  signature: 'from an email',
  call: 'from a call',
};

const EMPTY: Person = { name: '', role: '', email: '', phone: '' };
// Writes elsewhere (people another computer added, brought by a sync pass) read the list again once settled.
const SETTLE_MS = 800;

// The e-mail, phone and role beside the name, less whichever stands in for the name.
function Details({ person }: { person: Partial<Person> }) {
  const label = personLabel(person);
  const parts = [person.email, person.phone, person.role].filter((v) => v && v !== label);
  return parts.length ? <span className="people-details">{parts.join(' · ')}</span> : null;
}

function PersonForm({
  initial,
  busy,
  onSave,
  onCancel,
}: {
  initial: Person;
  busy: boolean;
  onSave: (p: Person) => void;
  onCancel: () => void;
}) {
  const [form, setForm] = useState<Person>(initial);
  const input = (key: keyof Person, label: string, type = 'text') => (
    <Field label={label}>
      <input type={type} value={form[key]} onChange={(e) => setForm((f) => ({ ...f, [key]: e.target.value }))} />
    </Field>
  );
  return (
    <form
      className="people-form"
      onSubmit={(e) => {
        e.preventDefault();
        onSave(form);
      }}
    >
      <div className="people-form-fields">
        {input('name', 'Name')}
        {input('role', 'Role')}
        {input('email', 'Email', 'email')}
        {input('phone', 'Phone', 'tel')}
      </div>
      <div className="actions">
        <button type="submit" className="primary" disabled={busy}>
          Save
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export function PeopleCard({ lead, onChanged }: { lead: Lead; onChanged?: () => void }) {
  const { busy, run } = useBusy();
  const [people, setPeople] = useState<LeadContact[]>([]);
  const [suggested, setSuggested] = useState<SuggestedContact[]>([]);
  // The contact being edited, 'new' for the add form, or null.
  const [editing, setEditing] = useState<string | null>(null);
  const heading = useRef<HTMLSpanElement>(null);

  const load = useCallback(() => run('load', async () => setPeople(await listContacts(lead.id))), [run, lead.id]);

  useEffect(() => {
    setSuggested([]);
    setEditing(null);
    void load();
  }, [load]);

  // Quietly, and never under an open form: the person being edited could be gone from the list.
  const formOpen = useRef(false);
  formOpen.current = editing !== null;
  useEffect(() => {
    let live = true;
    const stop = afterWritesSettle(() => {
      if (formOpen.current) return;
      listContacts(lead.id).then(
        (list) => live && !formOpen.current && setPeople(list),
        () => undefined,
      );
    }, SETTLE_MS);
    return () => {
      live = false;
      stop();
    };
  }, [lead.id]);

  // A control that went away hands the keyboard to the card's heading.
  const toHeading = () => heading.current?.focus();
  // A button disabled while it ran may have dropped the keyboard on the way.
  const refocus = () => {
    if (!document.activeElement || document.activeElement === document.body) toHeading();
  };

  const changed = async () => {
    await load();
    onChanged?.();
  };

  async function save(person: Person) {
    const id = editing;
    const done = await run('save', async () => {
      if (id === 'new') await addContact(lead.id, person);
      else if (id) await updateContact(id, person);
      return true;
    });
    if (!done) return refocus();
    setEditing(null);
    toHeading();
    await changed();
  }

  async function remove(contact: LeadContact) {
    const done = await run(`remove:${contact.id}`, async () => {
      await removeContact(contact.id);
      return true;
    });
    if (!done) return refocus();
    toHeading();
    await changed();
  }

  async function find() {
    const found = await run('find', () => suggestContacts(lead.id, true), (list) =>
      list.length ? `Found ${plural(list.length, 'person', 'people')} to add.` : 'No one new in their emails.',
    );
    if (found) setSuggested(found);
    refocus();
  }

  async function take(suggestion: SuggestedContact) {
    const done = await run('take', async () => {
      await addContact(lead.id, suggestion);
      return true;
    });
    if (!done) return refocus();
    setSuggested((list) => list.filter((s) => s !== suggestion));
    toHeading();
    await changed();
  }

  return (
    <Card
      title={
        <span ref={heading} tabIndex={-1}>
          People
        </span>
      }
    >
      {people.length > 0 && (
        <ul className="people-list">
          {people.map((c) =>
            editing === c.id ? (
              <li key={c.id}>
                <PersonForm
                  initial={{ name: c.name, role: c.role, email: c.email, phone: c.phone }}
                  busy={busy === 'save'}
                  onSave={save}
                  onCancel={() => {
                    setEditing(null);
                    toHeading();
                  }}
                />
              </li>
            ) : (
              <li key={c.id} className="people-row">
                <div className="people-who">
                  <strong>{personLabel(c)}</strong>
                  <Details person={c} />
                </div>
                <span className="people-source">{SOURCE_LABELS[c.source] ?? c.source}</span>
                <div className="actions">
                  <button type="button" aria-label={`Edit ${personLabel(c)}`} onClick={() => setEditing(c.id)}>
                    Edit
                  </button>
                  <button
                    type="button"
                    aria-label={`Remove ${personLabel(c)}`}
                    disabled={busy === `remove:${c.id}`}
                    onClick={() => remove(c)}
                  >
                    Remove
                  </button>
                </div>
              </li>
            ),
          )}
        </ul>
      )}

      {editing === 'new' ? (
        <PersonForm
          initial={EMPTY}
          busy={busy === 'save'}
          onSave={save}
          onCancel={() => {
            setEditing(null);
            toHeading();
          }}
        />
      ) : (
        <div className="actions">
          <button type="button" onClick={() => setEditing('new')}>
            Add a person
          </button>
          <button type="button" disabled={busy === 'find'} onClick={find}>
            Find people in their emails
          </button>
        </div>
      )}

      {suggested.length > 0 && (
        <div className="people-suggested">
          <h3>Spotted in their emails</h3>
          <ul className="people-list">
            {suggested.map((s, i) => (
              <li key={`${i}:${s.email}:${s.name}`} className="people-row">
                <div className="people-who">
                  <strong>{personLabel(s)}</strong>
                  <Details person={s} />
                  <span className="hint">{s.why}</span>
                </div>
                <div className="actions">
                  <button type="button" aria-label={`Add ${personLabel(s)}`} disabled={busy === 'take'} onClick={() => take(s)}>
                    Add
                  </button>
                </div>
              </li>
            ))}
          </ul>
        </div>
      )}
    </Card>
  );
}
