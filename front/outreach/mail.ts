// Sending through the photographer's own mailbox: the connection record every sender passes to
// the core, whether sending is set up, the Message-ID of mail we want to recognise in replies,
// and the Settings screen's three test senders.

import type { SmtpConfig } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { SAMPLE_SNAPSHOT_BASE_URL } from '../core/settings/config';
import { uid } from '../core/data/db';
import type { Settings } from '../core/settings/settings';
import { SAMPLE_PITCH, composeEmail, measureLogo } from './compose';

type SendingSettings = Pick<
  Settings,
  'smtpHost' | 'smtpPort' | 'smtpSecurity' | 'smtpUsername' | 'fromName' | 'fromEmail'
>;

// The only place that builds one.
export function smtpConfig(s: SendingSettings): SmtpConfig {
  return {
    host: s.smtpHost,
    port: s.smtpPort,
    security: s.smtpSecurity,
    username: s.smtpUsername,
    fromName: s.fromName,
    fromEmail: s.fromEmail,
  };
}

// Every sender checks this first. The password is not examined: a missing one shows at the first send.
export function sendingProblem(
  s: Pick<Settings, 'smtpHost' | 'smtpUsername' | 'fromEmail' | 'fromName' | 'postalAddress'>,
): string | null {
  if (!s.smtpHost || !s.smtpUsername || !s.fromEmail || !s.fromName) return 'Finish Settings → Sending.';
  if (!s.postalAddress.trim()) return 'Add your business postal address (US law requires it in every email).';
  return null;
}

// The domain of the sender's address, lower-cased; "localhost" when there is none.
export function senderDomain(fromEmail: string): string {
  const at = fromEmail.indexOf('@');
  if (at < 0) return 'localhost';
  const next = fromEmail.indexOf('@', at + 1);
  return fromEmail.slice(at + 1, next < 0 ? undefined : next).trim().toLowerCase() || 'localhost';
}

// A Message-ID of our own, so that a reply's In-Reply-To finds what it answers. `tag` tells
// kinds of mail apart ("vistrel" for pitches and replies, "studio" for client e-mail).
export function newMessageId(fromEmail: string, tag = 'vistrel'): string {
  return `<${uid(24)}.${tag}@${senderDomain(fromEmail)}>`;
}

// The login test of the Sending page; resolves to the core's message.
export function testSmtp(s: SendingSettings): Promise<string> {
  return invoke('smtp_test', { config: smtpConfig(s) });
}

export function sendTestEmail(s: SendingSettings): Promise<string> {
  return invoke('smtp_send', {
    config: smtpConfig(s),
    email: {
      to: s.fromEmail,
      subject: 'VISTREL test email',
      text: "If you're reading this, VISTREL can send from your mailbox.",
      html: null,
      replyTo: null,
      listUnsubscribe: null,
    },
  });
}

// Where the sample pitch's Snapshot link points: the sample page under the hosting's address.
export function sampleSnapshotLink(s: Pick<Settings, 'snapshotBaseUrl'>): string {
  return `${(s.snapshotBaseUrl || SAMPLE_SNAPSHOT_BASE_URL).replace(/\/+$/, '')}/sample/`;
}

// The sample pitch as the current e-mail settings would send it, to the sender's own address.
export async function sendDesignTest(s: Settings): Promise<string> {
  await measureLogo(s.logoUrl).catch(() => null);
  const { text, html } = composeEmail(SAMPLE_PITCH, sampleSnapshotLink(s), s);
  return invoke('smtp_send', {
    config: smtpConfig(s),
    email: {
      to: s.fromEmail,
      subject: 'VISTREL design test: new photos for Salt & Ember',
      text,
      html,
      replyTo: s.replyTo || null,
      listUnsubscribe: null,
    },
  });
}
