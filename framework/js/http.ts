// Web requests made by the core: no CORS, any header, binary bodies, time-outs, cancel.
// The answer is a standard Response, so callers use it like the browser's fetch.

import { send } from './transport';

// The bridge's texts for a request that ran out of time or was cancelled, so callers can tell
// those apart from other failures.
export const SLOW_CONNECT_TEXT = 'The server took too long to accept the connection.';
export const TOO_LONG_TEXT = 'The request took too long.';
export const CANCELLED_TEXT = 'The request was cancelled.';
// The failure fetch throws when the caller's own signal aborts it.
export const ABORTED_TEXT = 'The request was aborted.';
// No byte arrived for STALL_SECONDS, whatever the caller's own time limit.
export const STALLED_TEXT = 'The server stopped sending.';
export const STALL_SECONDS = 30;
// The body, counted after decompression, passed the caller's maxBytes.
export const TOO_LARGE_TEXT = 'The answer was larger than this request allows.';
// A publicOnly request met a loopback, private or otherwise non-public address.
export const NOT_PUBLIC_TEXT = "That address isn't on the public internet.";
// A redirect from https to http.
export const INSECURE_REDIRECT_TEXT = 'The server redirected to an address that isn\'t secure.';

// True when a fetch failed because it ran out of time or was cancelled or aborted.
export function timedOutOrCancelled(e: unknown): boolean {
  if (e instanceof DOMException && (e.name === 'AbortError' || e.name === 'TimeoutError')) return true;
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
  return [SLOW_CONNECT_TEXT, TOO_LONG_TEXT, STALLED_TEXT, CANCELLED_TEXT, ABORTED_TEXT].includes(text);
}

export interface ClientOptions {
  // Milliseconds to wait for the connection to open.
  connectTimeout?: number;
  // Milliseconds for the whole request, body included.
  timeout?: number;
  // The most body bytes, counted after decompression, the request may receive.
  maxBytes?: number;
  // With maxBytes: a longer body is cut there and answered, not refused (reading a file's start
  // from a server that ignores Range).
  truncate?: boolean;
  // For URLs that come from outside (a listing, a page, an AI answer): every address the request
  // would connect to, redirects included, must be on the public internet.
  publicOnly?: boolean;
}

export type RequestBody = { text: string } | { base64: string } | null;

export interface WireRequest {
  rid: number;
  method: string;
  url: string;
  headers: [string, string][];
  body: RequestBody;
  connectTimeoutMs?: number;
  timeoutMs?: number;
  maxBytes?: number;
  truncate?: boolean;
  publicOnly?: boolean;
}

export interface WireResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  body: string; // base64
}

let nextRid = 1;

// The engine's own base64 where it has it (WebKit does; Node 20 doesn't): bodies of photos and
// AI requests cross the bridge this way, and the hand-made loops cost milliseconds per megabyte.
const nativeBase64 = Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array<ArrayBuffer> };

// Chunked so that large bodies do not overflow the argument list of fromCharCode.
export function bytesToBase64(bytes: Uint8Array): string {
  const own = (bytes as Uint8Array & { toBase64?: () => string }).toBase64;
  if (typeof own === 'function') return own.call(bytes);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

export function base64ToBytes(b64: string): Uint8Array<ArrayBuffer> {
  if (nativeBase64.fromBase64) return nativeBase64.fromBase64(b64);
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function abortError(): DOMException {
  return new DOMException(ABORTED_TEXT, 'AbortError');
}

async function wireBody(req: Request, init: RequestInit | undefined): Promise<RequestBody> {
  // Text goes as text, so the core need not decode what it can send as it is.
  if (typeof init?.body === 'string') return { text: init.body };
  if (init?.body instanceof URLSearchParams) return { text: init.body.toString() };
  if (req.method === 'GET' || req.method === 'HEAD') return null;
  const bytes = new Uint8Array(await req.arrayBuffer());
  return bytes.length ? { base64: bytesToBase64(bytes) } : null;
}

function wireHeaders(input: string | URL | Request, init: RequestInit | undefined, req: Request): [string, string][] {
  // A Request's own Headers silently drop names the browser forbids (Origin, Cookie, …); a free
  // Headers object keeps them, and the core is not bound by that list.
  const given = init?.headers ?? (input instanceof Request ? input.headers : undefined);
  const headers = new Headers(given);
  // Keep what the Request added itself, such as the Content-Type of a URLSearchParams body.
  for (const [name, value] of req.headers) {
    if (!headers.has(name)) headers.set(name, value);
  }
  return [...headers];
}

// Statuses whose responses never carry a body; the Response constructor refuses one for them.
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

function toResponse(w: WireResponse, requestUrl: string): Response {
  const body = NULL_BODY.has(w.status) ? null : base64ToBytes(w.body);
  const headers = new Headers();
  for (const [name, value] of w.headers) {
    try {
      headers.append(name, value);
    } catch {
      // A header the browser cannot represent is dropped rather than failing the whole answer.
    }
  }
  // The constructor accepts only 200–599; other statuses are set on the object afterwards.
  const inRange = w.status >= 200 && w.status <= 599;
  let res: Response;
  try {
    res = new Response(body, { status: inRange ? w.status : 200, statusText: w.statusText, headers });
  } catch {
    // An HTTP/2 answer has no reason phrase, and a server may send one the constructor refuses.
    res = new Response(body, { status: inRange ? w.status : 200, headers });
  }
  if (!inRange) {
    Object.defineProperty(res, 'status', { value: w.status });
    Object.defineProperty(res, 'ok', { value: false });
  }
  Object.defineProperty(res, 'url', { value: w.url });
  Object.defineProperty(res, 'redirected', { value: w.url !== requestUrl });
  return res;
}

export async function fetch(
  input: string | URL | Request,
  init?: RequestInit & ClientOptions,
): Promise<Response> {
  const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined);
  if (signal?.aborted) throw abortError();

  const req = new Request(input, init);
  const wire: WireRequest = {
    rid: nextRid++,
    method: req.method,
    url: req.url,
    headers: wireHeaders(input, init, req),
    body: await wireBody(req, init),
  };
  if (init?.connectTimeout !== undefined) wire.connectTimeoutMs = init.connectTimeout;
  if (init?.timeout !== undefined) wire.timeoutMs = init.timeout;
  if (init?.maxBytes !== undefined) wire.maxBytes = init.maxBytes;
  if (init?.truncate) wire.truncate = true;
  if (init?.publicOnly) wire.publicOnly = true;
  // Reading the body awaited; the caller may have given up in the meantime.
  if (signal?.aborted) throw abortError();

  return new Promise<Response>((resolve, reject) => {
    const onAbort = () => {
      reject(abortError());
      // The fetch's own answer (a cancel text) arrives later and is ignored: already settled.
      send('plugin:http|cancel', { rid: wire.rid }).catch(() => {});
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    send('plugin:http|fetch', { ...wire })
      .then((w) => resolve(toResponse(w as WireResponse, wire.url)), reject)
      .finally(() => signal?.removeEventListener('abort', onAbort));
  });
}
