// Services and pricing: the packages and add-ons a new proposal starts from, each with its price,
// what it includes, and for a package the calendar type and contract it brings when signed.

import { useCallback, useEffect, useState } from 'react';
import { NICHES, niche } from '../../core/settings/catalogs';
import { ConfirmButton, Field, NicheSelect } from '../../core/ui/kit';
import { useBusy } from '../../core/ui/toast';
import { type Service, deleteService, listServices, saveService } from '../clients';
import { type ContractTemplate, contractTemplates } from './contracts';
import { centsFromText, formatMoney } from '../shared/money';
import { PricingPanel } from '../pricing/PricingPanel';
import { dollarsText } from './ProposalEditor';
import { type SessionType, listSessionTypes } from '../scheduling';

const NAME_NEEDED_TEXT = 'Give it a name.';

type Kind = Service['kind'];

// A service as edited: price and hours stay the typed text until saved.
interface Draft {
  id: string | null;
  kind: Kind;
  name: string;
  price: string;
  genre: string;
  description: string;
  deliverables: string;
  hours: string;
  sessionTypeId: string;
  contractId: string;
}

const emptyDraft = (kind: Kind): Draft => ({
  id: null,
  kind,
  name: '',
  price: '',
  genre: '',
  description: '',
  deliverables: '',
  hours: '',
  sessionTypeId: '',
  contractId: '',
});

const draftOf = (s: Service): Draft => ({
  id: s.id,
  kind: s.kind,
  name: s.name,
  price: s.priceCents ? dollarsText(s.priceCents) : '',
  genre: s.genre,
  description: s.description,
  deliverables: s.deliverables,
  hours: s.hours === null ? '' : String(s.hours),
  sessionTypeId: s.sessionTypeId ?? '',
  contractId: s.contractId ?? '',
});

// Hours as typed: a positive number, else none.
function hoursOf(text: string): number | null {
  const n = Number(text.trim());
  return text.trim() && Number.isFinite(n) && n > 0 ? n : null;
}

const genreLabel = (genre: string) => (genre ? (niche(genre)?.label ?? genre) : 'Any shoot');

function ServiceEditor({
  initial,
  sessionTypes,
  contracts,
  onSaved,
  onCancel,
}: {
  initial: Draft;
  sessionTypes: readonly SessionType[];
  contracts: readonly ContractTemplate[];
  onSaved: () => void;
  onCancel: () => void;
}) {
  const { busy, run } = useBusy();
  const [d, setD] = useState(initial);
  const [pricing, setPricing] = useState(false);
  const edit = (patch: Partial<Draft>) => setD((x) => ({ ...x, ...patch }));
  const isPackage = d.kind === 'package';

  const save = async () => {
    const id = await run(
      'save',
      async () => {
        const name = d.name.trim();
        if (!name) throw new Error(NAME_NEEDED_TEXT);
        // What only a package carries is left off an add-on, so switching kinds leaves nothing hidden behind.
        return saveService({
          ...(d.id ? { id: d.id } : {}),
          kind: d.kind,
          name,
          priceCents: centsFromText(d.price),
          genre: d.genre,
          description: d.description.trim(),
          deliverables: isPackage ? d.deliverables.trim() : '',
          hours: isPackage ? hoursOf(d.hours) : null,
          sessionTypeId: (isPackage && d.sessionTypeId) || null,
          contractId: (isPackage && d.contractId) || null,
        });
      },
      'Saved.',
    );
    if (id) onSaved();
  };


  return (
    <div className="sect-group" role="group" aria-label="Service editor">
      <Field label="Kind">
        <select value={d.kind} onChange={(e) => edit({ kind: e.target.value === 'addon' ? 'addon' : 'package' })}>
          <option value="package">Package</option>
          <option value="addon">Add-on</option>
        </select>
      </Field>
      <Field label="Name">
        <input value={d.name} placeholder="Half-day coverage" onChange={(e) => edit({ name: e.target.value })} />
      </Field>
      <Field label="Price">
        <input value={d.price} placeholder="1250" inputMode="decimal" onChange={(e) => edit({ price: e.target.value })} />
      </Field>
      <Field label="For">
        <NicheSelect value={d.genre} none="Any shoot" onChange={(genre) => edit({ genre })} />
      </Field>
      <Field label="Short description">
        <input value={d.description} onChange={(e) => edit({ description: e.target.value })} />
      </Field>
      {isPackage && (
        <>
          <Field label="What's included" hint="shown under the price">
            <input
              value={d.deliverables}
              placeholder="4 hours · 150+ edited photos · online gallery"
              onChange={(e) => edit({ deliverables: e.target.value })}
            />
          </Field>
          <Field label="Hours" hint="optional">
            <input type="number" min={0} step={0.5} value={d.hours} onChange={(e) => edit({ hours: e.target.value })} />
          </Field>
          <Field label="Calendar type" hint="when signed, the shoot goes on your calendar this way">
            <select value={d.sessionTypeId} onChange={(e) => edit({ sessionTypeId: e.target.value })}>
              <option value="">None (hours only)</option>
              {sessionTypes.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Contract" hint="optional; overrides the default for the kind of shoot">
            <select value={d.contractId} onChange={(e) => edit({ contractId: e.target.value })}>
              <option value="">Default</option>
              {contracts.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          </Field>
        </>
      )}

      {pricing ? (
        <PricingPanel
          job={{
            name: d.name.trim() || 'New package',
            kind: d.kind,
            genre: d.genre,
            description: d.description,
            deliverables: d.deliverables,
            hours: hoursOf(d.hours) ?? (isPackage ? 2 : 1),
            ...(d.id ? { serviceId: d.id } : {}),
          }}
          onUse={(cents) => {
            edit({ price: dollarsText(cents) });
            setPricing(false);
          }}
          onClose={() => setPricing(false)}
        />
      ) : (
        <div className="actions">
          <button type="button" onClick={() => setPricing(true)}>
            Help me price this
          </button>
        </div>
      )}

      <div className="actions">
        <button type="button" className="primary" disabled={busy !== null} onClick={() => void save()}>
          Save
        </button>
        <button type="button" disabled={busy !== null} onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

type View = { kind: 'list' } | { kind: 'edit'; draft: Draft; key: number };

export function ServicesSection() {
  const { busy, run } = useBusy();
  const [services, setServices] = useState<Service[] | null>(null);
  const [sessionTypes, setSessionTypes] = useState<SessionType[]>([]);
  const [contracts, setContracts] = useState<ContractTemplate[]>([]);
  const [view, setView] = useState<View>({ kind: 'list' });

  const reload = useCallback(
    () =>
      run('load', async () => {
        const [all, types, templates] = await Promise.all([listServices(true), listSessionTypes(true), contractTemplates()]);
        setServices(all);
        setSessionTypes(types);
        setContracts(templates);
      }),
    [run],
  );

  useEffect(() => {
    void reload();
  }, [reload]);

  const open = (draft: Draft) => setView({ kind: 'edit', draft, key: Date.now() });
  const remove = (id: string) =>
    void run('delete', async () => {
      await deleteService(id);
      setServices(await listServices(true));
    });

  if (!services) return null;

  return (
    <div className="sect">
      <p>
        Packages and add-ons you offer. A new proposal starts with the ones that match the project's kind of shoot; you can
        change prices per proposal.
      </p>

      {services.length > 0 && (
        <div className="sect-table-wrap">
          <table className="sect-table">
            <tbody>
              {services.map((x) => (
                <tr key={x.id}>
                  <td className="sect-entry">
                    <div>{x.name}</div>
                    {x.deliverables && <div className="hint">{x.deliverables}</div>}
                  </td>
                  <td>
                    <span className="sect-pill">{x.kind === 'addon' ? 'add-on' : 'package'}</span>
                  </td>
                  <td>{genreLabel(x.genre)}</td>
                  <td>{formatMoney(x.priceCents)}</td>
                  <td className="sect-cell-action">
                    <button type="button" className="link" aria-label={`Edit ${x.name}`} onClick={() => open(draftOf(x))}>
                      Edit
                    </button>{' '}
                    <ConfirmButton
                      className="link"
                      disabled={busy !== null}
                      label="Delete"
                      confirmLabel="Click again"
                      onConfirm={() => remove(x.id)}
                    />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}

      {view.kind === 'edit' ? (
        <ServiceEditor
          key={view.key}
          initial={view.draft}
          sessionTypes={sessionTypes}
          contracts={contracts}
          onCancel={() => setView({ kind: 'list' })}
          onSaved={() => {
            setView({ kind: 'list' });
            void reload();
          }}
        />
      ) : (
        <div className="actions">
          <button type="button" onClick={() => open(emptyDraft('package'))}>
            New package
          </button>
          <button type="button" onClick={() => open(emptyDraft('addon'))}>
            New add-on
          </button>
        </div>
      )}
    </div>
  );
}
