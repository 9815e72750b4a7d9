// A loopback stand-in for the USPTO's data portal: each day's application file at
// /api/v1/datasets/products/files/TRTDXFAP/apcYYMMDD.zip, a zip of the day's XML, as the portal
// serves it. A day the test did not give answers 404 (no file that day), a request without the
// right x-api-key 401. Every request is recorded.

import { type IncomingHttpHeaders, type Server, createServer } from 'node:http';
import { crc32, deflateRawSync } from 'node:zlib';
import { closeServer, listenOnLoopback } from './loopback';

export const USPTO_HOST = 'api.uspto.gov';
export const DAY_FILE_PREFIX = '/api/v1/datasets/products/files/TRTDXFAP/apc';

// ---- the daily file's XML ----

interface OwnerXml {
  name: string;
  state: string;
  city?: string;
  address?: string;
  postcode?: string;
  // 10 applicant, 20 and 30 later owners.
  partyType?: string;
  // 01 individual, 03 corporation, …
  entityType?: string;
}

export interface CaseFileXml {
  serial: string;
  // YYYYMMDD.
  filingDate: string;
  mark?: string;
  // 4000 words only; 2000, 3000 and 5000 come with a design.
  drawingCode?: string;
  owners: OwnerXml[];
  classes?: string[];
  goods?: string;
}

const escaped = (text: string) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const element = (name: string, text: string) => `<${name}>${escaped(text)}</${name}>`;

function ownerXml(o: OwnerXml, i: number): string {
  return (
    '<case-file-owner>' +
    element('entry-number', String(i + 1).padStart(2, '0')) +
    element('party-type', o.partyType ?? '10') +
    element('legal-entity-type-code', o.entityType ?? '03') +
    element('party-name', o.name) +
    element('address-1', o.address ?? '1 MAIN ST') +
    element('city', o.city ?? '') +
    element('state', o.state) +
    element('postcode', o.postcode ?? '') +
    '</case-file-owner>'
  );
}

function caseFileXml(c: CaseFileXml): string {
  const statement = c.goods
    ? `<case-file-statements><case-file-statement>${element('type-code', 'GS0431')}${element('text', c.goods)}</case-file-statement></case-file-statements>`
    : '';
  const classes = (c.classes ?? [])
    .map((code) => `<classification><international-code-total-no>1</international-code-total-no>${element('international-code', code)}</classification>`)
    .join('');
  return (
    '<case-file>' +
    element('serial-number', c.serial) +
    element('transaction-date', c.filingDate) +
    '<case-file-header>' +
    element('filing-date', c.filingDate) +
    (c.mark ? element('mark-identification', c.mark) : '') +
    element('mark-drawing-code', c.drawingCode ?? '4000') +
    '</case-file-header>' +
    `<case-file-owners>${c.owners.map(ownerXml).join('')}</case-file-owners>` +
    statement +
    (classes ? `<classifications>${classes}</classifications>` : '') +
    '</case-file>'
  );
}

// The daily applications document around its case files.
export function dailyXml(cases: readonly CaseFileXml[]): string {
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<trademark-applications-daily><version><version-no>2.0</version-no></version>' +
    '<application-information><file-segments><file-segment>TRMK</file-segment><action-keys>' +
    '<action-key>AA</action-key>' +
    cases.map(caseFileXml).join('') +
    '</action-keys></file-segments></application-information></trademark-applications-daily>\n'
  );
}

// ---- the zip ----

// A zip of the entries, in order, each deflated (no data descriptors, no zip64: entries here
// are far below 4 GiB).
export function zipOf(entries: readonly { name: string; data: string | Buffer }[]): Buffer {
  const parts: Buffer[] = [];
  const central: Buffer[] = [];
  let offset = 0;
  // 2026-01-01 00:00 in DOS time; the reader does not look at it.
  const dosTime = 0;
  const dosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, 'utf8');
    const raw = typeof entry.data === 'string' ? Buffer.from(entry.data, 'utf8') : entry.data;
    const packed = deflateRawSync(raw);
    const crc = crc32(raw);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4); // version needed
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt16LE(8, 8); // deflated
    local.writeUInt16LE(dosTime, 10);
    local.writeUInt16LE(dosDate, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(raw.length, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    const header = Buffer.alloc(46);
    header.writeUInt32LE(0x02014b50, 0);
    header.writeUInt16LE(0x031e, 4); // made by: Unix, 3.0
    header.writeUInt16LE(20, 6);
    header.writeUInt16LE(0x0800, 8);
    header.writeUInt16LE(8, 10);
    header.writeUInt16LE(dosTime, 12);
    header.writeUInt16LE(dosDate, 14);
    header.writeUInt32LE(crc, 16);
    header.writeUInt32LE(packed.length, 20);
    header.writeUInt32LE(raw.length, 24);
    header.writeUInt16LE(name.length, 28);
    header.writeUInt32LE((0o100644 << 16) >>> 0, 38); // external attributes: a regular file
    header.writeUInt32LE(offset, 42);
    parts.push(local, name, packed);
    central.push(header, name);
    offset += local.length + name.length + packed.length;
  }
  const directory = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, directory, end]);
}

// ---- the server ----

interface UsptoRequest {
  method: string;
  path: string;
  headers: IncomingHttpHeaders;
}

export interface UsptoStub {
  url: string;
  requests: UsptoRequest[];
  // The zip served for the day (YYMMDD); a function is asked at each request.
  day(yymmdd: string, archive: Buffer | ((yymmdd: string) => Buffer)): void;
  // Any day not given by day() is answered by this, else with 404.
  everyDay(archive: ((yymmdd: string) => Buffer) | null): void;
  reset(): void;
  close(): Promise<void>;
}

const DAY_FILE = /^\/api\/v1\/datasets\/products\/files\/TRTDXFAP\/apc(\d{6})\.zip$/;

// `key`: the x-api-key the portal accepts; others are answered 401, as the portal does.
export async function startUsptoStub({ key }: { key: string }): Promise<UsptoStub> {
  const requests: UsptoRequest[] = [];
  const days = new Map<string, Buffer | ((yymmdd: string) => Buffer)>();
  let fallback: ((yymmdd: string) => Buffer) | null = null;

  const server: Server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const path = req.url ?? '/';
      const method = req.method ?? 'GET';
      requests.push({ method, path, headers: req.headers });
      const json = (status: number, body: unknown) => {
        const text = JSON.stringify(body);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
        res.end(text);
      };
      if (req.headers['x-api-key'] !== key) return json(401, { code: 401, message: 'Unauthorized' });
      const m = DAY_FILE.exec(path.split('?')[0] ?? path);
      if (method !== 'GET' || !m) return json(404, { code: 404, message: 'Not Found' });
      const yymmdd = m[1]!;
      const given = days.get(yymmdd) ?? fallback;
      if (!given) return json(404, { code: 404, message: 'Not Found' });
      const archive = typeof given === 'function' ? given(yymmdd) : given;
      res.writeHead(200, {
        'content-type': 'application/zip',
        'content-length': archive.length,
        'content-disposition': `attachment; filename="apc${yymmdd}.zip"`,
      });
      res.end(archive);
    });
  });
  const url = await listenOnLoopback(server);

  return {
    url,
    requests,
    day(yymmdd, archive) {
      days.set(yymmdd, archive);
    },
    everyDay(archive) {
      fallback = archive;
    },
    reset() {
      requests.length = 0;
      days.clear();
      fallback = null;
    },
    close: () => closeServer(server),
  };
}
