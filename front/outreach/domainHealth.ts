// The sending domain's SPF, DKIM and DMARC records, read through a public DNS-over-HTTPS
// resolver's JSON interface, each with the one-line fix that puts it in order.

import { fetch } from '../../framework/js/http';
import { DOH_BASE } from '../core/settings/config';
import { recordOf } from '../core/lib/values';

export interface RecordCheck {
  ok: boolean;
  // The TXT text found, or null.
  record: string | null;
  // What to do about it; null when ok.
  fix: string | null;
}

export interface DomainHealth {
  domain: string;
  spf: RecordCheck;
  dkim: RecordCheck;
  dmarc: RecordCheck;
}

const NO_ADDRESS_TEXT = 'Enter your sending email address first.';
const NO_SELECTOR_FIX = "Enter your DKIM selector (your email provider's DNS or DKIM page shows it) to check DKIM.";

const CONNECT_TIMEOUT_MS = 10_000;
const TIMEOUT_MS = 20_000;
// A name's TXT records fit in one DNS message (64 KiB), so its JSON is far below this.
const MAX_BYTES = 1024 * 1024;

// DNS answer codes that are answers: NOERROR and NXDOMAIN (no such name, so no records).
// Any other (SERVFAIL, REFUSED, …) means the resolver could not tell.
const NOERROR = 0;
const NXDOMAIN = 3;
const TXT_TYPE = 16;

const lookupFailed = (status: number) => new Error(`DNS lookup failed (${status})`);

// One TXT record's presentation text (`"v=spf1 " "~all"`, escapes \" \\ and \DDD as bytes) as
// its one text: the quoted pieces joined, read as UTF-8. Text without quotes is taken as it is.
function txtText(data: string): string {
  if (!data.startsWith('"')) return data;
  const bytes: number[] = [];
  const encoder = new TextEncoder();
  const chars = [...data];
  let quoted = false;
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i]!;
    if (c === '"') {
      quoted = !quoted;
    } else if (c === '\\') {
      const digits = chars.slice(i + 1, i + 4).join('');
      if (/^\d{3}$/.test(digits) && Number(digits) <= 255) {
        bytes.push(Number(digits));
        i += 3;
      } else if (i + 1 < chars.length) {
        bytes.push(...encoder.encode(chars[++i]));
      }
    } else if (quoted || !/\s/.test(c)) {
      // Blanks between the quoted pieces only separate them.
      bytes.push(...encoder.encode(c));
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

// The TXT texts of a DNS name, in the resolver's order; none when the name has none or does not
// exist. A resolver that could not answer (an HTTP failure, or a DNS status such as SERVFAIL)
// fails with "DNS lookup failed (" and that status.
export async function lookupTxt(name: string): Promise<string[]> {
  const query = new URLSearchParams({ name, type: 'TXT' });
  const res = await fetch(`${DOH_BASE}/dns-query?${query}`, {
    headers: { accept: 'application/dns-json' },
    connectTimeout: CONNECT_TIMEOUT_MS,
    timeout: TIMEOUT_MS,
    maxBytes: MAX_BYTES,
  });
  const raw = await res.text();
  if (!res.ok) throw lookupFailed(res.status);
  let body: Record<string, unknown> | null;
  try {
    body = recordOf(JSON.parse(raw));
  } catch {
    body = null;
  }
  // Not the resolver's answer shape (a proxy's page, say): the HTTP status is all there is to show.
  if (!body || typeof body.Status !== 'number') throw lookupFailed(res.status);
  if (body.Status !== NOERROR && body.Status !== NXDOMAIN) throw lookupFailed(body.Status);
  const answers = Array.isArray(body.Answer) ? body.Answer : [];
  // A name that is an alias answers its CNAME entries too.
  return answers
    .map(recordOf)
    .filter((a) => a?.type === TXT_TYPE && typeof a.data === 'string')
    .map((a) => txtText(a!.data as string));
}

const startsWithAnyCase = (text: string, prefix: string) => text.toLowerCase().startsWith(prefix);

function checked(record: string | null, fix: string): RecordCheck {
  return record === null ? { ok: false, record, fix } : { ok: true, record, fix: null };
}

// Reads the sender's domain records one after the other: SPF, DMARC, then DKIM (only with a
// selector). `spfInclude` is the mail provider's SPF include, '' when it has none.
export async function checkDomainHealth({
  fromEmail,
  dkimSelector = '',
  spfInclude = '',
}: {
  fromEmail: string;
  dkimSelector?: string;
  spfInclude?: string;
}): Promise<DomainHealth> {
  const address = fromEmail.trim();
  const at = address.indexOf('@');
  const domain = at < 0 ? '' : address.slice(at + 1).split('@')[0]!.trim().toLowerCase();
  if (!domain) throw new Error(NO_ADDRESS_TEXT);

  const spfRecord = (await lookupTxt(domain)).find((t) => startsWithAnyCase(t, 'v=spf1')) ?? null;
  let spf: RecordCheck;
  if (spfRecord === null) {
    spf = checked(null, `Add a TXT record on ${domain}: v=spf1 ${spfInclude ? `include:${spfInclude} ` : ''}~all`);
  } else if (spfInclude && !spfRecord.includes(spfInclude)) {
    spf = { ok: false, record: spfRecord, fix: `Add "include:${spfInclude}" to your existing SPF record on ${domain}.` };
  } else {
    spf = checked(spfRecord, '');
  }

  const dmarcRecord = (await lookupTxt(`_dmarc.${domain}`)).find((t) => startsWithAnyCase(t, 'v=dmarc1')) ?? null;
  const dmarc = checked(dmarcRecord, `Add a TXT record on _dmarc.${domain}: v=DMARC1; p=none; rua=mailto:${address}`);

  const selector = dkimSelector.trim();
  let dkim: RecordCheck;
  if (!selector) {
    dkim = { ok: false, record: null, fix: NO_SELECTOR_FIX };
  } else {
    const name = `${selector}._domainkey.${domain}`;
    const dkimRecord = (await lookupTxt(name)).find((t) => /v=dkim1|k=rsa|p=/i.test(t)) ?? null;
    dkim = checked(
      dkimRecord,
      `No DKIM key found at ${name}. Turn on DKIM in your email provider's dashboard; it will show the record to add.`,
    );
  }

  return { domain, spf, dkim, dmarc };
}
