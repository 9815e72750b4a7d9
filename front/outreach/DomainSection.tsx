// Domain health: the postal address every e-mail carries, and the check of the sending domain's
// SPF, DKIM and DMARC records with the fix for each one missing.

import { useState } from 'react';
import { mailProvider } from '../core/settings/catalogs';
import { Field, Notice, SaveButton } from '../core/ui/kit';
import { ActionButton } from '../core/settings/parts';
import { markStep } from '../core/settings/settings';
import { useSettingsSection } from '../core/settings/useSettings';
import { type DomainHealth, type RecordCheck, checkDomainHealth } from './domainHealth';

function Finding({ name, check }: { name: string; check: RecordCheck }) {
  return (
    <li className={check.ok ? 'sect-finding ok' : 'sect-finding missing'}>
      <div className="sect-finding-head">
        <strong>{name}</strong>
        <span className="sect-pill">{check.ok ? 'Pass' : 'Missing'}</span>
      </div>
      {check.record ? <code className="sect-record">{check.record}</code> : <p className="hint">No record found.</p>}
      {check.fix && <p>{check.fix}</p>}
    </li>
  );
}

export function DomainSection() {
  const page = useSettingsSection();
  const { s, set, save, dirty, action } = page;
  const [result, setResult] = useState<DomainHealth | null>(null);
  if (!s) return null;

  // The step counts as done only once the address every e-mail needs is in.
  const check = () =>
    void action('check', async (fresh) => {
      const health = await checkDomainHealth({
        fromEmail: fresh.fromEmail,
        dkimSelector: fresh.dkimSelector,
        spfInclude: mailProvider(fresh.providerId)?.spfInclude ?? '',
      });
      setResult(health);
      if (fresh.postalAddress.trim()) await markStep('domain');
      return health;
    });

  return (
    <div className="sect">
      <Field label="Business postal address" hint="US law requires it in every email; a PO box works">
        <input
          value={s.postalAddress}
          placeholder="PO Box 123, Springfield, IL 62701"
          onChange={(e) => set({ postalAddress: e.target.value })}
        />
      </Field>
      <Field label="DKIM selector" hint="your email provider's DKIM page shows it">
        <input
          className="sect-short"
          value={s.dkimSelector}
          spellCheck={false}
          placeholder="default"
          onChange={(e) => set({ dkimSelector: e.target.value.trim() })}
        />
      </Field>
      {!s.fromEmail && <Notice kind="warn">Set your sending email in the Sending step first.</Notice>}

      <SaveButton dirty={dirty} onSave={() => void save()}>
        <ActionButton page={page} id="check" busyLabel="Checking…" disabled={!s.fromEmail} onClick={check}>
          Check my domain
        </ActionButton>
      </SaveButton>

      {result && (
        <>
          <h3 className="sect-heading">{result.domain}</h3>
          <ul className="sect-findings">
            <Finding name="SPF" check={result.spf} />
            <Finding name="DKIM" check={result.dkim} />
            <Finding name="DMARC" check={result.dmarc} />
          </ul>
        </>
      )}
    </div>
  );
}
