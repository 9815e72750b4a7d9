// Business and payments: the names on proposals, contracts and invoices, the payment terms and
// numbering, the Stripe key, where client pages publish and the Cloudflare cache in front of them.

import { useCallback, useEffect, useState } from 'react';
import { Field, Notice } from '../../core/ui/kit';
import { SecretField } from '../../core/settings/SecretField';
import { ActionButton, NumberField } from '../../core/settings/parts';
import { useToast } from '../../core/ui/toast';
import { useSettingsSection } from '../../core/settings/useSettings';
import { clientPagesReady, clientSiteBase, installStudioHelpers } from '../../pages/clientSite';
import { CLOUDFLARE_TOKEN_ENTRY, purgeCloudflare, testCloudflare } from '../../pages/cloudflare';
import { hostingReady } from '../../pages/hosting';
import { stateName } from '../proposals';
import { invoiceSeries } from './invoices';
import { earlierKeyLinksOn, earlierLinksOnText, replaceStripeKey } from './payLinks';
import { STRIPE_KEY_ENTRY, stripeMode, testStripe } from './stripe';

const PAYMENT_NOTE_EXAMPLE = "Prefer Zelle or a check? Reply to my email and I'll send the details.";
const LIVE_KEY_TEXT = 'Live key saved. Real payments are on.';
const TEST_KEY_TEXT = 'Test key saved. Payments are pretend until you swap in the live key.';
const PAGES_SET_UP_TEXT = 'Client pages are set up on your host.';
const CLEARED_TEXT = "Cleared all client pages from Cloudflare's cache.";
const NO_PURGE_TOKEN_TEXT = 'Add a Cloudflare token first.';
const NO_CLIENTS_URL_TEXT = 'Fill in the public URL of the clients folder first.';

const BESIDE_SNAPSHOTS = 'a clients folder next to Snapshots';

export function BusinessSection() {
  const toast = useToast();
  const page = useSettingsSection();
  const { s, set, dirty, save, action } = page;
  const [hasKey, setHasKey] = useState(false);
  // Links an earlier key made that Stripe hasn't confirmed off.
  const [earlierOn, setEarlierOn] = useState(0);
  // This computer's own series of invoice numbers once it syncs.
  const [series, setSeries] = useState('');

  const readKey = useCallback(async () => {
    const mode = await stripeMode();
    setHasKey(mode !== null);
    return mode;
  }, []);

  useEffect(() => {
    void readKey();
    earlierKeyLinksOn().then(setEarlierOn, () => undefined);
    invoiceSeries().then(setSeries, () => undefined);
  }, [readKey]);

  if (!s) return null;

  // What the clients site falls back to with its own fields blank.
  const derived = clientSiteBase({ ...s, studioBasePath: '', studioBaseUrl: '' });
  const pathHint = String(s.sftpBasePath ?? '').trim() ? `blank uses ${derived.basePath}` : BESIDE_SNAPSHOTS;
  const urlHint = derived.baseUrl ? `blank uses ${derived.baseUrl}` : BESIDE_SNAPSHOTS;
  const clientsUrl = clientSiteBase(s).baseUrl;
  const homeState = String(s.homeState ?? '').trim();

  const storeKey = async (value: string) => setEarlierOn(await replaceStripeKey(value));
  // The key's links go off with it first.
  const removeKey = async () => {
    setEarlierOn(await replaceStripeKey(''));
    await readKey();
  };

  const keySaved = async () => {
    const mode = await readKey();
    if (mode === 'live') toast(LIVE_KEY_TEXT);
    else if (mode === 'test') toast(TEST_KEY_TEXT);
  };

  const setUpPages = () =>
    void action(
      'pages',
      async (fresh) => {
        if (!clientPagesReady(fresh)) throw new Error(NO_CLIENTS_URL_TEXT);
        await installStudioHelpers(fresh, { force: true });
      },
      { success: PAGES_SET_UP_TEXT },
    );

  const clearAll = () =>
    void action(
      'purge',
      async (fresh) => {
        // Without a token the purge does nothing and says so by its count.
        const purged = await purgeCloudflare([`${clientSiteBase(fresh).baseUrl}/`]);
        if (!purged) throw new Error(NO_PURGE_TOKEN_TEXT);
      },
      { success: CLEARED_TEXT },
    );

  return (
    <div className="sect">
      <p>How you appear on proposals, contracts and invoices, and how clients pay you.</p>
      <Field label="Business name" hint="on contracts and invoices">
        <input value={s.businessName} placeholder={s.snapshotBrandName} onChange={(e) => set({ businessName: e.target.value })} />
      </Field>
      <Field label="Your name as signer" hint="for your countersignature">
        <input value={s.countersignName} placeholder={s.fromName} onChange={(e) => set({ countersignName: e.target.value })} />
      </Field>
      <label className="check">
        <input type="checkbox" checked={!!s.autoCountersign} onChange={(e) => set({ autoCountersign: e.target.checked })} />
        <span>Countersign automatically when a client signs</span>
      </label>

      <div className="sect-group">
        <h3 className="sect-heading">Proposals and invoices</h3>
        <div className="sect-pair">
          <Field label="Retainer" hint="% at signing">
            <NumberField value={s.depositPct} min={0} max={100} empty={0} onChange={(depositPct) => set({ depositPct })} />
          </Field>
          <Field label="Balance due" hint="days before shoot">
            <NumberField
              value={s.balanceDaysBefore}
              min={0}
              empty={0}
              integer
              onChange={(balanceDaysBefore) => set({ balanceDaysBefore })}
            />
          </Field>
          <Field label="Sales tax" hint="%">
            <NumberField value={s.taxRate} min={0} max={100} empty={0} step={0.01} onChange={(taxRate) => set({ taxRate })} />
          </Field>
          <Field label="Proposals stay open" hint="days">
            <NumberField
              value={s.proposalDaysValid}
              min={1}
              empty={14}
              integer
              onChange={(proposalDaysValid) => set({ proposalDaysValid })}
            />
          </Field>
          <Field label="Invoice number prefix">
            <input value={s.invoicePrefix} onChange={(e) => set({ invoicePrefix: e.target.value })} />
          </Field>
          <Field
            label="Next invoice number"
            hint={series ? `this computer's series: ${s.invoicePrefix}${s.nextInvoiceNumber}${series}` : undefined}
          >
            <NumberField
              value={s.nextInvoiceNumber}
              min={1}
              empty={1}
              integer
              onChange={(nextInvoiceNumber) => set({ nextInvoiceNumber })}
            />
          </Field>
        </div>
        <Field label="Note on every invoice" hint="optional">
          <textarea
            rows={2}
            value={s.paymentNote}
            placeholder={PAYMENT_NOTE_EXAMPLE}
            onChange={(e) => set({ paymentNote: e.target.value })}
          />
        </Field>
        <Notice>
          {homeState
            ? `Contracts are governed by the law of ${stateName(homeState)}, the state of your home in Settings → Home and area.`
            : 'Contracts are governed by the law of the state of your home, set in Settings → Home and area.'}
        </Notice>
      </div>

      <div className="sect-group">
        <h3 className="sect-heading">Stripe</h3>
        <p>
          Each payment gets its own Stripe pay link (cards, Apple Pay, and bank transfer if you turn it on in Stripe).
          VISTREL checks Stripe every few minutes while it's open and records payments for you. Use a restricted or secret
          key from Stripe → Developers → API keys.
        </p>
        <p className="hint">
          Start with a test key (it begins sk_test_ or rk_test_) and pay one invoice with Stripe's test card, then swap in
          the live key.
        </p>
        <SecretField
          label="Stripe secret key"
          secretKey={STRIPE_KEY_ENTRY}
          store={storeKey}
          remove={removeKey}
          onSaved={() => void keySaved()}
        />
        {earlierOn > 0 && <Notice kind="error">{earlierLinksOnText(earlierOn)}</Notice>}
      </div>

      <div className="sect-group">
        <h3 className="sect-heading">Client pages</h3>
        <p>Proposals, invoices, project pages, booking pages and galleries publish to your host over the same login as Snapshots.</p>
        <Field label="Folder on the server" hint={pathHint}>
          <input value={s.studioBasePath} onChange={(e) => set({ studioBasePath: e.target.value })} />
        </Field>
        <Field label="Public URL of that folder" hint={urlHint}>
          <input value={s.studioBaseUrl} onChange={(e) => set({ studioBaseUrl: e.target.value })} />
        </Field>
      </div>

      <div className="sect-group">
        <h3 className="sect-heading">Cloudflare</h3>
        <p>
          If your site runs behind Cloudflare, it may keep showing an old copy of a client page after VISTREL has replaced
          it, such as a proposal before it was signed. With a token, every change clears just the pages it touched from
          Cloudflare's cache. Without Cloudflare, leave this empty. The token needs the Zone → Cache Purge permission.
        </p>
        <SecretField label="Cloudflare API token" secretKey={CLOUDFLARE_TOKEN_ENTRY} />
        <Field label="Zone ID" hint="optional">
          <input value={s.cloudflareZoneId} onChange={(e) => set({ cloudflareZoneId: e.target.value.trim() })} />
        </Field>
        <div className="actions">
          <ActionButton
            page={page}
            id="cloudflare"
            busyLabel="Testing…"
            disabled={!clientsUrl}
            onClick={() => void action('cloudflare', (fresh) => testCloudflare(clientSiteBase(fresh).baseUrl), { success: (t) => t })}
          >
            Test Cloudflare
          </ActionButton>
          <ActionButton page={page} id="purge" busyLabel="Clearing…" disabled={!clientsUrl} onClick={clearAll}>
            Clear all client pages
          </ActionButton>
        </div>
      </div>

      <div className="actions">
        <button type="button" className="primary" disabled={!dirty || !!page.busy} onClick={() => void save()}>
          Save
        </button>
        <ActionButton
          page={page}
          id="stripe"
          busyLabel="Testing…"
          disabled={!hasKey}
          onClick={() => void action('stripe', () => testStripe(), { success: (t) => t })}
        >
          Test Stripe
        </ActionButton>
        <ActionButton page={page} id="pages" busyLabel="Setting up…" disabled={!hostingReady(s)} onClick={setUpPages}>
          Set up client pages
        </ActionButton>
      </div>
    </div>
  );
}
