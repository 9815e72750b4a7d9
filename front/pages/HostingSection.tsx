// Hosting: where the Snapshot pages are published, how VISTREL logs in there, and the checks of
// the login, a test page and the view tracker.

import { useState } from 'react';
import { errorText } from '../core/lib/errors';
import { Field, ListEditor, Notice, SaveButton, SiteLink } from '../core/ui/kit';
import { SecretField } from '../core/settings/SecretField';
import { ActionButton, NumberField } from '../core/settings/parts';
import type { Settings } from '../core/settings/settings';
import { useSettingsSection } from '../core/settings/useSettings';
import {
  HOSTINGER_SIGNUP_URL,
  HOST_GUIDES,
  type HostProtocol,
  PLACEHOLDER_DOMAIN,
  changeAddress,
  chooseHost,
  chooseProtocol,
  hostGuide,
} from './hostGuides';
import { testSftp } from './hosting';
import { changedHostKey, publishTestPage, testWithKey } from './hostingChecks';
import { testTracker } from './tracker';

const CONNECTIONS: readonly { id: HostProtocol; label: string }[] = [
  { id: 'sftp', label: 'SFTP (recommended)' },
  { id: 'ftps', label: 'FTP with TLS' },
  { id: 'ftp', label: 'Plain FTP (not encrypted)' },
];

const protocolOf = (s: Pick<Settings, 'hostProtocol'>): HostProtocol =>
  s.hostProtocol === 'ftp' || s.hostProtocol === 'ftps' ? s.hostProtocol : 'sftp';

export function HostingSection() {
  const page = useSettingsSection();
  const { s, set, dirty, save, busy, action } = page;
  // The key the server showed when it no longer matched the one recorded, until it is accepted
  // or a connection succeeds.
  const [changedKey, setChangedKey] = useState<string | null>(null);

  if (!s) return null;
  const guide = hostGuide(s.hostProvider);
  const protocol = protocolOf(s);

  // Every check connects to the server, so any of them may meet a changed key.
  const connecting =
    <T,>(step: (fresh: Settings) => Promise<T>) =>
    async (fresh: Settings): Promise<T> => {
      try {
        const value = await step(fresh);
        setChangedKey(null);
        return value;
      } catch (e) {
        const key = changedHostKey(errorText(e));
        if (key) setChangedKey(key);
        throw e;
      }
    };

  const testLogin = () => void action('login', connecting(testSftp), { success: (text) => text });
  const publish = () =>
    void action('publish', connecting(publishTestPage), {
      mark: 'hosting',
      success: (address) => `Published. Open ${address} to check it loads.`,
    });
  const tracker = () => void action('tracker', connecting(() => testTracker()), { success: (text) => text });
  const accept = (key: string) =>
    void action('accept', connecting((fresh) => testWithKey(fresh, key)), { success: (text) => text });

  return (
    <div className="sect">
      <Field label="Your web host">
        <select value={guide ? guide.id : ''} onChange={(e) => set(chooseHost(e.target.value, s))}>
          <option value="">Pick your host…</option>
          {HOST_GUIDES.map((g) => (
            <option key={g.id} value={g.id}>
              {g.name}
            </option>
          ))}
        </select>
      </Field>
      {guide && <Notice>{guide.where}</Notice>}

      <div className="sect-server">
        <Field label="Server (host)" hint="name or IP address">
          <input value={s.sftpHost} spellCheck={false} onChange={(e) => set({ sftpHost: e.target.value.trim() })} />
        </Field>
        <Field label="Port">
          <NumberField
            integer
            value={s.sftpPort}
            min={1}
            max={65535}
            empty={protocol === 'sftp' ? 22 : 21}
            zero={protocol === 'sftp' ? 22 : 21}
            onChange={(sftpPort) => set({ sftpPort })}
          />
        </Field>
        <Field label="Connection">
          <select value={protocol} onChange={(e) => set(chooseProtocol(e.target.value as HostProtocol, s))}>
            {CONNECTIONS.map((c) => (
              <option key={c.id} value={c.id}>
                {c.label}
              </option>
            ))}
          </select>
        </Field>
      </div>
      {protocol === 'ftp' && (
        <Notice kind="error">
          Plain FTP sends your password unencrypted. Use it only if your host offers nothing else.
        </Notice>
      )}

      <Field label="Username">
        <input
          value={s.sftpUsername}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => set({ sftpUsername: e.target.value.trim() })}
        />
      </Field>
      <SecretField label="Password" secretKey="sftp_password" />
      <Field label="Folder for your Snapshot pages" hint="on the server, as your login sees it">
        <input value={s.sftpBasePath} spellCheck={false} onChange={(e) => set({ sftpBasePath: e.target.value.trim() })} />
      </Field>
      <Field label="Public URL of that folder" hint="the address where that folder shows on the web">
        <input
          type="url"
          value={s.snapshotBaseUrl}
          placeholder={`https://${PLACEHOLDER_DOMAIN}/photo-review`}
          spellCheck={false}
          onChange={(e) => set(changeAddress(e.target.value.trim(), s))}
        />
      </Field>

      <h3 className="sect-heading">On each Snapshot</h3>
      <Field label="Your own brief link" hint="a form of yours to link to instead of VISTREL's shoot brief">
        <input
          type="url"
          value={s.brandyUrl}
          placeholder="https://"
          spellCheck={false}
          onChange={(e) => set({ brandyUrl: e.target.value.trim() })}
        />
      </Field>
      {!s.brandyUrl.trim() && (
        <div className="field">
          <span className="field-label">
            Budget choices on that brief ·{' '}
            <span className="hint">"I'd rather not say" is always added; an empty list skips the question</span>
          </span>
          <ListEditor
            values={s.brandyBudgetOptions}
            placeholder="Add a choice, such as $750 to $1,500"
            onChange={(brandyBudgetOptions) => set({ brandyBudgetOptions })}
          />
        </div>
      )}

      {changedKey && (
        <Notice kind="error">
          <p>
            The server now shows a different key: <code>{changedKey}</code>. Accept it only if your host moved your site
            to a new server; otherwise someone may be intercepting the connection.
          </p>
          <ActionButton page={page} id="accept" busyLabel="Testing…" onClick={() => accept(changedKey)}>
            Accept the new key
          </ActionButton>
        </Notice>
      )}

      <SaveButton dirty={dirty && !busy} onSave={() => void save()}>
        <ActionButton page={page} id="login" busyLabel="Testing…" onClick={testLogin}>
          Test login
        </ActionButton>
        <ActionButton page={page} id="publish" busyLabel="Publishing…" onClick={publish}>
          Publish a test page
        </ActionButton>
        <ActionButton page={page} id="tracker" busyLabel="Checking…" onClick={tracker}>
          Set up view tracking
        </ActionButton>
      </SaveButton>

      <p className="hint sect-foot">
        No web host yet? VISTREL is set up for Hostinger out of the box.{' '}
        <SiteLink href={HOSTINGER_SIGNUP_URL}>Sign up at Hostinger</SiteLink>
      </p>
    </div>
  );
}
