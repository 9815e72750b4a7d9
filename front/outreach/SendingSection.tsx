// Sending: the mailbox pitches go out from, how many a day, and the follow-ups after a pitch.

import { MAIL_PROVIDERS, SEND_CAP_CHOICES, mailProvider, providerChoice } from '../core/settings/catalogs';
import { Field, Notice, SaveButton } from '../core/ui/kit';
import { SecretField } from '../core/settings/SecretField';
import { ActionButton, NumberField, withCurrent } from '../core/settings/parts';
import { useSettingsSection } from '../core/settings/useSettings';
import { senderDomain, sendTestEmail, testSmtp } from './mail';

const FIRST_DAYS = [2, 3, 4, 5, 7];
const LAST_DAYS = [3, 4, 5, 7, 10, 14];
const FIRST_DEFAULT = 3;
const LAST_DEFAULT = 5;

// Free mailboxes: pitches from them look like spam and can't carry the domain's SPF and DKIM.
const FREE_MAIL = /^(gmail|googlemail|yahoo|outlook|hotmail|live|aol|icloud|me|proton|protonmail)\./i;

function isFreeMail(fromEmail: string): boolean {
  return fromEmail.includes('@') && FREE_MAIL.test(senderDomain(fromEmail));
}

const dayCount = (value: unknown, fallback: number) =>
  typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : fallback;

export function SendingSection() {
  const page = useSettingsSection();
  const { s, set, save, dirty, action } = page;
  if (!s) return null;

  const provider = mailProvider(s.providerId);
  const days = Array.isArray(s.followUpDays) ? s.followUpDays : [];
  const first = dayCount(days[0], FIRST_DEFAULT);
  const last = dayCount(days[1], LAST_DEFAULT);
  // An emptied port field stands for the usual port of the chosen security.
  const defaultPort = s.smtpSecurity === 'starttls' ? 587 : 465;

  const testConnection = () => void action('test', (fresh) => testSmtp(fresh), { success: (text) => text });
  const sendTest = () =>
    void action('send', (fresh) => sendTestEmail(fresh).then(() => fresh.fromEmail), {
      mark: 'sending',
      success: (to) => `Test email sent to ${to}. Check your inbox.`,
    });

  return (
    <div className="sect">
      <Field label="Email provider">
        <select value={s.providerId} onChange={(e) => set(providerChoice(e.target.value))}>
          {MAIL_PROVIDERS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
      </Field>
      {provider?.note && <Notice>{provider.note}</Notice>}

      <div className="sect-server">
        <Field label="SMTP server">
          <input value={s.smtpHost} spellCheck={false} onChange={(e) => set({ smtpHost: e.target.value.trim() })} />
        </Field>
        <Field label="Port">
          <NumberField
            value={s.smtpPort}
            min={1}
            max={65535}
            empty={defaultPort}
            zero={defaultPort}
            integer
            onChange={(smtpPort) => set({ smtpPort })}
          />
        </Field>
        <Field label="Security">
          <select
            value={s.smtpSecurity}
            onChange={(e) => set({ smtpSecurity: e.target.value === 'starttls' ? 'starttls' : 'ssl' })}
          >
            <option value="ssl">SSL/TLS (465)</option>
            <option value="starttls">STARTTLS (587)</option>
          </select>
        </Field>
      </div>
      <Field label="Username" hint="usually your full email address">
        <input
          value={s.smtpUsername}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => set({ smtpUsername: e.target.value.trim() })}
        />
      </Field>
      <SecretField label="Password" hint="an app password if your provider offers one" secretKey="smtp_password" />

      <h3 className="sect-heading">Who it's from</h3>
      <div className="sect-pair">
        <Field label="From name">
          <input value={s.fromName} placeholder="Alex Rivera Photography" onChange={(e) => set({ fromName: e.target.value })} />
        </Field>
        <Field label="From email">
          <input
            type="email"
            value={s.fromEmail}
            spellCheck={false}
            placeholder="you@yourstudio.com"
            onChange={(e) => set({ fromEmail: e.target.value.trim() })}
          />
        </Field>
      </div>
      {isFreeMail(s.fromEmail) && (
        <Notice kind="warn">
          Pitches from a free address like this one often land in spam, and you can't set up SPF or DKIM for it. Use an
          address at your own domain, like you@yourstudio.com.
        </Notice>
      )}
      <Field label="Reply-to" hint="optional, where replies should go if not the From email">
        <input
          type="email"
          value={s.replyTo}
          spellCheck={false}
          onChange={(e) => set({ replyTo: e.target.value.trim() })}
        />
      </Field>

      <h3 className="sect-heading">Pace and follow-ups</h3>
      <div className="sect-pair">
        <Field label="Daily send cap">
          <select value={s.dailySendCap} onChange={(e) => set({ dailySendCap: Number(e.target.value) })}>
            {withCurrent(SEND_CAP_CHOICES, s.dailySendCap).map((n) => (
              <option key={n} value={n}>
                {n} emails a day
              </option>
            ))}
          </select>
        </Field>
        <Field label="Follow-ups per lead">
          <select value={s.followUps} onChange={(e) => set({ followUps: Number(e.target.value) })}>
            <option value={0}>None (one email only)</option>
            <option value={1}>1 follow-up</option>
            <option value={2}>2 follow-ups</option>
          </select>
        </Field>
      </div>
      {s.followUps >= 1 && (
        <div className="sect-pair">
          <Field label="First follow-up after">
            <select value={first} onChange={(e) => set({ followUpDays: [Number(e.target.value), last] })}>
              {withCurrent(FIRST_DAYS, first).map((n) => (
                <option key={n} value={n}>
                  {n} days
                </option>
              ))}
            </select>
          </Field>
          {s.followUps >= 2 && (
            <Field label="Last one after another">
              <select value={last} onChange={(e) => set({ followUpDays: [first, Number(e.target.value)] })}>
                {withCurrent(LAST_DAYS, last).map((n) => (
                  <option key={n} value={n}>
                    {n} days
                  </option>
                ))}
              </select>
            </Field>
          )}
        </div>
      )}

      <SaveButton dirty={dirty} onSave={() => void save()}>
        <ActionButton page={page} id="test" busyLabel="Testing…" onClick={testConnection}>
          Test connection
        </ActionButton>
        <ActionButton page={page} id="send" busyLabel="Sending…" disabled={!s.fromEmail} onClick={sendTest}>
          Send test email to myself
        </ActionButton>
      </SaveButton>
    </div>
  );
}
