// The pricing assistant's panel: the job's details (started from the package, add-on or service
// it was opened on), the run, and the figures with how they were reached. What Claude wrote is
// shown as text; a price reaches the caller only through one of the "Use …" buttons.

import { useEffect, useRef, useState } from 'react';
import { openUrl } from '../../../framework/js/opener';
import { NICHES } from '../../core/settings/catalogs';
import { errorText } from '../../core/lib/errors';
import { Card, Field, NicheSelect, Notice } from '../../core/ui/kit';
import { type Settings, loadSettings } from '../../core/settings/settings';
import { httpLink } from '../../pages/pageParts';
import { centsFromText, formatMoney } from '../shared/money';
import { CLIENT_TYPES, type PricingJob, type Quote, USAGE_TYPES, pricingProfile, priceJob } from './pricing';

export interface PricingStart {
  name: string;
  kind: 'package' | 'addon';
  genre: string;
  description: string;
  deliverables: string;
  hours: number | null;
  location?: string;
  date?: string;
  serviceId?: string;
  projectId?: string;
}

// The first "3 hours", "1.5 hrs" or "2-hour" in a text.
export function hoursIn(text: string): number | null {
  const m = /(\d+(?:\.\d+)?)\s*-?\s*(?:hours?|hrs?)\b/i.exec(text ?? '');
  const n = m ? Number(m[1]) : Number.NaN;
  return n > 0 ? n : null;
}

// The first "60 photos", "40 edited images" in a text.
function photosIn(text: string): number | null {
  const m = /(\d+)\s*(?:edited\s+)?(?:photos?|images?)\b/i.exec(text ?? '');
  const n = m ? Number(m[1]) : Number.NaN;
  return n > 0 ? n : null;
}

function startingHours(job: PricingStart): number {
  if (job.hours !== null && job.hours > 0) return job.hours;
  return hoursIn(job.name) ?? hoursIn(job.deliverables) ?? (job.kind === 'package' ? 2 : 1);
}

const COSTS = [
  { key: 'secondShooter', label: 'Second shooter $' },
  { key: 'assistant', label: 'Assistant $' },
  { key: 'rentals', label: 'Gear or studio rental $' },
  { key: 'permits', label: 'Permits, location fees $' },
  { key: 'tollsParking', label: 'Tolls and parking $' },
  { key: 'products', label: 'Prints, albums $', hint: 'your cost' },
] as const;

type CostKey = (typeof COSTS)[number]['key'];

const amount = (text: string): number => {
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

// Whole dollars as "$1,250"; fractional ones with their cents.
const money = (dollars: number): string => formatMoney(Math.round(dollars * 100));

function driveText(q: Quote): string {
  if (!(q.milesOneWay > 0)) return q.destination;
  const minutes = q.driveMinutesOneWay;
  const time = minutes >= 60 ? `${Math.floor(minutes / 60)} h ${minutes % 60} min` : `${minutes} min`;
  return `${q.destination}, ${Math.round(q.milesOneWay)} mi and ${time} each way${q.routed ? '' : ' (estimated)'}`;
}

// The market band, the floor and the suggestion on one scale.
function MarketBar({ q }: { q: Quote }) {
  const market = q.market;
  if (!market) return null;
  const scale = 1.08 * Math.max(market.high, q.recommended, q.floor);
  if (!(scale > 0)) return null;
  const at = (x: number) => `${Math.min(100, Math.max(0, (x / scale) * 100))}%`;
  return (
    <div className="pr-bar" role="img" aria-label="Local market, floor and suggestion" style={{ position: 'relative', height: '2.5em' }}>
      <div
        className="pr-band"
        style={{ position: 'absolute', left: at(market.low), width: at(Math.max(0, market.high - market.low)), top: 0, height: '1em' }}
      />
      <div className="pr-floor" style={{ position: 'absolute', left: at(q.floor), top: 0 }}>
        <span>floor</span>
      </div>
      <div className="pr-suggested" style={{ position: 'absolute', left: at(q.recommended), top: '1.2em' }}>
        <span>{money(q.recommended)}</span>
      </div>
    </div>
  );
}

function Worked({ q, freeMiles }: { q: Quote; freeMiles: number }) {
  return (
    <details className="pr-worked">
      <summary>How this was worked out</summary>
      <p>{`${money(q.hourlyFloor)}/h (what an hour has to earn to cover tax, overhead and your goal pay)`}</p>
      <ul>
        {q.hours.map((h) => (
          <li key={h.label}>{`${h.label}: ${h.amount} h${h.note ? ` (${h.note})` : ''}`}</li>
        ))}
      </ul>
      <p>{`Time cost: ${q.laborHours} h, ${money(q.laborCost)}`}</p>
      <ul>
        {q.multipliers.map((m) => (
          <li key={m.label}>{`${m.label}: × ${m.amount}`}</li>
        ))}
      </ul>
      <p>{`Creative fee: ${money(q.creativeFee)}`}</p>
      <p>{`Job costs: ${driveText(q)}`}</p>
      {q.expenses.length ? (
        <ul>
          {q.expenses.map((e) => (
            <li key={e.label}>{`${e.label}: ${money(e.amount)}${e.note ? ` (${e.note})` : ''}`}</li>
          ))}
        </ul>
      ) : (
        <p>None</p>
      )}
      <p>{`Card processing: ${money(q.cardFees)} (so the fee comes out of the client's side)`}</p>
      {q.travelFee > 0 && (
        <p>{`Travel part of the price: ${money(q.travelFee)} (beyond your free ${freeMiles} miles, if you'd rather quote it separately)`}</p>
      )}
    </details>
  );
}

export function PricingPanel({ job, onUse, onClose }: { job: PricingStart; onUse(cents: number): void; onClose(): void }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [genre, setGenre] = useState(NICHES.some((n) => n.id === job.genre) ? job.genre : '');
  const [hours, setHours] = useState(String(startingHours(job)));
  const [photos, setPhotos] = useState(() => {
    const n = photosIn(job.name) ?? photosIn(job.deliverables);
    return n === null ? '' : String(n);
  });
  const [date, setDate] = useState(job.date ?? '');
  const [where, setWhere] = useState(job.location ?? '');
  const [clientType, setClientType] = useState<string>('Small business');
  const [usage, setUsage] = useState<string>('personal');
  const [moreCosts, setMoreCosts] = useState(false);
  const [costs, setCosts] = useState<Record<CostKey, string>>({
    secondShooter: '',
    assistant: '',
    rentals: '',
    permits: '',
    tollsParking: '',
    products: '',
  });
  const [nights, setNights] = useState('');
  const [notes, setNotes] = useState('');
  const [running, setRunning] = useState(false);
  const [step, setStep] = useState('');
  const [error, setError] = useState('');
  const [quote, setQuote] = useState<Quote | null>(null);
  const [mine, setMine] = useState('');
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    loadSettings().then(
      (s) => live.current && setSettings(s),
      () => undefined,
    );
    return () => {
      live.current = false;
    };
  }, []);

  const pricingJob = (): PricingJob => {
    const shoot = Number(hours);
    const images = Number(photos);
    const away = Number(nights);
    return {
      name: job.name,
      kind: job.kind,
      genre,
      description: job.description,
      deliverables: job.deliverables,
      shootHours: Number.isFinite(shoot) && shoot > 0 ? shoot : 0,
      finalImages: photos.trim() && Number.isFinite(images) && images > 0 ? Math.round(images) : null,
      location: where.trim(),
      date,
      clientType,
      usage,
      secondShooter: amount(costs.secondShooter),
      assistant: amount(costs.assistant),
      rentals: amount(costs.rentals),
      permits: amount(costs.permits),
      tollsParking: amount(costs.tollsParking),
      products: amount(costs.products),
      nights: nights.trim() && Number.isFinite(away) && away >= 0 ? Math.floor(away) : null,
      notes: notes.trim(),
      serviceId: job.serviceId || null,
      projectId: job.projectId || null,
    };
  };

  const run = async () => {
    if (running) return;
    setRunning(true);
    setStep('');
    setError('');
    try {
      const q = await priceJob(pricingJob(), (s) => live.current && setStep(s));
      if (live.current) setQuote(q);
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setRunning(false);
    }
  };

  const mineCents = centsFromText(mine);
  const freeMiles = settings ? pricingProfile(settings).freeMiles : 0;
  const home = settings?.homeLabel.trim() || 'home';

  return (
    <Card
      title={job.name || undefined}
      actions={
        <button type="button" onClick={onClose}>
          Close
        </button>
      }
    >
      <div className="pr-form">
        <Field label="Kind of shoot">
          <NicheSelect value={genre} none="General" onChange={setGenre} />
        </Field>
        <Field label="Hours of shooting">
          <input type="number" min={0} step={0.25} value={hours} onChange={(e) => setHours(e.target.value)} />
        </Field>
        <Field label="Edited photos" hint="optional">
          <input type="number" min={0} step={1} value={photos} onChange={(e) => setPhotos(e.target.value)} />
        </Field>
        <Field label="Date" hint="optional; rush if under a week">
          <input type="date" value={date} onChange={(e) => setDate(e.target.value)} />
        </Field>
        <Field label="Where" hint={`blank means near ${home}`}>
          <input value={where} placeholder="Venue, city or ZIP" onChange={(e) => setWhere(e.target.value)} />
        </Field>
        <Field label="Client">
          <select value={clientType} onChange={(e) => setClientType(e.target.value)}>
            {CLIENT_TYPES.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </Field>
        <Field label="How the photos will be used">
          <select value={usage} onChange={(e) => setUsage(e.target.value)}>
            {USAGE_TYPES.map((u) => (
              <option key={u.id} value={u.id}>
                {u.label}
              </option>
            ))}
          </select>
        </Field>
        <button type="button" className="link" aria-expanded={moreCosts} onClick={() => setMoreCosts(!moreCosts)}>
          {moreCosts ? 'Fewer costs ▴' : 'Second shooter, rentals, tolls and other costs ▾'}
        </button>
        {moreCosts && (
          <div className="pr-costs">
            {COSTS.map((c) => (
              <Field key={c.key} label={c.label} hint={'hint' in c ? c.hint : undefined}>
                <input
                  type="number"
                  min={0}
                  value={costs[c.key]}
                  onChange={(e) => setCosts({ ...costs, [c.key]: e.target.value })}
                />
              </Field>
            ))}
            <Field label="Nights away" hint="blank works it out">
              <input type="number" min={0} step={1} value={nights} onChange={(e) => setNights(e.target.value)} />
            </Field>
          </div>
        )}
        <Field label="Anything else that matters">
          <textarea rows={2} value={notes} onChange={(e) => setNotes(e.target.value)} />
        </Field>
        <div className="actions">
          <button type="button" className="primary" disabled={running} onClick={() => void run()}>
            {running ? `${step}…` : quote ? 'Work it out again' : 'Work out a price'}
          </button>
          <span className="hint">Uses AI Assistance with web search, usually a few cents.</span>
        </div>
      </div>

      {error && <Notice kind="error">{error}</Notice>}

      {quote && (
        <div className="pr-result">
          <dl className="pr-figures">
            {[
              ['Suggested', money(quote.recommended)],
              ['Your numbers', money(quote.calculated)],
              ['Floor (break-even at your goal pay)', money(quote.floor)],
              ['Local market', quote.market ? `${money(quote.market.low)}–${money(quote.market.high)}` : 'not found'],
            ].map(([label, value]) => (
              <div key={label}>
                <dt>{label}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
          <MarketBar q={quote} />
          {quote.rationale && <p className="pr-rationale">{quote.rationale}</p>}
          {quote.market?.notes && <p className="hint">{quote.market.notes}</p>}
          {quote.warnings.map((w, i) => (
            <Notice key={`${i}:${w}`} kind="warn">
              {w}
            </Notice>
          ))}
          <div className="actions">
            <button type="button" className="primary" onClick={() => onUse(Math.round(quote.recommended * 100))}>
              {`Use ${money(quote.recommended)}`}
            </button>
            {quote.calculated !== quote.recommended && (
              <button type="button" onClick={() => onUse(Math.round(quote.calculated * 100))}>
                {`Use ${money(quote.calculated)}`}
              </button>
            )}
            <input
              type="number"
              min={0}
              step={5}
              aria-label="Your price"
              value={mine}
              onChange={(e) => setMine(e.target.value)}
            />
            <button type="button" disabled={!(mineCents > 0)} onClick={() => onUse(mineCents)}>
              Use mine
            </button>
          </div>
          <Worked q={quote} freeMiles={freeMiles} />
          {quote.sources.some((s) => httpLink(s.url)) && (
            <ul className="pr-sources">
              {quote.sources
                .filter((s) => httpLink(s.url))
                .map((s, i) => (
                  <li key={`${i}:${s.url}`}>
                    <button type="button" className="link" title={s.url} onClick={() => void openUrl(s.url).catch(() => undefined)}>
                      {s.title}
                    </button>
                  </li>
                ))}
            </ul>
          )}
          <p className="hint">{`This check cost $${quote.costUsd.toFixed(2)} in Claude usage.`}</p>
        </div>
      )}
    </Card>
  );
}
