// The "Email design" settings page: the look of a pitch, its signature, and a preview of the
// sample pitch as the page's settings would send it, unsaved edits included.

import { useMemo, useState } from 'react';
import { Field, Notice, SaveButton, Switch } from '../core/ui/kit';
import { ActionButton } from '../core/settings/parts';
import { forcedScheme } from '../core/ui/scheme';
import { useSettingsSection } from '../core/settings/useSettings';
import { SAMPLE_PITCH, composeEmail } from './compose';
import { sampleSnapshotLink, sendDesignTest } from './mail';
import { useMeasuredLogo } from './useMeasuredLogo';

// The sample pitch's link, as the test e-mail has it.
type View = 'html' | 'text';
type Width = 'desktop' | 'phone';

export function DesignSection() {
  const page = useSettingsSection();
  const { s, set } = page;
  // null until chosen: then it follows whether an HTML signature exists.
  const [signatureMode, setSignatureMode] = useState<View | null>(null);
  const [view, setView] = useState<View>('html');
  const [width, setWidth] = useState<Width>('desktop');
  const [dark, setDark] = useState(false);
  // Bumped when a logo's size has been measured: the composition reads it from the cache.
  const measured = useMeasuredLogo(s?.logoUrl ?? '');

  const composed = useMemo(
    () => (s ? composeEmail(SAMPLE_PITCH, sampleSnapshotLink(s), s) : null),
    // `measured` stands for the logo cache, which the composition reads.
    [s, measured],
  );

  if (!s || !composed) return null;
  const branded = s.emailStyle === 'branded';
  const signature = signatureMode ?? (s.signatureHtml.trim() ? 'html' : 'text');
  const shown: View = composed.html === null ? 'text' : view;
  const fromEmail = s.fromEmail.trim();

  return (
    <div className="sect design">
      <Field label="Style">
        <select value={s.emailStyle} onChange={(e) => set({ emailStyle: e.target.value })}>
          <option value="personal">Personal (plain look, best for first contact)</option>
          <option value="branded">Branded (logo and link color)</option>
        </select>
      </Field>
      {branded && (
        <Field label="Link color">
          <span className="design-color">
            <input type="color" value={s.brandColor} onChange={(e) => set({ brandColor: e.target.value })} />
            <code>{s.brandColor}</code>
          </span>
        </Field>
      )}
      <label className="check">
        <input type="checkbox" checked={s.plainFirstPitch} onChange={(e) => set({ plainFirstPitch: e.target.checked })} />
        {' Send the first pitch as plain text'}
      </label>

      <div className="field">
        <div className="design-head">
          <span className="field-label">Signature</span>
          <Switch
            label="Signature"
            value={signature}
            options={[
              { value: 'text', label: 'Plain text' },
              { value: 'html', label: 'HTML' },
            ]}
            onChange={setSignatureMode}
          />
        </div>
        {signature === 'html' ? (
          <textarea
            aria-label="HTML signature"
            className="design-code"
            rows={5}
            value={s.signatureHtml}
            placeholder="<p><b>Sam Reed</b> · Photographer<br><a href=&quot;https://sam.photo&quot;>sam.photo</a></p>"
            onChange={(e) => set({ signatureHtml: e.target.value })}
          />
        ) : (
          <textarea
            aria-label="Plain text signature"
            rows={4}
            value={s.signature}
            onChange={(e) => set({ signature: e.target.value })}
          />
        )}
      </div>

      <div className="field">
        <div className="design-head">
          <span className="field-label">Preview</span>
          {composed.html !== null && (
            <Switch
              label="Format"
              value={view}
              options={[
                { value: 'html', label: 'HTML' },
                { value: 'text', label: 'Plain text' },
              ]}
              onChange={setView}
            />
          )}
          <Switch
            label="Width"
            value={width}
            options={[
              { value: 'desktop', label: 'Desktop' },
              { value: 'phone', label: 'Phone' },
            ]}
            onChange={setWidth}
          />
          {shown === 'html' && (
            <div className="an-switch" role="group" aria-label="Scheme">
              <button type="button" className={dark ? 'on' : undefined} aria-pressed={dark} onClick={() => setDark(!dark)}>
                Dark
              </button>
            </div>
          )}
        </div>
        <div className={`design-window ${width}${dark && shown === 'html' ? ' dark' : ''}`}>
          <div className="design-window-bar">
            <span className="design-dots" aria-hidden="true">
              <i />
              <i />
              <i />
            </span>
            <span className="design-from">
              {s.fromName || 'Your name'}
              {fromEmail ? <span className="hint">{` <${fromEmail}>`}</span> : null}
            </span>
          </div>
          {shown === 'html' && composed.html !== null ? (
            // Nothing allowed: the signature and logo are his, but pasted from elsewhere.
            <iframe
              className="design-frame"
              title="Email preview"
              sandbox=""
              srcDoc={forcedScheme(composed.html, dark)}
            />
          ) : (
            <pre className="design-plain">{composed.text}</pre>
          )}
        </div>
        <p className="hint design-note">
          {composed.html !== null ? 'This sends as HTML with a plain-text copy.' : 'This sends as plain text only.'}
        </p>
      </div>
      <Notice>Every email ends with your name, your postal address and an unsubscribe line, as US law requires.</Notice>

      <SaveButton dirty={page.dirty} onSave={() => void page.save()}>
        <ActionButton
          page={page}
          id="sample"
          busyLabel="Sending…"
          disabled={!fromEmail}
          onClick={() =>
            void page.action(
              'sample',
              async (fresh) => {
                await sendDesignTest(fresh);
                return fresh.fromEmail;
              },
              { success: (to) => `Sample sent to ${to}. Check it in your inbox.` },
            )
          }
        >
          Send the sample to myself
        </ActionButton>
        {!fromEmail && <span className="hint">Set your sending email in the Sending step first.</span>}
      </SaveButton>
    </div>
  );
}
