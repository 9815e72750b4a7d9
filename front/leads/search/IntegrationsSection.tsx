// Integrations: what each outside source does and what it costs, the optional sources, and their keys.

import type { ReactNode } from 'react';
import { PROVIDER_NAME, providerOf } from '../../core/ai/ai';
import { CONSOLES } from '../../core/settings/config';
import { SaveButton, SiteLink } from '../../core/ui/kit';
import { SecretField } from '../../core/settings/SecretField';
import { ActionButton } from '../../core/settings/parts';
import { markStep } from '../../core/settings/settings';
import { useSettingsSection } from '../../core/settings/useSettings';
import { testPlacesKey } from './places';

interface KeyEntry {
  secretKey: string;
  label: string;
  hint: ReactNode;
}

// Where each service hands out its keys.
const KEYS: Readonly<Record<string, KeyEntry>> = {
  pagespeed: {
    secretKey: 'pagespeed_api_key',
    label: 'Google PageSpeed Insights key',
    hint: (
      <>
        optional, raises the free daily limit; make one under Credentials at{' '}
        <SiteLink href={CONSOLES.googleCredentials} />
      </>
    ),
  },
  google: {
    secretKey: 'google_api_key',
    label: 'Google API key',
    hint: (
      <>
        turn on Places API (New) at <SiteLink href={CONSOLES.placesApi} />
        , then make a key under Credentials
      </>
    ),
  },
  ticketmaster: {
    secretKey: 'ticketmaster_api_key',
    label: 'Ticketmaster consumer key',
    hint: (
      <>
        free; add an app under My Apps at <SiteLink href={CONSOLES.ticketmaster} />
      </>
    ),
  },
  seatgeek: {
    secretKey: 'seatgeek_client_id',
    label: 'SeatGeek client ID',
    hint: (
      <>
        free; register an app at <SiteLink href={CONSOLES.seatgeek} />
      </>
    ),
  },
  serpapi: {
    secretKey: 'serpapi_api_key',
    label: 'SerpApi key (Google Events)',
    hint: (
      <>
        your key is at <SiteLink href={CONSOLES.serpapiKey} />
      </>
    ),
  },
  nps: {
    secretKey: 'nps_api_key',
    label: 'National Park Service key',
    hint: (
      <>
        free; sign up at <SiteLink href={CONSOLES.nps} />
      </>
    ),
  },
  uspto: {
    secretKey: 'uspto_api_key',
    label: 'USPTO key (trademark filings)',
    hint: (
      <>
        free; sign in and request one at <SiteLink href={CONSOLES.uspto} />
      </>
    ),
  },
  hunter: {
    secretKey: 'hunter_api_key',
    label: 'Hunter key',
    hint: (
      <>
        your key is at <SiteLink href={CONSOLES.hunterKeys} />
      </>
    ),
  },
};

const Key = ({ entry }: { entry: KeyEntry }) => (
  <SecretField label={entry.label} hint={entry.hint} secretKey={entry.secretKey} />
);

export function IntegrationsSection() {
  const page = useSettingsSection();
  const { s, set, dirty, save, busy, action } = page;
  if (!s) return null;

  const ai = PROVIDER_NAME[providerOf(s)];
  const sources: readonly [string, string, string][] = [
    [`${ai} API`, 'Required (AI Assistance step)', 'Reviews, pitches, replies and searches'],
    ['OpenStreetMap', 'On (free, no key)', 'Businesses near you, places on the map'],
    ['Google PageSpeed Insights', 'On (free)', 'Website speed and screenshots in reviews'],
    ['Google Places API', s.useGooglePlaces ? 'On' : 'Off', 'More new businesses, review counts'],
    [`${ai} web search`, 'On (your AI key, about 5¢ a signal)', 'Openings, renovations, launches and events'],
    ['USPTO trademark feed', 'Free (needs a USPTO key)', 'New trademark filings'],
    ['State and city business feeds', 'Free', 'New business filings and licenses'],
  ];

  const testGoogle = () => void action('google', () => testPlacesKey(), { success: (text) => text });

  return (
    <div className="sect">
      <div className="sect-table-wrap">
        <table className="sect-table">
          <thead>
            <tr>
              <th>Source</th>
              <th>Status</th>
              <th>Used for</th>
            </tr>
          </thead>
          <tbody>
            {sources.map(([source, status, use]) => (
              <tr key={source}>
                <td>{source}</td>
                <td>{status}</td>
                <td>{use}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>

      <div className="sect-group">
        <label className="check">
          <input type="checkbox" checked={s.useGooglePlaces} onChange={(e) => set({ useGooglePlaces: e.target.checked })} />{' '}
          Also search Google Places (better coverage of new businesses, plus review counts)
        </label>
        <label className="check">
          <input type="checkbox" checked={s.skipBigPromoters} onChange={(e) => set({ skipBigPromoters: e.target.checked })} />{' '}
          Skip arena tours and pro sports (Live Nation, AEG, the big leagues); they bring their own photographers
        </label>
        <label className="check">
          <input type="checkbox" checked={s.useHunter} onChange={(e) => set({ useHunter: e.target.checked })} /> Use Hunter
          to find email addresses (free for 50 lookups a month)
        </label>
      </div>

      <div className="sect-group">
        <Key entry={KEYS.pagespeed!} />
        {s.useGooglePlaces && <Key entry={KEYS.google!} />}
        <Key entry={KEYS.ticketmaster!} />
        <Key entry={KEYS.seatgeek!} />
        <Key entry={KEYS.serpapi!} />
        <Key entry={KEYS.nps!} />
        <Key entry={KEYS.uspto!} />
        {s.useHunter && <Key entry={KEYS.hunter!} />}
      </div>

      <SaveButton dirty={dirty && !busy} onSave={() => void save(() => markStep('integrations').then(() => undefined))}>
        {s.useGooglePlaces && (
          <ActionButton page={page} id="google" busyLabel="Testing…" onClick={testGoogle}>
            Test Google key
          </ActionButton>
        )}
      </SaveButton>
    </div>
  );
}
