// Queries of the Socrata open-data portals (SODA resource endpoints, SoQL). Every open-data
// request of the app is built here: field names come only from the callers' own tables and are
// checked, and every value enters the query as a quoted literal, never as query text.

import { fetch } from '../../../framework/js/http';
import { errorText } from '../../core/lib/errors';

// One row as the portal sends it: field name → text, number, point or object.
export type SoqlRow = Record<string, unknown>;

interface SoqlOrder {
  field: string;
  desc?: boolean;
}

interface SoqlQuery {
  // The portal's base address, e.g. "https://data.cityofchicago.org".
  host: string;
  // The four-by-four dataset id, e.g. "r5kz-chrr".
  dataset: string;
  // Clauses joined by " AND "; build them with soqlField, soqlLiteral and the helpers below.
  where?: readonly string[];
  order?: SoqlOrder;
  limit?: number;
  select?: readonly string[];
}

const FIELD = /^[a-z_][a-z0-9_]*$/;
const DATASET = /^[a-z0-9]{4}-[a-z0-9]{4}$/;
const FLOATING = /^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?)?$/;

// A field name as it may stand in a query; anything else is a fault in the caller's table.
function soqlField(name: string): string {
  if (!FIELD.test(name)) throw new Error(`"${name}" can't be used as an open-data field name.`);
  return name;
}

// A SoQL string literal: the value between single quotes, its own quotes doubled.
export function soqlLiteral(value: string): string {
  return `'${String(value).replaceAll("'", "''")}'`;
}

// A floating timestamp literal (Socrata's timestamps carry no zone): "YYYY-MM-DD" is that day's
// midnight; a time gains its seconds.
export function soqlFloating(text: string): string {
  if (!FLOATING.test(text)) throw new Error(`"${text}" isn't a date the open-data query can use.`);
  const full = text.length === 10 ? `${text}T00:00:00` : text.length === 16 ? `${text}:00` : text;
  return soqlLiteral(full);
}

// The wall-clock time of `at` in a time zone, as "YYYY-MM-DDTHH:MM:SS": the form a floating
// timestamp compares with. An unknown zone falls back to this computer's.
export function floatingTimeIn(at: Date, timeZone: string): string {
  const parts = wallFormat(timeZone).formatToParts(at);
  const part = (type: string) => parts.find((p) => p.type === type)?.value ?? '00';
  return `${part('year')}-${part('month')}-${part('day')}T${part('hour')}:${part('minute')}:${part('second')}`;
}

// Building a formatter costs far more than using one, and a feed converts thousands of times.
const wallFormats = new Map<string, Intl.DateTimeFormat>();

function wallFormat(timeZone: string): Intl.DateTimeFormat {
  let format = wallFormats.get(timeZone);
  if (format) return format;
  const make = (zone: string | undefined) =>
    new Intl.DateTimeFormat('en-CA', {
      timeZone: zone,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      hourCycle: 'h23',
    });
  try {
    format = make(timeZone || undefined);
  } catch {
    format = make(undefined);
  }
  // The computer's own zone can change while the app runs: only named zones are kept.
  if (timeZone && wallFormats.size < 64) wallFormats.set(timeZone, format);
  return format;
}

// `field between low and high`; the bounds are literals (soqlLiteral, soqlFloating).
export function soqlBetween(field: string, low: string, high: string): string {
  return `${soqlField(field)} between ${low} and ${high}`;
}

// `field in ('a', 'b')`.
export function soqlIn(field: string, values: readonly string[]): string {
  return `${soqlField(field)} in (${values.map(soqlLiteral).join(', ')})`;
}

// The dataset's rows endpoint with $select, $where, $order and $limit as query keys.
export function soqlQuery({ host, dataset, where = [], order, limit, select }: SoqlQuery): string {
  if (!DATASET.test(dataset)) throw new Error(`"${dataset}" isn't an open-data dataset id.`);
  const params = new URLSearchParams();
  if (select?.length) params.set('$select', select.map(soqlField).join(', '));
  if (where.length) params.set('$where', where.join(' AND '));
  if (order) params.set('$order', `${soqlField(order.field)}${order.desc ? ' DESC' : ''}`);
  if (limit !== undefined) {
    if (!Number.isInteger(limit) || limit < 1) throw new Error('An open-data query needs a whole number of rows.');
    params.set('$limit', String(limit));
  }
  const query = params.toString();
  return `${host.replace(/\/+$/, '')}/resource/${dataset}.json${query ? `?${query}` : ''}`;
}

// The dataset's page on its portal, for people to open.
export function datasetPage(host: string, dataset: string): string {
  return `${host.replace(/\/+$/, '')}/d/${dataset}`;
}

interface RowsRequest {
  connectTimeoutMs?: number;
  timeoutMs: number;
  // The failure for an answer that is not OK.
  failed: (status: number) => string;
  // The failure for an OK answer that is not a list of rows.
  unreadable: string;
}

// GETs a query built by soqlQuery and answers its rows.
export async function readRows(url: string, request: RowsRequest): Promise<SoqlRow[]> {
  let res: Response;
  try {
    res = await fetch(url, {
      headers: { Accept: 'application/json' },
      connectTimeout: request.connectTimeoutMs,
      timeout: request.timeoutMs,
    });
  } catch (e) {
    throw new Error(errorText(e));
  }
  if (!res.ok) throw new Error(request.failed(res.status));
  let body: unknown;
  try {
    body = JSON.parse(await res.text());
  } catch {
    throw new Error(request.unreadable);
  }
  if (!Array.isArray(body)) throw new Error(request.unreadable);
  return body.filter((r): r is SoqlRow => typeof r === 'object' && r !== null && !Array.isArray(r));
}
