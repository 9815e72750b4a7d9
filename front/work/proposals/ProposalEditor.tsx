// The editor of one proposal: the opening note, the packages and add-ons on offer with their
// prices, and the terms. It edits a copy; nothing is written until "Save draft" or publishing,
// and a proposal signed meanwhile refuses both (the card then reloads). On a sent proposal "Save
// draft" keeps the edits for later: the client signs what was sent until "Republish".

import { useEffect, useRef, useState } from 'react';
import { ConfirmButton, Field } from '../../core/ui/kit';
import type { Settings } from '../../core/settings/settings';
import { useBusy, useToast } from '../../core/ui/toast';
import { dateInZone, knownZone } from '../../core/lib/zones';
import { clientPagesReady } from '../../pages/clientSite';
import type { Project, Service } from '../clients';
import type { MailOutcome } from '../mail';
import type { Offer, OfferEntry } from './contractScript';
import { type ContractTemplate, contractTemplates } from './contracts';
import { shootDay } from '../money';
import { centsFromText, formatMoney } from '../shared/money';
import { PricingPanel, type PricingStart, hoursIn } from '../pricing/PricingPanel';
import {
  NO_PACKAGE_TEXT,
  type Proposal,
  type ProposalPatch,
  asEdited,
  declineProposal,
  deleteProposal,
  expiryOfDay,
  sendProposal,
  sentMail,
  updateProposal,
} from './proposals';

const PUBLISHED_TEXT = 'Proposal published and on its way to the client.';
const WAITING_TEXT = 'Proposal published. Its email is waiting in your outbox for you to send.';
const RULE_OFF_TEXT = 'Proposal published. No email went to the client, as the "Proposal sent" email is off. Copy the link and send it yourself.';
const NO_MAIL_TEXT = 'Proposal published. No email went to the client.';
const unsentText = (reason: string): string => `Proposal published, but the email to the client didn't go out: ${reason}`;
const UPDATED_TEXT = 'Proposal updated.';

// What he is told once the page is up, from what became of its mail.
function publishedText(mail: MailOutcome): string {
  if (mail.status === 'sent') return PUBLISHED_TEXT;
  if (mail.status === 'pending') return WAITING_TEXT;
  if (mail.status === 'failed') return unsentText(mail.error);
  if (mail.status === 'off') return RULE_OFF_TEXT;
  return NO_MAIL_TEXT;
}
const REPUBLISH_NOTE =
  'Republishing updates the page at the same link. Anyone who already opened it should refresh before signing.';
const SAVED_FOR_LATER_NOTE =
  'Save draft keeps your changes here; until you republish, the client sees and signs the proposal as you last sent it.';
const NO_SITE_TEXT = 'Set up your hosting in Settings → Hosting first.';
const NO_CONTRACT_TEXT = 'Pick a contract for this proposal.';

type Kind = 'package' | 'addon';

// An offer item as edited: the price stays the typed text until the field is left.
type Item = OfferEntry & { price: string };

// Cents as the dollars one would type: "1500", "1500.50".
export function dollarsText(cents: number): string {
  const c = Math.max(0, Math.round(cents));
  const rest = c % 100;
  return rest ? `${Math.floor(c / 100)}.${String(rest).padStart(2, '0')}` : String(c / 100);
}

// "c" and 7 random base-36 characters, unlike any id already on offer.
function newItemId(taken: ReadonlySet<string>): string {
  for (;;) {
    const bytes = crypto.getRandomValues(new Uint8Array(7));
    const id = `c${Array.from(bytes, (b) => (b % 36).toString(36)).join('')}`;
    if (!taken.has(id)) return id;
  }
}

const itemOf = (e: OfferEntry): Item => ({ ...e, price: dollarsText(e.priceCents) });

const entryOf = ({ price, ...e }: Item): OfferEntry => ({ ...e, priceCents: centsFromText(price) });

const serviceEntry = (s: Service): OfferEntry =>
  s.kind === 'package'
    ? { id: s.id, name: s.name, description: s.description, deliverables: s.deliverables, hours: s.hours, priceCents: s.priceCents }
    : { id: s.id, name: s.name, description: s.description, priceCents: s.priceCents };

// A number typed into a terms field, or the stored value when it doesn't read as one.
function numberIn(text: string, fallback: number, min: number, max: number, whole = false): number {
  const n = Number(text.trim());
  if (text.trim() === '' || !Number.isFinite(n)) return fallback;
  const v = Math.min(max, Math.max(min, n));
  return whole ? Math.round(v) : v;
}

interface Form {
  intro: string;
  packages: Item[];
  addons: Item[];
  contract: string;
  deposit: string;
  balanceDays: string;
  tax: string;
  openUntil: string;
}

function formOf(p: Proposal, zone: string): Form {
  const expires = Date.parse(p.expiresAt ?? '');
  return {
    intro: p.intro,
    packages: p.offer.packages.map(itemOf),
    addons: p.offer.addons.map(itemOf),
    contract: p.contractTemplateId ?? '',
    deposit: String(p.depositPct),
    balanceDays: String(p.balanceDaysBefore),
    tax: String(p.taxRate),
    openUntil: Number.isNaN(expires) ? '' : dateInZone(expires, zone),
  };
}

function patchOf(form: Form, p: Proposal, settings: Settings): ProposalPatch {
  const offer: Offer = { packages: form.packages.map(entryOf), addons: form.addons.map(entryOf) };
  return {
    intro: form.intro,
    offer,
    contractTemplateId: form.contract || null,
    depositPct: numberIn(form.deposit, p.depositPct, 0, 100),
    balanceDaysBefore: numberIn(form.balanceDays, p.balanceDaysBefore, 0, 3650, true),
    taxRate: numberIn(form.tax, p.taxRate, 0, 100),
    expiresAt: form.openUntil ? expiryOfDay(form.openUntil, settings) : null,
  };
}

function ItemFields({
  item,
  kind,
  onChange,
  onPrice,
  onRemove,
}: {
  item: Item;
  kind: Kind;
  onChange: (patch: Partial<Item>) => void;
  onPrice: () => void;
  onRemove: () => void;
}) {
  return (
    <div className="pc-item" role="group" aria-label={item.name || (kind === 'package' ? 'Package' : 'Add-on')}>
      <div className="pc-item-line">
        <Field label="Name">
          <input value={item.name} onChange={(e) => onChange({ name: e.target.value })} />
        </Field>
        <Field label="Price">
          <input
            inputMode="decimal"
            placeholder="0"
            value={item.price}
            onChange={(e) => onChange({ price: e.target.value })}
            onBlur={() => onChange({ price: dollarsText(centsFromText(item.price)) })}
          />
        </Field>
        <button type="button" onClick={onPrice}>
          Price it
        </button>
        <button type="button" onClick={onRemove}>
          Remove
        </button>
      </div>
      {kind === 'package' ? (
        <Field label="What's included">
          <textarea rows={2} value={item.deliverables ?? ''} onChange={(e) => onChange({ deliverables: e.target.value })} />
        </Field>
      ) : (
        <Field label="Description">
          <textarea rows={2} value={item.description} onChange={(e) => onChange({ description: e.target.value })} />
        </Field>
      )}
    </div>
  );
}

export function ProposalEditor({
  proposal: current,
  project,
  services,
  settings,
  onSaved,
  onDone,
}: {
  // The proposal as it was when the editor opened.
  proposal: Proposal;
  project: Project;
  services: readonly Service[];
  settings: Settings;
  // After a write, or a refused one: the card reads the proposals again.
  onSaved: (failed: boolean) => void;
  // Published, deleted or declined: the editor closes.
  onDone: () => void;
}) {
  const zone = knownZone(settings.timezone);
  // What was saved last, sent or not.
  const proposal = asEdited(current);
  const [form, setForm] = useState<Form>(() => formOf(proposal, zone));
  const [templates, setTemplates] = useState<ContractTemplate[]>([]);
  const [pricing, setPricing] = useState<{ kind: Kind; id: string } | null>(null);
  const { busy, run } = useBusy();
  const toast = useToast();
  const set = (patch: Partial<Form>) => setForm((f) => ({ ...f, ...patch }));
  const listOf = (kind: Kind) => (kind === 'package' ? 'packages' : 'addons');
  const setList = (kind: Kind, change: (list: Item[]) => Item[]) =>
    setForm((f) => (kind === 'package' ? { ...f, packages: change(f.packages) } : { ...f, addons: change(f.addons) }));
  const setItem = (kind: Kind, id: string, patch: Partial<Item>) =>
    setList(kind, (list) => list.map((x) => (x.id === id ? { ...x, ...patch } : x)));

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    contractTemplates()
      .then((list) => mounted.current && setTemplates(list))
      .catch((e: unknown) => console.warn('Reading the contract templates failed:', e));
    return () => {
      mounted.current = false;
    };
  }, []);

  const draft = proposal.status === 'draft';
  const signable = proposal.status === 'sent' || proposal.status === 'viewed';
  const taken = new Set([...form.packages, ...form.addons].map((x) => String(x.id)));
  const addable = services.filter((s) => !taken.has(s.id));
  // A template deleted since keeps its id on the proposal, but can't be sent.
  const contract = templates.some((t) => t.id === form.contract) ? form.contract : '';
  const siteReady = clientPagesReady(settings);
  const blocked = !siteReady ? NO_SITE_TEXT : !form.packages.length ? NO_PACKAGE_TEXT : !contract ? NO_CONTRACT_TEXT : '';

  const add = (kind: Kind, entry: OfferEntry) => setList(kind, (list) => [...list, itemOf(entry)]);
  const addCustom = (kind: Kind) => {
    const id = newItemId(taken);
    add(
      kind,
      kind === 'package'
        ? { id, name: 'Custom package', description: '', deliverables: '', hours: null, priceCents: 0 }
        : { id, name: 'Add-on', description: '', priceCents: 0 },
    );
  };

  const save = () => updateProposal(proposal.id, patchOf(form, proposal, settings));
  const act = async (key: string, step: () => Promise<unknown>, success?: string, close = false) => {
    const done = await run(key, async () => {
      await step();
      return true;
    }, success);
    onSaved(!done);
    if (done && close) onDone();
  };

  const pricingItem = pricing && form[listOf(pricing.kind)].find((x) => x.id === pricing.id);
  const pricingJob = (kind: Kind, item: Item): PricingStart => ({
    name: item.name,
    kind,
    genre: project.genre,
    description: item.description,
    deliverables: item.deliverables ?? '',
    hours: item.hours && item.hours > 0 ? item.hours : (hoursIn(`${item.name} ${item.deliverables ?? ''}`) ?? (kind === 'package' ? 2 : 1)),
    location: project.location,
    date: shootDay(project.shootStart, zone) ?? '',
    projectId: project.id,
  });

  const items = (kind: Kind) =>
    form[listOf(kind)].map((item) => (
      <div key={item.id}>
        <ItemFields
          item={item}
          kind={kind}
          onChange={(patch) => setItem(kind, item.id, patch)}
          onPrice={() => setPricing({ kind, id: item.id })}
          onRemove={() => {
            setList(kind, (list) => list.filter((x) => x.id !== item.id));
            if (pricing?.id === item.id) setPricing(null);
          }}
        />
        {pricingItem && pricing?.id === item.id && (
          <PricingPanel
            job={pricingJob(kind, pricingItem)}
            onUse={(cents) => {
              setItem(kind, item.id, { price: dollarsText(cents) });
              setPricing(null);
            }}
            onClose={() => setPricing(null)}
          />
        )}
      </div>
    ));

  return (
    <form className="pc-editor" noValidate onSubmit={(e) => e.preventDefault()}>
      <Field label="Opening note" hint="optional">
        <textarea rows={3} value={form.intro} onChange={(e) => set({ intro: e.target.value })} />
      </Field>

      <h3>Packages</h3>
      {items('package')}
      <h3>Add-ons</h3>
      {items('addon')}
      <div className="actions">
        {addable.length > 0 && (
          <select
            aria-label="Add from your services…"
            value=""
            onChange={(e) => {
              const s = addable.find((x) => x.id === e.target.value);
              if (s) add(s.kind, serviceEntry(s));
            }}
          >
            <option value="">Add from your services…</option>
            {addable.map((s) => (
              <option key={s.id} value={s.id}>
                {`${s.kind === 'addon' ? 'Add-on: ' : ''}${s.name} · ${formatMoney(s.priceCents)}`}
              </option>
            ))}
          </select>
        )}
        <button type="button" onClick={() => addCustom('package')}>
          Custom package
        </button>
        <button type="button" onClick={() => addCustom('addon')}>
          Custom add-on
        </button>
      </div>

      <h3>Terms</h3>
      <div className="pc-terms">
        <Field label="Contract">
          <select value={contract} onChange={(e) => set({ contract: e.target.value })}>
            <option value="">Pick one…</option>
            {templates.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Retainer" hint="% due at signing">
          <input type="number" min="0" max="100" step="1" value={form.deposit} onChange={(e) => set({ deposit: e.target.value })} />
        </Field>
        <Field label="Balance due" hint="days before the shoot">
          <input
            type="number"
            min="0"
            step="1"
            value={form.balanceDays}
            onChange={(e) => set({ balanceDays: e.target.value })}
          />
        </Field>
        <Field label="Sales tax" hint="%">
          <input type="number" min="0" step="0.001" value={form.tax} onChange={(e) => set({ tax: e.target.value })} />
        </Field>
        <Field label="Open until" hint="blank uses the default">
          <input type="date" value={form.openUntil} onChange={(e) => set({ openUntil: e.target.value })} />
        </Field>
      </div>

      <div className="actions">
        <button
          type="button"
          className="primary"
          title={blocked || undefined}
          disabled={!!blocked || busy !== null}
          onClick={() =>
            void act(
              'publish',
              async () => {
                await save();
                await sendProposal(proposal.id);
                if (!draft) return toast(UPDATED_TEXT);
                // The page is up either way; the toast says what became of its mail.
                const mail = await sentMail(proposal.id);
                toast(publishedText(mail), mail.status === 'failed' ? 'error' : undefined);
              },
              undefined,
              true,
            )
          }
        >
          {draft ? 'Publish and send' : 'Republish'}
        </button>
        <button type="button" disabled={busy !== null} onClick={() => void act('save', save, 'Saved.')}>
          Save draft
        </button>
        {draft ? (
          <ConfirmButton
            label="Delete"
            confirmLabel="Click again to delete"
            disabled={busy !== null}
            onConfirm={() => void act('delete', () => deleteProposal(proposal.id), undefined, true)}
          />
        ) : (
          signable && (
            <button
              type="button"
              disabled={busy !== null}
              onClick={() => void act('decline', () => declineProposal(proposal.id), undefined, true)}
            >
              Mark declined
            </button>
          )
        )}
      </div>
      {!draft && <p className="hint">{REPUBLISH_NOTE}</p>}
      {signable && <p className="hint">{SAVED_FOR_LATER_NOTE}</p>}
    </form>
  );
}
