// What the window tests that send a pitch through the peers share: the peers' addresses, the
// photographer's sending and hosting settings, the keyring entries they need, Claude's stand-in,
// and the mail as the SMTP peer received it.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { type IncomingMessage, type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { expect } from 'vitest';
import { claudeMessage } from '../js/aiStub';
import { peerEnv } from './peers';

export const NAME = 'Harbor Bakery';
export const FROM = 'arlo@harborlight.test';
export const SUBJECT = 'The first loaves at Harbor Bakery';
export const BODY = [
  'Hi Dana,',
  'The oven at Harbor Bakery throws a warm light across the counter before six. One frame of the first loaves coming out, steam and all, tells people why they should get there early.',
  'I shoot food and small shops around the harbor, mostly in the quiet hours before a place opens.',
  'I put the idea together here: {{snapshot}}',
  'Want me to send over the shot list?',
].join('\n\n');
// Claude's answer to a pitch draft (or a polish of one).
export const PITCH = JSON.stringify({ reader: 'The owner-baker of a neighbourhood bakery', subject: SUBJECT, body: BODY, gallery: null });

const SECRETS = ['claude_api_key', 'smtp_password', 'sftp_password'];

interface PitchPeers {
  sftpHost: string;
  sftpPort: number;
  web: string;
  webDir: string;
  mailPeers: string;
}

// The peers scripts/test starts, or null (with a warning) when this run has none.
export function pitchPeers(): PitchPeers | null {
  const env = peerEnv('VISTREL_SSHD', 'VISTREL_WEB', 'VISTREL_WEB_DIR', 'VISTREL_MAIL_PEERS', 'VISTREL_WEB_PROXY', 'VISTREL_WEB_PROXY_DIR');
  if (!env) return null;
  const [sftpHost, sftpPort] = env.VISTREL_SSHD.split(':');
  return {
    sftpHost: sftpHost!,
    sftpPort: Number(sftpPort),
    web: env.VISTREL_WEB,
    webDir: env.VISTREL_WEB_DIR,
    mailPeers: env.VISTREL_MAIL_PEERS,
  };
}

// A photographer set up to send over the SMTP peer and to host in `folder` of the sshd peer's web root.
export function sendingSettings(peers: PitchPeers, folder: string) {
  return {
    setupDone: { claude: true, home: true, sending: true, domain: true },
    smtpHost: '127.0.0.1',
    smtpPort: 10465,
    smtpSecurity: 'ssl',
    smtpUsername: 'vtest',
    fromName: 'Arlo Reyes',
    fromEmail: FROM,
    postalAddress: '12 Wharf Street, Portland, ME 04101',
    sftpHost: peers.sftpHost,
    sftpPort: peers.sftpPort,
    sftpUsername: 'vtest',
    sftpBasePath: join(peers.webDir, folder),
    snapshotBaseUrl: `http://${peers.web}/${folder}/`,
  };
}

export const sendingSecrets = (claudeKey: string) => ({ claude_api_key: claudeKey, smtp_password: 'vtest-pw', sftp_password: 'vtest-pw' });

// An audited bakery with a reader, as the drafter wants it.
export function bakeryReview(auditedAt: string) {
  return {
    audit: {
      stage: 'established',
      findings: [
        {
          check: 'hero',
          severity: 'high',
          observation: 'The home page opens on a dim photo of an empty counter.',
          evidence: 'hero image, home page',
          confidence: 0.9,
          pitchable: true,
        },
      ],
      quickWin: 'Swap the home page photo for one taken by the front window in the morning.',
      summary: 'A bakery whose mornings look better in person than online.',
      shootIdea: 'The first loaves out of the oven at dawn.',
      shotIdeas: ['First loaves out of the oven', 'The counter at opening'],
      ownerName: 'Dana',
      // Reviewed just now: the start-up refresh has no old audit to redo.
      auditedAt,
    },
    audienceRead: {
      reader: 'The owner-baker',
      readerCares: 'A full counter on weekday mornings',
      demographics: ['Likely neighbours and commuters'],
      psychographics: ['Likely value fresh, local food'],
      tone: 'Plain and warm',
      confidence: 0.8,
      at: auditedAt,
    },
  };
}

export interface ClaudeAsk {
  model: string;
  system?: { text: string }[];
  messages: { content: string }[];
}

// Claude's Messages API on loopback, each answer's text from `answer`.
export async function startClaude(answer: (ask: ClaudeAsk, req: IncomingMessage) => string): Promise<{ server: Server; port: number }> {
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/messages') {
        res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":{"message":"not found"}}');
        return;
      }
      const ask = JSON.parse(Buffer.concat(chunks).toString() || '{}') as ClaudeAsk;
      const text = answer(ask, req);
      res.writeHead(200, { 'content-type': 'application/json', connection: 'close' });
      res.end(JSON.stringify(claudeMessage(text, { model: ask.model, usage: { input_tokens: 900, output_tokens: 200 } })));
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: (server.address() as AddressInfo).port };
}

// The first mail the SMTP peer took for `to`, as sent.
export function receivedMail(peers: PitchPeers, to: string): string {
  const eml = join(peers.mailPeers, 'received', to, '1.eml');
  if (!existsSync(eml)) throw new Error(`no mail for ${to} at the SMTP peer`);
  return readFileSync(eml, 'utf8');
}

// The keyring is shared with the other window tests; the hosted folder and the mailbox are this test's own.
export function clearPitchPeers(folder: string, to: string): void {
  for (const key of SECRETS) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', key]);
    } catch {
      // not there
    }
  }
  const { VISTREL_WEB_DIR: webDir, VISTREL_MAIL_PEERS: mailPeers } = process.env;
  if (webDir) rmSync(join(webDir, folder), { recursive: true, force: true });
  if (mailPeers) rmSync(join(mailPeers, 'received', to), { recursive: true, force: true });
}

// ---- the mail as the SMTP peer took it, read back ----

// Every message the SMTP peer took for `to`, in the order it came.
export function receivedAll(mailPeers: string, to: string): string[] {
  const dir = join(mailPeers, 'received', to);
  if (!existsSync(dir)) return [];
  return readdirSync(dir)
    .filter((f) => /^\d+\.eml$/.test(f))
    .sort((a, b) => parseInt(a, 10) - parseInt(b, 10))
    .map((f) => readFileSync(join(dir, f), 'utf8'));
}

export async function waitForMail(mailPeers: string, to: string, n: number): Promise<string> {
  for (let i = 0; i < 100 && receivedAll(mailPeers, to).length < n; i++) await sleep(100);
  const all = receivedAll(mailPeers, to);
  expect(all, `mail for ${to}`).toHaveLength(n);
  return all[n - 1]!;
}

function split(part: string): { head: string; body: string } {
  const at = part.search(/\r?\n\r?\n/);
  return { head: part.slice(0, at).replace(/\r?\n[ \t]+/g, ' '), body: part.slice(at).replace(/^\r?\n\r?\n/, '') };
}

// A header's unfolded value, or undefined.
export function header(eml: string, name: string): string | undefined {
  const { head } = split(eml);
  return new RegExp(`^${name}:[ \\t]*(.*?)\\r?$`, 'im').exec(head)?.[1]?.trim();
}

interface MimePart {
  head: string;
  text: string;
}

// The leaf parts of a mail, nested multiparts opened, each with its unfolded head and its body with
// the transfer encoding undone.
export function mimeParts(entity: string): MimePart[] {
  const at = entity.search(/\r?\n\r?\n/);
  const head = entity.slice(0, at).replace(/\r?\n[ \t]+/g, ' ');
  const body = entity.slice(at).replace(/^\r?\n\r?\n/, '');
  const boundary = /content-type:\s*multipart\/[^\r\n]*?boundary="?([^";\r\n]+)"?/i.exec(head)?.[1];
  if (boundary) {
    // Between the preamble and the closing delimiter's "--".
    const inner = body.split(`--${boundary}`).slice(1).filter((part) => !part.startsWith('--'));
    return inner.flatMap((part) => mimeParts(part.replace(/^\r?\n/, '')));
  }
  const encoding = /content-transfer-encoding:\s*([\w-]+)/i.exec(head)?.[1]?.toLowerCase();
  let text = body;
  if (encoding === 'base64') text = Buffer.from(body.replace(/\s+/g, ''), 'base64').toString('utf8');
  if (encoding === 'quoted-printable') {
    const bytes = body.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, h: string) => String.fromCharCode(parseInt(h, 16)));
    text = Buffer.from(bytes, 'latin1').toString('utf8');
  }
  return [{ head, text: text.replace(/\r\n/g, '\n') }];
}

// The VEVENTs of an iCalendar text, each as its unfolded properties by name (parameters dropped).
export function events(ics: string): Record<string, string>[] {
  const lines = ics.replace(/\r?\n[ \t]/g, '').split(/\r?\n/);
  const out: Record<string, string>[] = [];
  let current: Record<string, string> | null = null;
  for (const line of lines) {
    if (line === 'BEGIN:VEVENT') current = {};
    else if (line === 'END:VEVENT' && current) {
      out.push(current);
      current = null;
    } else if (current) {
      const colon = line.indexOf(':');
      current[line.slice(0, colon).split(';')[0]!] ??= line.slice(colon + 1);
    }
  }
  return out;
}

// "20270104T150000Z", an instant as iCalendar writes it in UTC.
export const icsUtc = (iso: string) => new Date(iso).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');

// The text/plain part, its transfer encoding undone, with LF line ends.
export function plainText(eml: string): string {
  const parts = mimeParts(eml);
  if (parts.length === 1) return parts[0]!.text;
  return parts.find((p) => /content-type:\s*text\/plain/i.test(p.head))?.text ?? '';
}

interface LogLine {
  k: string;
  s: string;
  d: Record<string, unknown>;
}

// The studio log's events as c.php wrote them under the site's folder; its first line is the guard
// that ends PHP.
export function studioLog(webDir: string, folder: string): LogLine[] {
  const file = join(webDir, folder, 'clients', '_studio', 'studio.log.php');
  if (!existsSync(file)) return [];
  const [, ...lines] = readFileSync(file, 'utf8').split('\n');
  return lines.filter(Boolean).map((l) => JSON.parse(l) as LogLine);
}
