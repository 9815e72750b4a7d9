// Message records as the core's `imap_fetch` answers them, from small .eml fixtures (7-bit text,
// nested multiparts) or from literal fields. A stand-in for the core's MIME reader in front-end
// tests; it reads only what the fixtures use.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { InboxMessage, InboxResult, Person } from '../../framework/js/commands';

const MAIL_FIXTURES = join(process.cwd(), 'tests', 'fixtures', 'mail');

interface Part {
  headers: [string, string][];
  body: string;
}

function splitPart(source: string): Part {
  const text = source.replace(/\r\n/g, '\n');
  const end = text.indexOf('\n\n');
  const head = (end >= 0 ? text.slice(0, end) : text).replace(/\n[ \t]+/g, ' ');
  const headers: [string, string][] = [];
  for (const line of head.split('\n')) {
    const m = /^([!-9;-~]+):\s?(.*)$/.exec(line);
    if (m) headers.push([(m[1] as string).toLowerCase(), (m[2] as string).trim()]);
  }
  return { headers, body: end >= 0 ? text.slice(end + 2) : '' };
}

const header = (p: Part, name: string): string => p.headers.find(([n]) => n === name)?.[1] ?? '';
const headers = (p: Part, name: string): string[] => p.headers.filter(([n]) => n === name).map(([, v]) => v);

function people(values: string[]): Person[] {
  const out: Person[] = [];
  for (const value of values) {
    for (const item of value.split(',')) {
      const m = /^\s*"?([^"<]*?)"?\s*<([^>]+)>\s*$/.exec(item) ?? /^\s*()([^\s<>]+@[^\s<>]+)\s*$/.exec(item);
      if (m) out.push({ email: (m[2] as string).toLowerCase(), name: (m[1] as string).trim() });
    }
  }
  return out;
}

// "Mon, 2 Mar 2026 09:00:00 -0800" → "2026-03-02T09:00:00-08:00", the offset kept.
function rfc3339(date: string): string {
  const t = Date.parse(date.replace(/\s*\([^)]*\)\s*$/, ''));
  if (!date || Number.isNaN(t)) return '';
  const m = /([+-])(\d\d)(\d\d)\s*(?:\([^)]*\))?\s*$/.exec(date);
  const sign = m?.[1] === '-' ? -1 : 1;
  const minutes = m ? sign * (Number(m[2]) * 60 + Number(m[3])) : 0;
  const local = new Date(t + minutes * 60_000).toISOString().slice(0, 19);
  if (!minutes) return `${local}Z`;
  return `${local}${m?.[1]}${m?.[2]}:${m?.[3]}`;
}

const ids = (value: string): string[] => [...value.matchAll(/<([^>]+)>/g)].map((m) => (m[1] as string).trim().toLowerCase());

function firstText(part: Part): string | null {
  const type = header(part, 'content-type').toLowerCase();
  if (type.startsWith('multipart/')) {
    const boundary = /boundary="?([^";]+)"?/i.exec(header(part, 'content-type'))?.[1] ?? '';
    const pieces = part.body.split(`--${boundary}`).slice(1);
    for (const piece of pieces) {
      if (piece.startsWith('--')) break;
      const found = firstText(splitPart(piece.replace(/^\n/, '')));
      if (found !== null) return found;
    }
    return null;
  }
  return !type || type.startsWith('text/plain') ? part.body.trim() : null;
}

export function readEml(source: string, uid = 1, uidValidity = 1): InboxMessage {
  const top = splitPart(source);
  const from = people(headers(top, 'from'))[0] ?? { email: '', name: '' };
  const type = header(top, 'content-type').toLowerCase().split(';')[0]?.trim() ?? '';
  const isBounce = type === 'multipart/report' || /^(mailer-daemon|postmaster)@/.test(from.email);
  const auto = headers(top, 'auto-submitted').at(-1);
  const autoSubmitted =
    auto !== undefined && auto.toLowerCase() !== 'no'
      ? true
      : headers(top, 'x-autoreply').length > 0 || headers(top, 'x-autorespond').length > 0;
  const messageId = header(top, 'message-id').replace(/^\s*<+|>+\s*$/g, '');
  return {
    uid,
    messageId: messageId || `uid-${uidValidity}-${uid}`,
    fromEmail: from.email,
    fromName: from.name,
    subject: header(top, 'subject'),
    date: rfc3339(header(top, 'date')),
    inReplyTo: [...ids(header(top, 'in-reply-to')), ...ids(header(top, 'references'))],
    autoSubmitted,
    isBounce,
    text: (firstText(top) ?? '').slice(0, 8000),
    raw: isBounce ? source.slice(0, 40000) : '',
    others: [...people(headers(top, 'to')), ...people(headers(top, 'cc'))],
  };
}

// A fixture of tests/fixtures/mail/, with `{{name}}` marks filled from `fill`.
export function mailFixture(name: string, fill: Record<string, string> = {}, uid = 1): InboxMessage {
  const source = readFileSync(join(MAIL_FIXTURES, name), 'utf8').replace(/\{\{(\w+)\}\}/g, (all, key: string) => fill[key] ?? all);
  return readEml(source, uid);
}

let nextUid = 100;

// A message record from literal fields; the rest as a plain reply would have them.
export function message(fields: Partial<InboxMessage> = {}): InboxMessage {
  const uid = fields.uid ?? nextUid++;
  return {
    uid,
    messageId: `m${uid}@mail.test`,
    fromEmail: '',
    fromName: '',
    subject: 'Re: Photos for your shop',
    date: '',
    inReplyTo: [],
    autoSubmitted: false,
    isBounce: false,
    text: '',
    raw: '',
    others: [],
    ...fields,
  };
}

export function inboxResult(messages: InboxMessage[], fields: Partial<InboxResult> = {}): InboxResult {
  const lastUid = Math.max(0, ...messages.map((m) => m.uid));
  return { uidValidity: 1, lastUid, scanned: messages.length, messages, ...fields };
}
