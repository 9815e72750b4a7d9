import { afterEach, expect, it } from 'vitest';
import { setTransport } from '../../framework/js/transport';
import { recordCalls } from '../../tests/js/recordCalls';
import { SAMPLE_SNAPSHOT_BASE_URL } from '../core/settings/config';
import { DEFAULTS } from '../core/settings/defaults';
import { newMessageId, senderDomain, sendDesignTest, sendingProblem, sendTestEmail, smtpConfig, testSmtp } from './mail';

afterEach(() => setTransport(null));

const ready = {
  ...DEFAULTS,
  smtpUsername: 'ana@studio.test',
  fromName: 'Ana Lee',
  fromEmail: 'ana@studio.test',
  postalAddress: '1 Main St, Tucson AZ',
};

it.each([
  { name: 'everything set', patch: {}, problem: null },
  { name: 'no host', patch: { smtpHost: '' }, problem: 'Finish Settings → Sending.' },
  { name: 'no user name', patch: { smtpUsername: '' }, problem: 'Finish Settings → Sending.' },
  { name: 'no address', patch: { fromEmail: '' }, problem: 'Finish Settings → Sending.' },
  { name: 'no sender name, nor postal address', patch: { fromName: '', postalAddress: '' }, problem: 'Finish Settings → Sending.' },
  {
    name: 'a blank postal address',
    patch: { postalAddress: ' \n ' },
    problem: 'Add your business postal address (US law requires it in every email).',
  },
])('sending with $name: $problem', ({ patch, problem }) => {
  expect(sendingProblem({ ...ready, ...patch })).toBe(problem);
});

it.each([
  { fromEmail: 'Ana@Studio.TEST', domain: 'studio.test' },
  { fromEmail: 'a@b.test@c.test', domain: 'b.test' },
  { fromEmail: 'no-at-sign', domain: 'localhost' },
  { fromEmail: 'ana@', domain: 'localhost' },
])('the sender domain of $fromEmail is $domain', ({ fromEmail, domain }) => {
  expect(senderDomain(fromEmail)).toBe(domain);
});

it('makes Message-IDs of 24 id characters at the sender domain, a new one each time', () => {
  const id = newMessageId('Ana@Studio.test');
  expect(id).toMatch(/^<[a-km-np-z2-9]{24}\.vistrel@studio\.test>$/);
  expect(newMessageId('Ana@Studio.test')).not.toBe(id);
  expect(newMessageId('ana', 'studio')).toMatch(/^<[a-z0-9]{24}\.studio@localhost>$/);
});

it('builds the connection record from the settings and tests it', async () => {
  const config = smtpConfig(ready);
  expect(config).toEqual({
    host: DEFAULTS.smtpHost,
    port: 465,
    security: 'ssl',
    username: 'ana@studio.test',
    fromName: 'Ana Lee',
    fromEmail: 'ana@studio.test',
  });
  const calls = recordCalls('Connected and logged in.');
  expect(await testSmtp(ready)).toBe('Connected and logged in.');
  expect(calls).toEqual([['smtp_test', { config }]]);
});

it('sends the test e-mail to the sender, as plain text without a Message-ID', async () => {
  const calls = recordCalls('250 OK');
  // A reply-to address does not go on the test e-mail.
  const withReplyTo = { ...ready, replyTo: 'desk@studio.test' };
  expect(await sendTestEmail(withReplyTo)).toBe('250 OK');
  expect(calls).toEqual([
    [
      'smtp_send',
      {
        config: smtpConfig(ready),
        email: {
          to: 'ana@studio.test',
          subject: 'VISTREL test email',
          text: "If you're reading this, VISTREL can send from your mailbox.",
          html: null,
          replyTo: null,
          listUnsubscribe: null,
        },
      },
    ],
  ]);
});

it.each([
  { name: 'the public address', snapshotBaseUrl: 'https://ana.test/review//', link: 'https://ana.test/review/sample/' },
  { name: 'a stand-in address', snapshotBaseUrl: '', link: `${SAMPLE_SNAPSHOT_BASE_URL}/sample/` },
])('sends the design test linking $name', async ({ snapshotBaseUrl, link }) => {
  const calls = recordCalls('250 OK');
  // Branded with a logo that cannot be measured here: the logo is left out, the mail still goes.
  const s = { ...ready, snapshotBaseUrl, emailStyle: 'branded', logoUrl: 'https://ana.test/logo.png', replyTo: '' };
  await sendDesignTest(s);
  const [name, args] = calls[0] ?? [];
  expect(name).toBe('smtp_send');
  const { email } = args as { email: Record<string, unknown> };
  expect(email).toMatchObject({
    to: 'ana@studio.test',
    subject: 'VISTREL design test: new photos for Salt & Ember',
    replyTo: null,
    listUnsubscribe: null,
  });
  expect(email).not.toHaveProperty('messageId');
  expect(email.text).toContain(`free photo review: ${link}\n`);
  expect(email.text).toMatch(/Ana Lee · 1 Main St, Tucson AZ/);
  expect(email.html).toContain(`href="${link}"`);
  expect(email.html).not.toContain('<img');

  await sendDesignTest({ ...s, emailStyle: 'personal', replyTo: 'desk@studio.test' });
  expect(calls[1]?.[1]).toMatchObject({ email: { html: null, replyTo: 'desk@studio.test' } });
});
