// Newsletter: the service whose list the Snapshot pages invite leads to join, its hosted form,
// the list it watches and the key it reads that list with.

import { Field, Notice, SaveButton, SiteLink } from '../core/ui/kit';
import { SecretField } from '../core/settings/SecretField';
import { hasSecret } from '../core/settings/secrets';
import { ActionButton } from '../core/settings/parts';
import { useSettingsSection } from '../core/settings/useSettings';
import { localTime } from './InboxSection';
import {
  DEFAULT_NEWSLETTER,
  NEWSLETTER_PROVIDERS,
  newsletterBoxReady,
  newsletterProvider,
  syncNewsletter,
  testNewsletter,
} from './newsletter';

function syncedText(names: readonly string[]): string {
  return names.length ? `${names.join(', ')} joined your list.` : 'Synced. No leads have joined yet.';
}

export function NewsletterSection() {
  const page = useSettingsSection();
  const { s, set, save, dirty, action } = page;
  if (!s) return null;

  const provider = newsletterProvider(s.newsletterProvider);
  const lastSynced = s.newsletterLastSync ? localTime(s.newsletterLastSync, s.timezone) : '';

  // Another service's list id and sync time mean nothing to this one.
  const choose = (id: string) => set({ newsletterProvider: id, newsletterListId: '', newsletterLastSync: '' });

  const testConnection = () => void action('test', (fresh) => testNewsletter(fresh), { success: (text) => text });
  const syncNow = () =>
    void action(
      'sync',
      async (fresh) => {
        const chosen = newsletterProvider(fresh.newsletterProvider);
        // The sync itself passes over a missing key in silence; here the user asked for it.
        if (!(await hasSecret(chosen.secret))) throw new Error(`Add your ${chosen.name} API key first.`);
        return syncNewsletter();
      },
      { success: syncedText },
    );

  return (
    <div className="sect">
      <Field label="Newsletter service">
        <select value={provider.id} onChange={(e) => choose(e.target.value)}>
          {Object.values(NEWSLETTER_PROVIDERS).map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
              {p.id === DEFAULT_NEWSLETTER ? ' (default)' : ''}
            </option>
          ))}
        </select>
      </Field>
      <Notice>
        {provider.tip} <SiteLink href={provider.home} />
      </Notice>

      <Field label="Hosted form link" hint="blank keeps the invitation off your Snapshots">
        <input
          type="url"
          value={s.newsletterFormUrl}
          placeholder={provider.formExample}
          spellCheck={false}
          onChange={(e) => set({ newsletterFormUrl: e.target.value.trim() })}
        />
      </Field>
      <Field label={provider.listLabel}>
        <input
          value={s.newsletterListId}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => set({ newsletterListId: e.target.value.trim() })}
        />
      </Field>
      <Field label="What they get" hint="one line shown next to the link">
        <input value={s.newsletterPitch} onChange={(e) => set({ newsletterPitch: e.target.value })} />
      </Field>
      <SecretField
        key={provider.id}
        label={`${provider.name} API key`}
        hint="only used to read your list"
        secretKey={provider.secret}
      />
      {lastSynced && <p className="hint">Last synced {lastSynced}.</p>}

      <SaveButton dirty={dirty} onSave={() => void save()}>
        <ActionButton page={page} id="test" busyLabel="Testing…" onClick={testConnection}>
          Test connection
        </ActionButton>
        <ActionButton page={page} id="sync" busyLabel="Syncing…" onClick={syncNow} disabled={!newsletterBoxReady(s)}>
          Sync now
        </ActionButton>
      </SaveButton>
    </div>
  );
}
