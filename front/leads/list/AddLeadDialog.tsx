// The Add-a-lead dialog: a business or an event typed by hand, or filled in from a pasted link.

import { type ClipboardEvent, type KeyboardEvent, type ReactNode, useEffect, useState } from 'react';
import { aiReady } from '../../core/ai/claude';
import { Field, Notice } from '../../core/ui/kit';
import { useBusy, useToast } from '../../core/ui/toast';
import { type AddLeadForm, addLeadByHand, categoryLabels, emptyAddLeadForm, fillMessage, mergeLinkFill } from './addLead';
import { EVENT_TYPES } from '../events';
import { type LinkKind, leadFromLink } from './leadLink';

// Text that is plainly a link: a web scheme or "www.", and no blanks.
const PASTED_LINK = /^(?:https?:\/\/|www\.)\S+$/i;

interface AddLeadDialogProps {
  open: boolean;
  onClose: () => void;
  // Opens the saved lead's page.
  onSaved: (leadId: string) => void;
  // Whether an event can be added (and read from a link) here.
  events?: boolean;
}

export function AddLeadDialog({ open, onClose, onSaved, events = true }: AddLeadDialogProps) {
  const toast = useToast();
  const { busy, run } = useBusy();
  const [form, setForm] = useState<AddLeadForm>(emptyAddLeadForm);
  const [kindChosen, setKindChosen] = useState(false);
  const [link, setLink] = useState('');
  const [message, setMessage] = useState('');

  useEffect(() => {
    if (!open) return;
    setForm(emptyAddLeadForm());
    setKindChosen(false);
    setLink('');
    setMessage('');
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onClose]);

  if (!open) return null;

  const isEvent = form.kind === 'event';
  const set = (patch: Partial<AddLeadForm>) => setForm((f) => ({ ...f, ...patch }));
  const setEvent = (patch: Partial<AddLeadForm['event']>) => setForm((f) => ({ ...f, event: { ...f.event, ...patch } }));
  const chooseKind = (kind: LinkKind) => {
    setKindChosen(true);
    setForm((f) => ({ ...f, kind, category: categoryLabels(kind).includes(f.category) ? f.category : '' }));
  };

  async function read(text: string) {
    if (busy) return;
    setMessage('');
    await run('read', async () => {
      const fill = await leadFromLink({
        link: text,
        categories: kindChosen ? categoryLabels(form.kind) : categoryLabels('business').concat(events ? categoryLabels('event') : []),
        useAi: await aiReady(),
        events,
        kind: kindChosen ? form.kind : events ? null : 'business',
      });
      const merged = mergeLinkFill(form, fill, { link: text.trim(), kindChosen });
      setForm(merged.form);
      setMessage(fillMessage(merged.count, fill));
    });
  }

  function onPaste(e: ClipboardEvent<HTMLInputElement>) {
    const text = e.clipboardData.getData('text').trim();
    if (!PASTED_LINK.test(text)) return;
    e.preventDefault();
    setLink(text);
    void read(text);
  }

  function onLinkKey(e: KeyboardEvent<HTMLInputElement>) {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    void read(link);
  }

  async function save() {
    const saved = await run('save', () => addLeadByHand(form));
    if (!saved) return;
    if (!saved.isNew) toast(`${saved.lead.name} was already saved, so I added what was new to it.`);
    onClose();
    onSaved(saved.lead.id);
  }

  const text = (value: string, onChange: (v: string) => void, extra: Record<string, string> = {}) => (
    <input value={value} onChange={(e) => onChange(e.target.value)} {...extra} />
  );

  return (
    <div className="add-lead-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="add-lead" role="dialog" aria-modal="true" aria-labelledby="add-lead-title">
        <div className="add-lead-head">
          <h2 id="add-lead-title">Add a lead</h2>
          <button type="button" className="add-lead-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>

        <div className="add-lead-link">
          <Field label="Paste a link" hint="a website, an event page or a social profile">
            <div className="row">
              <input
                value={link}
                placeholder="https://…"
                onChange={(e) => setLink(e.target.value)}
                onPaste={onPaste}
                onKeyDown={onLinkKey}
              />
              <button type="button" disabled={!!busy || !link.trim()} onClick={() => void read(link)}>
                {busy === 'read' ? 'Reading…' : 'Fill in'}
              </button>
            </div>
          </Field>
          {message && <p className="add-lead-message">{message}</p>}
        </div>

        <form
          className="add-lead-form"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          {events && (
            <div className="add-lead-kind" role="group" aria-label="Kind of lead">
              <KindButton active={!isEvent} onClick={() => chooseKind('business')}>
                Business or person
              </KindButton>
              <KindButton active={isEvent} onClick={() => chooseKind('event')}>
                Event
              </KindButton>
            </div>
          )}

          <Field label={isEvent ? 'Event name' : 'Business or person'}>{text(form.name, (name) => set({ name }))}</Field>
          <Field label="Category">
            <select value={form.category} onChange={(e) => set({ category: e.target.value })}>
              <option value="">Pick one…</option>
              {categoryLabels(form.kind).map((label) => (
                <option key={label} value={label}>
                  {label}
                </option>
              ))}
            </select>
          </Field>

          {isEvent && (
            <>
              <div className="add-lead-pair">
                <Field label="Date">
                  <input type="date" value={form.event.start} onChange={(e) => setEvent({ start: e.target.value })} />
                </Field>
                <Field label="Ends" hint="optional">
                  <input type="date" value={form.event.end} onChange={(e) => setEvent({ end: e.target.value })} />
                </Field>
              </div>
              <Field label="Kind of event">
                <select value={form.event.type} onChange={(e) => setEvent({ type: e.target.value })}>
                  <option value="">Same as category</option>
                  {EVENT_TYPES.map((t) => (
                    <option key={t.id} value={t.id}>
                      {t.label}
                    </option>
                  ))}
                </select>
              </Field>
              <div className="add-lead-pair">
                <Field label="Venue">{text(form.event.venue, (venue) => setEvent({ venue }))}</Field>
                <Field label="Organizer" hint="who you'd pitch">
                  {text(form.event.organizer, (organizer) => setEvent({ organizer }))}
                </Field>
              </div>
              <Field label="Listing or ticket link">{text(form.event.url, (url) => setEvent({ url }))}</Field>
            </>
          )}

          <div className="add-lead-pair">
            <Field label="Contact name">{text(form.contactName, (contactName) => set({ contactName }))}</Field>
            <Field label="Email">{text(form.email, (email) => set({ email }), { type: 'email' })}</Field>
          </div>
          <div className="add-lead-pair">
            <Field label="Phone">{text(form.phone, (phone) => set({ phone }), { type: 'tel' })}</Field>
            <Field label="Website">{text(form.website, (website) => set({ website }))}</Field>
          </div>
          <Field label="Instagram">{text(form.instagram, (instagram) => set({ instagram }), { placeholder: '@handle' })}</Field>
          <Field
            label={isEvent ? 'Address' : 'Address or city'}
            hint={isEvent ? 'blank uses the venue' : 'for distance and the map'}
          >
            {text(form.address, (address) => set({ address }))}
          </Field>
          <Field label="Notes">
            <textarea rows={3} value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
          </Field>

          <div className="add-lead-actions">
            <button type="button" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="primary" disabled={!form.name.trim() || !!busy}>
              Save and open
            </button>
          </div>
          <p className="hint add-lead-hint">
            With a website or Instagram, you can run the photo audit from the lead page like any other lead.
          </p>
        </form>
      </div>
    </div>
  );
}

function KindButton({ active, onClick, children }: { active: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" aria-pressed={active} className={active ? 'active' : undefined} onClick={onClick}>
      {children}
    </button>
  );
}
